"""The running service under load: a thousand keep-alive HTTP/1.1 connections poll POST "/progress" without
let-up while twenty transfers run through POST "/request" at the same time: ten downloads from nginx under
the maker's names (HTTPS and HTTP, throttled so that they last a while) and ten uploads to a capturing
server that reads slowly. Every transfer must succeed with exact bytes, and no poll may get an error reply,
a dropped connection or a reply that goes backwards."""

import json
import os
import resource
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import resiliencelib as r  # noqa: E402
from resiliencelib import e, h, u  # noqa: E402

r.enter_namespace()

CONNECTIONS = 1000
DOWNLOADS = 10
UPLOADS = 10
# Throttled by nginx to e.SLOW_RATE each: about four seconds.
DOWNLOAD_SIZE = 8 * 1024 * 1024 + 11
# Read by the capturing server in pieces of at most 64 KiB, with a pause after each: about two seconds.
UPLOAD_SIZE = 4 * 1024 * 1024 + 7
READ_DELAY = 0.03
# Between a reply and the next request on the same connection: none, each polls as fast as it is answered.
PAUSE = 0.0
# Room for the polling connections, the transfers and the peers.
NOFILE = CONNECTIONS + 1024
NOT_FOUND = "Progress state for: "


class Load(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < NOFILE:
            resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, max(hard, NOFILE)))
        cls.work = tempfile.mkdtemp(prefix="resilience-load-")
        cls.docroot = os.path.join(cls.work, "www")
        os.makedirs(cls.docroot)
        for k in range(DOWNLOADS):
            e.write_file(os.path.join(cls.docroot, "dl-%d.bin" % k), DOWNLOAD_SIZE + k, seed=k)
        cls.web = e.Web(cls.work, cls.docroot)
        cls.web.start()
        cls.svc = h.Service(env=e.service_env(cls.web.ca), nofile=NOFILE).start()
        cls.port = cls.svc.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.web.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_a_thousand_pollers_while_twenty_transfers_run(self):
        targets = os.path.join(self.work, "targets")
        locals_ = os.path.join(self.work, "uploads")
        os.makedirs(targets)
        os.makedirs(locals_)
        uploads = {}
        for k in range(UPLOADS):
            path = os.path.join(locals_, "up-%d.bin" % k)
            uploads["ul-%d" % k] = (path, u.write_file(path, UPLOAD_SIZE + k, seed=k + 1))
        downloads = {"dl-%d" % k: "dl-%d.bin" % k for k in range(DOWNLOADS)}
        ids = list(downloads) + list(uploads)
        fds_before = h.open_fds(self.svc.proc.pid)

        started = time.monotonic()
        capture = r.ThreadedCapture(read_delay=READ_DELAY)
        self.addCleanup(capture.close)
        poller = r.Poller(self.port, CONNECTIONS, ids, PAUSE)
        self.addCleanup(poller.close)
        poller.wait_ready()
        connected = time.monotonic()
        self.assertGreaterEqual(h.open_fds(self.svc.proc.pid), fds_before + CONNECTIONS)
        poller.mark()
        calls = {}
        for k, (id, name) in enumerate(downloads.items()):
            url = "%s://%s/slow/%s" % ("https" if k % 2 == 0 else "http", e.HOST, name)
            calls[id] = e.Call(self.port, e.request_body(id, url, os.path.join(targets, name), 1), timeout=60)
        for id, (path, _) in uploads.items():
            fields = json.dumps({"key": "uploads/" + os.path.basename(path), "policy": "cG9saWN5",
                                 "signature": "c2lnbmF0dXJl"})
            calls[id] = e.Call(self.port, e.request_body(id, capture.url(), path, 2, fields), timeout=60)
        for call in calls.values():
            self.addCleanup(r.end_call, call)
        replies = {id: call.wait() for id, call in calls.items()}
        transferred = time.monotonic()
        summary = poller.stop()
        print("connections ready after %.1f s, transfers took %.1f s, %d polls (slowest reply %.3f s)"
              % (connected - started, transferred - connected, summary["polls"], summary["slowest_reply"]))

        for id, reply in replies.items():
            self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), (id, reply))
        for id, name in downloads.items():
            self.assertTrue(e.same_content(os.path.join(targets, name), os.path.join(self.docroot, name)), id)
        captured = capture.by_file_name()
        for id, (path, data) in uploads.items():
            name = os.path.basename(path)
            self.assertIn(name, captured)
            req = captured[name]
            fields = [("key", "uploads/" + name), ("policy", "cG9saWN5"), ("signature", "c2lnbmF0dXJl")]
            expected = u.expected_body(u.boundary_of(req), fields, name, "application/octet-stream", data)
            self.assertTrue(req.body == expected, "%s: %d bytes received, %d expected" % (id, len(req.body),
                                                                                        len(expected)))

        # Every connection stayed and kept polling throughout; every poll was answered in order.
        self.assertEqual(summary["errors"], 0, summary["first_errors"])
        self.assertTrue(summary["ready"])
        self.assertEqual(len(summary["polls_since_mark"]), CONNECTIONS)
        self.assertGreaterEqual(min(summary["polls_since_mark"]), 3, "a connection stopped being answered")
        # The polls saw each transfer while it ran, not only before and after.
        for id in ids:
            self.assertIn("Active", summary["seen"][id], (id, summary["seen"][id]))
        for id in downloads:
            self.assertEqual(e.progress(self.port, id)["status"], "Complete")
        for id, (path, _) in uploads.items():
            size = os.path.getsize(path)
            self.assertEqual(e.progress(self.port, id), {"total": size, "downloaded": size, "status": "Complete"})

        # Nothing went wrong inside: the only complaints are polls that came before a transfer's first record.
        complaints = [l for l in self.svc.lines() if l.level in ("WARN", "ERROR")
                      and not (l.fields.startswith(NOT_FOUND) and l.fields.endswith(" could not be found."))]
        self.assertEqual(complaints, [])
        self.assertEqual([l for l in self.svc.lines() if not l.valid], [])
        # The closed connections were let go.
        e.wait_until(lambda: h.open_fds(self.svc.proc.pid) <= fds_before + 4, timeout=10,
                     what="the service's descriptors back to %d (now %d)" % (fds_before,
                                                                            h.open_fds(self.svc.proc.pid)))
        self.assertTrue(self.svc.running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
