"""Peers that behave as real networks do when they go wrong: a source that accepts and never answers, a file
server that stalls, resets, ends early, trickles or changes its file between two requests (and answers
Range with If-Range as RFC 9110 says), an upload endpoint that stops taking bytes, and a TCP relay that
resets or stalls the connections it carries (in front of nginx for large bodies).

Each peer listens on an ephemeral loopback port, runs its connections on threads of its own, and is stopped
by close() (or as a context manager); every wait is bounded.
"""

import email.utils
import socket
import struct
import threading
import time

from .wire import accept_each, read_head


def _reset(conn):
    """Closes with an RST rather than an end of stream."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    conn.close()


def _read_head(conn):
    head, complete = read_head(conn)
    if not complete:
        return None
    return head.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def _header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


class _Listener:
    """An accepting socket whose connections each go to self._serve_one on a thread of their own."""

    def __init__(self, backlog=16):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.closing = threading.Event()
        self.accepted = 0
        self._conns = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        for conn in accept_each(self.sock, self.closing.is_set):
            with self._lock:
                self.accepted += 1
                number = self.accepted
                self._conns.append(conn)
            threading.Thread(target=self._guarded, args=(conn, number), daemon=True).start()

    def _guarded(self, conn, number):
        try:
            self._serve_one(conn, number)
        except OSError:
            pass

    def wait(self, seconds):
        """Sleeps up to `seconds`, less when the peer closes."""
        self.closing.wait(seconds)

    def close(self):
        self.closing.set()
        self.sock.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.close()
                except OSError:
                    pass
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SilentServer(_Listener):
    """Accepts connections, reads what comes, and never answers: a source whose path vanished after the
    request left."""

    def _serve_one(self, conn, number):
        conn.settimeout(0.2)
        while not self.closing.is_set():
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue


class FileServer(_Listener):
    """HTTP/1.1 serving `content` at every path. With `validator` "etag" it names the strong entity tag
    "v<version>", with "date" a Last-Modified a day before its Date (a strong validator for the client), with
    None neither; with a validator it offers byte ranges and answers "Range: bytes=N-" with 206 when If-Range
    names the current version, else 200 with the whole body.

    `faults` is consumed one entry per request, in order (None, or the list running out: the body whole):
      ("stall", n, seconds)  n bytes, then nothing for `seconds` with the connection open, then it closes;
      ("reset", n)           n bytes, then an RST;
      ("end", n)             n bytes, then an end of stream, short of the announced length;
      ("change", n, new)     n bytes, then the file becomes `new` (a new version), then an RST;
      ("vanish", n)          n bytes, then the server stops listening (later tries are refused), then an RST;
      ("trickle", piece, pause)  the body `piece` bytes at a time, `pause` seconds apart.
    `requests` records (Range, If-Range) of each request."""

    def __init__(self, content, validator="etag", faults=(), host="127.0.0.1"):
        self.content = content
        self.version = 1
        self.modified = time.time() - 86400
        self.validator = validator
        self.faults = list(faults)
        self.host = host
        self.requests = []
        super().__init__()

    def url(self, path="/file.bin"):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def _validator_headers(self):
        if self.validator == "etag":
            return {"ETag": '"v%d"' % self.version, "Accept-Ranges": "bytes"}
        if self.validator == "date":
            return {"Last-Modified": email.utils.formatdate(self.modified, usegmt=True),
                    "Accept-Ranges": "bytes"}
        return {}

    def _current(self):
        names = self._validator_headers()
        return names.get("ETag") or names.get("Last-Modified")

    def _serve_one(self, conn, number):
        conn.settimeout(10)
        head = _read_head(conn)
        if head is None:
            return
        wanted, condition = _header(head, "range"), _header(head, "if-range")
        self.requests.append((wanted, condition))
        fault = self.faults.pop(0) if self.faults else None
        content = self.content
        start = 0
        status = "200 OK"
        extra = dict(self._validator_headers())
        extra["Date"] = email.utils.formatdate(time.time(), usegmt=True)
        if self.validator and wanted and wanted.startswith("bytes=") and wanted.endswith("-") and \
                condition == self._current():
            start = int(wanted[len("bytes="):-1])
            status = "206 Partial Content"
            extra["Content-Range"] = "bytes %d-%d/%d" % (start, len(content) - 1, len(content))
        body = content[start:]
        lines = ["HTTP/1.1 %s" % status, "Content-Length: %d" % len(body)]
        lines += ["%s: %s" % item for item in extra.items()]
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        if fault is None:
            conn.sendall(body)
            self._drain(conn)
            return
        kind = fault[0]
        if kind == "trickle":
            piece, pause = fault[1], fault[2]
            for at in range(0, len(body), piece):
                conn.sendall(body[at:at + piece])
                if at + piece < len(body):
                    self.wait(pause)
            self._drain(conn)
            return
        conn.sendall(body[:fault[1]])
        if kind == "stall":
            self.wait(fault[2])
            conn.close()
        elif kind == "reset":
            time.sleep(0.05)
            _reset(conn)
        elif kind == "end":
            conn.shutdown(socket.SHUT_WR)
            time.sleep(0.05)
            conn.close()
        elif kind == "vanish":
            self.closing.set()
            try:
                self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread, refuses what comes
            except OSError:
                pass
            self.sock.close()
            time.sleep(0.05)
            _reset(conn)
        elif kind == "change":
            self.content = fault[2]
            self.version += 1
            self.modified += 3600
            time.sleep(0.05)
            _reset(conn)

    def _drain(self, conn):
        """Waits (bounded) for the client to end the connection, so that no reset cuts the body's tail."""
        conn.settimeout(5)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()


