"""Transfers through the running service whose local file fails them: a download into a disk that fills up,
and an upload whose file is removed, cut short or grown while it is being sent to a peer that reads slowly.
A full disk fails with the system's text and gives the space back; a removed file is still sent whole (the
open file stays readable); a file whose size no longer matches the declared length fails the upload rather
than passing a body off as whole."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import resiliencelib as r  # noqa: E402
from resiliencelib import e, u  # noqa: E402

r.enter_namespace()

BIG = 8 * 1024 * 1024
# Most of a 1 MiB disk.
FITS = 700 * 1024
OLD = b"old content, kept when a download fails\n"
UPLOAD = 24 * 1024 * 1024
# The peer stops reading here until the file has been changed.
PAUSE_AT = 1024 * 1024
FIELDS = {"key": "uploads/changing.bin", "policy": "cG9saWN5", "signature": "c2lnbmF0dXJl"}


class LocalFaults(e.ServiceTestCase):
    PREFIX = "resilience-local-"
    FILES = {"big.bin": (BIG, 4), "fits.bin": (FITS, 5)}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="local-", dir=self.work)

    # --- a full disk -------------------------------------------------------------------------------------

    def test_download_into_a_full_disk(self):
        # Over an existing file, and to a new one.
        for existing in (OLD, None):
            with self.subTest(existing=existing), r.TmpfsMount(os.path.join(self.dir, "disk-%d" % bool(existing)),
                                                               "1m") as disk:
                target = os.path.join(disk.path, "big.bin")
                if existing is not None:
                    with open(target, "wb") as f:
                        f.write(existing)
                id = "full-%d" % bool(existing)
                reply = e.post_request(self.port, e.request_body(id, "http://%s/big.bin" % e.HOST, target, 1))
                self.assertEqual((reply.status, reply.body),
                                 (417, e.error_reply("No space left on device (os error 28)")), reply)
                if existing is not None:
                    self.assertEqual(r.read(target), existing)
                    self.assertEqual(r.listing(disk.path), ["big.bin"])
                else:
                    self.assertEqual(r.listing(disk.path), [])
                left = e.progress(self.port, id)
                self.assertLessEqual(left["downloaded"], 1024 * 1024, left)
                # The failed download gave its space back: a file that needs most of the disk now fits.
                reply = e.post_request(self.port, e.request_body(id, "https://%s/fits.bin" % e.HOST, target, 1))
                self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
                self.assertTrue(e.same_content(target, os.path.join(self.docroot, "fits.bin")))
                self.assertEqual(r.listing(disk.path), ["big.bin"])

    # --- the upload's file changing under it -------------------------------------------------------------

    def start_upload(self, server, id, path):
        """Starts the upload and waits until the peer has stopped reading in the middle of it; returns the
        call and the count of bytes the service had handed to the request by then."""
        call = e.Call(self.port, e.request_body(id, server.url(), path, 2, json.dumps(FIELDS)), timeout=120)
        self.addCleanup(r.end_call, call)
        self.assertTrue(u.wait_until(server.paused.is_set, 30), "the upload never reached the peer")
        reached = e.progress(self.port, id)
        self.assertEqual((reached["status"], reached["total"]), ("Active", UPLOAD), reached)
        return call, reached["downloaded"]

    def test_upload_of_a_file_removed_midway(self):
        path = os.path.join(self.dir, "changing.bin")
        data = u.write_file(path, UPLOAD, seed=6)
        with u.CaptureServer(pause_after=PAUSE_AT, rcvbuf=65536) as server:
            call, reached = self.start_upload(server, "removed", path)
            # Most of the file was still to be read when it went away.
            self.assertLess(reached, UPLOAD // 2)
            os.unlink(path)
            server.resume.set()
            reply = call.wait()
        # The service holds the file open: it sends every byte it had when the upload started.
        self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
        req = server.requests[-1]
        self.assertTrue(req.complete)
        expected = u.expected_body(u.boundary_of(req), list(FIELDS.items()), "changing.bin",
                                   "application/octet-stream", data)
        self.assertTrue(req.body == expected, "%d bytes received, %d expected" % (len(req.body), len(expected)))
        self.assertEqual(e.progress(self.port, "removed"), {"total": UPLOAD, "downloaded": UPLOAD,
                                                             "status": "Complete"})

    def test_upload_of_a_file_that_changes_size_midway(self):
        # The body would no longer match the length declared at the start: the upload fails, and the peer
        # never gets a body passed off as whole. Each case: how the file changes, and what the registry's
        # count may end at given the count when the file changed.
        def grow(path):
            with open(path, "ab") as f:
                f.write(b"appended" * (512 * 1024))

        cases = [
            ("cut beyond what was read", lambda path: os.truncate(path, UPLOAD // 2),
             lambda count, reached: count == UPLOAD // 2),
            # What had been read ahead before the cut still goes out.
            ("cut to nothing", lambda path: os.truncate(path, 0),
             lambda count, reached: reached <= count < UPLOAD // 2),
            # The count never passes the size that was declared.
            ("grown", grow, lambda count, reached: count == UPLOAD),
        ]
        for name, change, expected_count in cases:
            with self.subTest(name):
                id = "changed-" + name.replace(" ", "-")
                path = os.path.join(self.dir, "changing.bin")
                u.write_file(path, UPLOAD, seed=7)
                with u.CaptureServer(pause_after=PAUSE_AT, rcvbuf=65536) as server:
                    call, reached = self.start_upload(server, id, path)
                    self.assertLess(reached, UPLOAD // 2)
                    change(path)
                    server.resume.set()
                    reply = call.wait()
                    # The peer sees the connection end before the declared length.
                    req = server.requests[-1]
                    self.assertTrue(u.wait_until(lambda: len(req.body) > 0, 10),
                                    "the service kept the connection to the peer open")
                self.assertEqual((reply.status, reply.body),
                                 (417, e.error_reply("error sending request for url (%s)" % server.url())), reply)
                self.assertFalse(req.complete)
                self.assertLess(len(req.body), int(req.header("content-length")))
                self.assertEqual(len(server.requests), 1)
                left = e.progress(self.port, id)
                self.assertEqual(left["total"], UPLOAD)
                self.assertTrue(expected_count(left["downloaded"], reached), (left, reached))


if __name__ == "__main__":
    unittest.main(verbosity=2)
