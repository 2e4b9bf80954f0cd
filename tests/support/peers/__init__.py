"""Real peers for the HTTP client's tests, on loopback (Python 3 standard library only).

- TestCA: a throwaway certificate authority and server certificates for given names (openssl CLI). Trust it
  through SSL_CERT_FILE only (TestCA.env()); the machine's trust store is never touched.
- Nginx: Debian's nginx-light with its own prefix and configuration in a temporary directory, serving static
  files over HTTP and HTTPS, chunked replies with a trailer, redirects and 404.
- Squid: a forward proxy on a loopback port, with or without Basic proxy credentials (basic_ncsa_auth),
  CONNECT allowed to any port.
- ScriptedProxy: a small proxy that misbehaves on purpose (407 over HTTP/1.1 and HTTP/1.0, 403, EOF after
  CONNECT, a 200 head running to 8192 bytes, a 200 split over several reads) and records the exact CONNECT
  bytes; in its "relay" modes it opens the tunnel and relays bytes to the target, optionally hanging up
  after a given number of bytes from the target.
- CutServer: an HTTP peer that announces a length, sends part of the body and then ends the connection (an
  end of stream, or a reset when asked), for bodies cut in the middle.
- tls (a module of its own): the service's TLS identity, made as the trust command makes it.
- write_file, same_content, sha256_file, large_file: test files and their comparison; wait_until: a bounded
  wait for a condition.
- ensure_netns(names): re-executes the calling program inside tests/integration/netns-run with a hosts file
  that maps the given names (the maker's, e.g. files.vestrel.com) to 127.0.0.1.

Every process is started by the test and stopped by its process id (stop()); every wait is bounded.
Use the classes as context managers:

    with TestCA(tmp) as ca, Nginx(tmp, root, ca.issue(["files.vestrel.com"])) as web:
        ... web.http_port, web.https_port ...
"""

import hashlib
import http.client
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from .s3 import S3Peer  # noqa: F401 (the tests take it from here)
from .wire import accept_each, read_head  # noqa: F401 (the servers of the tests use them too)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
NETNS_RUN = os.path.join(REPO, "tests", "integration", "netns-run")
SCRIPTED_PROXY = os.path.join(HERE, "scripted_proxy.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def build_release(root):
    """Builds the release binary of the checkout at `root` (cmake's release preset), quietly."""
    subprocess.run(["cmake", "--preset", "release"], cwd=root, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "tessamoor"], cwd=root, check=True,
                   stdout=subprocess.DEVNULL)


def ensure_netns(names=()):
    """Re-executes the running program in a private mount and network namespace (only loopback, up) whose
    /etc/hosts maps `names` to 127.0.0.1 (and localhost as usual). Returns at once when already inside."""
    if os.environ.get("TESSAMOOR_IN_NETNS") == "1":
        return
    hosts_dir = tempfile.mkdtemp(prefix="tessamoor-hosts-")
    hosts = os.path.join(hosts_dir, "hosts")
    write_hosts_file(hosts, names)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(NETNS_RUN, [NETNS_RUN, "--hosts", hosts, "--", PYTHON] + sys.argv)


def write_hosts_file(path, names):
    with open(path, "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
        for name in names:
            f.write("127.0.0.1\t%s\n" % name)


def large_file(path, size_mib):
    """Makes `path` hold `size_mib` MiB of random-looking bytes (one random MiB, rotated differently in each
    MiB), unless it already has that size: large sources are made once and kept between runs."""
    size = size_mib * 1024 * 1024
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path + ".part", "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(size_mib):
            f.write(block[i % 251:] + block[: i % 251])
    os.rename(path + ".part", path)


def write_file(path, size, seed=1):
    """Writes `size` bytes that differ along the file (each 64 KiB block starts with its number), cheap to
    make for large sizes."""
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
    """Whether two files hold the same bytes (read a MiB at a time)."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 20)
            y = fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def wait_until(predicate, timeout=10, interval=0.02, what="condition"):
    """Waits until predicate() holds, checking every `interval` seconds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(interval)
    if predicate():
        return
    raise AssertionError("%s not met within %s s" % (what, timeout))


def sha256_file(path):
    """The SHA-256 of a file's bytes, in hex, read a MiB at a time."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process=None, timeout=15.0, host="127.0.0.1"):
    """Waits until something accepts connections on the port (bounded); fails early when `process` ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError("peer exited with status %s before listening" % process.returncode)
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d after %.0f s" % (port, timeout))


def stop_process(process, timeout=10.0):
    """Stops one started process by its id: SIGTERM, then SIGKILL after the timeout."""
    if process is None or process.poll() is not None:
        return
    try:
        os.kill(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=timeout)


def start_service(binary, port, env=None, timeout=15.0):
    """Starts the service binary (its output discarded) and waits until "/echo" answers 200 on `port`;
    kills it and fails when it does not within `timeout` seconds."""
    proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/echo")
            if conn.getresponse().status == 200:
                conn.close()
                return proc
        except OSError:
            time.sleep(0.05)
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait(timeout=10)
    raise RuntimeError("%s did not answer on port %d" % (binary, port))


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kwargs)


