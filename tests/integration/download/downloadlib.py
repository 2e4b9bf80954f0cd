"""Peers and a runner for the download's integration tests and benchmark.

Everything here runs inside a private mount and network namespace (enter_namespace): the maker's names
resolve to loopback through a hosts file bind-mounted over /etc/hosts there, nginx listens on ports 80 and
443 of that namespace's loopback, and nothing reaches the machine's network or its own /etc/hosts.

- TestCA: a throwaway certificate authority and a server certificate for the maker's names (openssl).
- Nginx: nginx serving a document root over HTTP and HTTPS; /chunked/ answers with chunked transfer coding
  (server-side includes drop the length); the access log records each request's authorization header.
- CutServer: a scripted HTTP peer that announces a length, sends part of the body, then closes.
- run_download: runs the download driver (one download per process) and reads its report.

Every process started here is stopped by its process id, and every wait is bounded.
"""

import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS_RUN = os.path.join(os.path.dirname(HERE), "netns-run")

# The build's allowed domains (ctest passes them; these are the defaults of the build).
DOMAINS = os.environ.get("TESSAMOOR_TEST_DOMAINS", "vestrel.com,vestrel.dev").split(",")
HOST = "files." + DOMAINS[0]
# A name outside the allowed domains that still resolves to the peers: a refused download must not reach them.
OTHER_HOST = DOMAINS[0] + ".example.org"


def enter_namespace():
    """Re-executes the running program in a private mount and network namespace unless it already runs in
    one, then maps the peers' names to loopback there."""
    if os.environ.get("TESSAMOOR_IN_NETNS") != "1":
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(NETNS_RUN, [NETNS_RUN, "--", sys.executable] + sys.argv)
    hosts = tempfile.NamedTemporaryFile("w", prefix="download-hosts-", delete=False)
    names = [HOST, OTHER_HOST] + ["files." + d for d in DOMAINS[1:]]
    hosts.write("127.0.0.1 localhost %s\n::1 localhost\n" % " ".join(names))
    hosts.close()
    os.chmod(hosts.name, 0o644)
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)


def _die_with_parent():
    # Peers must not outlive a test that is killed (ctest's timeout).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def stop(proc, timeout=10):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


def wait_for_port(port, timeout=10):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class TestCA:
    """A root certificate (ca.pem) and a server certificate for the given names, in `directory`."""

    def __init__(self, directory, names):
        self.ca = os.path.join(directory, "ca.pem")
        self.cert = os.path.join(directory, "server.pem")
        self.key = os.path.join(directory, "server.key")
        ca_key = os.path.join(directory, "ca.key")
        csr = os.path.join(directory, "server.csr")
        ext = os.path.join(directory, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    % ",".join("DNS:" + n for n in names))
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True, "timeout": 60}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", ca_key, "-out", self.ca, "-days", "2", "-subj",
                        "/CN=tessamoor download test CA"], **quiet)
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", csr, "-subj", "/CN=" + names[0]], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
                        "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", ext], **quiet)


