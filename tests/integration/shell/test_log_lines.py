"""What a request can put into the service's log: a long identifier is cut, with a marker, so that a flood
of large unknown ids cannot fill the disk; characters that end a line or reorder the text after them arrive
escaped, never raw."""

import http.client
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

MAX_VALUE = 8192  # bytes of one value written to the log


def poll(conn, ident):
    conn.request("POST", "/progress", body=json.dumps({"id": ident}).encode(),
                 headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    body = reply.read()
    assert reply.status == 200, (reply.status, body[:200])
    return json.loads(body)


class LogLinesTest(unittest.TestCase):
    def setUp(self):
        self.service = h.Service().start()
        self.service.wait_ready()
        self.conn = http.client.HTTPConnection(h.ADDRESS, h.FIRST_PORT, timeout=30)

    def tearDown(self):
        self.conn.close()
        self.service.stop()

    def test_long_ids_are_cut_with_a_marker(self):
        ident = "k" * (1 << 20)
        for _ in range(20):
            self.assertEqual(poll(self.conn, ident)["status"], "Unknown")
        line = self.service.wait_for(lambda l: l.fields.startswith("Progress state for: k"))
        expected = ("Progress state for: " + "k" * MAX_VALUE + "[... %d more bytes] could not be found."
                    % ((1 << 20) - MAX_VALUE))
        self.assertEqual(line.fields, expected)
        self.assertEqual(line.level, "ERROR")
        # Twenty such polls wrote about 160 KiB, not 20 MiB.
        self.service.wait_for(lambda l: len([x for x in self.service.lines() if "Progress state" in x.fields]) >= 20)
        written = sum(len(l.raw) + 1 for l in self.service.lines())
        self.assertLess(written, 20 * (MAX_VALUE + 200))

    def test_line_and_bidi_characters_are_escaped(self):
        cases = {
            "\u2028": "\\u{2028}", "\u2029": "\\u{2029}", "\u061c": "\\u{61c}", "\u200e": "\\u{200e}",
            "\u200f": "\\u{200f}", "\u202a": "\\u{202a}", "\u202b": "\\u{202b}", "\u202c": "\\u{202c}",
            "\u202d": "\\u{202d}", "\u202e": "\\u{202e}", "\u2066": "\\u{2066}", "\u2067": "\\u{2067}",
            "\u2068": "\\u{2068}", "\u2069": "\\u{2069}",
        }
        for raw in cases:
            poll(self.conn, "id" + raw + "end")
        for raw, escaped in cases.items():
            with self.subTest(escaped=escaped):
                line = self.service.wait_for("Progress state for: id%send could not be found." % escaped)
                self.assertNotIn(raw, line.raw)
                self.assertTrue(line.valid, line.raw)
        raw_output = self.service.raw_output()
        for raw in cases:
            self.assertNotIn(raw.encode(), raw_output)

    def test_credentials_in_query_parameters_are_hidden(self):
        url = ("https://files.example.invalid/a.bin?X-Amz-Signature=sig0123&X-Amz-Credential=cred42"
               "&token=tok7&id=7&partNumber=2")
        body = json.dumps({"id": "q1", "url": url, "body": "", "path": "~/never", "action": 1}).encode()
        self.conn.request("POST", "/request", body=body,
                          headers={"Content-Type": "application/json", "Authorization": "Bearer t"})
        reply = self.conn.getresponse()
        reply.read()
        line = self.service.wait_for(lambda l: l.fields.startswith("Recieved request to process_payload"))
        self.assertIn("id=7&partNumber=2", line.fields)
        for secret in ("sig0123", "cred42", "tok7"):
            self.assertNotIn(secret.encode(), self.service.raw_output())
        self.assertIn("X-Amz-Signature=REDACTED", line.fields)


if __name__ == "__main__":
    unittest.main(verbosity=2)