class CutServer:
    """An HTTP peer on an ephemeral loopback port, reached under `host`. It answers every request with 200
    announcing `length` bytes and sends the first `sent` of them. Then it waits until `cut` is set (at most
    `hold` seconds) and ends the connection: with an end of stream, or with a reset (SO_LINGER 0, an RST)
    when `reset` is true. `served` counts the answered requests."""

    def __init__(self, length, sent, host, reset=False, hold=0.3, path="/cut.bin"):
        self.length = length
        self.sent = sent
        self.host = host
        self.reset = reset
        self.hold = hold
        self.path = path
        self.cut = threading.Event()
        self.served = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self._closing = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, path=None):
        return "http://%s:%d%s" % (self.host, self.port, path or self.path)

    def _serve(self):
        for conn in accept_each(self.sock, self._closing.is_set):
            conn.settimeout(10)
            try:
                read_head(conn, 4096)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.length)
                conn.sendall(bytes(i % 251 for i in range(self.sent)))
                self.served += 1
                self.cut.wait(self.hold)
            except OSError:
                pass
            finally:
                if self.reset:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()

    def close(self):
        self._closing.set()
        self.cut.set()
        self.sock.close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Peer:
    """Base of the peers: a started process, stopped by pid on exit."""

    process = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        raise NotImplementedError

    def stop(self):
        stop_process(self.process)
        self.process = None


class TestCA:
    """A throwaway CA in `workdir`: ca.pem is its certificate; issue() makes server certificates."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "ca")
        os.makedirs(self.dir, exist_ok=True)
        self.cert = os.path.join(self.dir, "ca.pem")
        self.key = os.path.join(self.dir, "ca.key")
        self._serial = 1
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=tessamoor test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def issue(self, names, ips=()):
        """A server certificate for DNS names and IP addresses: (certificate path, key path)."""
        self._serial += 1
        base = os.path.join(self.dir, "server%d" % self._serial)
        san = ",".join(["DNS:" + n for n in names] + ["IP:" + ip for ip in ips])
        ext = base + ".ext"
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % san)
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + (names[0] if names else ips[0])])
        run(["openssl", "x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self.key,
             "-set_serial", str(self._serial), "-days", "2", "-extfile", ext, "-out", base + ".pem"])
        return base + ".pem", base + ".key"

    def env(self, base=None):
        """An environment that trusts this CA through SSL_CERT_FILE."""
        env = dict(os.environ if base is None else base)
        env["SSL_CERT_FILE"] = self.cert
        env.pop("SSL_CERT_DIR", None)
        return env


class Nginx(Peer):
    """nginx serving `root` over HTTP (http_port) and HTTPS (https_port, with `certificate` = (cert, key)).

    Besides the static files:
      /chunked/NAME   the file NAME sent with chunked transfer coding and a trailer "x-checksum: tessamoor"
      /redirect/CODE?to=PATH answers CODE (301, 302, 303, 307, 308) with "location: PATH"
      /status/CODE    answers CODE (200, 204, 400, 401, 403, 404, 500, 502, 503) with a short text body
      anything missing answers 404.
    """

    def __init__(self, workdir, root, certificate=None, http_port=None, https_port=None, extra_server_conf=""):
        self.dir = os.path.join(workdir, "nginx-%d" % os.getpid() + "-" + str(time.monotonic_ns()))
        self.root = root
        self.certificate = certificate
        self.http_port = http_port or free_port()
        self.https_port = (https_port or free_port()) if certificate else None
        self.extra = extra_server_conf

    def _conf(self):
        listen = "listen 127.0.0.1:%d;\n" % self.http_port
        tls = ""
        if self.certificate:
            listen += "        listen 127.0.0.1:%d ssl;\n" % self.https_port
            tls = ("ssl_certificate %s;\n        ssl_certificate_key %s;\n" % self.certificate)
        d = self.dir
        return """
