"""What the hand-made test servers share: their accept loop and the reading of a request head.

A plain module, so that a peer run as a script of its own (scripted_proxy.py) imports it too.
"""

import socket


def accept_each(sock, stopped):
    """Yields every connection accepted on `sock` (which must have a timeout) until `stopped()` is true or
    the socket is closed."""
    while not stopped():
        try:
            conn, _ = sock.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        yield conn


def read_head(conn, chunk=65536):
    """Reads from `conn`, `chunk` bytes at the most at a time, until a blank line ends a head. Returns what
    was read (the head and whatever followed it in the last read) and whether the head is complete: false
    when the stream ended first."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(chunk)
        if not piece:
            return data, False
        data += piece
    return data, True
