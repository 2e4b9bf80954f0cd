"""POST "/request" against the running service, over HTTP/1.1 (curl) and HTTP/2 (nghttp): which authorization
headers are accepted, the unknown actions, the extractor's and the origin check's refusals coming first, a
refused download source, the bearer token handed on unchanged, and a download whose reply comes only after
its last byte while "/progress" polls on other connections see it grow. Downloads come from nginx under the
maker's names with a test CA, inside a private network namespace."""

import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import endpointlib as e  # noqa: E402
from endpointlib import h  # noqa: E402

e.enter_namespace()

CLIENTS = (("HTTP/1.1", False), ("HTTP/2", True))
ORIGIN = h.ALLOWED_ORIGINS[0]
SMALL = 100 * 1024
MID = 4 * 1024 * 1024


class RequestEndpoint(e.ServiceTestCase):
    PREFIX = "endpoint-request-"
    FILES = {"small.bin": (SMALL, 2), "mid.bin": (MID, 3)}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="endpoint-target-", dir=self.work)
        self.ids = 0

    def new_id(self, label):
        self.ids += 1
        return "%s-%s-%d-%d" % (self._testMethodName, label, self.ids, time.monotonic_ns())

    def lines_of(self, id, expected=True):
        """The log lines of the request `id`. The service's log writer writes them apart from the reply: when
        one is expected, wait (bounded) for it."""
        def found():
            return [l for l in self.svc.lines() if ("payload.id=%s " % id) in l.fields]
        if expected:
            e.wait_until(found, what="a log line of %s" % id)
        return found()

    def assert_untouched(self, id):
        self.assertEqual(self.lines_of(id, expected=False), [])
        self.assertEqual(e.progress(self.port, id), {"total": None, "downloaded": None, "status": "Unknown"})

    # --- authorization ---------------------------------------------------------------------------------

    def test_authorization_headers_that_are_refused(self):
        # Each would start an upload of an existing file if it were accepted: a refusal leaves no trace.
        source = os.path.join(self.docroot, "small.bin")
        cases = [
            ("no header", [], None),
            ("lower-case bearer", [], "bearer " + e.TOKEN),
            ("upper-case BEARER", [], "BEARER " + e.TOKEN),
            ("tab in place of the space", [], "Bearer\t" + e.TOKEN),
            ("no space", [], "Bearer" + e.TOKEN),
            ("the scheme alone", [], "Bearer"),
            ("another scheme", [], "Basic dXNlcjpwYXNz"),
            ("a non-ASCII letter in the token", [], b"Bearer t\xc3\xa9st"),
            ("a byte 0xFF in the token", [], b"Bearer t\xffst"),
            ("the first of two headers is invalid", [b"authorization: bearer x"], "Bearer " + e.TOKEN),
        ]
        for protocol, http2 in CLIENTS:
            for name, before, authorization in cases:
                with self.subTest(name, protocol=protocol):
                    id = self.new_id("refused")
                    body = e.request_body(id, "http://127.0.0.1:9/uploads", source, 2)
                    reply = e.post_request(self.port, body, authorization=None, headers=before +
                                           ([b"authorization: " + e._bytes(authorization)] if authorization else []),
                                           http2=http2)
                    self.assertEqual(reply.protocol, protocol)
                    self.assertEqual(reply.status, 401, reply)
                    self.assertEqual(reply.body, e.UNAUTHORIZED, reply)
                    self.assertEqual(reply.header("content-type"), "application/json")
                    self.assert_untouched(id)

    def test_authorization_headers_that_are_accepted(self):
        # Action 3 shows that the header passed: the request is logged and refused for its action.
        cases = [
            ("Bearer and a token", "Bearer " + e.TOKEN),
            ("two spaces after Bearer", "Bearer  " + e.TOKEN),
            ("a tab inside the token", "Bearer a\tb"),
            ("the second of two headers is invalid", "Bearer " + e.TOKEN, [b"authorization: bearer x"]),
        ]
        for protocol, http2 in CLIENTS:
            for name, authorization, *after in cases:
                with self.subTest(name, protocol=protocol):
                    id = self.new_id("accepted")
                    headers = [b"authorization: " + e._bytes(authorization)] + (after[0] if after else [])
                    reply = e.post_request(self.port, e.request_body(id, "u", "p", 3), authorization=None,
                                           headers=headers, http2=http2)
                    self.assertEqual(reply.status, 417, reply)
                    self.assertEqual(reply.body, e.error_reply("Error during payload parsing, unknown action 3"))
                    self.assertEqual(len(self.lines_of(id)), 1, self.svc.log_text())

    def test_token_is_handed_on_unchanged(self):
        # nginx serves /auth2/ only to "Bearer " + " spaced-t0ken": the second space is part of the token.
        cases = [
            ("two spaces", "Bearer  spaced-t0ken", "/auth2/", 200),
            ("one space", "Bearer spaced-t0ken", "/auth2/", 417),
            ("the other token", "Bearer " + e.TOKEN, "/auth/", 200),
        ]
        for protocol, http2 in CLIENTS:
            for name, authorization, prefix, status in cases:
                with self.subTest(name, protocol=protocol):
                    id = self.new_id("token")
                    target = os.path.join(self.dir, id + ".bin")
                    url = "https://%s%ssmall.bin" % (e.HOST, prefix)
                    reply = e.post_request(self.port, e.request_body(id, url, target, 1),
                                           authorization=authorization, http2=http2)
                    self.assertEqual(reply.status, status, reply)
                    if status == 200:
                        self.assertEqual(reply.body, e.SUCCESS)
                        self.assertTrue(e.same_content(target, os.path.join(self.docroot, "small.bin")))
                    else:
                        self.assertEqual(reply.body, e.error_reply("Failed to download file. 401 Unauthorized"))
                        self.assertFalse(os.path.exists(target))
        log = "\n".join(l.raw for l in self.svc.lines())
        self.assertNotIn("spaced-t0ken", log)
        self.assertNotIn(e.TOKEN, log)

    # --- actions ---------------------------------------------------------------------------------------

    def test_unknown_actions(self):
        for protocol, http2 in CLIENTS:
            for action in (3, -1, 0, 127, -128):
                with self.subTest(action=action, protocol=protocol):
                    id = self.new_id("action")
                    before = len(self.svc.lines())
                    path = os.path.join(self.dir, "never.bin")
                    url = "https://%s/small.bin" % e.HOST
                    reply = e.post_request(self.port, e.request_body(id, url, path, action), http2=http2)
                    self.assertEqual(reply.status, 417, reply)
                    self.assertEqual(reply.body,
                                     e.error_reply("Error during payload parsing, unknown action %d" % action))
                    lines = self.lines_of(id)
                    self.assertEqual([(l.level, l.target, l.fields) for l in lines], [
                        ("INFO", "portwick::actions", "%s payload.url=%s payload.id=%s payload.action=%d "
                         "payload.path=%s" % (e.RECEIVED, url, id, action, path))])
                    # Nothing else happens: no registry entry, no file, no transfer events.
                    self.assertEqual(e.progress(self.port, id)["status"], "Unknown")
                    self.assertFalse(os.path.exists(path))
                    self.assertEqual([l for l in self.svc.lines()[before:] if l.target == "portwick::file"], [])

    def test_url_credentials_and_the_token_stay_out_of_the_log(self):
        id = self.new_id("credentials")
        url = "https://ann:pa55word@%s/small.bin" % e.HOST
        reply = e.post_request(self.port, e.request_body(id, url, os.path.join(self.dir, "c.bin"), 7))
        self.assertEqual(reply.status, 417, reply)
        [line] = self.lines_of(id)
        self.assertIn("payload.url=https://%s/small.bin payload.id=" % e.HOST, line.fields)
        # A text that is not a URL is shown as received.
        id = self.new_id("not-a-url")
        e.post_request(self.port, e.request_body(id, "not a url", "p", 7))
        [line] = self.lines_of(id)
        self.assertIn("payload.url=not a url payload.id=", line.fields)
        log = "\n".join(l.raw for l in self.svc.lines())
        self.assertNotIn("pa55word", log)
        self.assertNotIn(e.TOKEN, log)

    # --- what comes before the handler -----------------------------------------------------------------

    def test_extractor_answers_before_the_authorization_check(self):
        cases = [
            ("not JSON", "application/json", b"{not json", 400, b"Failed to parse the request body as JSON: "),
            ("not the record", "application/json", b'{"id":"a"}', 422,
             b"Failed to deserialize the JSON body into the target type: "),
            ("not JSON content", "text/plain", e.request_body("x", "u", "p", 1), 415,
             b"Expected request with `Content-Type: application/json`"),
        ]
        for protocol, http2 in CLIENTS:
            for name, content_type, body, status, text in cases:
                for authorization in (None, "bearer x"):
                    with self.subTest(name, protocol=protocol, authorization=authorization):
                        before = len(self.svc.lines())
                        reply = e.post_request(self.port, body, authorization=authorization,
                                               content_type=content_type, http2=http2)
                        self.assertEqual(reply.status, status, reply)
                        self.assertTrue(reply.body.startswith(text), reply)
                        self.assertEqual(e.received_lines(self.svc)[before:], [])

    def test_origin_check(self):
        # (origin header or None, refused?)
        cases = [
            (ORIGIN, False),
            (h.ALLOWED_ORIGINS[3], False),
            (None, False),
            ("https://evil.example", True),
            ("null", True),
            (ORIGIN.upper(), True),
            (ORIGIN + "/", True),
        ]
        for protocol, http2 in CLIENTS:
            for origin, refused in cases:
                with self.subTest(origin=origin, protocol=protocol):
                    id = self.new_id("origin")
                    headers = [b"origin: " + origin.encode()] if origin is not None else []
                    reply = e.post_request(self.port, e.request_body(id, "u", "p", 3), headers=headers,
                                           http2=http2)
                    if refused:
                        self.assertEqual(reply.status, 403, reply)
                        self.assertEqual(reply.body, e.error_reply("Origin not allowed"))
                        self.assertIsNone(reply.header("access-control-allow-origin"))
                        self.assertEqual(self.lines_of(id, expected=False), [])
                    else:
                        self.assertEqual(reply.status, 417, reply)
                        self.assertEqual(reply.header("access-control-allow-origin"), origin)
                        self.assertEqual(len(self.lines_of(id)), 1)

    def test_origin_is_checked_before_the_body(self):
        for protocol, http2 in CLIENTS:
            with self.subTest(protocol=protocol):
                reply = e.post_request(self.port, b"{not json", authorization=None, http2=http2,
                                       headers=[b"origin: null"])
                self.assertEqual(reply.status, 403, reply)

    # --- downloads ---------------------------------------------------------------------------------------

    def test_refused_source(self):
        for protocol, http2 in CLIENTS:
            with self.subTest(protocol=protocol):
                id = self.new_id("refused-source")
                target = os.path.join(self.dir, "new", "small.bin")
                served = len(self.web.access_log())
                reply = e.post_request(self.port, e.request_body(id, "https://%s/small.bin" % e.OTHER_HOST,
                                                                 target, 1), http2=http2)
                self.assertEqual(reply.status, 417, reply)
                self.assertEqual(reply.body,
                                 e.error_reply("Downloads are only allowed if they originate from vestrel"))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "new")))
                self.assertEqual(e.progress(self.port, id)["status"], "Unknown")
                self.assertEqual(len(self.web.access_log()), served)

    def test_download_replies_after_its_last_byte_while_progress_grows(self):
        source = os.path.join(self.docroot, "mid.bin")
        for protocol, http2 in CLIENTS:
            with self.subTest(protocol=protocol):
                id = self.new_id("growth")
                target = os.path.join(self.dir, id + ".bin")
                call = e.Call(self.port, e.request_body(id, "https://%s/slow/mid.bin" % e.HOST, target, 1),
                              http2=http2)
                # (was the reply still outstanding after this poll answered?, the poll's reply)
                polls = []
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    reply = e.progress(self.port, id)
                    polls.append((not call.done(), reply))
                    if reply["status"] == "Complete":
                        break
                    time.sleep(0.05)
                result = call.wait()
                self.assertEqual(result.status, 200, result)
                self.assertEqual(result.body, e.SUCCESS)
                # Under way: growing counts of the announced total, with the reply still outstanding.
                growing = [r["downloaded"] for pending, r in polls if pending and r["status"] == "Active"]
                self.assertGreaterEqual(len(set(growing)), 3, polls)
                self.assertEqual(growing, sorted(growing))
                self.assertTrue(all(0 < n < MID for n in growing), growing)
                self.assertTrue(all(r["total"] == MID for _, r in polls if r["status"] == "Active"), polls)
                self.assertEqual(polls[-1][1], {"total": MID, "downloaded": MID, "status": "Complete"})
                # When the reply came, the whole file was in place, and nothing else beside it.
                self.assertTrue(e.same_content(target, source))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".") or id in n],
                                 [id + ".bin"])
                fields = [l.fields for l in self.svc.lines() if l.target == "portwick::file" and target in l.fields]
                self.assertEqual(fields[-1], "Download finished successfully destination=%s downloaded=%d "
                                 "total=%d" % (target, MID, MID))


if __name__ == "__main__":
    unittest.main(verbosity=2)