daemon off;
master_process on;
worker_processes 1;
user root;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 75s;
    server {{
        {listen}
        server_name _;
        {tls}
        root {root};
        location /chunked/ {{
            alias {root}/;
            sub_filter_types *;
            sub_filter_once off;
            sub_filter "tessamoor-never-present" "";
            add_trailer x-checksum tessamoor always;
        }}
        {fixed}
        {extra}
    }}
}}
""".format(d=d, listen=listen, tls=tls, root=self.root, extra=self.extra, fixed=self._fixed_locations())

    @staticmethod
    def _fixed_locations():
        out = []
        for code in (301, 302, 303, 307, 308):
            out.append("location = /redirect/%d { return %d $arg_to; }" % (code, code))
        for code in (200, 204, 400, 401, 403, 404, 500, 502, 503):
            body = "" if code == 204 else ' "status %d\\n"' % code
            out.append("location = /status/%d { return %d%s; }" % (code, code, body))
        return "\n        ".join(out)

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self._conf())
        self.log = open(os.path.join(self.dir, "stderr.log"), "w")
        self.process = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log")],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_for_port(self.http_port, self.process)
        if self.https_port:
            wait_for_port(self.https_port, self.process)

    def stop(self):
        super().stop()
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def access_lines(self):
        """The access log's lines so far (none before nginx has written the log)."""
        try:
            with open(os.path.join(self.dir, "access.log")) as f:
                return [line.rstrip("\n") for line in f]
        except OSError:
            return []

    def error_log(self):
        with open(os.path.join(self.dir, "error.log")) as f:
            return f.read()


class Squid(Peer):
    """squid as a forward proxy on 127.0.0.1:port; with `users` ({name: password}) it requires Basic proxy
    credentials. CONNECT is allowed to any port. Names resolve through /etc/hosts (inside ensure_netns, the
    test's hosts file)."""

    def __init__(self, workdir=None, port=None, users=None):
        # squid drops to the "proxy" user, which must reach its files: they get a directory of their own
        # (workdir is accepted for symmetry with the other peers).
        self.dir = None
        self.port = port or free_port()
        self.users = users

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="tessamoor-squid-")
        auth = ""
        access = "http_access allow localhost_src\n"
        if self.users:
            passwd = os.path.join(self.dir, "passwd")
            with open(passwd, "w") as f:
                for name, password in self.users.items():
                    hashed = run(["openssl", "passwd", "-1", password]).stdout.decode().strip()
                    f.write("%s:%s\n" % (name, hashed))
            helper = "/usr/lib/squid/basic_ncsa_auth"
            auth = ("auth_param basic program %s %s\nauth_param basic realm tessamoor-test\n"
                    "auth_param basic children 2\nacl authenticated proxy_auth REQUIRED\n" % (helper, passwd))
            access = "http_access allow localhost_src authenticated\n"
        conf = os.path.join(self.dir, "squid.conf")
        with open(conf, "w") as f:
            f.write("""
http_port 127.0.0.1:{port}
visible_hostname tessamoor-test-proxy
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log
cache_store_log none
coredump_dir {d}
cache deny all
shutdown_lifetime 0 seconds
dns_v4_first on
hosts_file /etc/hosts
forwarded_for delete
via off
acl localhost_src src 127.0.0.0/8 ::1
{auth}{access}http_access deny all
""".format(port=self.port, d=self.dir, auth=auth, access=access))
        for path in [self.dir] + [os.path.join(self.dir, p) for p in os.listdir(self.dir)]:
            shutil.chown(path, user="proxy", group="proxy")
        os.chmod(self.dir, 0o755)
        self.log = open(os.path.join(self.dir, "stderr.log"), "w")
        self.process = subprocess.Popen(["squid", "-N", "-f", conf], stdout=self.log, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.process, timeout=30)

    def stop(self):
        super().stop()
        if getattr(self, "log", None):
            self.log.close()
            self.log = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def access_log(self):
        path = os.path.join(self.dir, "access.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def url(self, user=None, password=None):
        cred = ""
        if user is not None:
            cred = user + (":" + password if password is not None else "") + "@"
        return "http://%s127.0.0.1:%d" % (cred, self.port)


class ScriptedProxy(Peer):
    """A proxy that answers CONNECT as `mode` says (see scripted_proxy.py) and writes every CONNECT request
    it receives, byte for byte, to `record` (appending)."""

    def __init__(self, workdir, mode, port=None, certificate=None, cut_after=None):
        self.mode = mode
        self.port = port or free_port()
        self.record = os.path.join(workdir, "connect-%s-%d.bin" % (mode, self.port))
        self.certificate = certificate  # (cert, key): the proxy is then reached over TLS
        self.cut_after = cut_after  # relay modes: hang up after this many bytes from the target

    def start(self):
        cmd = [PYTHON, SCRIPTED_PROXY, "--port", str(self.port), "--mode", self.mode, "--record", self.record]
        if self.certificate:
            cmd += ["--tls-cert", self.certificate[0], "--tls-key", self.certificate[1]]
        if self.cut_after is not None:
            cmd += ["--cut-after", str(self.cut_after)]
        self.process = subprocess.Popen(cmd)
        wait_for_port(self.port, self.process)

    def recorded(self):
        if not os.path.exists(self.record):
            return b""
        with open(self.record, "rb") as f:
            return f.read()
