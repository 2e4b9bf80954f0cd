"""Shared pieces of the request endpoint's tests: the namespace with the maker's names, the download peer
(nginx with a test CA), the service started with that CA trusted, and one-shot clients that post to
"/request" over HTTP/1.1 (curl) or HTTP/2 (nghttp) while the test polls "/progress" on other connections.

Each "/request" call is its own client process: the test can poll meanwhile, wait for its reply, or kill it by
its process id to make the service see the client go away. nghttp makes each call exactly once (its reply's
head comes from its HAR record, the body from its standard output), since a second call would start a second
transfer. Every wait is bounded; every process is stopped by its id.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import harness as h  # noqa: E402
import peers  # noqa: E402
from peers import sha256_file  # noqa: E402,F401  (the endpoint tests call it as endpointlib.sha256_file)

DOMAINS = os.environ["TESSAMOOR_TEST_DOMAINS"].split(",")
HOST = "files." + DOMAINS[0]
DEV_HOST = "files." + DOMAINS[-1]
# Resolves to the peers too, but is outside the allowed domains.
OTHER_HOST = "files.example.org"
TOKEN = "t0ken-for-tests"
TWO_SPACE_TOKEN = " spaced-t0ken"  # what "Bearer  spaced-t0ken" carries
PROXY_VARS = ["ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
              "no_proxy", "REQUEST_METHOD"]
# The speed nginx serves /slow/ at: a download of a few MiB takes a couple of seconds.
SLOW_RATE = 2 * 1024 * 1024


def enter_namespace():
    peers.ensure_netns([HOST, DEV_HOST, OTHER_HOST])


class Web(peers.Peer):
    """The test CA and nginx on 127.0.0.1:80 and :443 serving `root` under the maker's names.

    /auth/NAME   NAME, only to "Authorization: Bearer " + TOKEN (else 401)
    /auth2/NAME  NAME, only to "Authorization: Bearer " + TWO_SPACE_TOKEN (else 401)
    /slow/NAME   NAME at SLOW_RATE bytes per second (the first 64 KiB at once)
    """

    def __init__(self, workdir, root):
        self.ca = peers.TestCA(workdir)
        certificate = self.ca.issue([HOST, DEV_HOST, OTHER_HOST])
        conf = """
        location /auth/ {{ if ($http_authorization != "Bearer {t}") {{ return 401; }} alias {r}/; }}
        location /auth2/ {{ if ($http_authorization != "Bearer {t2}") {{ return 401; }} alias {r}/; }}
        location /slow/ {{ alias {r}/; limit_rate {rate}; limit_rate_after 64k; }}
        """.format(t=TOKEN, t2=TWO_SPACE_TOKEN, r=root, rate=SLOW_RATE)
        self.nginx = peers.Nginx(workdir, root, certificate, http_port=80, https_port=443, extra_server_conf=conf)

    def start(self):
        self.nginx.start()

    def stop(self):
        self.nginx.stop()

    def access_log(self):
        return self.nginx.access_lines()


def service_env(ca=None, **extra):
    """The service's environment: no proxy variables (unless given in `extra`), the test CA trusted."""
    env = dict(os.environ)
    for name in PROXY_VARS:
        env.pop(name, None)
    if ca is not None:
        env = ca.env(env)
    env.update(extra)
    return env


class WebTestCase(unittest.TestCase):
    """A test class whose tests share a scratch folder (cls.work) and nginx under the maker's names (cls.web)
    serving FILES ({name: (size, seed)}) from cls.docroot; cls.env is the service's environment with the test
    CA trusted. Subclasses set PREFIX and FILES. Whatever a subclass starts for the whole class it hands to
    cls.addClassCleanup: everything is stopped in the reverse order, also when the set-up fails half-way."""

    PREFIX = "endpoint-"
    FILES = {}

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix=cls.PREFIX)
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.docroot = os.path.join(cls.work, "www")
        os.makedirs(cls.docroot)
        for name, (size, seed) in cls.FILES.items():
            write_file(os.path.join(cls.docroot, name), size, seed=seed)
        cls.web = Web(cls.work, cls.docroot)
        cls.web.start()
        cls.addClassCleanup(cls.web.stop)
        cls.env = service_env(cls.web.ca)

    @classmethod
    def start_class_service(cls, **extra_env):
        """A service for the whole class, with `extra_env` added to cls.env; stopped after the class."""
        env = dict(cls.env)
        env.update(extra_env)
        svc = start_service(env)
        cls.addClassCleanup(svc.stop)
        return svc


