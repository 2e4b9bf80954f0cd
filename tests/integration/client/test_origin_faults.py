"""The HTTP client against a small scripted origin that misbehaves on purpose or redirects across origins,
driven through tools/fetch: a response head with a folded header line is refused, and a redirect to another
origin carries only the origin of the URL it left as "referer".

Runs inside its own network namespace whose hosts file maps two names to 127.0.0.1; each name with its own
port is an origin. FETCH_BINARY names the fetch tool (ctest sets it).
"""

import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peers  # noqa: E402

FIRST = "first.vestrel.dev"
SECOND = "second.vestrel.dev"
PROXY_VARS = ["ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
              "no_proxy", "REQUEST_METHOD"]
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


class ScriptedOrigin(socketserver.ThreadingTCPServer):
    """Answers each request by the script's reply for its target (bytes sent as they are), records the
    request heads, and closes the connection after each reply."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, script, handler=None):
        self.script = script
        self.heads = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), handler or Handler)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(5)

    def headers_of(self, target, name):
        with self.lock:
            for head in reversed(self.heads):
                lines = head.split("\r\n")
                if lines[0].split(" ")[1] == target:
                    return [l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith(name + ":")]
        return None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        with self.server.lock:
            self.server.heads.append(head)
        self.request.sendall(self.server.script(head.split(" ")[1]))
        self.request.shutdown(socket.SHUT_WR)


class ClosingOrigin(ScriptedOrigin):
    """Keeps each connection open after its first reply, then reads the next request on it and closes the
    connection without an answer, as a server does when its idle timeout ends at the moment the request
    comes. Counts the connections it accepted."""

    def __init__(self, script):
        self.connections = 0
        super().__init__(script, ClosingHandler)


class ClosingHandler(socketserver.BaseRequestHandler):
    def handle(self):
        with self.server.lock:
            self.server.connections += 1
        self.request.settimeout(10)
        data = b""
        answered = False
        while True:
            while b"\r\n\r\n" not in data:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                data += chunk
            if answered:
                return  # closes with the request unanswered
            head, data = data.split(b"\r\n\r\n", 1)
            with self.server.lock:
                self.server.heads.append(head.decode("latin-1"))
            self.request.sendall(self.server.script(head.decode("latin-1").split(" ")[1]))
            answered = True


def redirect(location):
    return ("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % location).encode()


class OriginFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.first = ScriptedOrigin(cls.first_script)
        cls.second = ScriptedOrigin(lambda target: OK)

    @classmethod
    def tearDownClass(cls):
        cls.first.stop()
        cls.second.stop()

    @classmethod
    def first_script(cls, target):
        replies = {
            "/folded": b"HTTP/1.1 200 OK\r\nX-Note: one\r\n two\r\nContent-Length: 2\r\n\r\nok",
            "/folded-tab": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Note: one\r\n\ttwo\r\n\r\nok",
            "/spaced": b"HTTP/1.1 200 OK\r\nX-Note: one two\r\nContent-Length: 2\r\n\r\nok",
            "/away?token=s3cr3t&id=7": redirect("http://%s:%d/landing" % (SECOND, cls.second.port)),
            "/other-port?token=s3cr3t": redirect("http://%s:%d/landing" % (FIRST, cls.second.port)),
            "/here?token=s3cr3t": redirect("/next"),
        }
        return replies.get(target, OK)

    def fetch(self, url):
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        proc = subprocess.run([os.environ["FETCH_BINARY"], "-o", "/dev/null", url], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        lines = proc.stderr.decode().strip().splitlines()
        self.assertTrue(lines, "fetch wrote no report")
        return proc.returncode, json.loads(lines[-1])

    def url(self, path, host=FIRST):
        return "http://%s:%d%s" % (host, self.first.port, path)

    def test_folded_header_line_is_refused(self):
        for path in ("/folded", "/folded-tab"):
            code, report = self.fetch(self.url(path))
            self.assertEqual(code, 1, report)
            error = report["error"]
            self.assertEqual(error["kind"], "Request")
            self.assertEqual(error["text"], "error sending request for url (%s)" % self.url(path))
            self.assertEqual(error["sources"][:2], ["invalid HTTP response", "header field folded over several lines"])
        # Spaces inside a value are no fold.
        code, report = self.fetch(self.url("/spaced"))
        self.assertEqual((code, report.get("status")), (0, 200), report)
        self.assertIn(["x-note", "one two"], report["headers"])

    def test_referer_across_origins_is_the_origin_only(self):
        cases = [
            # (start, where the redirect lands, expected referer)
            ("/away?token=s3cr3t&id=7", self.second, "http://%s:%d/" % (FIRST, self.first.port)),
            ("/other-port?token=s3cr3t", self.second, "http://%s:%d/" % (FIRST, self.first.port)),
            ("/here?token=s3cr3t", self.first, self.url("/here?token=s3cr3t")),
        ]
        for start, receiver, expected in cases:
            with self.subTest(start=start):
                code, report = self.fetch(self.url(start))
                self.assertEqual((code, report.get("status")), (0, 200), report)
                landed = "/next" if receiver is self.first else "/landing"
                self.assertEqual(receiver.headers_of(landed, "referer"), [expected])

    def test_idle_connection_closed_by_the_peer_is_replaced(self):
        # The redirect goes out on the kept connection, which the origin closes unanswered: the client sends
        # it again on a new connection, once.
        origin = ClosingOrigin(lambda target: redirect("/next") if target == "/start" else OK)
        try:
            code, report = self.fetch("http://%s:%d/start" % (FIRST, origin.port))
            self.assertEqual((code, report.get("status")), (0, 200), report)
            self.assertEqual(origin.connections, 2)
            self.assertEqual([h.split(" ")[1] for h in origin.heads], ["/start", "/next"])
        finally:
            origin.stop()


if __name__ == "__main__":
    peers.ensure_netns([FIRST, SECOND])
    unittest.main(verbosity=2)
