#!/usr/bin/env python3
"""Many keep-alive HTTP/1.1 connections to the service, each polling POST "/progress" for one identifier,
one request at a time, for as long as it is told to. It runs as a process of its own, so that the test's own
process stays free to drive the transfers.

    poller.py --port PORT --connections N --ids ID[,ID...] [--pause SECONDS] [--reply-timeout SECONDS]
              [--deadline SECONDS]

Connection k polls identifier k modulo the number of identifiers. Once every connection has had its first
reply, the poller writes "ready" on a line of standard output. A line "mark" on standard input starts a new
count of polls per connection; the end of standard input (or the deadline) stops the polling: each
connection finishes the request it has in flight, and the poller writes one JSON summary line and exits.

Every reply is checked: "HTTP/1.1 200", no "connection: close", a JSON body with the progress form, and on
each connection the replies never go backwards (status Unknown, Queued, Active, Complete in that order,
the count of bytes never smaller). A connection that is refused, closed or reset, a reply that fails a
check, or a reply that takes longer than the reply timeout counts as an error. The summary:

    {"connections": N, "ready": bool, "polls": total, "polls_since_mark": [per connection],
     "errors": count, "first_errors": [texts], "slowest_reply": seconds,
     "seen": {id: [statuses seen on any connection]}}
"""

import argparse
import errno
import json
import os
import resource
import selectors
import socket
import sys
import time
from collections import deque

RANK = {"Unknown": 0, "Queued": 1, "Active": 2, "Complete": 3}


class Conn:
    __slots__ = ("index", "sock", "request", "sent", "buffer", "since", "polls", "marked", "last",
                 "connected", "closed", "id")

    def __init__(self, index, id, request):
        self.index = index
        self.id = id
        self.request = request
        self.sock = None
        self.sent = 0
        self.buffer = b""
        self.since = None  # when the request in flight was started; None when none is
        self.polls = 0
        self.marked = 0
        self.last = (-1, -1)  # (status rank, bytes) of the last reply
        self.connected = False
        self.closed = False


