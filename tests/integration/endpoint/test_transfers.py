"""Whole transfers through POST "/request", end to end against the running service and real peers inside a
private network namespace: downloads from nginx under the maker's names over HTTPS (test CA), directly and
through squid's CONNECT tunnel; uploads to a gateway that verifies presigned form POSTs (radosgw, started once
for the module); two downloads and two uploads at the same time; and a client that goes away in the middle of
a download, which stops the transfer, leaves no temporary file and leaves the service serving."""

import hashlib
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import endpointlib as e  # noqa: E402
from endpointlib import h, peers  # noqa: E402

e.enter_namespace()

BIG = 32 * 1024 * 1024
SLOW = 6 * 1024 * 1024
UPLOAD = 64 * 1024 * 1024
ACCESS_LINE = re.compile(r'"GET (?P<path>\S+) HTTP/1\.1" (?P<status>\d{3}) (?P<bytes>\d+)')


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Transfers(e.WebTestCase):
    PREFIX = "endpoint-transfers-"
    FILES = {"big.bin": (BIG, 4), "slow-a.bin": (SLOW, 5), "slow-b.bin": (SLOW, 6), "small.bin": (64 * 1024, 7)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = e.S3Peer(cls.work)
        cls.s3.start()
        cls.addClassCleanup(cls.s3.stop)
        cls.squid = peers.Squid()
        cls.squid.start()
        cls.addClassCleanup(cls.squid.stop)
        cls.svc = cls.start_class_service()
        cls.port = cls.svc.port
        # A second service (the next port of the range) that sends HTTPS through squid.
        cls.proxied = cls.start_class_service(HTTPS_PROXY=cls.squid.url())

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="target-", dir=self.work)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def source(self, name):
        return os.path.join(self.docroot, name)

    def file_lines(self, svc, before):
        return [l.fields for l in svc.lines()[before:] if l.target == "portwick::file"]

    def served(self, path):
        """nginx's access log entries for `path`: (status, body bytes sent)."""
        out = []
        for line in self.web.access_log():
            m = ACCESS_LINE.search(line)
            if m and m.group("path") == path:
                out.append((int(m.group("status")), int(m.group("bytes"))))
        return out

    # --- downloads -------------------------------------------------------------------------------------

    def test_https_download(self):
        for protocol, http2 in (("HTTP/1.1", False), ("HTTP/2", True)):
            with self.subTest(protocol=protocol):
                id = "https-" + protocol
                target = os.path.join(self.dir, protocol, "big.bin")
                url = "https://%s/auth/big.bin" % e.HOST
                before = len(self.svc.lines())
                reply = e.post_request(self.port, e.request_body(id, url, target, 1), http2=http2)
                self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
                self.assertTrue(e.same_content(target, self.source("big.bin")))
                self.assertEqual(os.listdir(os.path.dirname(target)), ["big.bin"])
                self.assertEqual(e.progress(self.port, id), {"total": BIG, "downloaded": BIG, "status": "Complete"})
                received = [l for l in self.svc.lines()[before:] if l.target == "portwick::actions"]
                self.assertEqual([l.fields for l in received], [
                    "%s payload.url=%s payload.id=%s payload.action=1 payload.path=%s" % (e.RECEIVED, url, id, target)])
                lines = self.file_lines(self.svc, before)
                self.assertEqual(lines[0], "Starting download url=%s destination=%s" % (url, target))
                self.assertIn("Content length total total=%d" % BIG, lines)
                self.assertEqual(lines[-1], "Download finished successfully destination=%s downloaded=%d total=%d"
                                 % (target, BIG, BIG))

    def test_download_through_the_proxy_tunnel(self):
        target = os.path.join(self.dir, "tunnelled.bin")
        tunnels = self.squid.access_log().count("CONNECT %s:443" % e.HOST)
        reply = e.post_request(self.proxied.port, e.request_body("tunnel", "https://%s/auth/big.bin" % e.HOST,
                                                                  target, 1))
        self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
        self.assertTrue(e.same_content(target, self.source("big.bin")))
        e.wait_until(lambda: self.squid.access_log().count("CONNECT %s:443" % e.HOST) == tunnels + 1,
                     what="squid's log of the tunnel")
        # The direct service does not use the proxy.
        reply = e.post_request(self.port, e.request_body("direct", "https://%s/small.bin" % e.HOST,
                                                         os.path.join(self.dir, "direct.bin"), 1))
        self.assertEqual(reply.status, 200, reply)
        time.sleep(0.5)
        self.assertEqual(self.squid.access_log().count("CONNECT %s:443" % e.HOST), tunnels + 1)

    def test_client_going_away_stops_the_download(self):
        # Over HTTP/1.1 into an existing file (which must stay as it was), over HTTP/2 into a new one.
        for protocol, http2, existing in (("HTTP/1.1", False, b"old content\n"), ("HTTP/2", True, None)):
            with self.subTest(protocol=protocol):
                id = "gone-" + protocol
                name = "gone-%d.bin" % http2
                shutil.copy(self.source("big.bin"), self.source(name))
                folder = os.path.join(self.dir, protocol.replace("/", ""))
                os.makedirs(folder)
                target = os.path.join(folder, name)
                if existing is not None:
                    with open(target, "wb") as f:
                        f.write(existing)
                call = e.Call(self.port, e.request_body(id, "https://%s/slow/%s" % (e.HOST, name), target, 1),
                              http2=http2)
                e.poll_until(self.port, id, lambda r: r["status"] == "Active" and r["downloaded"] > 256 * 1024)
                # A temporary file is being written beside the target.
                self.assertEqual(len(os.listdir(folder)), 1 + (existing is not None), os.listdir(folder))
                at_kill = len(self.svc.lines())
                call.kill()
                # The service's request to nginx ends long before the 16 s the whole body would take.
                e.wait_until(lambda: self.served("/slow/" + name), timeout=8, what="nginx's log of the request")
                [(status, sent)] = self.served("/slow/" + name)
                self.assertLess(sent, BIG)
                stopped = e.progress(self.port, id)
                self.assertEqual(stopped["status"], "Active")
                time.sleep(1)
                self.assertEqual(e.progress(self.port, id), stopped)
                # Nothing left but the old file, unchanged; nothing more logged.
                self.assertEqual(os.listdir(folder), [name] if existing is not None else [])
                if existing is not None:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), existing)
                self.assertEqual(self.file_lines(self.svc, at_kill), [])
                # A caller that goes away is no fault of the service's: no ERROR from any module either.
                self.assertEqual([l.raw for l in self.svc.lines()[at_kill:] if l.level != "INFO"], [])
                # The service goes on serving, this very download included.
                self.assertEqual(h.curl("/echo", port=self.port).status, 200)
                reply = e.post_request(self.port, e.request_body(id, "https://%s/small.bin" % e.HOST, target, 1),
                                       http2=http2)
                self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
                self.assertTrue(e.same_content(target, self.source("small.bin")))

    # --- uploads -----------------------------------------------------------------------------------------

    def test_upload_to_the_s3_gateway(self):
        for protocol, http2 in (("HTTP/1.1", False), ("HTTP/2", True)):
            with self.subTest(protocol=protocol):
                id = "upload-" + protocol
                local = os.path.join(self.dir, "report-%d.pdf" % http2)
                e.write_file(local, 5 * 1024 * 1024 + 17, seed=8)
                key = "reports/" + os.path.basename(local)
                reply = e.post_request(self.port, e.request_body(id, self.s3.upload_url(), local, 2,
                                                                 self.s3.fields(key)), http2=http2)
                self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
                self.assertEqual(sha256(self.s3.stored(key) or b""), e.sha256_file(local))
                size = os.path.getsize(local)
                self.assertEqual(e.progress(self.port, id), {"total": size, "downloaded": size, "status": "Complete"})

    def test_upload_failures_become_417(self):
        local = os.path.join(self.dir, "refused.txt")
        e.write_file(local, 1000)
        missing = os.path.join(self.dir, "missing.txt")
        cases = [
            ("wrong signature", local, self.s3.fields("refused.txt", "--secret-key", "another-secret"),
             "Failed to upload file. Status: 403 Forbidden"),
            ("missing file", missing, self.s3.fields("missing.txt"),
             "Error opening upload file: No such file or directory (os error 2), " + missing),
        ]
        for name, path, fields, text in cases:
            with self.subTest(name):
                reply = e.post_request(self.port, e.request_body("refused", self.s3.upload_url(), path, 2, fields))
                self.assertEqual((reply.status, reply.body), (417, e.error_reply(text)), reply)
                self.assertIsNone(self.s3.stored(os.path.basename(path)))

    # --- together ----------------------------------------------------------------------------------------

    def test_two_downloads_and_two_uploads_at_once(self):
        uploads = {}
        for n in ("a", "b"):
            path = os.path.join(self.dir, "up-%s.bin" % n)
            e.write_file(path, UPLOAD + ord(n), seed=ord(n))
            uploads[n] = path
        calls = {
            "dl-a": e.Call(self.port, e.request_body("dl-a", "https://%s/slow/slow-a.bin" % e.HOST,
                                                     os.path.join(self.dir, "a.bin"), 1)),
            "dl-b": e.Call(self.port, e.request_body("dl-b", "https://%s/slow/slow-b.bin" % e.HOST,
                                                     os.path.join(self.dir, "b.bin"), 1), http2=True),
            "ul-a": e.Call(self.port, e.request_body("ul-a", self.s3.upload_url(), uploads["a"], 2,
                                                     self.s3.fields("together/a"))),
            "ul-b": e.Call(self.port, e.request_body("ul-b", self.s3.upload_url(), uploads["b"], 2,
                                                     self.s3.fields("together/b")), http2=True),
        }
        rounds = []
        deadline = time.monotonic() + 120
        while not all(c.done() for c in calls.values()) and time.monotonic() < deadline:
            rounds.append({id: e.progress(self.port, id)["status"] for id in calls})
            time.sleep(0.02)
        replies = {id: c.wait() for id, c in calls.items()}
        for id, reply in replies.items():
            self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), (id, reply))
        self.assertIn({id: "Active" for id in calls}, rounds, "the four never ran at the same time")
        self.assertTrue(e.same_content(os.path.join(self.dir, "a.bin"), self.source("slow-a.bin")))
        self.assertTrue(e.same_content(os.path.join(self.dir, "b.bin"), self.source("slow-b.bin")))
        for n, path in uploads.items():
            self.assertEqual(sha256(self.s3.stored("together/" + n) or b""), e.sha256_file(path))
        # Each identifier holds its own transfer's counts.
        expected = {"dl-a": SLOW, "dl-b": SLOW, "ul-a": os.path.getsize(uploads["a"]),
                    "ul-b": os.path.getsize(uploads["b"])}
        for id, size in expected.items():
            self.assertEqual(e.progress(self.port, id), {"total": size, "downloaded": size, "status": "Complete"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
