"""TLS on the service's port: a connection that opens with a TLS handshake is served over TLS, HTTP/2 or
HTTP/1.1 by ALPN, with replies equal byte for byte to those of plain HTTP but for the date; without a
certificate such a connection is closed at once and nothing is logged; the identity is read again when its
files change; hostile TLS clients hold nobody up."""

import http.client
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from peers import tls  # noqa: E402

h.ensure_netns()

ORIGIN = h.ALLOWED_ORIGINS[0]
BIG = 2 * 1024 * 1024 + 1


def curl_raw(path, scheme, http2, anchor, method=None, headers=(), data_file=None, timeout=10):
    """curl's exit status and the reply as curl prints it (status line, header fields, body), its date
    line left out."""
    args = ["curl", "-sS", "-i", "--noproxy", "*", "--max-time", str(timeout)]
    if scheme == "https":
        args += ["--cacert", anchor, "--http2" if http2 else "--http1.1"]
    else:
        args.append("--http2-prior-knowledge" if http2 else "--http1.1")
    if method:
        args += ["-X", method]
    for header in headers:
        args += ["-H", header]
    if data_file:
        args += ["--data-binary", "@" + data_file]
    args.append("%s://127.0.0.1:%d%s" % (scheme, h.FIRST_PORT, path))
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 5)
    lines = out.stdout.split(b"\r\n")
    # curl's exit status too: an exchange that fails must fail alike over both.
    return out.returncode, b"\r\n".join(line for line in lines if not line.lower().startswith(b"date:"))


# Requests that the service refuses on their head while their body is still coming.
EARLY_REFUSALS = {"request from a refused origin", "body over 2 MiB"}