class Poller:
    def __init__(self, args):
        self.port = args.port
        self.pause = args.pause
        self.reply_timeout = args.reply_timeout
        self.deadline = time.monotonic() + args.deadline
        self.sel = selectors.EpollSelector()
        ids = args.ids.split(",")
        self.conns = []
        for k in range(args.connections):
            id = ids[k % len(ids)]
            body = json.dumps({"id": id}).encode()
            request = (b"POST /progress HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (self.port, len(body), body))
            self.conns.append(Conn(k, id, request))
        self.waiting = deque()  # (time to send, connection), in time order since the pause is fixed
        self.errors = 0
        self.first_errors = []
        self.slowest = 0.0
        self.seen = {id: set() for id in ids}
        self.ready = False
        self.stopping = False

    def error(self, conn, text):
        self.errors += 1
        if len(self.first_errors) < 20:
            self.first_errors.append("connection %d (%s): %s" % (conn.index, conn.id, text))
        self.close(conn)

    def close(self, conn):
        if conn.closed:
            return
        conn.closed = True
        conn.since = None
        try:
            self.sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    # -- connections --------------------------------------------------------------------------------------

    def open_all(self):
        for conn in self.conns:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sock = s
            rc = s.connect_ex(("127.0.0.1", self.port))
            if rc not in (0, errno.EINPROGRESS):
                self.error(conn, "connect: " + os.strerror(rc))
                continue
            conn.since = time.monotonic()
            self.sel.register(s, selectors.EVENT_WRITE, conn)

    def start_request(self, conn):
        conn.sent = 0
        conn.since = time.monotonic()
        self.send_more(conn)

    def send_more(self, conn):
        try:
            conn.sent += conn.sock.send(conn.request[conn.sent:])
        except BlockingIOError:
            pass
        except OSError as e:
            self.error(conn, "send: " + str(e))
            return
        events = selectors.EVENT_READ if conn.sent == len(conn.request) else selectors.EVENT_WRITE
        self.sel.modify(conn.sock, events, conn)

    def on_writable(self, conn):
        if not conn.connected:
            rc = conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if rc != 0:
                self.error(conn, "connect: " + os.strerror(rc))
                return
            conn.connected = True
            self.start_request(conn)
            return
        self.send_more(conn)

    def on_readable(self, conn):
        try:
            data = conn.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError as e:
            self.error(conn, "recv: " + str(e))
            return
        if not data:
            self.error(conn, "closed by the service" + (" in a reply" if conn.buffer else ""))
            return
        if conn.since is None:
            self.error(conn, "bytes with no request in flight: %r" % data)
            return
        conn.buffer += data
        head_end = conn.buffer.find(b"\r\n\r\n")
        if head_end < 0:
            return
        head = conn.buffer[:head_end].decode("latin-1")
        lines = head.split("\r\n")
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "connection" and "close" in value.lower():
                self.error(conn, "reply closes the connection: " + head)
                return
        if length is None:
            self.error(conn, "reply without content-length: " + head)
            return
        end = head_end + 4 + length
        if len(conn.buffer) < end:
            return
        if len(conn.buffer) > end:
            self.error(conn, "bytes after the reply: %r" % conn.buffer[end:])
            return
        body = conn.buffer[head_end + 4:end]
        conn.buffer = b""
        self.on_reply(conn, lines[0], body)

    def on_reply(self, conn, status_line, body):
        took = time.monotonic() - conn.since
        self.slowest = max(self.slowest, took)
        conn.since = None
        if not status_line.startswith("HTTP/1.1 200 "):
            self.error(conn, "status %r, body %r" % (status_line, body))
            return
        try:
            reply = json.loads(body)
            rank = RANK[reply["status"]]
            count = reply["downloaded"]
            if set(reply) != {"total", "downloaded", "status"}:
                raise ValueError("members")
        except (ValueError, KeyError, TypeError):
            self.error(conn, "not a progress reply: %r" % body)
            return
        key = (rank, -1 if count is None else count)
        if key < conn.last:
            self.error(conn, "went backwards: %r after %r" % (reply, conn.last))
            return
        conn.last = key
        self.seen[conn.id].add(reply["status"])
        conn.polls += 1
        if self.stopping:
            self.close(conn)
            return
        if self.pause:
            # The socket stays watched meanwhile: the service closing it shows at once.
            self.waiting.append((time.monotonic() + self.pause, conn))
        else:
            self.start_request(conn)

    # -- the loop -----------------------------------------------------------------------------------------

    def run(self):
        stdin = sys.stdin.buffer.raw
        os.set_blocking(stdin.fileno(), False)
        self.sel.register(stdin, selectors.EVENT_READ, None)
        self.open_all()
        pending_input = b""
        while True:
            now = time.monotonic()
            if now > self.deadline:
                self.stopping = True
            if not self.ready and all(c.polls > 0 or c.closed for c in self.conns):
                self.ready = True
                sys.stdout.write("ready\n")
                sys.stdout.flush()
            active = [c for c in self.conns if not c.closed]
            if self.stopping:
                for _, conn in self.waiting:
                    self.close(conn)
                self.waiting.clear()
                if all(c.since is None for c in active):
                    break
            while self.waiting and self.waiting[0][0] <= now:
                _, conn = self.waiting.popleft()
                if not conn.closed:
                    self.start_request(conn)
            timeout = 0.05
            if self.waiting:
                timeout = max(0.0, min(timeout, self.waiting[0][0] - now))
            for key, events in self.sel.select(timeout):
                conn = key.data
                if conn is None:
                    try:
                        data = stdin.read(4096)
                    except BlockingIOError:
                        continue
                    if not data:
                        self.sel.unregister(stdin)
                        self.stopping = True
                        continue
                    pending_input += data
                    while b"\n" in pending_input:
                        line, _, pending_input = pending_input.partition(b"\n")
                        if line.strip() == b"mark":
                            for c in self.conns:
                                c.marked = c.polls
                    continue
                if conn.closed:
                    continue
                if events & selectors.EVENT_WRITE:
                    self.on_writable(conn)
                elif events & selectors.EVENT_READ:
                    self.on_readable(conn)
            now = time.monotonic()
            for conn in active:
                if conn.since is not None and not conn.closed and now - conn.since > self.reply_timeout:
                    self.error(conn, "no reply within %.1f s" % self.reply_timeout)
        for conn in self.conns:
            self.close(conn)
        return {
            "connections": len(self.conns),
            "ready": self.ready,
            "polls": sum(c.polls for c in self.conns),
            "polls_since_mark": [c.polls - c.marked for c in self.conns],
            "errors": self.errors,
            "first_errors": self.first_errors,
            "slowest_reply": round(self.slowest, 3),
            "seen": {id: sorted(s, key=RANK.get) for id, s in self.seen.items()},
        }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--connections", type=int, required=True)
    parser.add_argument("--ids", required=True)
    parser.add_argument("--pause", type=float, default=0.0)
    parser.add_argument("--reply-timeout", type=float, default=10.0)
    parser.add_argument("--deadline", type=float, default=120.0)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = args.connections + 64
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, max(hard, needed)))
    summary = Poller(args).run()
    sys.stdout.write(json.dumps(summary) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
