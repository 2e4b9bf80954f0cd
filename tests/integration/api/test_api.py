"""The relay API's bodies against the running service, over HTTP/1.1 (curl) and HTTP/2 with prior knowledge
(curl and nghttp): every refused body gets its status and plain-text beginning with the CORS headers and logs
nothing; the progress endpoint answers its JSON replies byte for byte and logs its ERROR lines."""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

ORIGIN = h.ALLOWED_ORIGINS[0]
CLIENTS = ("curl-h1", "curl-h2", "nghttp")
JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
MAX_BODY = 2 * 1024 * 1024

UNSUPPORTED = b"Expected request with `Content-Type: application/json`"
NOT_JSON = b"Failed to parse the request body as JSON: "
MISFIT = b"Failed to deserialize the JSON body into the target type: "
TOO_LONG = b"Failed to buffer the request body: length limit exceeded"
UNKNOWN = b'{"total":null,"downloaded":null,"status":"Unknown"}'

VALID = b'{"id":"a","url":"u","body":"","path":"p","action":1}'


def with_action(raw):
    return b'{"id":"a","url":"u","body":"","path":"p","action":' + raw + b"}"


def padded(size):
    """A valid request body of exactly `size` bytes: an unknown member carries the padding."""
    head = b'{"pad":"'
    tail = b'","id":"a","url":"u","body":"","path":"p","action":1}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


# (name, content type or None for none, body, status, text beginning); status 0: the body is read and the
# handler answers (whatever it answers, it is none of the extractor's refusals).
REQUEST_BODIES = [
    ("valid", JSON, VALID, 0, b""),
    ("extra member token", JSON, VALID[:-1] + b',"token":"t"}', 0, b""),
    ("missing body", JSON, b'{"id":"a","url":"u","path":"p","action":1}', 422, MISFIT),
    ("duplicate member", JSON, b'{"id":"a","id":"b","url":"u","body":"","path":"p","action":1}', 422, MISFIT),
    ("action 127", JSON, with_action(b"127"), 0, b""),
    ("action -128", JSON, with_action(b"-128"), 0, b""),
    ("action 128", JSON, with_action(b"128"), 422, MISFIT),
    ("action 1.0", JSON, with_action(b"1.0"), 422, MISFIT),
    ("action 1e0", JSON, with_action(b"1e0"), 422, MISFIT),
    ('action "1"', JSON, with_action(b'"1"'), 422, MISFIT),
    ("action true", JSON, with_action(b"true"), 422, MISFIT),
    ("action null", JSON, with_action(b"null"), 422, MISFIT),
    ("top-level string", JSON, b'"x"', 422, MISFIT),
    ("top-level number", JSON, b"1", 422, MISFIT),
    ("top-level boolean", JSON, b"true", 422, MISFIT),
    ("top-level null", JSON, b"null", 422, MISFIT),
    ("top-level array", JSON, b"[]", 422, MISFIT),
    ("invalid UTF-8 inside a string", JSON, VALID.replace(b'"p"', b'"p\xff"'), 400, NOT_JSON),
    ("escapes \\u0000 and a surrogate pair", JSON, VALID.replace(b'"p"', b'"\\u0000\\ud83d\\ude00"'), 0, b""),
    ("lone surrogate escape", JSON, VALID.replace(b'"p"', b'"\\ud800"'), 400, NOT_JSON),
    ("empty body", JSON, b"", 400, NOT_JSON),
    ("not JSON", JSON, b"{id:a}", 400, NOT_JSON),
    ("exactly 2 MiB", JSON, padded(MAX_BODY), 0, b""),
    ("2 MiB plus one byte", JSON, padded(MAX_BODY + 1), 413, TOO_LONG),
    ("text/plain", "text/plain", VALID, 415, UNSUPPORTED),
    ("no content type", None, VALID, 415, UNSUPPORTED),
    ("charset parameter", "application/json; charset=utf-8", VALID, 0, b""),
    ("+json suffix", "application/vnd.x+json", VALID, 0, b""),
    ("upper case", "APPLICATION/JSON", VALID, 0, b""),
]


class Body:
    """A request body in a file, as both clients can send any bytes (and any size) from one."""

    def __init__(self, data):
        self.data = data
        self.file = tempfile.NamedTemporaryFile(prefix="api-body-")
        self.file.write(data)
        self.file.flush()

    def close(self):
        self.file.close()


def clients_for(data):
    # The service answers an over-long HTTP/2 body with its 413 reply and then RST_STREAM(NO_ERROR) to stop the
    # upload, as HTTP/2 provides; curl 7.88 reports that reset as an error while it is still sending, so over
    # HTTP/2 only nghttp reads the reply.
    return ("curl-h1", "nghttp") if len(data) > MAX_BODY else CLIENTS


def post(client, path, content_type, data, port):
    headers = ["origin: " + ORIGIN]
    body = Body(data)
    try:
        if client == "nghttp":
            if content_type is not None:
                headers.append("content-type: " + content_type)
            return h.nghttp(path, method="POST", headers=headers, data=data, port=port)
        # curl sends a form content type of its own unless told to send none.
        headers.append("Content-Type: " + (content_type if content_type is not None else ""))
        return h.curl(path, method="POST", headers=headers, data="@" + body.file.name, http2=(client == "curl-h2"),
                      port=port)
    finally:
        body.close()