class ServiceTestCase(WebTestCase):
    """A WebTestCase with the service running for the whole class (cls.svc, cls.port)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc = cls.start_class_service()
        cls.port = cls.svc.port


def start_service(env):
    svc = h.Service(env=env).start()
    svc.wait_ready()
    return svc


def request_body(id, url, path, action, body=""):
    return json.dumps({"id": id, "url": url, "body": body, "path": path, "action": action}).encode()


class Call:
    """One POST "/request" in a client process of its own (curl over HTTP/1.1, or nghttp over HTTP/2 with
    prior knowledge). `wait()` gives the harness's Reply; `kill()` ends the client by its process id, which
    closes its connection."""

    def __init__(self, port, body, authorization="Bearer " + TOKEN, http2=False, headers=(),
                 content_type="application/json", timeout=600):
        self.http2 = http2
        self.timeout = timeout
        self.dir = tempfile.mkdtemp(prefix="endpoint-call-")
        body_file = os.path.join(self.dir, "body.json")
        with open(body_file, "wb") as f:
            f.write(body)
        self.har = os.path.join(self.dir, "reply.har")
        # Header values are passed as bytes so that a test can send any byte in them.
        extra = list(headers)
        if authorization is not None:
            extra.append(b"authorization: " + _bytes(authorization))
        if content_type is not None:
            extra.append(b"content-type: " + _bytes(content_type))
        target = h.url("/request", port)
        if http2:
            args = [b"nghttp", b"--timeout", b"%ds" % timeout, b"--har", self.har.encode(), b"-d", body_file.encode()]
            for value in extra:
                args += [b"-H", _bytes(value)]
        else:
            args = [b"curl", b"-sS", b"-i", b"--http1.1", b"--noproxy", b"*", b"--max-time", b"%d" % timeout,
                    b"-X", b"POST", b"--data-binary", b"@" + body_file.encode()]
            for value in extra:
                args += [b"-H", _bytes(value)]
        args.append(target.encode())
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started = time.monotonic()
        self.finished = None

    def done(self):
        return self.proc.poll() is not None

    def wait(self):
        try:
            out, err = self.proc.communicate(timeout=self.timeout + 10)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("no reply from /request within %d s" % self.timeout)
        self.finished = time.monotonic()
        try:
            if self.http2:
                return self._h2_reply(out, err)
            if self.proc.returncode != 0:
                raise AssertionError("curl failed (%d): %s" % (self.proc.returncode, err.decode(errors="replace")))
            return h.parse_http1(out)
        finally:
            _remove_tree(self.dir)

    def _h2_reply(self, out, err):
        try:
            with open(self.har) as f:
                entries = json.load(f)["log"]["entries"]
        except (OSError, ValueError, KeyError):
            entries = []
        if not entries or "status" not in entries[0].get("response", {}):
            raise AssertionError("nghttp got no reply (%d): %s" % (self.proc.returncode,
                                                                   err.decode(errors="replace")))
        response = entries[0]["response"]
        headers = [(x["name"].lower(), x["value"]) for x in response["headers"]]
        return h.Reply(int(response["status"]), headers, out, "HTTP/2")

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)
        _remove_tree(self.dir)


def _bytes(value):
    return value if isinstance(value, bytes) else value.encode("latin-1")


def _remove_tree(path):
    subprocess.run(["rm", "-rf", path], check=False)


def post_request(port, body, **kw):
    return Call(port, body, **kw).wait()


def progress(port, id):
    """The progress reply for `id` as a dict, over a connection of its own."""
    reply = h.curl("/progress", method="POST", headers=["Content-Type: application/json"],
                   data=json.dumps({"id": id}), port=port)
    assert reply.status == 200, reply
    return json.loads(reply.body)


def poll_until(port, id, predicate, timeout=60, interval=0.02):
    """Polls "/progress" until predicate(reply) holds; returns every reply seen, the last one matching."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reply = progress(port, id)
        seen.append(reply)
        if predicate(reply):
            return seen
        time.sleep(interval)
    raise AssertionError("progress of %r never matched within %d s; last: %r" % (id, timeout, seen[-1:]))


def error_reply(text):
    return json.dumps({"error": text}, separators=(",", ":")).encode()


SUCCESS = b'{"body":"","success":true}'
UNAUTHORIZED = error_reply("Missing or invalid authorization header")
RECEIVED = "Recieved request to process_payload"


def received_lines(svc):
    return [l for l in svc.lines() if l.fields.startswith(RECEIVED)]


write_file = peers.write_file
same_content = peers.same_content
wait_until = peers.wait_until


S3Peer = peers.S3Peer
