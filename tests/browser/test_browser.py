"""The API example page of docs/ in headless Chromium against the running service, inside a private network
namespace with nginx under the maker's names (test CA) and the verifying S3 gateway:

- served at an allowed origin, the page finds the service through "/echo", starts a download and an upload
  with fetch, shows their progress from "/progress" until they complete and shows their outcomes; the files
  arrive whole (a screenshot of the page's final state is kept in the test's output folder);
- served at an origin that is not allowed, the page can read nothing, and its POST never starts work: the
  service logs no request line, writes no registry entry and fetches nothing.

- at an allowed origin, the page starts twenty downloads and ten uploads at once through the page client,
  which has the service run them on their own ("Prefer: respond-async"): every file arrives whole, every
  outcome is right; the page reads the 202, its "preference-applied" header, the cancel reply and the
  cancelled outcome; the times of the page's "/progress" polls are printed beside those of the one-call way;
- at an origin that is not allowed, neither an asynchronous start nor a cancel is readable or does anything.

Needs playwright-core installed by the browser_npm_ci fixture into the build tree (BROWSER_NODE_MODULES)."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "integration", "endpoint"))
import endpointlib as e  # noqa: E402
from endpointlib import h  # noqa: E402
from pagecheck import check_progress_shown  # noqa: E402

e.enter_namespace()

EXAMPLE = os.path.join(REPO, "docs", "example.html")
DRIVER = os.path.join(HERE, "run-example.js")
NODE_MODULES = os.environ.get("BROWSER_NODE_MODULES", os.path.join(HERE, "node_modules"))
OUTPUT = os.environ.get("BROWSER_OUTPUT_DIR", os.path.join(tempfile.gettempdir(), "tessamoor-browser-output"))
DOWNLOAD_SIZE = 6 * 1024 * 1024  # about 3 s from nginx's /slow/
UPLOAD_SIZE = 48 * 1024 * 1024
MANY_DOWNLOAD_SIZE = 8 * 1024 * 1024
MANY_UPLOAD_SIZE = 4 * 1024 * 1024


def run_page(*args):
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    out = subprocess.run(["node", DRIVER, "--page", EXAMPLE] + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, timeout=300)
    if out.returncode != 0:
        raise AssertionError("the browser driver failed (%d): %s" % (out.returncode, out.stderr.decode(errors="replace")))
    return json.loads(out.stdout)


class ExamplePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(os.path.join(NODE_MODULES, "playwright-core")):
            raise RuntimeError("playwright-core is not installed in %s (run the browser_npm_ci test)" % NODE_MODULES)
        cls.work = tempfile.mkdtemp(prefix="browser-")
        cls.docroot = os.path.join(cls.work, "www")
        os.makedirs(cls.docroot)
        e.write_file(os.path.join(cls.docroot, "report.bin"), DOWNLOAD_SIZE, seed=11)
        e.write_file(os.path.join(cls.docroot, "many.bin"), MANY_DOWNLOAD_SIZE, seed=13)
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        cls.s3 = e.S3Peer(cls.work)
        cls.s3.start()
        cls.web = e.Web(cls.work, cls.docroot)
        cls.web.start()
        cls.svc = e.start_service(e.service_env(cls.web.ca, HOME=cls.home))

    @classmethod
    def tearDownClass(cls):
        for stop in (cls.svc.stop, cls.web.stop, cls.s3.stop):
            stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def check_progress_shown(self, shown, size):
        check_progress_shown(self, shown, size)
        self.assertEqual(shown["statusLine"], "Complete: %d of %d bytes" % (size, size))

    def test_page_at_an_allowed_origin(self):
        upload = os.path.join(self.work, "photo.png")
        e.write_file(upload, UPLOAD_SIZE, seed=12)
        screenshot = os.path.join(OUTPUT, "allowed-origin.png")
        if os.path.exists(screenshot):
            os.remove(screenshot)
        report = run_page(
            "--mode", "allowed", "--origin", h.ALLOWED_ORIGINS[0], "--screenshot", screenshot,
            "--token", e.TOKEN,
            "--download-id", "browser-download", "--download-url", "https://%s/slow/report.bin" % e.HOST,
            "--download-path", "~/Downloads/report.bin",
            "--upload-id", "browser-upload", "--upload-url", self.s3.upload_url(), "--upload-path", upload,
            "--upload-fields", self.s3.fields("browser/photo.png"))
        self.assertEqual(report["service"], "tessamoor %s on port %d" % (h.VERSION, self.svc.port), report)
        self.check_progress_shown(report["download"], DOWNLOAD_SIZE)
        self.check_progress_shown(report["upload"], UPLOAD_SIZE)
        self.assertTrue(e.same_content(os.path.join(self.home, "Downloads", "report.bin"),
                                       os.path.join(self.docroot, "report.bin")))
        self.assertEqual(hashlib.sha256(self.s3.stored("browser/photo.png") or b"").hexdigest(), e.sha256_file(upload))
        ids = [l.fields.split("payload.id=")[1].split(" ")[0] for l in e.received_lines(self.svc)]
        self.assertEqual(sorted(ids), ["browser-download", "browser-upload"])
        self.assertTrue(os.path.getsize(screenshot) > 0)

    def test_page_at_another_origin(self):
        target = os.path.join(self.work, "refused", "report.bin")
        served = len(self.web.access_log())
        before = len(self.svc.lines())
        report = run_page(
            "--mode", "refused", "--origin", "https://pages.example.org", "--service-port", str(self.svc.port),
            "--token", e.TOKEN, "--download-id", "refused-download",
            "--download-url", "https://%s/report.bin" % e.HOST, "--download-path", target)
        self.assertEqual(report["service"], "no service answered on ports %d-%d: the tessamoor helper is not running "
                         "(start it, or install it) and try again" % (h.FIRST_PORT, h.LAST_PORT))
        for name in ("echo", "request", "progress", "asyncRequest", "cancel"):
            self.assertFalse(report["calls"][name]["ok"], report["calls"])
            self.assertIn("Failed to fetch", report["calls"][name]["error"])
        self.assertEqual([l for l in self.svc.lines()[before:] if l.fields.startswith(e.RECEIVED)], [])
        self.assertEqual(e.progress(self.svc.port, "refused-download")["status"], "Unknown")
        self.assertFalse(os.path.exists(os.path.dirname(target)))
        self.assertEqual(len(self.web.access_log()), served)

    def test_many_transfers_at_once(self):
        count_down, count_up = 20, 10
        upload = os.path.join(self.work, "many.bin")
        e.write_file(upload, MANY_UPLOAD_SIZE, seed=14)
        fields_file = os.path.join(self.work, "many-fields.json")
        with open(fields_file, "w") as f:
            json.dump({"many/%d" % n: json.loads(self.s3.fields("many/%d" % n)) for n in range(count_up)}, f)
        # A service of its own (the next port of the range), so that its log holds only this test's calls.
        svc = e.start_service(e.service_env(self.web.ca, HOME=self.home))
        self.addCleanup(svc.stop)
        figures = {}
        for mode in ("true", "false"):
            folder = os.path.join(self.work, "many-%s" % mode)
            before = len(svc.lines())
            report = run_page(
                "--mode", "many", "--origin", h.ALLOWED_ORIGINS[0], "--service-port", str(svc.port),
                "--token", e.TOKEN, "--respond-async", mode, "--downloads", str(count_down),
                "--uploads", str(count_up), "--download-url", "https://%s/many.bin" % e.HOST,
                "--download-path", folder + "/f", "--upload-url", self.s3.upload_url(), "--upload-path", upload,
                "--fields-file", fields_file, "--cancel-url", "https://%s/slow/report.bin" % e.HOST,
                *(["--network-trace", os.environ["BROWSER_NETWORK_TRACE"] + "." + mode]
                  if os.environ.get("BROWSER_NETWORK_TRACE") else []))
            expected = {"many-download-%d" % n: "ok" for n in range(count_down)}
            expected.update({"many-upload-%d" % n: "ok" for n in range(count_up)})
            self.assertEqual(report["outcomes"], expected, report["console"])
            for n in range(count_down):
                self.assertTrue(e.same_content(os.path.join(folder, "f%d.bin" % n),
                                               os.path.join(self.docroot, "many.bin")))
            for n in range(count_up):
                self.assertEqual(hashlib.sha256(self.s3.stored("many/%d" % n) or b"").hexdigest(), e.sha256_file(upload))
            cancelled = report["cancelled"]
            self.assertEqual(cancelled["accepted"], {"status": 202, "applied": "respond-async",
                                                     "body": {"id": "many-cancelled"}})
            self.assertEqual(cancelled["cancel"], {"cancelled": 1})
            self.assertEqual((cancelled["outcome"]["ended"], cancelled["outcome"]["error"]), (True, "Transfer cancelled"))
            self.assertEqual(sorted(os.listdir(folder)), sorted("f%d.bin" % n for n in range(count_down)))
            if os.environ.get("BROWSER_POLL_TRACE"):
                with open(os.environ["BROWSER_POLL_TRACE"] + "." + mode, "w") as f:
                    json.dump(report["polls"], f)
            polls = sorted(d for _, d in report["polls"])
            self.assertTrue(polls)
            at = lambda share: polls[min(len(polls) - 1, int(len(polls) * share))]  # noqa: E731
            figures[mode] = (len(polls), at(0.5), at(0.9), at(0.99), polls[-1], report["elapsed"])
            self.assertEqual(len([l for l in svc.lines()[before:] if l.fields.startswith(e.RECEIVED)]),
                             count_down + count_up + 1)
        for mode, (n, p50, p90, p99, most, elapsed) in figures.items():
            print("\n%s: %d /progress polls, p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms; "
                  "all transfers in %.1f s"
                  % ("respond-async" if mode == "true" else "one-call", n, p50, p90, p99, most, elapsed / 1000),
                  file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