class ApiTest(h.SharedServiceTest):
    def lines_until_marker(self, before, marker):
        """Asks "/progress" for an identifier nobody uses and waits for its ERROR line: every line emitted
        before it has arrived by then. Returns the lines after index `before` that precede the marker's."""
        post("curl-h1", "/progress", JSON, b'{"id":"%s"}' % marker.encode(), self.port)
        self.svc.wait_for(lambda l: l.fields == "Progress state for: %s could not be found." % marker)
        lines = self.svc.lines()[before:]
        return lines[:-1] if lines and marker in lines[-1].fields else lines

    def check_refusal(self, reply, status, text):
        self.assertEqual(reply.status, status, reply)
        self.assertTrue(reply.body.startswith(text), reply)
        self.assertEqual(reply.header("content-type"), TEXT, reply)
        self.assertEqual(reply.header("access-control-allow-origin"), ORIGIN, reply)

    def test_request_bodies(self):
        before = len(self.svc.lines())
        for name, content_type, data, status, text in REQUEST_BODIES:
            for client in clients_for(data):
                with self.subTest(name, client=client):
                    reply = post(client, "/request", content_type, data, self.port)
                    expected_protocol = "HTTP/1.1" if client == "curl-h1" else "HTTP/2"
                    self.assertEqual(reply.protocol, expected_protocol)
                    if status == 0:
                        self.assertNotIn(reply.status, (400, 413, 415, 422), reply)
                        self.assertFalse(reply.body.startswith((UNSUPPORTED, NOT_JSON, MISFIT, TOO_LONG)), reply)
                    else:
                        self.check_refusal(reply, status, text)
        self.assertEqual(self.lines_until_marker(before, "marker-request"), [])

    def test_progress_refusals(self):
        before = len(self.svc.lines())
        cases = [
            ("text/plain with a valid body", "text/plain", b'{"id":"a"}', 415, UNSUPPORTED),
            ("no content type", None, b'{"id":"a"}', 415, UNSUPPORTED),
            ("missing id", JSON, b'{"ID":"a"}', 422, MISFIT),
            ("id a number", JSON, b'{"id":1}', 422, MISFIT),
            ("duplicate id", JSON, b'{"id":"a","id":"a"}', 422, MISFIT),
            ("cut short", JSON, b'{"id":"a"', 400, NOT_JSON),
            ("2 MiB plus one byte", JSON, b'{"id":"a","x":"' + b"x" * (MAX_BODY - 16) + b'"}', 413, TOO_LONG),
        ]
        for name, content_type, data, status, text in cases:
            for client in clients_for(data):
                with self.subTest(name, client=client):
                    self.check_refusal(post(client, "/progress", content_type, data, self.port), status, text)
        self.assertEqual(self.lines_until_marker(before, "marker-progress"), [])

    def test_progress_of_unknown_identifiers(self):
        # Identifiers as the page sends them, and as the ERROR line shows them.
        cases = [
            ("plain", b'{"id":"abc"}', "abc"),
            ("empty", b'{"id":""}', ""),
            ("extra members", b'{"action":"x","id":"abc-2","nested":{"id":1}}', "abc-2"),
            ("escaped non-ASCII", b'{"id":"\\u00fcber-\\ud83d\\ude00"}', "\u00fcber-\U0001F600"),
            ("raw non-ASCII", '{"id":"\u00fcber-raw"}'.encode(), "\u00fcber-raw"),
        ]
        for name, data, shown in cases:
            for client in CLIENTS:
                with self.subTest(name, client=client):
                    before = len(self.svc.lines())
                    reply = post(client, "/progress", JSON, data, self.port)
                    self.assertEqual(reply.status, 200, reply)
                    self.assertEqual(reply.body, UNKNOWN, reply)
                    self.assertEqual(reply.header("content-type"), JSON, reply)
                    self.assertEqual(reply.header("access-control-allow-origin"), ORIGIN, reply)
                    line = self.svc.wait_for(
                        lambda l: l.fields == "Progress state for: %s could not be found." % shown)
                    self.assertEqual((line.level, line.target), ("ERROR", "portwick::actions"))
                    # One line per poll, and only that one (nghttp polls twice: once for the headers, once for
                    # the body).
                    polls = 2 if client == "nghttp" else 1
                    deadline = time.monotonic() + 5
                    while len(self.svc.lines()) - before < polls and time.monotonic() < deadline:
                        time.sleep(0.01)
                    time.sleep(0.05)
                    self.assertEqual(len(self.svc.lines()) - before, polls, self.svc.lines()[before:])

    def test_request_refuses_other_origins_before_the_body(self):
        # Refused on its head, the HTTP/2 request gets its reply and RST_STREAM(NO_ERROR) while the body may still
        # be on its way: curl 7.88 takes that for an error, so over HTTP/2 only nghttp reads the reply.
        for client in ("curl-h1", "nghttp"):
            with self.subTest(client=client):
                headers = ["origin: https://evil.example"]
                if client == "nghttp":
                    reply = h.nghttp("/request", method="POST", headers=headers + ["content-type: text/plain"],
                                     data=b"not JSON", port=self.port)
                else:
                    reply = h.curl("/request", method="POST", headers=headers + ["Content-Type: text/plain"],
                                   data="not JSON", http2=(client == "curl-h2"), port=self.port)
                self.assertEqual(reply.status, 403, reply)
                self.assertEqual(reply.body, b'{"error":"Origin not allowed"}', reply)


if __name__ == "__main__":
    unittest.main()
