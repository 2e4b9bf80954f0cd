"""Local paths that the running service must not follow where they lead, through POST "/request" in a private
network namespace with nginx under the maker's names: an upload of a named pipe is refused at once and leaves
the service downloading; paths holding a NUL are refused with nothing created or sent; "/dev/stdout" and
"/proc/self/fd/1" as destinations are refused and the service's log file stays its log; a download over a
file in a directory that refuses new files writes the file in place. And the progress identifiers, chosen by
whoever calls: 300 of 1 MiB leave the service's memory bounded, while a running transfer stays visible."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "upload"))
import endpointlib as e  # noqa: E402
from endpointlib import h  # noqa: E402
import uploadlib as u  # noqa: E402

e.enter_namespace()

SMALL = 64 * 1024
# Uploads of named pipes started at once: more than the blocking pool has threads on any machine this runs on.
PIPES = 16
# Ids of this size, this many times (each one a request of its own).
BIG_ID = 1024 * 1024
BIG_IDS = 300
# What the 300 ids may leave resident, besides what the service held before them: the registry keeps
# 16 MiB of finished entries; the rest is the allocator's slack. Without a bound, they left 312 MiB.
RSS_BOUND_MIB = 48
# The running upload of the id test, to a peer that accepts its connection only when the test lets it.
RUNNING_UPLOAD = 8 * 1024 * 1024


def reply_json(reply):
    return json.loads(reply.body)


class Paths(e.WebTestCase):
    PREFIX = "endpoint-paths-"
    FILES = {"small.bin": (SMALL, 3)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        cls.svc = cls.start_class_service(HOME=cls.home)
        cls.port = cls.svc.port

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="paths-", dir=self.work)

    def download(self, id, path, name="small.bin", port=None, timeout=60):
        return e.post_request(port or self.port, e.request_body(id, "https://%s/%s" % (e.HOST, name), path, 1),
                              timeout=timeout)

    def served(self, name):
        return len([line for line in self.web.access_log() if ("GET /%s " % name) in line])

    # --- named pipes ---------------------------------------------------------------------------------------

    def test_uploads_of_named_pipes_are_refused_and_downloads_go_on(self):
        pipes = []
        for i in range(PIPES):
            path = os.path.join(self.dir, "pipe-%d.png" % i)
            os.mkfifo(path)
            pipes.append(path)
        # Whatever happens, no open of a pipe stays waiting for a writer after the test.
        self.addCleanup(_let_readers_go, pipes)
        with u.CaptureServer() as server:
            calls = [e.Call(self.port, e.request_body("pipe-%d" % i, server.url(), path, 2, '{"key":"k"}'),
                            timeout=30) for i, path in enumerate(pipes)]
            for call in calls:
                self.addCleanup(call.kill)
            # A download started while the uploads may still be in flight finishes as usual.
            target = os.path.join(self.dir, "after.bin")
            reply = self.download("after-pipes", target, timeout=30)
            self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
            self.assertTrue(e.same_content(target, os.path.join(self.docroot, "small.bin")))
            for i, (call, path) in enumerate(zip(calls, pipes)):
                reply = call.wait()
                self.assertEqual(reply.status, 417, reply)
                self.assertEqual(reply_json(reply),
                                 {"error": "Error opening upload file: Not a regular file (named pipe), " + path})
                self.assertEqual(e.progress(self.port, "pipe-%d" % i)["status"], "Unknown")
            self.assertEqual(server.requests, [])

    # --- NUL -----------------------------------------------------------------------------------------------

    def test_paths_with_a_nul_are_refused_with_nothing_created_or_sent(self):
        before = self.served("small.bin")
        path = "~/dl/real.bin\u0000/../x"
        reply = self.download("nul-download", path)
        self.assertEqual(reply.status, 417, reply)
        self.assertEqual(reply_json(reply), {"error": "Error creating download file: Path contains a NUL "
                                                      "character, " + path})
        self.assertEqual(os.listdir(self.home), [])
        self.assertEqual(self.served("small.bin"), before)
        self.assertEqual(e.progress(self.port, "nul-download")["status"], "Unknown")

        with open(os.path.join(self.home, "secret.txt"), "w") as f:
            f.write("not for sending")
        with u.CaptureServer() as server:
            path = "~/secret.txt\u0000.png"
            reply = e.post_request(self.port, e.request_body("nul-upload", server.url(), path, 2, '{"key":"k"}'),
                                   timeout=30)
            self.assertEqual(reply.status, 417, reply)
            self.assertEqual(reply_json(reply), {"error": "Error opening upload file: Path contains a NUL "
                                                          "character, " + path})
            self.assertEqual(server.requests, [])
        self.assertEqual(e.progress(self.port, "nul-upload")["status"], "Unknown")
        os.unlink(os.path.join(self.home, "secret.txt"))

    # --- /dev and /proc ------------------------------------------------------------------------------------

    def test_destinations_through_dev_or_proc_leave_the_log_alone(self):
        # A service of its own whose standard output is a file, as when its output is sent to a log file.
        log_path = os.path.join(self.dir, "service.log")
        fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        svc = h.Service(stdout=fd, env=e.service_env(self.web.ca)).start()
        os.close(fd)
        self.addCleanup(svc.stop)
        port = _wait_for_port_in(log_path)
        link = os.path.join(self.dir, "to-stdout.bin")
        os.symlink("/proc/self/fd/1", link)
        cases = [("/dev/stdout", "/dev"), ("/proc/self/fd/1", "/proc"), ("/dev/fd/1", "/proc"), (link, "/proc")]
        for destination, tree in cases:
            with self.subTest(destination):
                reply = self.download("dev-" + tree, destination, port=port)
                self.assertEqual(reply.status, 417, reply)
                self.assertEqual(reply_json(reply), {"error": "Error creating download file: Path resolves into "
                                                              "%s, %s" % (tree, destination)})
        # The file at the log's path is still the log: its first lines, and the refusals written after them.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(log_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            if text.count("Path resolves into") == len(cases):
                break
            time.sleep(0.05)
        self.assertTrue(text.startswith("20") and "Starting tessamoor" in text and "Configuration" in text,
                        "the log file holds %r..." % text[:200])
        self.assertEqual(text.count("Path resolves into"), len(cases), text[-2000:])
        self.assertTrue(os.path.islink(link))
        self.assertEqual(sorted(os.listdir(self.dir)), ["service.log", "to-stdout.bin"])

    # --- a directory that refuses new files ----------------------------------------------------------------

    def test_a_file_in_a_directory_that_refuses_new_files_is_written_in_place(self):
        locked = os.path.join(self.dir, "locked")
        os.makedirs(locked)
        target = os.path.join(locked, "kept.bin")
        with open(target, "wb") as f:
            f.write(b"old content")
        # Root may write anywhere: an immutable directory is one that refuses new entries even to root,
        # while the files in it stay writable.
        subprocess.run(["chattr", "+i", locked], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", locked], check=True)
        before = len(self.svc.lines())
        reply = self.download("in-place", target)
        self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
        self.assertTrue(e.same_content(target, os.path.join(self.docroot, "small.bin")))
        self.assertEqual(os.listdir(locked), ["kept.bin"])
        # Written in place as a plain write: no event of its own.
        self.assertEqual([l.raw for l in self.svc.lines()[before:] if l.level != "INFO"], [])
        # A new file there still cannot be made.
        fresh = os.path.join(locked, "new.bin")
        reply = self.download("in-place-new", fresh)
        self.assertEqual(reply.status, 417, reply)
        self.assertEqual(reply_json(reply), {"error": "Error creating download file: Operation not permitted "
                                                      "(os error 1), " + fresh})

    # --- large progress identifiers ------------------------------------------------------------------------

    def test_large_ids_leave_memory_bounded_and_running_transfers_visible(self):
        # A service of its own, whose log (which holds every id) goes nowhere.
        devnull = os.open(os.devnull, os.O_WRONLY)
        svc = h.Service(stdout=devnull, env=e.service_env(self.web.ca)).start()
        os.close(devnull)
        self.addCleanup(svc.stop)
        port = _wait_for_free_port_taken(svc)
        source = os.path.join(self.dir, "tiny.txt")
        with open(source, "w") as f:
            f.write("tiny")
        conn = _Connection(port)
        # Warm up with a few requests of the same size, so that buffers the service keeps anyway are in place.
        for i in range(4):
            conn.upload_with_id(_big_id("warm", i), source)
        # A transfer that runs through the whole flood (its peer takes nothing until the end), polled by its id.
        big = os.path.join(self.dir, "running.bin")
        e.write_file(big, RUNNING_UPLOAD, seed=5)
        server = u.CaptureServer(hold_accept=True)
        self.addCleanup(server.close)
        running = e.Call(port, e.request_body("running", server.url(), big, 2, '{"key":"k"}'), timeout=600)
        self.addCleanup(running.kill)
        e.poll_until(port, "running", lambda p: p["status"] == "Active")
        rss_before = h.rss_kib(svc.proc.pid)
        for i in range(BIG_IDS):
            conn.upload_with_id(_big_id("flood", i), source)
        rss_after = h.rss_kib(svc.proc.pid)
        growth_mib = (rss_after - rss_before) / 1024
        print("RSS %d KiB before %d ids of %d bytes, %d KiB after (%+.1f MiB)"
              % (rss_before, BIG_IDS, BIG_ID, rss_after, growth_mib))
        self.assertLess(growth_mib, RSS_BOUND_MIB)
        # The running transfer is still seen, and the newest finished one too.
        self.assertEqual(e.progress(port, "running")["status"], "Active")
        self.assertEqual(conn.progress(_big_id("flood", BIG_IDS - 1)),
                         {"total": 4, "downloaded": 0, "status": "Queued"})
        server.accepting.set()
        reply = running.wait()
        self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
        self.assertEqual(e.progress(port, "running"), {"total": RUNNING_UPLOAD, "downloaded": RUNNING_UPLOAD,
                                                       "status": "Complete"})
        conn.close()


class _Connection:
    """One keep-alive connection to the service for many requests with large bodies."""

    def __init__(self, port):
        import http.client
        self.conn = http.client.HTTPConnection(h.ADDRESS, port, timeout=60)

    def upload_with_id(self, id, source):
        # An upload to a URL that does not parse records its start (0 of the file size) and fails at once.
        body = json.dumps({"id": id, "url": "not a url", "body": "{}", "path": source, "action": 2})
        self.conn.request("POST", "/request", body=body,
                          headers={"Content-Type": "application/json", "Authorization": "Bearer " + e.TOKEN})
        reply = self.conn.getresponse()
        data = reply.read()
        assert (reply.status, data) == (417, e.error_reply("builder error")), (reply.status, data[:200])

    def progress(self, id):
        self.conn.request("POST", "/progress", body=json.dumps({"id": id}),
                          headers={"Content-Type": "application/json"})
        reply = self.conn.getresponse()
        return json.loads(reply.read())

    def close(self):
        self.conn.close()


def _big_id(tag, i):
    head = "%s-%06d-" % (tag, i)
    return head + "x" * (BIG_ID - len(head))


def _let_readers_go(pipes):
    """Opens and closes the writing end of each pipe that has a reader waiting, which lets its open go on."""
    for path in pipes:
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass


def _wait_for_port_in(log_path, timeout=10):
    """The port from the "Configuration" line of a log written to a file."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log_path, "rb") as f:
            m = re.search(rb"bind_address=127\.0\.0\.1:(\d+)", f.read())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    raise AssertionError("no Configuration line in %s" % log_path)


def _wait_for_free_port_taken(svc, timeout=10):
    """The port of a service whose log is not read: the first of the range that its process listens on."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for port in h.PORTS:
            out = subprocess.run(["ss", "-Htlnp", "sport = :%d" % port], stdout=subprocess.PIPE, text=True).stdout
            if "pid=%d," % svc.proc.pid in out:
                return port
        time.sleep(0.05)
    raise AssertionError("the service listens on none of the range")


if __name__ == "__main__":
    unittest.main(verbosity=2)
