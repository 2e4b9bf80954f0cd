"""Harness for the integration tests: starts the real tessamoor binary, captures its log, and talks to it
with real clients (curl for HTTP/1.1, nghttp for HTTP/2) and raw sockets.

Every test program that starts the service calls ensure_netns() first: the program then runs in a private
network namespace (tests/integration/netns-run), so the service's ports are its own and several tests can
run at once. Every process started here is stopped by its process id, and every wait is bounded.

The binary is taken from the environment variable TESSAMOOR_BINARY (ctest sets it).
"""

import ctypes
import os
import pty
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS_RUN = os.path.join(os.path.dirname(HERE), "netns-run")

ADDRESS = "127.0.0.1"
FIRST_PORT = 63368
LAST_PORT = 63378
PORTS = list(range(FIRST_PORT, LAST_PORT + 1))
# The build's settings, as ctest passes them: the version and the allowed origins, in order.
VERSION = os.environ["TESSAMOOR_TEST_VERSION"]
ALLOWED_ORIGINS = os.environ["TESSAMOOR_TEST_ORIGINS"].split(",")
# The body of every "/echo" reply.
ECHO = ('{"version":"%s"}' % VERSION).encode()

# One log line: UTC timestamp with microseconds, the level right-aligned in five, the target, the fields.
LINE_RE = re.compile(
    r"^(?P<time>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z) "
    r"(?P<level>TRACE|DEBUG| INFO| WARN|ERROR) "
    r"(?P<target>[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*): "
    r"(?P<fields>.*)$"
)


def ensure_netns():
    """Re-executes the running program inside its own network namespace unless it already runs in one."""
    if os.environ.get("TESSAMOOR_IN_NETNS") != "1":
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(NETNS_RUN, [NETNS_RUN, "--", sys.executable] + sys.argv)