class UnreadServer(_Listener):
    """Reads a request head and `taken` bytes after it, then reads nothing more, with a small receive
    buffer: an upload endpoint that stops taking bytes while the connection stays open."""

    def __init__(self, taken=65536, hold=60):
        self.taken = taken
        self.hold = hold
        super().__init__()

    def _accept(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        super()._accept()

    def _serve_one(self, conn, number):
        conn.settimeout(10)
        got = 0
        while got < self.taken:
            data = conn.recv(min(65536, self.taken - got))
            if not data:
                return
            got += len(data)
        self.wait(self.hold)


class FaultRelay(_Listener):
    """A TCP relay to 127.0.0.1:`target_port`. `plan` is consumed one entry per connection, in order:
      None (or the plan running out)  carries everything;
      ("reset", n)  carries n bytes towards the client, then resets both sides;
      ("stall", n)  carries n bytes towards the client, then nothing more, holding the connection open
                    until the client ends it (at most `hold` seconds).
    `carried` gives the bytes each connection carried towards the client."""

    def __init__(self, target_port, plan=(), hold=120):
        self.target_port = target_port
        self.plan = list(plan)
        self.hold = hold
        self.carried = []
        super().__init__()

    def _serve_one(self, conn, number):
        step = self.plan.pop(0) if self.plan else None
        upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
        index = len(self.carried)
        self.carried.append(0)
        done = threading.Event()

        def up():
            try:
                while not done.is_set():
                    data = conn.recv(1 << 16)
                    if not data:
                        break
                    upstream.sendall(data)
            except OSError:
                pass
            done.set()
            try:
                upstream.shutdown(socket.SHUT_RDWR)  # ends the wait for the target's next bytes
            except OSError:
                pass

        upward = threading.Thread(target=up, daemon=True)
        upward.start()
        limit = step[1] if step else None
        conn.settimeout(None)
        upstream.settimeout(self.hold)
        try:
            while not done.is_set():
                want = 1 << 20 if limit is None else min(1 << 20, limit - self.carried[index])
                if want <= 0:
                    break
                data = upstream.recv(want)
                if not data:
                    break
                conn.sendall(data)
                self.carried[index] += len(data)
        except OSError:
            pass
        if step and step[0] == "stall" and not done.is_set():
            # The client ends the connection when it gives up; then `up` sees the end.
            done.wait(self.hold)
        done.set()
        if step and step[0] == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # A read blocked on another thread keeps the socket open past close(): it is woken first, so that
        # the close sends its RST (or end of stream) at once.
        try:
            conn.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        upward.join(5)
        _reset(upstream)
        conn.close()
