"""The upload's request on the wire, recorded by a capturing server: the presigned fields in their fixed order
whatever the input order, the framing byte for byte, the declared length, the content type with its
boundary; the log events and the registry values of an upload; the failures that happen while sending."""

import os
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
import uploadlib as u  # noqa: E402

h.ensure_netns()

FIELDS = [
    ("key", "uploads/photo.png"),
    ("AWSAccessKeyId", "AKIDEXAMPLE"),
    ("x-amz-security-token", "token-value-123"),
    ("policy", "eyJleHBpcmF0aW9uIjoiMjAzMC0wMS0wMVQwMDowMDowMFoifQ=="),
    ("signature", "c2lnbmF0dXJlLXZhbHVl"),
]


def body_json(pairs):
    return "{" + ",".join('"%s":"%s"' % (k, v) for k, v in pairs) + "}"


class Wire(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="upload-wire-")
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_fields_arrive_in_table_order_with_exact_framing_and_length(self):
        data = u.write_file(self.path("photo.png"), 10000)
        given = [FIELDS[4], FIELDS[3], FIELDS[0], ("Content-Type", "text/plain"), FIELDS[2], FIELDS[1],
                 ("bucket", "uploads")]
        with u.CaptureServer() as server:
            run = u.run_upload(self.path("photo.png"), server.url("/uploads?acl=1"), body_json(given))
        self.assertTrue(run.ok, run.text())
        self.assertEqual(len(server.requests), 1)
        req = server.requests[0]
        self.assertEqual(req.request_line, b"POST /uploads?acl=1 HTTP/1.1")
        boundary = u.boundary_of(req)
        self.assertEqual(req.body, u.expected_body(boundary, FIELDS, "photo.png", "image/png", data))
        self.assertTrue(req.complete)
        self.assertEqual(req.header("content-length"), str(len(req.body)))
        self.assertEqual(req.all("transfer-encoding"), [])
        self.assertEqual(req.header("accept"), "*/*")
        self.assertEqual(req.header("host"), "127.0.0.1:%d" % server.port)
        self.assertEqual(sorted(n for n, _ in req.headers), ["accept", "content-length", "content-type", "host"])
        self.assertEqual(run.result["final"], [10000, 10000])
        self.assertEqual(run.lines, [
            "INFO portwick::file: Starting upload url=%s file_path=%s" % (server.url("/uploads?acl=1"),
                                                                          self.path("photo.png")),
            "INFO portwick::file: Upload file size file_size=10000",
            "INFO portwick::file: Finished uploading file_name=photo.png uploaded=10000 file_size=10000",
        ])

    def test_some_or_none_of_the_fields(self):
        data = u.write_file(self.path("notes"), 3)
        for given in ([], [FIELDS[4], FIELDS[0]], [("Key", "x"), ("acl", "private")]):
            expected = [f for f in FIELDS if f in given]
            with u.CaptureServer() as server:
                run = u.run_upload(self.path("notes"), server.url(), body_json(given))
            self.assertTrue(run.ok, run.text())
            req = server.requests[0]
            self.assertEqual(req.body, u.expected_body(u.boundary_of(req), expected, "notes",
                                                       "application/octet-stream", data))

    def test_field_values_that_are_not_strings(self):
        # Numbers go out in the shortest form that reads back as the same value; other values as compact JSON.
        data = u.write_file(self.path("n.txt"), 7)
        given = ('{"key": 1.5, "AWSAccessKeyId": 1E2, "x-amz-security-token": 1e300, "policy": 5,'
                 ' "signature": [0.25, true, {"a": 0.000001}]}')
        expected = [("key", "1.5"), ("AWSAccessKeyId", "100.0"), ("x-amz-security-token", "1e300"), ("policy", "5"),
                    ("signature", '[0.25,true,{"a":1e-6}]')]
        with u.CaptureServer() as server:
            run = u.run_upload(self.path("n.txt"), server.url(), given)
        self.assertTrue(run.ok, run.text())
        req = server.requests[0]
        self.assertEqual(req.body, u.expected_body(u.boundary_of(req), expected, "n.txt", "text/plain", data))
        self.assertEqual(req.header("content-length"), str(len(req.body)))

    def test_successive_uploads_use_different_boundaries(self):
        u.write_file(self.path("a.txt"), 5)
        with u.CaptureServer() as server:
            for _ in range(2):
                self.assertTrue(u.run_upload(self.path("a.txt"), server.url(), "{}").ok)
        self.assertEqual(len(server.requests), 2)
        self.assertNotEqual(u.boundary_of(server.requests[0]), u.boundary_of(server.requests[1]))

    def test_the_worked_length_example(self):
        # key = uploads/a.txt and a five-byte a.txt: the request declares 374 bytes.
        data = u.write_file(self.path("a.txt"), 5)
        with u.CaptureServer() as server:
            run = u.run_upload(self.path("a.txt"), server.url(), '{"key":"uploads/a.txt"}')
        self.assertTrue(run.ok, run.text())
        req = server.requests[0]
        self.assertEqual(req.header("content-length"), "374")
        self.assertEqual(req.body, u.expected_body(u.boundary_of(req), [("key", "uploads/a.txt")], "a.txt",
                                                   "text/plain", data))

    def test_an_empty_file(self):
        u.write_file(self.path("empty.txt"), 0)
        with u.CaptureServer() as server:
            run = u.run_upload(self.path("empty.txt"), server.url(), '{"key":"k"}')
        self.assertTrue(run.ok, run.text())
        req = server.requests[0]
        self.assertEqual(req.body, u.expected_body(u.boundary_of(req), [("key", "k")], "empty.txt", "text/plain", b""))
        self.assertEqual(req.header("content-length"), str(len(req.body)))
        self.assertEqual(run.result["final"], [0, 0])
        self.assertEqual(run.matching("INFO portwick::file: Finished uploading"),
                         ["INFO portwick::file: Finished uploading file_name=empty.txt uploaded=0 file_size=0"])

    def test_one_uploading_event_per_500_chunks(self):
        for size, uploaded in ((2048000, 2048000), (2048001, 2048000)):
            data = u.write_file(self.path("big.bin"), size)
            with u.CaptureServer() as server:
                run = u.run_upload(self.path("big.bin"), server.url(), "{}")
            self.assertTrue(run.ok, run.text())
            req = server.requests[0]
            self.assertEqual(req.body, u.expected_body(u.boundary_of(req), [], "big.bin",
                                                       "application/octet-stream", data))
            self.assertEqual(run.matching("INFO portwick::file: Uploading"),
                             ["INFO portwick::file: Uploading uploaded=%d file_size=%d" % (uploaded, size)])
            self.assertEqual(run.matching("INFO portwick::file: Finished uploading"),
                             ["INFO portwick::file: Finished uploading file_name=big.bin uploaded=%d file_size=%d"
                              % (size, size)])
            self.assertEqual(run.result["final"], [size, size])

    def test_progress_starts_at_zero_of_the_size_and_grows_to_it(self):
        # A presigned field larger than the socket buffers holds the body back before the first file chunk
        # while the server does not read: the registry shows 0 of the size for that time. Afterwards the
        # server reads slowly, so that the growth is seen at several points however fast the sender is: the
        # file is larger than the most the sender's socket can hold (4 MiB by default), so most of it goes at
        # the server's pace even when the sender's buffer has grown to the whole of that.
        size = 12 * 1024 * 1024 + 17
        data = u.write_file(self.path("p.bin"), size)
        policy = "p" * (8 * 1024 * 1024)
        with u.CaptureServer(pause_after=1, rcvbuf=65536, read_delay=0.001) as server:
            outcome = {}
            t = threading.Thread(target=lambda: outcome.setdefault(
                "run", u.run_upload(self.path("p.bin"), server.url(), '{"policy":"%s"}' % policy)))
            t.start()
            self.assertTrue(server.paused.wait(30))
            threading.Event().wait(0.3)
            server.resume.set()
            t.join(120)
        run = outcome["run"]
        self.assertTrue(run.ok, run.text())
        samples = run.non_null_samples()
        self.assertEqual(samples[0], [0, size])
        self.assertEqual(samples[-1], [size, size])
        self.assertGreater(len(samples), 3)
        self.assertEqual([s[1] for s in samples], [size] * len(samples))
        self.assertEqual([s[0] for s in samples], sorted(s[0] for s in samples))
        req = server.requests[0]
        self.assertEqual(req.body, u.expected_body(u.boundary_of(req), [("policy", policy)], "p.bin",
                                                   "application/octet-stream", data))
        # The presigned fields never reach the log.
        self.assertNotIn("ppppp", "\n".join(run.lines))

    def test_tilde_path_is_expanded_but_shown_as_given(self):
        os.makedirs(self.path("Pictures"))
        data = u.write_file(self.path("Pictures/a.png"), 100)
        with u.CaptureServer() as server:
            run = u.run_upload("~/Pictures/a.png", server.url(), "{}", env={"HOME": self.dir.name})
        self.assertTrue(run.ok, run.text())
        req = server.requests[0]
        self.assertEqual(req.body, u.expected_body(u.boundary_of(req), [], "a.png", "image/png", data))
        self.assertEqual(run.lines[0], "INFO portwick::file: Starting upload url=%s file_path=~/Pictures/a.png"
                         % server.url())

    def test_no_credentials_or_presigned_fields_in_the_log(self):
        u.write_file(self.path("a.txt"), 10)
        with u.CaptureServer() as server:
            run = u.run_upload(self.path("a.txt"), server.url(credentials="alice:s3cr3t-pw@"), body_json(FIELDS))
        self.assertTrue(run.ok, run.text())
        self.assertEqual(run.lines[0], "INFO portwick::file: Starting upload url=%s file_path=%s"
                         % (server.url(), self.path("a.txt")))
        log = "\n".join(run.lines)
        for secret in ["s3cr3t-pw", "alice"] + [v for _, v in FIELDS]:
            self.assertNotIn(secret, log)

    def test_statuses(self):
        u.write_file(self.path("a.txt"), 4097)
        for status, reason, error in ((200, "OK", None), (204, "No Content", None), (299, "Whatever", None),
                                      (403, "Forbidden", "Failed to upload file. Status: 403 Forbidden"),
                                      (500, "Oops", "Failed to upload file. Status: 500 Internal Server Error"),
                                      (599, "Odd", "Failed to upload file. Status: 599 <unknown status code>")):
            with u.CaptureServer(status=status, reason=reason) as server:
                run = u.run_upload(self.path("a.txt"), server.url(), "{}")
            self.assertEqual(run.error, error, status)
            self.assertEqual(run.ok, error is None)
            # The whole body was counted before the answer came.
            self.assertEqual(run.result["final"], [4097, 4097])
            self.assertEqual(len(run.matching("INFO portwick::file: Finished uploading")), 1 if error is None else 0)
            self.assertEqual(run.matching("ERROR"), [])

    def test_a_refused_connection_is_the_clients_error(self):
        u.write_file(self.path("a.txt"), 10)
        # A port that was just free: nothing listens on it any more.
        server = u.CaptureServer()
        port = server.port
        server.close()
        run = u.run_upload(self.path("a.txt"), "http://127.0.0.1:%d/uploads" % port, "{}")
        self.assertEqual(run.error, "error sending request for url (http://127.0.0.1:%d/uploads)" % port)
        self.assertEqual(run.result["final"], [0, 10])

    def test_a_file_shrinking_while_sent_fails_with_the_clients_error(self):
        size = 64 * 1024 * 1024
        u.write_file(self.path("shrinks.bin"), size)
        with u.CaptureServer(pause_after=1024 * 1024, rcvbuf=65536) as server:
            outcome = {}
            t = threading.Thread(target=lambda: outcome.setdefault(
                "run", u.run_upload(self.path("shrinks.bin"), server.url(), '{"key":"k"}')))
            t.start()
            self.assertTrue(server.paused.wait(60))
            os.truncate(self.path("shrinks.bin"), 16 * 1024 * 1024)
            server.resume.set()
            t.join(300)
        run = outcome["run"]
        self.assertFalse(run.ok, run.text())
        self.assertEqual(run.error, "error sending request for url (%s)" % server.url())
        self.assertEqual(run.result["final"], [16 * 1024 * 1024, size])
        self.assertEqual(run.matching("INFO portwick::file: Finished uploading"), [])
        self.assertFalse(server.requests[0].complete)


if __name__ == "__main__":
    unittest.main(verbosity=2)
