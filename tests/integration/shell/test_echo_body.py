"""GET "/echo" reads nothing: a body sent with it, of any size and framing, is dropped unread over HTTP/1.1
and HTTP/2, the reply is the usual 200, and the connection goes on serving."""

import http.client
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

ECHO = h.ECHO
BIG = 3 * 1024 * 1024


class EchoBodyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = h.Service().start()
        cls.service.wait_ready()
        cls.body = tempfile.NamedTemporaryFile(prefix="echo-body-")
        cls.body.write(os.urandom(BIG))
        cls.body.flush()

    @classmethod
    def tearDownClass(cls):
        cls.body.close()
        cls.service.stop()

    def test_curl_http1(self):
        for extra in ((), ("-H", "Transfer-Encoding: chunked"), ("-H", "Expect: 100-continue")):
            with self.subTest(extra=extra):
                r = h.curl("/echo", method="GET", data="@" + self.body.name, extra=extra)
                self.assertEqual((r.status, r.body), (200, ECHO))

    def test_connection_serves_on_after_the_body(self):
        conn = http.client.HTTPConnection(h.ADDRESS, h.FIRST_PORT, timeout=30)
        try:
            # A sized body, a chunked one (an iterable without a length), none.
            for body in (os.urandom(BIG), iter([os.urandom(1 << 20)] * 3), None):
                conn.request("GET", "/echo", body=body)
                reply = conn.getresponse()
                self.assertEqual((reply.status, reply.read()), (200, ECHO))
                self.assertFalse(reply.will_close)
        finally:
            conn.close()

    def test_large_body_is_not_held(self):
        before = h.rss_kib(self.service.proc.pid)
        conn = http.client.HTTPConnection(h.ADDRESS, h.FIRST_PORT, timeout=60)
        try:
            piece = os.urandom(1 << 20)
            conn.request("GET", "/echo", body=iter([piece] * 256), headers={"Content-Length": str(256 << 20)})
            reply = conn.getresponse()
            self.assertEqual((reply.status, reply.read()), (200, ECHO))
        finally:
            conn.close()
        grown = h.rss_kib(self.service.proc.pid) - before
        self.assertLess(grown, 32 * 1024, "resident memory grew by %d KiB for a 256 MiB body" % grown)

    def test_nghttp_http2(self):
        with open(self.body.name, "rb") as f:
            r = h.nghttp("/echo", method="GET", data=f.read())
        self.assertEqual((r.status, r.body), (200, ECHO))
        # Two such requests on one connection (nghttp asks for a URI once), then one without a body.
        out = subprocess.run(["nghttp", "--timeout", "30s", "-v", "-n", "-H", ":method: GET", "-d", self.body.name,
                              h.url("/echo?first"), h.url("/echo?second")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        statuses = re.findall(r"recv \(stream_id=\d+\) :status: (\d+)", out.stdout.decode())
        self.assertEqual(statuses, ["200", "200"])
        self.assertEqual(h.nghttp("/echo").status, 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
