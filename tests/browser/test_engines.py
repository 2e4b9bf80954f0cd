"""The API example page of docs/ and the page client in the three browser engines (Chromium, Firefox ESR,
WebKitGTK), against the running service, inside a private network namespace with nginx under the maker's
names (test CA) and the verifying S3 gateway. Each engine counts the page as a public site and holds the
loopback permission as a user's clicks leave it (allowed for the allowed origin, refused for another one).
The service has a TLS identity in its data folder (tests/support/peers/tls.py), whose anchor each
engine trusts where a user's installed anchor lives (see engines.js).

For each engine, a table row says what its pages must show:
- at an allowed origin: the way the client chose (HTTPS in Chromium and WebKit, plain HTTP in Firefox,
  which loses parallel calls over HTTP/2 to loopback), a download and an upload, the files byte-identical,
  with progress up to the end;
- at an allowed origin, the page that starts 20 downloads and 10 uploads at once on that way: each reaches
  the service once and ends well, every file identical;
- WebKit without the service's TLS identity: it blocks plain-HTTP loopback from an https page, and the page
  says "blocked";
- where the user refused the permission: the client's "refused" reason (WebKit has no such permission);
- at an origin that is not allowed: nothing readable, no work done;
- a cross-origin frame reaches the service only with allow="loopback-network";
- Firefox: while the browser asks, the page says so, and finds the service once the user allows it.

Needs the browser_npm_ci fixture (playwright-core, puppeteer-core) and Debian's chromium, firefox-esr,
webkit2gtk-driver and xvfb. TESSAMOOR_ENGINES (comma-separated) runs only some engines."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "integration", "endpoint"))
import endpointlib as e  # noqa: E402
from endpointlib import h  # noqa: E402
from pagecheck import check_progress_shown  # noqa: E402
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from peers import tls  # noqa: E402

e.enter_namespace()

DRIVER = os.path.join(HERE, "run-engine.js")
NODE_MODULES = os.environ.get("BROWSER_NODE_MODULES", os.path.join(HERE, "node_modules"))
# The pages' hosts resolve to a loopback address of their own, so that the page server can take port 443
# beside nginx and the engines can count it alone as public.
PAGE_ADDRESS = "127.0.0.2"
ORIGINS = {"allowed": h.ALLOWED_ORIGINS[0], "refused": "https://partner.vestrel.dev",
           "other": "https://pages.example.org", "frame": "https://partner.vestrel.com"}
DOWNLOAD_SIZE = 3 * 1024 * 1024
# The page that starts many transfers at once.
MANY_DOWNLOADS = 20
MANY_UPLOADS = 10
UPLOAD_SIZE = 48 * 1024 * 1024
UPLOAD_RATE = 16 * 1024 * 1024

# An allowed origin whose permission the user has not answered yet (Firefox's headless prompt holds the calls
# until it is answered; headless Chromium refuses at once).
ASKING_ORIGIN = h.ALLOWED_ORIGINS[1]
# engine: the reason the allowed origin's page shows and the scheme the client chose there (Chromium and
# WebKit: HTTPS; Firefox loses parallel calls over HTTP/2 to loopback, so plain HTTP), the refused origin's
# reason, each frame's, whether the page is seen asking and then finding the service once the user allows
# it, and what the allowed page shows without the service's TLS identity (WebKit: plain HTTP is blocked).
ENGINES = {
    "chromium": {"allowed": "found", "scheme": "https", "refused": "refused",
                 "frames": {"allowed": "found", "plain": "refused"}},
    "firefox": {"allowed": "found", "scheme": "http", "refused": "refused",
                "frames": {"allowed": "found", "plain": "refused"}, "asking": True},
    "webkit": {"allowed": "found", "scheme": "https", "refused": "found",
               "frames": {"allowed": "found", "plain": "found"}, "without_tls": "blocked"},
}


def mount_private(path, content):
    """Bind-mounts a file with `content` over `path`, inside this test's private mount namespace only."""
    fd, tmp = tempfile.mkstemp(prefix="engines-")
    with os.fdopen(fd, "w") as f:
        f.write(content)
    subprocess.run(["mount", "--bind", tmp, path], check=True)


