"""The download against real peers under the maker's names: nginx over HTTP and HTTPS with a test CA, and a
scripted server that cuts its body short. Each case checks the outcome's text, the log events, the registry
entry left behind (and the progress replies seen while it ran), the file on disk, and that no temporary file
is left beside it."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import downloadlib as d  # noqa: E402

d.enter_namespace()

DRIVER = os.environ.get("DOWNLOAD_DRIVER", "")
BIG = 64 * 1024 * 1024
ODD = 5 * 1024 * 1024 + 123  # not a whole number of pages
# The client reads a body in pieces of up to 256 KiB. On the direct plain-HTTP path, the piece that starts
# with bytes read with the head goes through memory; so, rarely, does a piece whose pages the kernel cannot
# splice just then.
PIECE = 256 * 1024
NOBODY = 65534
TOKEN = "s3cret-t0ken"


class Download(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(DRIVER, os.X_OK):
            raise RuntimeError("set DOWNLOAD_DRIVER to the download_driver executable")
        cls.peers = tempfile.mkdtemp(prefix="download-peers-")
        cls.docroot = os.path.join(cls.peers, "www")
        os.makedirs(cls.docroot)
        d.write_file(os.path.join(cls.docroot, "big.bin"), BIG)
        d.write_file(os.path.join(cls.docroot, "small.bin"), 100 * 1024, seed=5)
        d.write_file(os.path.join(cls.docroot, "eight.bin"), 8 * 1024 * 1024, seed=9)
        open(os.path.join(cls.docroot, "empty.bin"), "wb").close()
        d.write_file(os.path.join(cls.docroot, "one.bin"), 1, seed=7)
        d.write_file(os.path.join(cls.docroot, "odd.bin"), ODD, seed=11)
        cls.web = d.Web(cls.peers, cls.docroot, TOKEN)
        cls.web.start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        shutil.rmtree(cls.peers, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="download-it-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def source(self, name):
        return os.path.join(self.docroot, name)

    def run_download(self, url, path, **kw):
        kw.setdefault("env", self.web.env())
        return d.run_download(DRIVER, url, path, **kw)

    def assert_progress_grew_to_complete(self, run, size):
        replies = run.result["replies"]
        self.assertTrue(replies, run.text())
        statuses = run.statuses()
        self.assertEqual(statuses[-1], "Complete", statuses)
        self.assertEqual(replies[-1], {"total": size, "downloaded": size, "status": "Complete"})
        self.assertTrue(set(statuses) <= {"Queued", "Active", "Complete"}, statuses)
        counts = [r["downloaded"] for r in replies]
        self.assertEqual(counts, sorted(counts))
        self.assertGreaterEqual(statuses.count("Active"), 2, statuses)
        # Once the body flows, the total is the announced length.
        self.assertTrue(all(r["total"] == size for r in replies if r["status"] != "Queued"), replies)

    # --- success ---------------------------------------------------------------------------------------

    def test_large_download_over_http_and_https(self):
        # Only the right bearer token gets the file.
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                target = self.path(scheme, "big.bin")
                url = "%s://%s/auth/big.bin" % (scheme, d.HOST)
                run = self.run_download(url, target, token=TOKEN)
                self.assertTrue(run.ok, run.text())
                self.assertTrue(d.same_content(target, self.source("big.bin")))
                self.assertEqual(run.result["final"], [BIG, BIG])
                self.assert_progress_grew_to_complete(run, BIG)
                self.assertEqual(run.lines[0], "INFO portwick::file: Starting download url=%s destination=%s"
                                 % (url, target))
                self.assertIn("INFO portwick::file: Content length total total=%d" % BIG, run.lines)
                self.assertEqual(run.lines[-1], "INFO portwick::file: Download finished successfully "
                                 "destination=%s downloaded=%d total=%d" % (target, BIG, BIG))
                self.assertEqual(run.matching("ERROR"), [])
                self.assertEqual(sorted(os.listdir(self.path(scheme))), ["big.bin"])
                self.assertNotIn(TOKEN, run.stdout)

    def test_bodies_arrive_whole_on_every_path(self):
        # Straight from the origin over plain HTTP, the body goes from the socket to the file inside the
        # kernel, all but what arrived with the head; over TLS and through a proxy it goes through memory.
        # Either way the file is the source byte for byte, and the progress counts the same bytes.
        squid = d.Squid()
        squid.start()
        self.addCleanup(squid.stop)
        proxied = self.web.env()
        proxied["http_proxy"] = proxied["https_proxy"] = squid.url()
        cases = [
            # scheme, environment, file, size, whether the body is spliced
            ("http", None, "empty.bin", 0, True),
            ("http", None, "one.bin", 1, True),
            ("http", None, "odd.bin", ODD, True),
            ("http", None, "big.bin", BIG, True),
            ("https", None, "odd.bin", ODD, False),
            ("https", None, "big.bin", BIG, False),
            ("http", proxied, "odd.bin", ODD, False),
            ("http", proxied, "big.bin", BIG, False),
            ("https", proxied, "big.bin", BIG, False),
        ]
        for scheme, env, name, size, spliced in cases:
            with self.subTest(scheme=scheme, proxy=env is not None, size=size):
                folder = self.path("%s-%s-%d" % (scheme, "proxy" if env else "direct", size))
                os.mkdir(folder)
                target = os.path.join(folder, name)
                url = "%s://%s/%s" % (scheme, d.HOST, name)
                run = self.run_download(url, target, **({"env": env} if env else {}))
                self.assertTrue(run.ok, run.text())
                self.assertTrue(d.same_content(target, self.source(name)))
                self.assertEqual(os.listdir(folder), [name])
                self.assertEqual(run.result["final"], [size, size] if size else [0, None])
                counts = [r["downloaded"] for r in run.result["replies"]]
                self.assertEqual(counts, sorted(counts))
                if size == BIG:
                    self.assert_progress_grew_to_complete(run, size)
                if not spliced:
                    self.assertEqual(run.result["spliced"], 0)
                elif size > 2 * PIECE:
                    self.assertGreaterEqual(run.result["spliced"], size - 2 * PIECE)
                self.assertLessEqual(run.result["spliced"], size)
                self.assertEqual(run.lines[-1], "INFO portwick::file: Download finished successfully "
                                 "destination=%s downloaded=%d total=%d" % (target, size, size))
        self.assertIn("GET http://%s/big.bin" % d.HOST, squid.access_log())

    def test_url_credentials_are_not_logged(self):
        # The request carries both the URL's Basic credentials and the bearer token, which nginx refuses
        # (400): only the log line matters here.
        url = "https://ann:pa55word@%s/small.bin" % d.HOST
        run = self.run_download(url, self.path("small.bin"))
        self.assertEqual(run.error, "Failed to download file. 400 Bad Request", run.text())
        self.assertEqual(run.lines[0], "INFO portwick::file: Starting download url=https://%s/small.bin "
                         "destination=%s" % (d.HOST, self.path("small.bin")))
        self.assertNotIn("pa55word", run.stdout)

    def test_existing_target_is_overwritten(self):
        target = self.path("small.bin")
        d.write_file(target, 300 * 1024, seed=3)
        run = self.run_download("https://%s/small.bin" % d.HOST, target)
        self.assertTrue(run.ok, run.text())
        self.assertTrue(d.same_content(target, self.source("small.bin")))
        self.assertEqual(os.listdir(self.dir), ["small.bin"])

    def test_empty_body_leaves_an_empty_file_and_the_start_record(self):
        target = self.path("empty.bin")
        with open(target, "wb") as f:
            f.write(b"old content")
        run = self.run_download("http://%s/empty.bin" % d.HOST, target)
        self.assertTrue(run.ok, run.text())
        self.assertEqual(os.path.getsize(target), 0)
        self.assertEqual(run.result["final"], [0, None])
        self.assertEqual(set(run.statuses()), {"Queued"})
        self.assertIn("INFO portwick::file: Content length total total=0", run.lines)
        self.assertEqual(run.lines[-1], "INFO portwick::file: Download finished successfully "
                         "destination=%s downloaded=0 total=0" % target)

    # --- refused before the file step ------------------------------------------------------------------

    def test_refused_source_does_nothing_but_log(self):
        before = len(self.web.requests())
        target = self.path("new", "deeper", "big.bin")
        url = "https://%s/big.bin" % d.OTHER_HOST
        run = self.run_download(url, target)
        self.assertEqual(run.error, "Downloads are only allowed if they originate from vestrel", run.text())
        self.assertEqual(run.lines, [
            "INFO portwick::file: Starting download url=%s destination=%s" % (url, target),
            'ERROR portwick::file: msg="Downloads are only allowed if they originate from vestrel"',
        ])
        self.assertFalse(os.path.exists(self.path("new")))
        self.assertIsNone(run.result["final"])
        self.assertEqual(len(self.web.requests()), before)

    def test_answers_without_a_usable_body(self):
        cases = [
            ("https://%s/missing.bin" % d.HOST, TOKEN, "Failed to download file. 404 Not Found", True),
            ("https://%s/auth/small.bin" % d.HOST, "wrong", "Failed to download file. 401 Unauthorized", True),
            ("http://%s/status/503" % d.HOST, TOKEN, "Failed to download file. 503 Service Unavailable", True),
            ("http://%s/chunked/small.bin" % d.HOST, TOKEN, "Failed to get content length", False),
        ]
        for url, token, text, logged in cases:
            with self.subTest(url=url):
                target = self.path("answer.bin")
                run = self.run_download(url, target, token=token)
                self.assertEqual(run.error, text, run.text())
                self.assertEqual(run.result["final"], [0, None])
                self.assertEqual(run.matching("ERROR"), ["ERROR portwick::file: " + text] if logged else [])
                self.assertEqual(run.matching("Content length total"), [])
                self.assertEqual(os.listdir(self.dir), [])

    # --- faults ----------------------------------------------------------------------------------------

    def assert_old_file_intact(self, target, listing):
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"old content")
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), sorted(listing))

    def test_connection_cut_in_the_body(self):
        target = self.path("cut.bin")
        with open(target, "wb") as f:
            f.write(b"old content")
        with d.CutServer(length=1024 * 1024, sent=300 * 1024) as server:
            run = self.run_download(server.url(), target)
        self.assertEqual(run.error, "error decoding response body", run.text())
        self.assertEqual(run.result["final"], [300 * 1024, 1024 * 1024])
        self.assertEqual(run.matching("ERROR"), [])
        self.assert_old_file_intact(target, ["cut.bin"])
        # The body came from the socket inside the kernel, up to the cut.
        self.assertGreaterEqual(run.result["spliced"], 300 * 1024 - PIECE)

    def test_connection_reset_in_the_body(self):
        target = self.path("reset.bin")
        with open(target, "wb") as f:
            f.write(b"old content")
        with d.CutServer(length=1024 * 1024, sent=300 * 1024, reset=True) as server:
            run = self.run_download(server.url(), target)
        self.assertEqual(run.error, "error decoding response body", run.text())
        self.assertLessEqual(run.result["final"][0], 300 * 1024)
        self.assertEqual(run.matching("ERROR"), [])
        self.assert_old_file_intact(target, ["reset.bin"])

    def test_disk_full(self):
        disk = self.path("disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("mounting a tmpfs is not permitted here: " + mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        target = os.path.join(disk, "eight.bin")
        with open(target, "wb") as f:
            f.write(b"old content")
        run = self.run_download("http://%s/eight.bin" % d.HOST, target)
        self.assertEqual(run.error, "No space left on device (os error 28)", run.text())
        self.assertEqual(run.matching("ERROR"), [])
        self.assertLess(run.result["final"][0], 1024 * 1024)
        self.assert_old_file_intact(target, ["eight.bin"])

    def test_destination_is_a_directory(self):
        target = self.path("small.bin")
        os.mkdir(target)
        run = self.run_download("http://%s/small.bin" % d.HOST, target)
        text = "Error creating download file: Is a directory (os error 21), " + target
        self.assertEqual(run.error, text, run.text())
        self.assertEqual(run.matching("ERROR"), ['ERROR portwick::file: msg="%s"' % text])
        self.assertEqual(run.result["final"], [0, None])
        self.assertEqual(os.listdir(target), [])
        self.assertEqual(os.listdir(self.dir), ["small.bin"])

    def test_no_permission(self):
        # A read-only bind mount (the tests run as root, which ignores file modes), and an unprivileged
        # user: an existing file it may not write, and a new file in a directory where it may not create
        # one. (A file it may write there is written in place: test_in_place_where_the_directory_refuses.)
        ro = self.path("ro")
        os.mkdir(ro)
        with open(os.path.join(ro, "small.bin"), "wb") as f:
            f.write(b"old content")
        subprocess.run(["mount", "--bind", ro, ro], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", ro])
        subprocess.run(["mount", "-o", "remount,bind,ro", ro], check=True)

        locked = self.path("locked")
        os.mkdir(locked, 0o755)
        for name, mode in (("small.bin", 0o644), ("open.bin", 0o666)):
            with open(os.path.join(locked, name), "wb") as f:
                f.write(b"old content")
            os.chmod(os.path.join(locked, name), mode)

        cases = [
            (os.path.join(ro, "small.bin"), None, "Read-only file system (os error 30)"),
            (os.path.join(locked, "small.bin"), NOBODY, "Permission denied (os error 13)"),
            (os.path.join(locked, "new.bin"), NOBODY, "Permission denied (os error 13)"),
        ]
        for target, user, error in cases:
            with self.subTest(target=target):
                run = self.run_download("http://%s/small.bin" % d.HOST, target, user=user)
                text = "Error creating download file: %s, %s" % (error, target)
                self.assertEqual(run.error, text, run.text())
                self.assertEqual(run.matching("ERROR"), ['ERROR portwick::file: msg="%s"' % text])
                self.assertEqual(run.result["final"], [0, None])
                if target.endswith("new.bin"):
                    self.assertFalse(os.path.exists(target))
                    continue
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"old content")
        self.assertEqual(sorted(os.listdir(ro)), ["small.bin"])
        self.assertEqual(sorted(os.listdir(locked)), ["open.bin", "small.bin"])

    def test_in_place_where_the_directory_refuses(self):
        # An unprivileged user's writable file in a directory where it may not create the temporary file:
        # the file itself is truncated and written, as a plain write with no event of its own.
        locked = self.path("locked")
        os.mkdir(locked, 0o755)
        target = os.path.join(locked, "open.bin")
        with open(target, "wb") as f:
            f.write(b"old content")
        os.chmod(target, 0o666)
        run = self.run_download("http://%s/small.bin" % d.HOST, target, user=NOBODY)
        self.assertTrue(run.ok, run.text())
        self.assertTrue(d.same_content(target, os.path.join(self.docroot, "small.bin")))
        self.assertEqual(run.matching("WARN"), [])
        self.assertEqual(os.listdir(locked), ["open.bin"])
        self.assertEqual(oct(os.stat(target).st_mode & 0o777), oct(0o666))


if __name__ == "__main__":
    unittest.main(verbosity=2)