class Nginx:
    """nginx serving `docroot` on 127.0.0.1:80 (HTTP) and :443 (HTTPS with the test CA's certificate)."""

    def __init__(self, docroot, ca):
        self.work = tempfile.mkdtemp(prefix="download-nginx-")
        self.access_log = os.path.join(self.work, "access.log")
        self.error_log = os.path.join(self.work, "error.log")
        # The worker runs as an unprivileged user: it must reach the files.
        for path in (self.work, docroot):
            os.chmod(path, 0o755)
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes 1;
pid %(work)s/nginx.pid;
error_log %(work)s/error.log;
events { worker_connections 256; }
http {
    log_format auth '$request $status auth=[$http_authorization]';
    access_log %(work)s/access.log auth;
    client_body_temp_path %(work)s/body;
    proxy_temp_path %(work)s/proxy;
    fastcgi_temp_path %(work)s/fastcgi;
    uwsgi_temp_path %(work)s/uwsgi;
    scgi_temp_path %(work)s/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:80;
        listen 127.0.0.1:443 ssl;
        server_name _;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        root %(root)s;
        location /chunked/ {
            ssi on;
            ssi_types *;
        }
    }
}
""" % {"work": self.work, "cert": ca.cert, "key": ca.key, "root": docroot})
        self.proc = subprocess.Popen(["nginx", "-p", self.work, "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=_die_with_parent)
        if not (wait_for_port(80) and wait_for_port(443)):
            self.close()
            raise RuntimeError("nginx did not start: " + self.errors())

    def errors(self):
        try:
            with open(self.error_log) as f:
                return f.read()
        except OSError:
            return ""

    def requests(self):
        """The access log's lines so far ("GET /a.bin HTTP/1.1 200 auth=[Bearer x]")."""
        try:
            with open(self.access_log) as f:
                return [line.rstrip("\n") for line in f]
        except OSError:
            return []

    def close(self):
        stop(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class CutServer:
    """An HTTP peer on an ephemeral loopback port that answers every request with 200 announcing `length`
    bytes, sends the first `sent` of them, waits a moment and closes the connection."""

    def __init__(self, length, sent):
        self.length = length
        self.sent = sent
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, path="/cut.bin"):
        return "http://%s:%d%s" % (HOST, self.port, path)

    def _serve(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                head = b""
                while b"\r\n\r\n" not in head:
                    data = conn.recv(4096)
                    if not data:
                        break
                    head += data
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.length)
                conn.sendall(bytes(i % 251 for i in range(self.sent)))
                time.sleep(0.3)

    def close(self):
        self.closing.set()
        self.sock.close()
        self.thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Run:
    def __init__(self, proc, result):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.result = result or {}
        self.ok = self.result.get("ok", False)
        self.error = self.result.get("error")
        # The download's log lines without their timestamps ("ERROR portwick::file: msg=...").
        self.lines = []
        for raw in proc.stdout.splitlines():
            rest = raw.split(" ", 1)[1].lstrip(" ") if " " in raw else raw
            if " portwick::file: " in rest:
                self.lines.append(rest)

    def matching(self, part):
        return [line for line in self.lines if part in line]

    def statuses(self):
        return [reply["status"] for reply in self.result.get("replies", [])]

    def text(self):
        return "exit %s, error %r\nstdout:\n%s\nstderr:\n%s" % (self.returncode, self.error, self.stdout,
                                                                  self.stderr)


def run_download(driver, url, path, id="download-1", token="t0ken-value", seed=None, env=None, user=None,
                 poll_ms=1, timeout=600):
    """Runs one download in the driver; `user` (a uid) runs it unprivileged through setpriv."""
    report = tempfile.NamedTemporaryFile(prefix="download-report-", suffix=".json", delete=False)
    report.close()
    os.chmod(report.name, 0o666)
    args = [driver, "--id", id, "--url", url, "--path", path, "--result", report.name, "--token", token,
            "--poll-ms", str(poll_ms)]
    if seed is not None:
        args += ["--seed", "%d,%d" % seed]
    if user is not None:
        args = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"] + args
    proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env,
                          preexec_fn=_die_with_parent)
    try:
        with open(report.name) as f:
            text = f.read()
        result = json.loads(text) if text.strip() else None
    finally:
        os.unlink(report.name)
    return Run(proc, result)


def write_file(path, size, seed=1):
    """Writes `size` bytes that differ along the file (cheap to make for large sizes)."""
    block = bytes((i * 7 + seed) % 256 for i in range(65536))
    with open(path, "wb") as f:
        left = size
        counter = 0
        while left > 0:
            piece = (counter.to_bytes(8, "little") + block)[: min(left, 65536 + 8)]
            f.write(piece)
            left -= len(piece)
            counter += 1


def same_content(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 20)
            y = fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True
