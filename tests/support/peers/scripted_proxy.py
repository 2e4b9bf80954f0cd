#!/usr/bin/env python3
"""A proxy that answers CONNECT in one scripted way, for what a real proxy will not do on demand.

    scripted_proxy.py --port PORT --mode MODE [--record FILE] [--tls-cert PEM --tls-key PEM]

With --tls-cert/--tls-key the proxy itself is reached over TLS (an https proxy).

Every request head received (up to the empty line) is appended to FILE byte for byte. Modes:
    407          "HTTP/1.1 407 Proxy Authentication Required" and close
    407-http10   the same status over "HTTP/1.0"
    403          "HTTP/1.1 403 Forbidden" and close
    eof          close right after reading the CONNECT request
    long200      "HTTP/1.1 200 OK" then header lines until 8192 bytes, never ending the head
    relay        "HTTP/1.1 200 Connection established" in one write, then relay to the target
    split200     the same 200 reply split over four writes with pauses, then relay to the target
    http10-200   "HTTP/1.0 200 OK" then relay to the target
    stall        answer nothing to any request, keep the connection open until the client closes it
Plain (non-CONNECT) requests get 502 (their heads are recorded too), except in mode stall. Runs until killed.
With --cut-after BYTES, the relay modes close both connections once that many bytes have come from the target
(the client gets exactly those bytes): a proxy that hangs up in the middle of a transfer.
"""

import argparse
import select
import socket
import ssl
import sys
import threading
import time

from wire import read_head


def relay(conn, target, cut_after=None):
    """Relays bytes both ways between the client and the target, in one thread (a TLS socket must not be
    read and written from two threads), until either side closes, or until `cut_after` bytes have come
    from the target."""
    host, _, port = target.rpartition(":")
    host = host.strip("[]")
    upstream = socket.create_connection((host, int(port)), timeout=10)
    downstream = 0
    try:
        while True:
            if isinstance(conn, ssl.SSLSocket) and conn.pending():
                readable = [conn]
            else:
                readable, _, _ = select.select([conn, upstream], [], [], 60)
            if not readable:
                return
            for src in readable:
                dst = upstream if src is conn else conn
                try:
                    data = src.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                if not data:
                    return
                if cut_after is not None and src is upstream:
                    data = data[: cut_after - downstream]
                    downstream += len(data)
                dst.sendall(data)
                if cut_after is not None and downstream >= cut_after:
                    return
    finally:
        upstream.close()


def serve(conn, mode, record, tls, cut_after=None):
    conn.settimeout(30)
    try:
        if tls is not None:
            conn = tls.wrap_socket(conn, server_side=True)
        head, complete = read_head(conn, 4096)
        if record:
            with open(record, "ab") as f:
                f.write(head)
        if not complete:
            return
        if mode == "stall":
            conn.settimeout(120)
            while conn.recv(4096):
                pass
            return
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
            return
        target = parts[1]
        if mode == "407":
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                         b"Content-Length: 0\r\n\r\n")
        elif mode == "407-http10":
            conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n\r\n")
        elif mode == "403":
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        elif mode == "eof":
            pass
        elif mode == "long200":
            reply = b"HTTP/1.1 200 OK\r\n"
            n = 0
            while len(reply) < 8192:
                reply += b"X-Filler-%04d: %s\r\n" % (n, b"f" * 40)
                n += 1
            conn.sendall(reply[:8192])
            # Hold the connection open until the client gives up.
            conn.recv(1)
        elif mode in ("relay", "split200", "http10-200"):
            if mode == "relay":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            elif mode == "http10-200":
                conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
            else:
                if not isinstance(conn, ssl.SSLSocket):
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for piece in (b"HTTP/1.1 200 Con", b"nection established\r\n", b"Proxy-Agent: scr", b"ipted\r\n\r\n"):
                    conn.sendall(piece)
                    time.sleep(0.05)
            relay(conn, target, cut_after)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--record")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--cut-after", type=int)
    args = parser.parse_args()
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args.mode, args.record, tls, args.cut_after), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
