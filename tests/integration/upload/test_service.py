"""The upload through the running service: POST "/request" with the upload action while "/progress" is polled
on other connections. The capturing server holds the connection back at first (its accept queue is full,
so the service's connection attempt waits to be sent again), then reads slowly: "/progress" reads 0 of the
file size while the request is held, grows while the body goes out, and ends at the size."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "endpoint"))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
import endpointlib as e  # noqa: E402
import uploadlib as u  # noqa: E402

h.ensure_netns()

FIELDS = {"key": "uploads/movie.mp4", "policy": "cG9saWN5", "signature": "c2lnbmF0dXJl"}


class ThroughTheService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = e.start_service(e.service_env())
        cls.port = cls.svc.port
        cls.dir = tempfile.TemporaryDirectory(prefix="upload-service-")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_progress_from_zero_of_the_size_to_the_size(self):
        size = 8 * 1024 * 1024 + 5
        data = u.write_file(self.path("movie.mp4"), size)
        id = "upload-progress"
        with u.CaptureServer(hold_accept=True, rcvbuf=65536, read_delay=0.004) as server:
            server.fill_backlog()
            call = e.Call(self.port, e.request_body(id, server.url(), self.path("movie.mp4"), 2, json.dumps(FIELDS)))
            try:
                held = e.poll_until(self.port, id, lambda r: r["status"] != "Unknown", timeout=30)
                self.assertEqual(held[-1], {"total": size, "downloaded": 0, "status": "Queued"})
                server.release()
                seen = e.poll_until(self.port, id, lambda r: r["status"] == "Complete", timeout=120)
                reply = call.wait()
            finally:
                call.kill()
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, e.SUCCESS)
        self.assertEqual(seen[-1], {"total": size, "downloaded": size, "status": "Complete"})
        growing = [r["downloaded"] for r in seen if r["status"] == "Active"]
        self.assertGreater(len(growing), 2, seen)
        self.assertEqual(growing, sorted(growing))
        self.assertTrue(all(0 < d < size for d in growing))
        self.assertEqual({r["total"] for r in seen}, {size})

        req = server.requests[-1]
        expected = [(k, FIELDS[k]) for k in ("key", "policy", "signature")]
        self.assertEqual(req.body, u.expected_body(u.boundary_of(req), expected, "movie.mp4", "video/mp4", data))
        self.assertEqual(req.header("content-length"), str(len(req.body)))
        fields = [l.fields for l in self.svc.lines() if l.target == "portwick::file"]
        self.assertIn("Starting upload url=%s file_path=%s" % (server.url(), self.path("movie.mp4")), fields)
        self.assertEqual([f for f in fields if f.startswith("Uploading ")],
                         ["Uploading uploaded=%d file_size=%d" % (n * 2048000, size) for n in (1, 2, 3, 4)])
        self.assertIn("Finished uploading file_name=movie.mp4 uploaded=%d file_size=%d" % (size, size), fields)

    def test_failures_reply_417_with_their_text(self):
        u.write_file(self.path("a.txt"), 5000)
        with u.CaptureServer(status=403, reason="Forbidden") as server:
            refused = e.post_request(self.port, e.request_body("refused", server.url(), self.path("a.txt"), 2, "{}"))
            missing = e.post_request(self.port, e.request_body("missing", server.url(), self.path("none.txt"), 2,
                                                               "{}"))
            malformed = e.post_request(self.port, e.request_body("malformed", server.url(), self.path("a.txt"), 2,
                                                                 "{"))
        self.assertEqual((refused.status, refused.body),
                         (417, e.error_reply("Failed to upload file. Status: 403 Forbidden")))
        self.assertEqual(e.progress(self.port, "refused"), {"total": 5000, "downloaded": 5000, "status": "Complete"})
        self.assertEqual((missing.status, missing.body),
                         (417, e.error_reply("Error opening upload file: No such file or directory (os error 2), "
                                             + self.path("none.txt"))))
        self.assertEqual(e.progress(self.port, "missing"), {"total": None, "downloaded": None, "status": "Unknown"})
        self.assertEqual(malformed.status, 417)
        self.assertEqual(e.progress(self.port, "malformed"), {"total": 5000, "downloaded": 0, "status": "Queued"})
        # Only the refused upload reached the endpoint.
        self.assertEqual(len(server.requests), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