def binary():
    path = os.environ.get("TESSAMOOR_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("set TESSAMOOR_BINARY to the tessamoor executable")
    return path


def _child_setup(nofile):
    def setup():
        # The service must not outlive a test that is killed (ctest's timeout): ask for SIGKILL when the
        # starting process goes away.
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    return setup


class LogLine:
    def __init__(self, raw):
        self.raw = raw
        m = LINE_RE.match(raw)
        self.valid = m is not None
        self.time = m.group("time") if m else None
        self.level = m.group("level").strip() if m else None
        self.target = m.group("target") if m else None
        self.fields = m.group("fields") if m else raw

    def __repr__(self):
        return repr(self.raw)


class SharedServiceTest(unittest.TestCase):
    """A test class whose tests share one service, started once for the class: `svc`, listening on `port`."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()
        cls.port = cls.svc.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()


class Service:
    """One running tessamoor process.

    stdout: "capture" (a pipe read line by line), "pty" (a pseudo-terminal, as when run from a shell),
    "unread" (a pipe that nobody reads: the writer must never stall the service), or a file descriptor that
    the caller owns (the service gets a copy; its output is then the caller's to read).
    """

    def __init__(self, stdout="capture", env=None, nofile=None, args=()):
        self.mode = stdout
        self.args = list(args)  # command-line arguments after the binary
        self.env = env
        self.nofile = nofile  # a lower limit of open descriptors, when set
        self.proc = None
        self._lines = []
        self._raw = bytearray()
        self._stderr = bytearray()
        self._cond = threading.Condition()
        self._threads = []
        self._pipe_keep = None
        self._pty_master = None
        self.port = None

    # -- lifecycle ------------------------------------------------------------------------------------------

    def start(self):
        stdout = subprocess.PIPE
        slave = None
        if isinstance(self.mode, int):
            stdout = self.mode
        elif self.mode == "pty":
            self._pty_master, slave = pty.openpty()
            stdout = slave
        self.proc = subprocess.Popen(
            [binary()] + self.args,
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=subprocess.PIPE,
            env=self.env,
            preexec_fn=_child_setup(self.nofile),
        )
        if slave is not None:
            os.close(slave)
            self._spawn(self._read_pty)
        elif self.mode == "capture":
            self._spawn(self._read_pipe)
        elif self.mode == "unread":
            self._pipe_keep = self.proc.stdout  # held open, never read
        self._spawn(self._read_stderr)
        return self

    def _spawn(self, target):
        t = threading.Thread(target=target, daemon=True)
        t.start()
        self._threads.append(t)

    def _add_output(self, data):
        with self._cond:
            self._raw += data
            *complete, rest = self._raw.split(b"\n")
            for line in complete:
                self._lines.append(LogLine(line.rstrip(b"\r").decode("utf-8", "replace")))
            self._raw = bytearray(rest)
            self._cond.notify_all()

    def _read_pipe(self):
        self._read_output(lambda: self.proc.stdout.read1(65536))

    def _read_pty(self):
        def read():
            try:
                return os.read(self._pty_master, 65536)
            except OSError:  # EIO once the service has closed its end
                return b""
        self._read_output(read)

    def _read_output(self, read):
        """Adds what `read` gives to the output until it gives nothing, then wakes every waiter."""
        while True:
            data = read()
            if not data:
                break
            self._add_output(data)
        with self._cond:
            self._cond.notify_all()

    def _read_stderr(self):
        while True:
            data = self.proc.stderr.read1(65536)
            if not data:
                break
            with self._cond:
                self._stderr += data
                self._cond.notify_all()

    def stdout_pipe(self):
        """The read end of the stdout pipe of an "unread" service (the caller may read or close it)."""
        assert self.mode == "unread"
        return self._pipe_keep

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=5):
        """Kills the process by its id (the service has no orderly shutdown) and collects its output."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=timeout)
        self._finish(timeout)

    def wait_exit(self, timeout=10):
        """Waits for the process to end by itself; returns its exit status. Kills it if it does not."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("the service did not exit within %s s; log:\n%s" % (timeout, self.log_text()))
        self._finish(timeout)
        return status

    def _finish(self, timeout):
        deadline = time.monotonic() + timeout
        for t in self._threads:
            t.join(max(0.0, deadline - time.monotonic()))
        for f in (self._pipe_keep, self.proc.stdout, self.proc.stderr):
            if f is not None:
                try:
                    f.close()
                except OSError:
                    pass
        if self._pty_master is not None:
            os.close(self._pty_master)
            self._pty_master = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- output ---------------------------------------------------------------------------------------------

    def lines(self):
        with self._cond:
            return list(self._lines)

    def raw_output(self):
        with self._cond:
            return b"\n".join(l.raw.encode() for l in self._lines) + bytes(self._raw)

    def stderr(self):
        with self._cond:
            return bytes(self._stderr).decode("utf-8", "replace")

    def log_text(self):
        return "\n".join(l.raw for l in self.lines()) + "\n[stderr]\n" + self.stderr()

    def wait_for(self, predicate, timeout=10):
        """Waits until a log line satisfies predicate(LogLine); returns it. A str matches a line's fields
        exactly or as their prefix followed by a space."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda l: l.fields == text or l.fields.startswith(text + " ")
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = 0
            while True:
                for line in self._lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(self._lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._threads)):
                    break
                self._cond.wait(min(left, 0.1))
        raise AssertionError("no such log line within %s s; log:\n%s" % (timeout, self.log_text()))

    def wait_ready(self, timeout=10):
        """Waits for the "Configuration" line; sets and returns the bound port."""
        line = self.wait_for("Configuration", timeout)
        m = re.search(r"bind_address=127\.0\.0\.1:(\d+)", line.fields)
        assert m, line.raw
        self.port = int(m.group(1))
        return self.port


# -- sockets ------------------------------------------------------------------------------------------------


def occupy(ports):
    """Listening sockets on the given ports of 127.0.0.1, standing for other programs; close them when done."""
    taken = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((ADDRESS, port))
        s.listen(8)
        taken.append(s)
    return taken


def port_is_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((ADDRESS, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((ADDRESS, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise AssertionError("nothing listens on %d after %s s" % (port, timeout))


def exchange(data, port=FIRST_PORT, timeout=5, shutdown_write=False):
    """Sends raw bytes, then reads until the peer closes or `timeout` passes; returns what was read and
    whether the peer closed (a reset counts as closed, also when it cut the sending short)."""
    with socket.create_connection((ADDRESS, port), timeout=timeout) as s:
        received = bytearray()
        try:
            if data:
                s.sendall(data)
            if shutdown_write:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return bytes(received), False
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return bytes(received), False
            except ConnectionResetError:
                return bytes(received), True
            if not chunk:
                return bytes(received), True
            received += chunk


def abort(sock):
    """Closes a socket with a reset instead of an orderly end of stream."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


# -- HTTP clients -------------------------------------------------------------------------------------------


class Reply:
    def __init__(self, status, headers, body, protocol):
        self.status = status
        self.headers = headers  # [(lower-case name, value)] in arrival order
        self.body = body
        self.protocol = protocol

    def header(self, name):
        """The single value of a header, None when absent; fails when it arrived more than once."""
        values = self.all(name)
        assert len(values) <= 1, "%s arrived %d times" % (name, len(values))
        return values[0] if values else None

    def all(self, name):
        return [v for n, v in self.headers if n == name.lower()]

    def names(self):
        return sorted({n for n, _ in self.headers if not n.startswith(":")})

    def __repr__(self):
        return "Reply(%s %s %r %r)" % (self.protocol, self.status, self.headers, self.body)


def url(path, port=FIRST_PORT):
    return "http://%s:%d%s" % (ADDRESS, port, path)


def curl(path, method=None, headers=(), data=None, http2=False, port=FIRST_PORT, timeout=10, extra=()):
    """One request with curl, HTTP/1.1 or HTTP/2 with prior knowledge."""
    args = ["curl", "-sS", "-i", "--noproxy", "*", "--max-time", str(timeout)]
    args.append("--http2-prior-knowledge" if http2 else "--http1.1")
    if method == "HEAD":
        args.append("-I")
    elif method:
        args += ["-X", method]
    for h in headers:
        args += ["-H", h]
    if data is not None:
        args += ["--data-binary", data]
    args += list(extra)
    args.append(url(path, port))
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 5)
    if out.returncode != 0:
        raise AssertionError("curl failed (%d): %s" % (out.returncode, out.stderr.decode(errors="replace")))
    return parse_http1(out.stdout)


def parse_http1(raw):
    """The final reply of an HTTP/1.x exchange (informational replies passed over), from its bytes."""
    while True:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        assert sep, "no header block in %r" % raw
        lines = head.decode("latin-1").split("\r\n")
        protocol, status = lines[0].split(" ")[:2]
        if not status.startswith("1"):
            break
        raw = rest
    parsed = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        parsed.append((name.strip().lower(), value.strip()))
    return Reply(int(status), parsed, rest, protocol)


_NGHTTP_HEADER = re.compile(r"^\[\s*[\d.]+\] recv \(stream_id=\d+\) (:?[^:]+): (.*)$")


def nghttp(path, method=None, headers=(), data=None, port=FIRST_PORT, timeout=10):
    """One request with nghttp over HTTP/2 with prior knowledge. nghttp prints the body among its frame log,
    so the request is made twice: once verbose for the headers, once for the body alone."""
    base = ["nghttp", "--timeout", "%ds" % timeout]
    if method:
        base += ["-H", ":method: " + method]
    for h in headers:
        base += ["-H", h]
    body_file = None
    if data is not None:
        body_file = tempfile.NamedTemporaryFile(prefix="nghttp-body-")
        body_file.write(data if isinstance(data, bytes) else data.encode())
        body_file.flush()
        base += ["-d", body_file.name]
    target = url(path, port)
    verbose = subprocess.run(base + ["-v", "-n", target], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=timeout + 5)
    text = verbose.stdout.decode("utf-8", "replace")
    if verbose.returncode != 0:
        raise AssertionError("nghttp failed (%d): %s %s" % (verbose.returncode, text, verbose.stderr))
    parsed = []
    for line in text.splitlines():
        m = _NGHTTP_HEADER.match(line)
        if m:
            parsed.append((m.group(1).lower(), m.group(2)))
    statuses = [v for n, v in parsed if n == ":status"]
    assert statuses, "no :status in\n" + text
    plain = subprocess.run(base + [target], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 5)
    assert plain.returncode == 0, plain.stderr
    if body_file is not None:
        body_file.close()
    return Reply(int(statuses[-1]), parsed, plain.stdout, "HTTP/2")