class SlowRelay:
    """A TCP relay on 127.0.0.1 to `target` (host, port) that passes what the client sends at `rate` bytes per
    second, and the replies at once: an upload through it lasts long enough for a page to see it progress."""

    def __init__(self, target, rate):
        self.target, self.rate = target, rate
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            threading.Thread(target=self._pipe, args=(client, server, self.rate), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, None), daemon=True).start()

    @staticmethod
    def _pipe(source, sink, rate):
        started, sent = time.monotonic(), 0
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                sink.sendall(chunk)
                sent += len(chunk)
                if rate:
                    time.sleep(max(0.0, started + sent / rate - time.monotonic()))
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def url(self, url):
        """`url` with its host and port replaced by the relay's."""
        parts = urllib.parse.urlsplit(url)
        return urllib.parse.urlunsplit(parts._replace(netloc="127.0.0.1:%d" % self.port))

    def stop(self):
        self.listener.close()


class Xvfb:
    """An X server for WebKit, on the first free display (Xvfb picks it and tells it through -displayfd)."""

    def start(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        return self

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Engines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for module in ("playwright-core", "puppeteer-core"):
            if not os.path.isdir(os.path.join(NODE_MODULES, module)):
                raise RuntimeError("%s is not installed in %s (run the browser_npm_ci test)" % (module, NODE_MODULES))
        cls.work = tempfile.mkdtemp(prefix="engines-")
        cls.certs = os.path.join(cls.work, "certs")
        hosts = [o.split("//")[1] for o in list(ORIGINS.values()) + [ASKING_ORIGIN]]
        subprocess.run(["sh", os.path.join(HERE, "make-certs.sh"), cls.certs] + hosts, check=True)
        # The pages' names on their own address (a second loopback address also gives the resolver of
        # WebKit's network process a configured address, without which it resolves no name at all), and
        # the page server's CA in the system bundle, where WebKit looks for it.
        subprocess.run(["ip", "addr", "add", PAGE_ADDRESS + "/8", "dev", "lo"], check=True)
        with open("/etc/hosts") as f:
            mount_private("/etc/hosts", f.read() + "".join("%s\t%s\n" % (PAGE_ADDRESS, n) for n in hosts))
        # The service's TLS identity in the user's data folder, and its anchor trusted by each engine as the
        # trust command installs it (see engines.js), beside the page server's CA.
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        cls.chain = tls.Chain(os.path.join(cls.work, "chain"))
        cls.identity = os.path.join(cls.home, ".local", "share", "tessamoor")
        cls.chain.install(cls.identity)
        cls.anchors = [os.path.join(cls.certs, "ca.pem"), cls.chain.anchor]
        with open("/etc/ssl/certs/ca-certificates.crt") as f:
            bundle = f.read()
        for anchor in cls.anchors:
            with open(anchor) as f:
                bundle += f.read()
        mount_private("/etc/ssl/certs/ca-certificates.crt", bundle)
        cls.docroot = os.path.join(cls.work, "www")
        os.makedirs(cls.docroot)
        e.write_file(os.path.join(cls.docroot, "report.bin"), DOWNLOAD_SIZE, seed=21)
        cls.upload = os.path.join(cls.work, "photo.bin")
        e.write_file(cls.upload, UPLOAD_SIZE, seed=22)
        cls.s3 = e.S3Peer(cls.work)
        cls.s3.start()
        # The example page's upload goes through a relay at UPLOAD_RATE, so that its progress shows.
        endpoint = urllib.parse.urlsplit(cls.s3.upload_url())
        cls.slow_s3 = SlowRelay((endpoint.hostname, endpoint.port), UPLOAD_RATE)
        cls.web = e.Web(cls.work, cls.docroot)
        cls.web.start()
        env = e.service_env(cls.web.ca, HOME=cls.home)
        env.pop("XDG_DATA_HOME", None)
        cls.svc = e.start_service(env)
        cls.xvfb = None

    @classmethod
    def tearDownClass(cls):
        for stop in (cls.svc.stop, cls.web.stop, cls.slow_s3.stop, cls.s3.stop) + ((cls.xvfb.stop,) if cls.xvfb else ()):
            stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def run_driver(cls, engine, name, extra, check=True, timeout=400):
        """Runs run-engine.js for `engine` in a work folder `name` of its own, with the common configuration
        and `extra`; its JSON report. A driver that fails raises (`check`) or gives {"error": its output}."""
        work = os.path.join(cls.work, name)
        os.makedirs(work)
        display = ""
        if engine == "webkit":
            if not cls.xvfb:
                Engines.xvfb = Xvfb().start()
            display = Engines.xvfb.display
        config = {
            "engine": engine, "display": display, "workDir": work, "certDir": cls.certs, "anchors": cls.anchors,
            "pageAddress": PAGE_ADDRESS,
            "example": os.path.join(REPO, "docs", "example.html"), "client": os.path.join(REPO, "clients", "js", "tessamoor.js"),
            "frameHost": os.path.join(HERE, "frame-host.html"), "framePage": os.path.join(HERE, "frame.html"),
            "origins": ORIGINS, "servicePort": cls.svc.port, "token": e.TOKEN,
        }
        config.update(extra)
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump(config, f)
        env = dict(os.environ, NODE_PATH=NODE_MODULES, HOME=work)
        out = subprocess.run(["node", DRIVER, os.path.join(work, "config.json")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, timeout=timeout)
        if out.returncode != 0:
            failure = "the %s driver failed (%d): %s" % (engine, out.returncode, out.stderr.decode(errors="replace"))
            if check:
                raise AssertionError(failure)
            return {"error": failure}
        return json.loads(out.stdout)

    @classmethod
    def run_many(cls, engine, name, ways, downloads, uploads, download_size, upload_size, check=True, slow=False):
        """The page that starts `downloads` downloads and `uploads` uploads at once, in `engine`, on each way
        of `ways` ("chosen": the client's, "plainHttp", "https"). For each way: the driver's report (outcomes,
        poll times, scheme, why the client chose its way) with `whole` (downloads identical to the source)
        and `stored` (uploads stored identical to theirs) added; {"error": ...} when the driver failed. With
        `slow`, the downloads come at nginx's slow rate, so that the page polls while they run."""
        source = os.path.join(cls.docroot, "many-%d.bin" % download_size)
        if not os.path.exists(source):
            e.write_file(source, download_size, seed=31)
        upload = os.path.join(cls.work, "many-upload-%d.bin" % upload_size)
        if not os.path.exists(upload):
            e.write_file(upload, upload_size, seed=32)
        work = os.path.join(cls.work, name)
        key = lambda way, n: "%s/%s/%s/%d" % (engine, name, way, n)  # noqa: E731
        report = cls.run_driver(engine, name, {"many": {
            "downloads": downloads, "uploads": uploads, "ways": ways,
            "downloadUrl": "https://%s/%s%s" % (e.HOST, "slow/" if slow else "", os.path.basename(source)),
            "downloadPath": os.path.join(work, "f-"), "uploadUrl": cls.s3.upload_url(), "uploadPath": upload,
            "fields": {way: [json.loads(cls.s3.fields(key(way, n))) for n in range(uploads)] for way in ways}}},
            check=check, timeout=900)
        want = e.sha256_file(upload)
        for way in ways:
            r = report.get(way)
            if not r or "outcomes" not in r:
                continue
            downloaded = [os.path.join(work, "f-%s-%d.bin" % (way, n)) for n in range(downloads)]
            r["whole"] = sum(1 for f in downloaded if os.path.exists(f) and e.same_content(f, source))
            r["stored"] = sum(1 for n in range(uploads)
                              if hashlib.sha256(cls.s3.stored(key(way, n)) or b"").hexdigest() == want)
        return report

    def drive(self, engine):
        work = os.path.join(self.work, engine)
        return self.run_driver(engine, engine, {
            "download": {"id": engine + "-download", "url": "https://%s/slow/report.bin" % e.HOST,
                         "path": "~/Downloads/%s.bin" % engine},
            "upload": {"id": engine + "-upload", "url": self.slow_s3.url(self.s3.upload_url()), "path": self.upload,
                       "fields": self.s3.fields("%s/photo.bin" % engine)},
            "asking": ASKING_ORIGIN if ENGINES[engine].get("asking") else None,
            "other": {"id": engine + "-other", "action": 1, "url": "https://%s/report.bin" % e.HOST,
                      "path": os.path.join(work, "other", "report.bin"), "body": ""},
        })

    def check_without_tls(self, engine, reason):
        """The allowed page's search with the service's TLS identity moved away: plain HTTP only."""
        aside = os.path.join(self.work, "identity-aside")
        os.makedirs(aside, exist_ok=True)
        names = (tls.CERTIFICATE, tls.KEY)
        for name in names:
            os.rename(os.path.join(self.identity, name), os.path.join(aside, name))
        try:
            report = self.run_driver(engine, engine + "-without-tls", {"findOnly": True})
        finally:
            for name in names:
                os.rename(os.path.join(aside, name), os.path.join(self.identity, name))
            # The service looks at its identity files at most once a second.
            time.sleep(1.2)
        self.assertEqual(report["find"]["reason"], reason, report)
        self.assertIn("only over HTTPS", report["find"]["text"])

    def check_many(self, engine, scheme):
        """The page that starts MANY_DOWNLOADS downloads and MANY_UPLOADS uploads at once, on the way the client
        chose: every transfer reached the service once and ended well, every file identical. (Its poll times
        are figures of bench/browser/many.py.)"""
        before = len(self.svc.lines())
        name = engine + "-many"
        r = self.run_many(engine, name, ["chosen"], MANY_DOWNLOADS, MANY_UPLOADS, 1024 * 1024, 1024 * 1024)["chosen"]
        self.assertEqual(r.get("scheme"), scheme, r.get("chosen", r))
        ids = ["%s-chosen-%s-%d" % (engine, kind, n) for kind, count in (("download", MANY_DOWNLOADS),
                                                                           ("upload", MANY_UPLOADS))
               for n in range(count)]
        self.assertEqual(r["outcomes"], {i: "ok" for i in ids})
        self.assertEqual((r["whole"], r["stored"]), (MANY_DOWNLOADS, MANY_UPLOADS))
        received = [l.fields.split("payload.id=")[1].split(" ")[0] for l in self.svc.lines()[before:]
                    if l.fields.startswith(e.RECEIVED)]
        self.assertEqual(sorted(received), sorted(ids))

    def check_engine(self, engine):
        expected = ENGINES[engine]
        if expected.get("without_tls"):
            self.check_without_tls(engine, expected["without_tls"])
        before = len(self.svc.lines())
        report = self.drive(engine)
        print("\n%s: %s" % (engine, {k: v for k, v in report.items() if k == "engine" or k.endswith("Ms")}), file=sys.stderr)
        received = [l.fields for l in self.svc.lines()[before:] if l.fields.startswith(e.RECEIVED)]

        allowed = report["allowed"]
        self.assertEqual(allowed["found"]["reason"], expected["allowed"], allowed)
        if expected["allowed"] == "found":
            self.assertEqual(allowed["found"]["text"], "tessamoor %s on port %d" % (h.VERSION, self.svc.port))
            self.assertEqual(allowed["found"]["scheme"], expected["scheme"], allowed["found"])
            self.assertTrue(allowed["found"]["way"].startswith("%s://127.0.0.1:%d: over " % (
                expected["scheme"], self.svc.port)), allowed["found"])
            check_progress_shown(self, allowed["download"], DOWNLOAD_SIZE)
            check_progress_shown(self, allowed["upload"], UPLOAD_SIZE)
            self.assertTrue(e.same_content(os.path.join(self.home, "Downloads", "%s.bin" % engine),
                                           os.path.join(self.docroot, "report.bin")))
            self.assertEqual(hashlib.sha256(self.s3.stored("%s/photo.bin" % engine) or b"").hexdigest(),
                             e.sha256_file(self.upload))
            self.assertEqual(sorted(f.split("payload.id=")[1].split(" ")[0] for f in received),
                             [engine + "-download", engine + "-upload"])
        else:
            self.assertIn("only over HTTPS", allowed["found"]["text"])
            self.assertEqual(received, [])

        refused = report["refused"]
        self.assertEqual(refused["reason"], expected["refused"], refused)
        if expected["refused"] == "refused":
            self.assertIn("you refused it", refused["text"])

        other = report["other"]
        self.assertIn(other["found"]["reason"], ("not-running", "blocked"), other)
        for name, call in other["calls"].items():
            self.assertFalse(call["ok"], (name, call))
        self.assertEqual(e.progress(self.svc.port, engine + "-other")["status"], "Unknown")
        self.assertFalse(os.path.exists(os.path.join(self.work, engine, "other")))

        if expected.get("asking"):
            self.assertEqual(report["asking"]["before"]["reason"], "asking", report["asking"])
            self.assertIn("asking whether this page may use apps", report["asking"]["before"]["text"])
            self.assertEqual(report["asking"]["after"]["reason"], "found", report["asking"])

        self.check_many(engine, expected["scheme"])

        frames = {name: r["reason"] for name, r in report["frames"].items()}
        self.assertEqual(frames, expected["frames"], report["frames"])
        if expected["frames"]["plain"] == "refused":
            # A frame the embedding page did not delegate the permission to reads it as refused: the reason
            # then names the attribute.
            self.assertIn('allow="loopback-network"', report["frames"]["plain"]["detail"])
        self.assertEqual(report["frames"]["allowed"]["port"], self.svc.port if expected["frames"]["allowed"] == "found" else None)


def engines():
    chosen = os.environ.get("TESSAMOOR_ENGINES")
    return chosen.split(",") if chosen else list(ENGINES)


for _engine in ENGINES:
    def _test(self, engine=_engine):
        if engine not in engines():
            self.skipTest("not in TESSAMOOR_ENGINES")
        self.check_engine(engine)
    setattr(Engines, "test_%s" % _engine, _test)


if __name__ == "__main__":
    unittest.main(verbosity=2)
