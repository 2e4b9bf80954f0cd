"""Shared pieces of the upload tests: the driver that runs one upload per process, a capturing HTTP server
that records the exact request it receives, and the expected multipart body written out by hand."""

import json
import os
import re
import socket
import subprocess
import tempfile
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peers  # noqa: E402

DRIVER = os.environ.get("UPLOAD_DRIVER", "")
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z +")
BOUNDARY = re.compile(rb"^[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}$")


class Run:
    def __init__(self, lines, result, stderr):
        self.lines = lines  # log lines without their timestamps: "INFO portwick::file: ..."
        self.result = result
        self.stderr = stderr

    @property
    def ok(self):
        return self.result["ok"]

    @property
    def error(self):
        return self.result["error"]

    def non_null_samples(self):
        return [s for s in self.result["samples"] if s is not None]

    def matching(self, prefix):
        return [l for l in self.lines if l.startswith(prefix)]

    def text(self):
        return "\n".join(self.lines) + "\n[stderr]\n" + self.stderr


def run_upload(path, url, body, id="upload-1", seed=None, env=None, timeout=600):
    """Runs the driver to the end of one upload; every wait is bounded by `timeout`."""
    if not DRIVER or not os.access(DRIVER, os.X_OK):
        raise RuntimeError("set UPLOAD_DRIVER to the upload_driver executable")
    with tempfile.TemporaryDirectory(prefix="upload-run-") as work:
        result_file = os.path.join(work, "result.json")
        body_file = os.path.join(work, "body.txt")
        with open(body_file, "w", encoding="utf-8") as f:
            f.write(body)
        args = [DRIVER, "--id", id, "--path", path, "--url", url, "--body-file", body_file, "--result", result_file]
        if seed is not None:
            args += ["--seed", "%d,%d" % seed]
        full_env = dict(os.environ)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            full_env.pop(name, None)
        full_env.update(env or {})
        out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=full_env)
        if out.returncode != 0:
            raise AssertionError("driver failed (%d): %s" % (out.returncode, out.stderr.decode(errors="replace")))
        with open(result_file, encoding="utf-8") as f:
            result = json.load(f)
    lines = []
    for raw in out.stdout.decode("utf-8", "replace").splitlines():
        lines.append(TIMESTAMP.sub("", raw).lstrip())
    return Run(lines, result, out.stderr.decode("utf-8", "replace"))


class Captured:
    def __init__(self):
        self.request_line = b""
        self.headers = []  # [(lower-case name, value)] in arrival order
        self.body = b""
        self.complete = False  # the whole declared length arrived

    def all(self, name):
        return [v for n, v in self.headers if n == name]

    def header(self, name):
        values = self.all(name)
        assert len(values) == 1, "%s arrived %d times: %r" % (name, len(values), self.headers)
        return values[0]


class CaptureServer:
    """A one-thread HTTP/1.1 server on 127.0.0.1: for each connection it reads the request head, then the
    body up to its "content-length" (or until the peer closes), records both, answers `status` with an empty
    body and closes. With `pause_after`, it stops reading after that many body bytes, sets `paused` and waits
    for `resume` (bounded). With `read_delay`, it sleeps that many seconds after each read of at most 64 KiB.
    With `hold_accept`, it accepts nothing until `accepting` is set; `fill_backlog()` then makes the kernel
    drop new connection attempts (the accept queue is full), so a client's connect waits for its SYN to be
    sent again."""

    def __init__(self, status=204, reason="No Content", pause_after=None, rcvbuf=None, read_delay=0.0,
                 hold_accept=False):
        self.status = status
        self.reason = reason
        self.pause_after = pause_after
        self.read_delay = read_delay
        self.paused = threading.Event()
        self.resume = threading.Event()
        self.accepting = threading.Event()
        if not hold_accept:
            self.accepting.set()
        self.requests = []
        self._fillers = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0 if hold_accept else 8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, path="/uploads", credentials=""):
        return "http://%s127.0.0.1:%d%s" % (credentials, self.port, path)

    def fill_backlog(self):
        """Queues one connection that is never accepted while accepting is held: with a backlog of 0 the
        queue is then full."""
        filler = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self._fillers.append(filler)

    def release(self):
        """Closes the fillers and starts accepting."""
        for filler in self._fillers:
            filler.close()
        self._fillers = []
        self.accepting.set()

    def close(self):
        self._stop = True
        self.resume.set()
        self.release()
        self._thread.join(10)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while not self._stop and not self.accepting.wait(0.1):
            pass
        for conn in peers.accept_each(self.sock, lambda: self._stop):
            self._serve_one(conn)

    def _serve_one(self, conn):
        with conn:
            conn.settimeout(60)
            try:
                self._one(conn)
            except (OSError, ValueError):
                pass

    def _one(self, conn):
        captured = Captured()
        self.requests.append(captured)
        data, complete = peers.read_head(conn)
        if not complete:
            return
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        captured.request_line = lines[0]
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            captured.headers.append((name.decode("latin-1").strip().lower(), value.decode("latin-1").strip()))
        length = int(captured.all("content-length")[0]) if captured.all("content-length") else 0
        body = bytearray(rest)
        while len(body) < length:
            if self.pause_after is not None and len(body) >= self.pause_after and not self.paused.is_set():
                self.paused.set()
                self.resume.wait(60)
            chunk = conn.recv(min(65536, length - len(body)))
            if not chunk:
                break
            body += chunk
            if self.read_delay:
                time.sleep(self.read_delay)
        captured.body = bytes(body)
        captured.complete = len(body) == length
        if captured.complete:
            conn.sendall(b"HTTP/1.1 %d %s\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
                         % (self.status, self.reason.encode()))


def boundary_of(captured):
    value = captured.header("content-type")
    prefix = "multipart/form-data; boundary="
    assert value.startswith(prefix), value
    boundary = value[len(prefix):].encode()
    assert BOUNDARY.match(boundary), boundary
    return boundary


def expected_body(boundary, fields, file_name, mime, data):
    """The form as it must appear on the wire: one text part per (name, value), then the file part."""
    out = bytearray()
    for name, value in fields:
        out += b"--" + boundary + b"\r\n"
        out += b'Content-Disposition: form-data; name="' + name.encode() + b'"\r\n\r\n'
        out += value.encode() + b"\r\n"
    out += b"--" + boundary + b"\r\n"
    out += b'Content-Disposition: form-data; name="file"; filename="' + file_name.encode() + b'"\r\n'
    out += b"Content-Type: " + mime.encode() + b"\r\n\r\n"
    out += data + b"\r\n"
    out += b"--" + boundary + b"--\r\n"
    return bytes(out)


def write_file(path, size, seed=1):
    """A test file of `size` bytes (peers.write_file); returns its content for files up to 64 MiB."""
    peers.write_file(path, size, seed)
    if size <= 64 * 1024 * 1024:
        with open(path, "rb") as f:
            return f.read()
    return None


def wait_until(predicate, timeout, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