def nghttp_raw(path, scheme, headers, data_file, timeout=10):
    """An HTTP/2 POST with nghttp: the reply's header fields as received (its date left out), then its body."""
    url = "%s://127.0.0.1:%d%s" % (scheme, h.FIRST_PORT, path)
    base = ["nghttp", "--timeout", "%ds" % timeout, "-d", data_file]
    for header in headers:
        base += ["-H", header]
    verbose = subprocess.run(base + ["-v", "-n", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=timeout + 5)
    fields = [line.split(") ", 1)[1] for line in verbose.stdout.decode().splitlines()
              if "] recv (stream_id=" in line and not line.split(") ", 1)[1].startswith("date:")]
    body = subprocess.run(base + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 5)
    return "\n".join(fields).encode() + b"\n\n" + body.stdout


def tls_context(anchor):
    context = ssl.create_default_context(cafile=anchor)
    return context


def tls_echo(anchor, host="127.0.0.1", timeout=5):
    """GET /echo over TLS (HTTP/1.1) with the standard library's client; the body."""
    with socket.create_connection((h.ADDRESS, h.FIRST_PORT), timeout=timeout) as raw:
        with tls_context(anchor).wrap_socket(raw, server_hostname=host) as s:
            s.sendall(b"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            received = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
    return received.partition(b"\r\n\r\n")[2]


def handshake_refused(anchor, timeout=5):
    """Whether a TLS handshake ends without a session (the peer closed or reset); the time it took."""
    start = time.monotonic()
    try:
        tls_echo(anchor, timeout=timeout)
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError, ssl.SSLEOFError):
        return True, time.monotonic() - start
    return False, time.monotonic() - start


class TlsService(unittest.TestCase):
    """A service whose data folder holds a TLS identity."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tls-test-")
        cls.data = os.path.join(cls.work, "data")
        cls.folder = os.path.join(cls.data, "tessamoor")
        cls.chain = tls.Chain(os.path.join(cls.work, "chain"))
        cls.chain.install(cls.folder)
        env = dict(os.environ, XDG_DATA_HOME=cls.data)
        cls.svc = h.Service(env=env).start()
        cls.svc.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_replies_equal_plain_http_byte_for_byte(self):
        big = os.path.join(self.work, "big.json")
        with open(big, "wb") as f:
            f.write(b"{" + b" " * (BIG - 2) + b"}")
        json = ["Content-Type: application/json", "Origin: " + ORIGIN]
        cases = [
            ("echo", "/echo", None, ["Origin: " + ORIGIN], None),
            ("echo, refused origin", "/echo", None, ["Origin: https://evil.example"], None),
            ("progress", "/progress", "POST", json, '{"id":"nobody"}'),
            ("request without a bearer", "/request", "POST", json,
             '{"action":1,"id":"a","data":{"url":"https://x.vestrel.com/f","path":"/tmp/f"}}'),
            ("request from a refused origin", "/request", "POST",
             ["Content-Type: application/json", "Origin: https://evil.example", "Authorization: Bearer t"],
             '{"action":1,"id":"a","data":{"url":"https://x.vestrel.com/f","path":"/tmp/f"}}'),
            ("cancel", "/cancel", "POST", json, '{"id":"nobody"}'),
            ("preflight", "/request", "OPTIONS",
             ["Origin: " + ORIGIN, "Access-Control-Request-Method: POST"], None),
            ("no route", "/nowhere", None, ["Origin: " + ORIGIN], None),
            ("wrong method", "/echo", "POST", ["Origin: " + ORIGIN], None),
            ("host refused", "/echo", None, ["Host: evil.example", "Origin: " + ORIGIN], None),
            ("body over 2 MiB", "/progress", "POST", json, "@big"),
        ]
        for name, path, method, headers, data in cases:
            data_file = None
            if data == "@big":
                data_file = big
            elif data is not None:
                data_file = os.path.join(self.work, "body.json")
                with open(data_file, "w") as f:
                    f.write(data)
            for http2 in (False, True):
                with self.subTest(name, http2=http2):
                    if http2 and method == "POST" and name in EARLY_REFUSALS:
                        # The refusal comes while the body is still on its way, and the stream reset that
                        # follows a complete reply (NO_ERROR) makes curl 7.88 fail (exit 92) when it overtakes
                        # curl's last frame; nghttp reads such a reply as the protocol says.
                        plain = nghttp_raw(path, "http", headers, data_file)
                        secure = nghttp_raw(path, "https", headers, data_file)
                        self.assertTrue(plain.startswith(b":status: "), plain)
                    else:
                        plain = curl_raw(path, "http", http2, self.chain.anchor, method, headers, data_file)
                        secure = curl_raw(path, "https", http2, self.chain.anchor, method, headers, data_file)
                        self.assertEqual(plain[0], 0, plain)
                        self.assertTrue(plain[1].startswith(b"HTTP/2 " if http2 else b"HTTP/1.1 "), plain)
                    self.assertEqual(secure, plain)

    def test_alpn_and_names(self):
        # ALPN picks HTTP/2 when offered; a client without ALPN gets HTTP/1.1; the loopback names of the
        # certificate are accepted, the IP address included as a server name (which WebKit sends).
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                for offer, expected in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"), (None, None)):
                    context = tls_context(self.chain.anchor)
                    if offer:
                        context.set_alpn_protocols(offer)
                    with socket.create_connection((h.ADDRESS, h.FIRST_PORT), timeout=5) as raw:
                        with context.wrap_socket(raw, server_hostname=host) as s:
                            self.assertEqual(s.selected_alpn_protocol(), expected)
                            self.assertIn(s.version(), ("TLSv1.2", "TLSv1.3"))
                self.assertEqual(tls_echo(self.chain.anchor, host=host), h.ECHO)
        # The standard library sends no server name for an address; WebKit does, and it is accepted.
        out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % h.FIRST_PORT, "-servername",
                              "127.0.0.1", "-alpn", "h2,http/1.1", "-CAfile", self.chain.anchor,
                              "-verify_ip", "127.0.0.1", "-verify_return_error"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertIn(b"ALPN protocol: h2", out.stdout)
        self.assertIn(b"Verify return code: 0 (ok)", out.stdout)

    def test_old_versions_and_weak_suites_refused(self):
        for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            with self.subTest(version=version):
                out = subprocess.run(
                    ["openssl", "s_client", "-connect", "127.0.0.1:%d" % h.FIRST_PORT,
                     "-" + {ssl.TLSVersion.TLSv1: "tls1", ssl.TLSVersion.TLSv1_1: "tls1_1"}[version]],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
                self.assertNotEqual(out.returncode, 0, out.stdout)
        out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % h.FIRST_PORT, "-tls1_2",
                              "-cipher", "AES128-SHA"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=10)
        self.assertNotEqual(out.returncode, 0, out.stdout)

    def test_hostile_clients_hold_nobody_up(self):
        # A handshake that stalls after its record header, one that is garbage after the first byte, and
        # 300 handshakes at once: /echo still answers over plain HTTP and over TLS.
        stalled = socket.create_connection((h.ADDRESS, h.FIRST_PORT), timeout=20)
        stalled.sendall(b"\x16\x03\x01\x02\x00")
        garbage, closed = h.exchange(b"\x16" + os.urandom(2000), timeout=5)
        self.assertTrue(closed, "a handshake of garbage must end the connection")

        crowd = []
        failures = []

        def handshake():
            try:
                raw = socket.create_connection((h.ADDRESS, h.FIRST_PORT), timeout=20)
                crowd.append(tls_context(self.chain.anchor).wrap_socket(raw, server_hostname="localhost"))
            except OSError as e:
                failures.append(e)

        # A page's connection, open before the crowd comes: its polls meanwhile are timed.
        page = http.client.HTTPConnection(h.ADDRESS, h.FIRST_PORT, timeout=20)
        page.request("GET", "/echo")
        self.assertEqual(page.getresponse().read(), h.ECHO)
        started = time.monotonic()
        threads = [threading.Thread(target=handshake) for _ in range(300)]
        for t in threads:
            t.start()
        echo_times = []
        while any(t.is_alive() for t in threads) and time.monotonic() - started < 30:
            t0 = time.monotonic()
            page.request("GET", "/echo")
            self.assertEqual(page.getresponse().read(), h.ECHO)
            echo_times.append(time.monotonic() - t0)
        page.close()
        for t in threads:
            t.join(30)
        crowd_time = time.monotonic() - started
        t0 = time.monotonic()
        self.assertEqual(tls_echo(self.chain.anchor), h.ECHO)
        tls_time = time.monotonic() - t0
        self.assertEqual(failures, [])
        self.assertEqual(len(crowd), 300)
        print("300 handshakes in %.2f s; plain /echo meanwhile %d times, slowest %.1f ms; TLS /echo after %.1f ms"
              % (crowd_time, len(echo_times), 1000 * max(echo_times or [0]), 1000 * tls_time))
        for s in crowd:
            s.close()

        # The stalled handshake ends with the head limit (10 s from its first byte).
        stalled.settimeout(15)
        t0 = time.monotonic()
        try:
            self.assertEqual(stalled.recv(100), b"")
        except ConnectionResetError:
            pass
        self.assertLess(time.monotonic() - t0, 12)
        stalled.close()


class IdentityFiles(unittest.TestCase):
    """Without files TLS is refused at once and silently; files that appear, change or go are followed."""

    def test_files_followed_while_running(self):
        work = tempfile.mkdtemp(prefix="tls-files-")
        data = os.path.join(work, "data")
        folder = os.path.join(data, "tessamoor")
        first = tls.Chain(os.path.join(work, "first"))
        second = tls.Chain(os.path.join(work, "second"), days=10)
        with h.Service(env=dict(os.environ, XDG_DATA_HOME=data)).start() as svc:
            svc.wait_ready()
            refused, took = handshake_refused(first.anchor)
            self.assertTrue(refused)
            self.assertLess(took, 1)
            self.assertEqual(h.curl("/echo").body, h.ECHO)

            first.install(folder)
            self.assertEqual(self.wait_served(first), h.ECHO)

            # A certificate that ends within 30 days: renewal is asked for at WARN.
            second.install(folder)
            self.assertEqual(self.wait_served(second), h.ECHO)
            svc.wait_for(lambda line: line.level == "WARN" and "TLS certificate expires on" in line.raw)

            # A key that does not match leaves the identity in force.
            with open(os.path.join(folder, tls.KEY), "wb") as f:
                f.write(subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", "service.key"],
                                       cwd=first.work, check=True, stdout=subprocess.PIPE).stdout)
            # The files are looked at when a TLS connection comes, at most once a second.
            unusable = lambda line: line.level == "WARN" and "TLS identity unusable" in line.raw  # noqa: E731
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not any(unusable(line) for line in svc.lines()):
                self.assertEqual(tls_echo(second.anchor), h.ECHO)
                time.sleep(0.2)
            svc.wait_for(unusable, timeout=1)
            self.assertEqual(tls_echo(second.anchor), h.ECHO)

            tls.remove(folder)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not handshake_refused(second.anchor)[0]:
                time.sleep(0.2)
            # Once gone, a handshake is refused at once.
            refused, took = handshake_refused(second.anchor)
            self.assertTrue(refused)
            self.assertLess(took, 1)
            self.assertEqual(h.curl("/echo").body, h.ECHO)
            levels = [line.level for line in svc.lines()]
        # Nothing but the start, the two WARN lines asked for above, and the progress of nobody.
        self.assertEqual(levels.count("WARN"), 2, svc.log_text())
        self.assertNotIn("ERROR", levels, svc.log_text())

    def wait_served(self, chain):
        deadline = time.monotonic() + 10
        while True:
            try:
                return tls_echo(chain.anchor)
            except (ssl.SSLError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
