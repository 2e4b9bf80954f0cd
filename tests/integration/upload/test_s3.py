"""Uploads against an S3 gateway that verifies presigned form POSTs (Ceph's radosgw on a throw-away one-node
cluster, tests/support/s3-form-post): the stored object is byte for byte the local file (small, empty and
200 MiB), a wrong signature is refused with 403, and the registry runs from the start to the file size."""

import hashlib
import json
import os
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import harness as h  # noqa: E402
from peers import S3Peer, sha256_file  # noqa: E402
import uploadlib as u  # noqa: E402

h.ensure_netns()

PORT = 24180  # the gateway; the cluster takes the next nine ports (all below the ephemeral range)
BIG = 200 * 1024 * 1024


class S3FormPost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="upload-s3-")
        cls.s3 = S3Peer(cls.work.name, PORT)
        try:
            cls.s3.start()
        except AssertionError:
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s3.stop()
        cls.work.cleanup()

    def path(self, name):
        return os.path.join(self.work.name, name)

    def upload_url(self):
        return self.s3.upload_url()

    def fields(self, key, *extra):
        return self.s3.fields(key, *extra)

    def fetch(self, key):
        """(status, sha256 of the stored object, its size) read back through a presigned GET."""
        url = self.s3.get_url(key)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(url, timeout=120) as reply:
                digest = hashlib.sha256()
                size = 0
                while True:
                    block = reply.read(1 << 20)
                    if not block:
                        return reply.status, digest.hexdigest(), size
                    digest.update(block)
                    size += len(block)
        except urllib.error.HTTPError as e:
            return e.code, None, None

    def check_stored(self, key, local):
        status, digest, size = self.fetch(key)
        self.assertEqual(status, 200)
        self.assertEqual(size, os.path.getsize(local))
        self.assertEqual(digest, sha256_file(local))

    def test_small_file_with_every_field(self):
        u.write_file(self.path("notes.txt"), 1000, seed=3)
        body = self.fields("dir/notes.txt", "--token", "session-token-1")
        self.assertEqual(list(json.loads(body)),
                         ["key", "AWSAccessKeyId", "x-amz-security-token", "policy", "signature"])
        run = u.run_upload(self.path("notes.txt"), self.upload_url(), body)
        self.assertTrue(run.ok, run.text())
        self.check_stored("dir/notes.txt", self.path("notes.txt"))
        self.assertEqual(run.result["final"], [1000, 1000])

    def test_fields_in_another_order_and_the_file_name_in_the_key(self):
        u.write_file(self.path("photo.png"), 5000, seed=4)
        fields = json.loads(self.fields("t/${filename}", "--key-prefix", "t/"))
        reordered = json.dumps(dict(reversed(list(fields.items()))))
        run = u.run_upload(self.path("photo.png"), self.upload_url(), reordered)
        self.assertTrue(run.ok, run.text())
        # The gateway put the part's file name in place of ${filename}.
        self.check_stored("t/photo.png", self.path("photo.png"))

    def test_empty_file(self):
        u.write_file(self.path("empty.bin"), 0)
        run = u.run_upload(self.path("empty.bin"), self.upload_url(), self.fields("empty.bin"))
        self.assertTrue(run.ok, run.text())
        self.check_stored("empty.bin", self.path("empty.bin"))
        self.assertEqual(run.result["final"], [0, 0])

    def test_200_mib_file_and_its_progress(self):
        u.write_file(self.path("big.bin"), BIG, seed=5)
        run = u.run_upload(self.path("big.bin"), self.upload_url(), self.fields("big.bin"), id="big")
        self.assertTrue(run.ok, run.text())
        self.check_stored("big.bin", self.path("big.bin"))
        samples = run.non_null_samples()
        self.assertEqual(samples[-1], [BIG, BIG])
        self.assertEqual({s[1] for s in samples}, {BIG})
        counts = [s[0] for s in samples]
        self.assertEqual(counts, sorted(counts))
        self.assertLess(counts[0], BIG // 10)  # seen near its start ...
        self.assertGreater(len(counts), 10)  # ... and while it grew
        self.assertEqual(len(run.matching("INFO portwick::file: Uploading")), BIG // 4096 // 500)
        self.assertEqual(run.matching("INFO portwick::file: Finished uploading"),
                         ["INFO portwick::file: Finished uploading file_name=big.bin uploaded=%d file_size=%d"
                          % (BIG, BIG)])
        os.remove(self.path("big.bin"))

    def test_wrong_signature_is_refused(self):
        u.write_file(self.path("refused.txt"), 100)
        body = self.fields("refused.txt", "--secret-key", "another-secret")
        run = u.run_upload(self.path("refused.txt"), self.upload_url(), body)
        self.assertEqual(run.error, "Failed to upload file. Status: 403 Forbidden")
        self.assertEqual(run.matching("INFO portwick::file: Finished uploading"), [])
        self.assertEqual(self.fetch("refused.txt")[0], 404)

    def test_expired_policy_is_refused(self):
        u.write_file(self.path("late.txt"), 100)
        run = u.run_upload(self.path("late.txt"), self.upload_url(), self.fields("late.txt", "--expires-in", "-60"))
        self.assertEqual(run.error, "Failed to upload file. Status: 403 Forbidden")
        self.assertEqual(self.fetch("late.txt")[0], 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
