"""The HTTP client against real peers on loopback, driven through tools/fetch.

Runs inside its own network namespace whose hosts file maps the maker's names to 127.0.0.1: nginx (HTTP and
HTTPS with a throwaway CA trusted through SSL_CERT_FILE), squid (with and without Basic proxy credentials)
and a scripted proxy for the CONNECT failures. FETCH_BINARY names the fetch tool (ctest sets it).
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peers  # noqa: E402

NAMES = ["files.vestrel.com", "cdn.vestrel.dev", "other.vestrel.dev", "proxy.vestrel.dev"]
PROXY_VARS = ["ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
              "no_proxy", "REQUEST_METHOD"]
BIG_SIZE = 64 * 1024 * 1024


def fetch_binary():
    path = os.environ.get("FETCH_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("set FETCH_BINARY to the fetch tool")
    return path


def wait_for_log(peer, text, timeout=10.0):
    """The peer's access log once it holds `text` (squid writes a tunnel's line when the tunnel closes), or
    the log as it is after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        log = peer.access_log()
        if text in log or time.monotonic() >= deadline:
            return log
        time.sleep(0.1)


class Result:
    def __init__(self, code, report, body):
        self.code = code
        self.report = report
        self.body = body

    @property
    def error(self):
        return self.report.get("error")

    def error_text(self):
        return self.error["text"] if self.error else None

    def sources(self):
        return self.error["sources"] if self.error else []

    def header(self, name):
        return [v for k, v in self.report.get("headers", []) if k.lower() == name]


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tessamoor-client-")
        cls.root = os.path.join(cls.tmp, "www")
        os.makedirs(cls.root)
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            for _ in range(BIG_SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))
        open(os.path.join(cls.root, "empty.bin"), "wb").close()
        with open(os.path.join(cls.root, "small.txt"), "w") as f:
            f.write("small file for the client\n" * 40)
        cls.ca = peers.TestCA(cls.tmp)
        cls.cert = cls.ca.issue(["files.vestrel.com", "cdn.vestrel.dev"])
        cls.other_cert = cls.ca.issue(["other.vestrel.dev"])
        cls.proxy_cert = cls.ca.issue(["proxy.vestrel.dev"])
        cls.stack = []
        cls.web = cls.started(peers.Nginx(cls.tmp, cls.root, cls.cert))
        cls.wrong = cls.started(peers.Nginx(cls.tmp, cls.root, cls.other_cert))
        cls.squid = cls.started(peers.Squid(cls.tmp))
        cls.squid_auth = cls.started(peers.Squid(cls.tmp, users={"alice": "p@ss word"}))

    @classmethod
    def started(cls, peer):
        try:
            peer.start()
        except Exception:
            cls.tearDownClass()
            raise
        cls.stack.append(peer)
        return peer

    @classmethod
    def tearDownClass(cls):
        while cls.stack:
            cls.stack.pop().stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def fetch(self, url, *args, env=None, trust=True, output=None):
        base = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        base.update(env or {})
        if trust:
            base = self.ca.env(base)
        else:
            base.pop("SSL_CERT_FILE", None)
        out = output or os.path.join(self.tmp, "body.out")
        proc = subprocess.run([fetch_binary(), "-o", out] + list(args) + [url], env=base,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        lines = proc.stderr.decode().strip().splitlines()
        self.assertTrue(lines, "fetch wrote no report")
        report = json.loads(lines[-1])
        body = None
        if output is None and os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return Result(proc.returncode, report, body)

    def http(self, path, host="files.vestrel.com"):
        return "http://%s:%d%s" % (host, self.web.http_port, path)

    def https(self, path, host="files.vestrel.com"):
        return "https://%s:%d%s" % (host, self.web.https_port, path)

    def small(self):
        with open(os.path.join(self.root, "small.txt"), "rb") as f:
            return f.read()

    # Direct downloads from nginx.

    def test_large_file_is_byte_identical(self):
        expected = peers.sha256_file(os.path.join(self.root, "big.bin"))
        for url in (self.http("/big.bin"), self.https("/big.bin")):
            out = os.path.join(self.tmp, "big.out")
            r = self.fetch(url, output=out)
            self.assertEqual(r.code, 0, r.report)
            self.assertEqual(r.report["status"], 200)
            self.assertEqual(r.report["version"], "HTTP/1.1")
            self.assertEqual(r.report["content_length"], BIG_SIZE)
            self.assertEqual(r.report["bytes"], BIG_SIZE)
            self.assertEqual(peers.sha256_file(out), expected, url)
            os.unlink(out)

    def test_content_length_zero(self):
        for url in (self.http("/empty.bin"), self.https("/empty.bin")):
            r = self.fetch(url)
            self.assertEqual(r.code, 0, r.report)
            self.assertEqual(r.report["status"], 200)
            self.assertEqual(r.report["content_length"], 0)
            self.assertEqual(r.body, b"")

    def test_chunked_reply_with_trailer(self):
        for url in (self.http("/chunked/small.txt"), self.https("/chunked/small.txt")):
            r = self.fetch(url)
            self.assertEqual(r.code, 0, r.report)
            self.assertEqual(r.header("transfer-encoding"), ["chunked"])
            self.assertIsNone(r.report["content_length"])
            # The trailer (x-checksum) never shows up in the data.
            self.assertEqual(r.body, self.small())

    def test_statuses_are_responses(self):
        r = self.fetch(self.https("/missing.bin"))
        self.assertEqual(r.code, 0, r.report)
        self.assertEqual(r.report["status"], 404)
        r = self.fetch(self.http("/status/503"))
        self.assertEqual((r.code, r.report["status"], r.body), (0, 503, b"status 503\n"), r.report)

    def test_certificate_for_another_host(self):
        url = "https://cdn.vestrel.dev:%d/small.txt" % self.wrong.https_port
        r = self.fetch(url)
        self.assertEqual(r.code, 1)
        self.assertEqual(r.error_text(), "error sending request for url (%s)" % url)
        self.assertEqual(r.error["kind"], "Request")
        self.assertIn("certificate verify failed", " ".join(r.sources()))

    def test_test_ca_is_trusted_only_through_ssl_cert_file(self):
        r = self.fetch(self.https("/small.txt"), trust=False)
        self.assertEqual(r.error_text(), "error sending request for url (%s)" % self.https("/small.txt"))

    # Error texts.

    def test_refused_connection(self):
        port = peers.free_port()
        url = "http://files.vestrel.com:%d/small.txt" % port
        r = self.fetch(url)
        self.assertEqual(r.error_text(), "error sending request for url (%s)" % url)
        self.assertEqual(r.sources()[-1], "Connection refused (os error 111)")

    def test_unparsable_url(self):
        r = self.fetch("http://[files.vestrel.com/x")
        self.assertEqual(r.code, 1)
        self.assertEqual(r.error_text(), "builder error")
        self.assertEqual(r.error["kind"], "Builder")

    def test_ftp_scheme(self):
        r = self.fetch("ftp://files.vestrel.com/pub/x")
        self.assertEqual(r.error_text(), "builder error for url (ftp://files.vestrel.com/pub/x)")
        self.assertEqual(r.sources(), ["URL scheme is not allowed"])

    def test_credentials_in_url(self):
        recorder = peers.ScriptedProxy(self.tmp, "403")
        with recorder:
            url = "http://us%%20er:p%%40ss@cdn.vestrel.dev:%d/secret/path" % recorder.port
            r = self.fetch(url)
            # The recorder answers 502 to a plain request; what matters is what it received.
            self.assertEqual(r.report["status"], 502)
            self.assertEqual(r.report["url"], "http://cdn.vestrel.dev:%d/secret/path" % recorder.port)
            head = recorder.recorded().decode()
        self.assertTrue(head.startswith("GET /secret/path HTTP/1.1\r\n"), head)
        self.assertIn("\r\nauthorization: Basic %s\r\n" % base64.b64encode(b"us er:p@ss").decode(), head)
        self.assertNotIn("p%40ss", head)
        # An error shows the URL without them.
        port = peers.free_port()
        r = self.fetch("http://user:secret@files.vestrel.com:%d/x" % port)
        self.assertEqual(r.error_text(), "error sending request for url (http://files.vestrel.com:%d/x)" % port)

    def test_time_limits_end_waits_on_plain_and_tls_connections(self):
        for certificate, scheme in ((None, "http"), (self.cert, "https")):
            with peers.ScriptedProxy(self.tmp, "stall", certificate=certificate) as server:
                url = "%s://files.vestrel.com:%d/slow" % (scheme, server.port)
                r = self.fetch(url, "--timeout", "500")
                self.assertEqual(r.error_text(), "error sending request for url (%s)" % url)
                self.assertEqual(r.sources(), ["operation timed out"])
                self.assertTrue(server.recorded().startswith(b"GET /slow HTTP/1.1\r\n"))

    # squid as the forward proxy.

    def test_squid_plain_http_and_connect(self):
        env = {"HTTP_PROXY": self.squid.url(), "HTTPS_PROXY": self.squid.url()}
        r = self.fetch(self.http("/small.txt"), env=env)
        self.assertEqual((r.code, r.report["status"], r.body), (0, 200, self.small()), r.report)
        r = self.fetch(self.https("/big.bin"), env=env, output=os.path.join(self.tmp, "proxied.out"))
        self.assertEqual((r.code, r.report["bytes"]), (0, BIG_SIZE), r.report)
        # squid takes a plain request only in absolute form, and logs it so.
        self.assertIn("GET %s" % self.http("/small.txt"), wait_for_log(self.squid, "GET %s" % self.http("/small.txt")))
        connect = "CONNECT files.vestrel.com:%d" % self.web.https_port
        self.assertIn(connect, wait_for_log(self.squid, connect))

    def test_squid_with_credentials(self):
        proxy = "http://alice:p%%40ss%%20word@127.0.0.1:%d" % self.squid_auth.port
        env = {"HTTP_PROXY": proxy, "HTTPS_PROXY": proxy}
        for url in (self.http("/small.txt"), self.https("/small.txt")):
            r = self.fetch(url, env=env)
            self.assertEqual((r.code, r.report["status"], r.body), (0, 200, self.small()), r.report)
        self.assertIn("alice", wait_for_log(self.squid_auth, "alice"))
        # Without credentials: a plain request gets squid's 407 reply, a tunnel fails.
        bare = "http://127.0.0.1:%d" % self.squid_auth.port
        r = self.fetch(self.http("/small.txt"), env={"HTTP_PROXY": bare})
        self.assertEqual(r.report["status"], 407)
        r = self.fetch(self.https("/small.txt"), env={"HTTPS_PROXY": bare})
        self.assertEqual(r.error_text(), "error sending request for url (%s)" % self.https("/small.txt"))
        self.assertIn("proxy authentication required", r.sources())

    def test_no_proxy_excludes_the_target(self):
        with peers.ScriptedProxy(self.tmp, "eof") as broken:
            proxy = "http://127.0.0.1:%d" % broken.port
            env = {"HTTP_PROXY": proxy, "HTTPS_PROXY": proxy, "NO_PROXY": "other.test, vestrel.com"}
            for url in (self.http("/small.txt"), self.https("/small.txt")):
                r = self.fetch(url, env=env)
                self.assertEqual((r.code, r.body), (0, self.small()), r.report)
            self.assertEqual(broken.recorded(), b"")
            # cdn.vestrel.dev is not excluded: it goes to the broken proxy.
            r = self.fetch(self.https("/small.txt", host="cdn.vestrel.dev"), env=env)
            self.assertIn("unexpected eof while tunneling", r.sources())

    def test_lower_case_variables_and_request_method(self):
        env = {"http_proxy": self.squid.url(), "REQUEST_METHOD": "GET"}
        with peers.ScriptedProxy(self.tmp, "eof") as broken:
            env["HTTP_PROXY"] = "http://127.0.0.1:%d" % broken.port
            # As a CGI program the client reads neither HTTP_PROXY nor http_proxy: the request goes direct.
            r = self.fetch(self.http("/small.txt"), env=env)
            self.assertEqual((r.code, r.body), (0, self.small()), r.report)
            self.assertEqual(broken.recorded(), b"")
        self.assertNotIn(self.http("/small.txt"), self.squid.access_log())

    # The scripted proxy: what squid will not do on demand.

    def test_connect_failures(self):
        cases = [
            ("407", "proxy authentication required"),
            ("407-http10", "unsuccessful tunnel"),
            ("403", "unsuccessful tunnel"),
            ("eof", "unexpected eof while tunneling"),
            ("long200", "proxy headers too long for tunnel"),
        ]
        url = self.https("/small.txt")
        for mode, text in cases:
            with peers.ScriptedProxy(self.tmp, mode) as proxy:
                r = self.fetch(url, env={"HTTPS_PROXY": "127.0.0.1:%d" % proxy.port})
                self.assertEqual(r.error_text(), "error sending request for url (%s)" % url, mode)
                self.assertEqual(r.sources()[-1], text, mode)

    def test_connect_replies_that_open_the_tunnel(self):
        for mode in ("relay", "split200", "http10-200"):
            with peers.ScriptedProxy(self.tmp, mode) as proxy:
                r = self.fetch(self.https("/small.txt"), env={"HTTPS_PROXY": "http://u:p@127.0.0.1:%d" % proxy.port})
                self.assertEqual((r.code, r.body), (0, self.small()), (mode, r.report))
                self.assertEqual(
                    proxy.recorded(),
                    ("CONNECT files.vestrel.com:{p} HTTP/1.1\r\nHost: files.vestrel.com:{p}\r\n"
                     "Proxy-Authorization: Basic dTpw\r\n\r\n").format(p=self.web.https_port).encode())

    def test_https_proxy_tls_inside_tls(self):
        with peers.ScriptedProxy(self.tmp, "relay", certificate=self.proxy_cert) as proxy:
            env = {"HTTPS_PROXY": "https://proxy.vestrel.dev:%d" % proxy.port}
            r = self.fetch(self.https("/big.bin"), env=env, output=os.path.join(self.tmp, "tls2.out"))
            self.assertEqual((r.code, r.report["bytes"]), (0, BIG_SIZE), r.report)
            self.assertTrue(proxy.recorded().startswith(b"CONNECT files.vestrel.com:"))
            # The proxy's own certificate is checked too.
            env = {"HTTPS_PROXY": "https://cdn.vestrel.dev:%d" % proxy.port}
            r = self.fetch(self.https("/small.txt"), env=env)
            self.assertIn("certificate verify failed", " ".join(r.sources()))

    def test_streamed_upload_through_squid(self):
        # nginx refuses POST to a static file with 405 after reading the body: the whole body went out.
        src = os.path.join(self.root, "small.txt")
        for flag in ("--upload", "--upload-chunked"):
            r = self.fetch(self.http("/small.txt"), "-X", "POST", flag, src, env={"HTTP_PROXY": self.squid.url()})
            self.assertEqual(r.code, 0, r.report)
            self.assertEqual(r.report["status"], 405)


if __name__ == "__main__":
    peers.ensure_netns(NAMES)
    unittest.main(verbosity=2)
