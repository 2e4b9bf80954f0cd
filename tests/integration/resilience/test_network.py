"""Downloads and uploads through the running service over connections that go wrong as real networks do:
sources that go silent before or during the body, bodies reset or ended early and resumed with Range and
If-Range, a file that changes between two tries, a source that trickles, an upload endpoint that stops
taking bytes, 256 MiB from nginx through a relay that resets three times and stalls once, and pages whose
asynchronous transfers wait behind silent sources of another page.

The service runs with its stall limit shortened to STALL seconds (TESSAMOOR_TEST_STALL_LIMIT_MS), except for
the starvation case, which needs sources that stay silent longer than the test."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import resiliencelib as r  # noqa: E402
from resiliencelib import e, h, peers  # noqa: E402
from peers import network_faults as nf  # noqa: E402

r.enter_namespace()

STALL = 2.0  # the shortened stall limit, in seconds
MARGIN = 1.5  # what a stall may take past the limit before the call ends
BODY = bytes((i * 31 + 7) % 251 for i in range(1_000_000))
CHANGED = bytes((i * 17 + 3) % 241 for i in range(1_200_000))
BIG_MIB = 256
ORIGINS = [o for o in os.environ.get("TESSAMOOR_TEST_ORIGINS", "").split(",") if o]
PREFER = b"prefer: respond-async"
BOUND = 4


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


class Follower:
    """Polls "/progress" of `id` on a thread of its own while a call runs; `seen` keeps each reply."""

    def __init__(self, port, id):
        self.probe = r.ProgressProbe(port)
        self.id = id
        self.seen = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                self.seen.append(self.probe.get(self.id))
            except (OSError, AssertionError):
                pass
            self.stop.wait(0.01)

    def end(self):
        self.stop.set()
        self.thread.join(5)
        self.probe.close()
        return [p["downloaded"] for p in self.seen if p.get("status") != "Unknown"]


class Network(e.WebTestCase):
    PREFIX = "resilience-network-"
    FILES = {"small.bin": (64 * 1024, 3)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        peers.large_file(os.path.join(cls.docroot, "big.bin"), BIG_MIB)
        cls.svc = cls.start_class_service(TESSAMOOR_TEST_STALL_LIMIT_MS=str(int(STALL * 1000)))
        cls.port = cls.svc.port

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="target-", dir=self.work)
        self.target = os.path.join(self.dir, "got.bin")

    def call(self, id, url, timeout=120, port=None):
        started = time.monotonic()
        reply = e.post_request(port or self.port, e.request_body(id, url, self.target, 1), timeout=timeout)
        return reply, time.monotonic() - started

    def assert_content(self, expected):
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(r.listing(self.dir), ["got.bin"])

    def test_a_silent_source_ends_within_the_stall_limit(self):
        with nf.SilentServer() as silent, \
                nf.FileServer(BODY, validator=None, faults=[("stall", 100_000, 30)], host=e.HOST) as quiet:
            head_url = "http://%s:%d/f.bin" % (e.HOST, silent.port)
            cases = [
                ("before the head", head_url, "error sending request for url (%s)" % head_url, 0, None),
                ("in the body", quiet.url(), "error decoding response body", 100_000, len(BODY)),
            ]
            for name, url, text, downloaded, total in cases:
                with self.subTest(name):
                    id = "silent-" + name.replace(" ", "-")
                    reply, took = self.call(id, url)
                    self.assertEqual((reply.status, reply.body), (417, e.error_reply(text)), reply)
                    self.assertGreaterEqual(took, STALL)
                    self.assertLess(took, STALL + MARGIN)
                    print("%s: ended after %.2f s (stall limit %.1f s)" % (name, took, STALL))
                    # Before the head the progress is still its start record, which reads "Queued".
                    self.assertEqual(e.progress(self.port, id), {"total": total, "downloaded": downloaded,
                                                                 "status": "Active" if total else "Queued"})
                    self.assertEqual(r.listing(self.dir), [])

    def test_a_broken_body_resumes_where_it_stopped(self):
        cases = [
            ("stalled, then back", "etag", [("stall", 100_000, 30)], [100_000]),
            ("reset, ended early, reset", "etag", [("reset", 300_000), ("end", 200_000), ("reset", 1)],
             [300_000, 500_000, 500_001]),
            ("reset, by date", "date", [("reset", 400_000)], [400_000]),
        ]
        for name, validator, faults, starts in cases:
            with self.subTest(name), nf.FileServer(BODY, validator, faults, host=e.HOST) as source:
                id = "resume-" + name.replace(" ", "-").replace(",", "")
                follower = Follower(self.port, id)
                reply, took = self.call(id, source.url())
                progress = follower.end()
                self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
                self.assert_content(BODY)
                first = source.requests[0]
                self.assertEqual(first, (None, None))
                condition = '"v1"' if validator == "etag" else None
                for (wanted, stated), start in zip(source.requests[1:], starts):
                    self.assertEqual(wanted, "bytes=%d-" % start)
                    self.assertEqual(stated, condition or stated)
                    self.assertIsNotNone(stated)
                self.assertEqual(len(source.requests), 1 + len(starts))
                self.assertEqual(progress, sorted(progress), "the progress went back")
                self.assertEqual(e.progress(self.port, id),
                                 {"total": len(BODY), "downloaded": len(BODY), "status": "Complete"})
                print("%s: %d requests, %.2f s" % (name, len(source.requests), took))
                os.remove(self.target)

    def test_a_file_changed_between_tries_arrives_new_and_whole(self):
        cases = [
            ("etag", [("change", 400_000, CHANGED)], []),
            ("date", [("change", 400_000, CHANGED)], []),
            # The new body breaks too: the rest of it is asked for on its own validator.
            ("etag, the new body broken", [("change", 400_000, CHANGED), ("reset", 300_000)],
             [("bytes=300000-", '"v2"')]),
        ]
        for name, faults, later in cases:
            validator = name.split(",")[0]
            with self.subTest(name), nf.FileServer(BODY, validator, faults, host=e.HOST) as source:
                id = "changed-" + name.replace(" ", "-").replace(",", "")
                follower = Follower(self.port, id)
                reply, _ = self.call(id, source.url())
                progress = follower.end()
                self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
                self.assert_content(CHANGED)
                self.assertEqual(source.requests[1][0], "bytes=400000-")
                self.assertEqual(source.requests[2:], later)
                self.assertEqual(progress, sorted(progress), "the progress went back")
                self.assertEqual(e.progress(self.port, id),
                                 {"total": len(CHANGED), "downloaded": len(CHANGED), "status": "Complete"})
                os.remove(self.target)

    def test_what_cannot_resume_fails_as_before(self):
        cases = [
            ("no validator", None, "error decoding response body"),
            ("a weak tag only", "weak", "error decoding response body"),
        ]
        for name, validator, text in cases:
            with self.subTest(name), nf.FileServer(BODY, validator, [("reset", 250_000)], host=e.HOST) as source:
                if validator == "weak":
                    source.validator = None
                    source._validator_headers = lambda: {"ETag": 'W/"v1"', "Accept-Ranges": "bytes"}
                reply, _ = self.call("noresume-%s" % name.replace(" ", "-"), source.url())
                self.assertEqual((reply.status, reply.body), (417, e.error_reply(text)), reply)
                self.assertEqual(len(source.requests), 1)
                self.assertEqual(r.listing(self.dir), [])

    def test_a_source_that_goes_away_is_tried_a_few_times_then_the_first_error_shows(self):
        with nf.FileServer(BODY, "etag", [("vanish", 100_000)], host=e.HOST) as source:
            reply, took = self.call("gone", source.url())
        self.assertEqual((reply.status, reply.body), (417, e.error_reply("error decoding response body")), reply)
        self.assertEqual(len(source.requests), 1)
        # The first try goes at once (the broken body brought bytes); the others, after tries that brought
        # nothing, wait 0.5, 1, 2 and 4 s.
        self.assertGreaterEqual(took, 7.5)
        self.assertLess(took, 7.5 + MARGIN)
        self.assertEqual(e.progress(self.port, "gone"), {"total": len(BODY), "downloaded": 100_000,
                                                         "status": "Active"})
        self.assertEqual(r.listing(self.dir), [])

    def test_a_cancel_ends_the_tries_at_once(self):
        with nf.FileServer(BODY, "etag", [("vanish", 100_000)], host=e.HOST) as source:
            body = e.request_body("cancelled", source.url(), self.target, 1)
            self.assertEqual(e.Call(self.port, body, headers=(PREFER,)).wait().status, 202)
            e.poll_until(self.port, "cancelled", lambda p: p["downloaded"] == 100_000, timeout=10)
            time.sleep(2)  # the service waits before its third try now
            started = time.monotonic()
            h.curl("/cancel", method="POST", port=self.port, data=json.dumps({"id": "cancelled"}),
                   headers=["Content-Type: application/json", "Authorization: Bearer " + e.TOKEN])
            seen = e.poll_until(self.port, "cancelled", lambda p: p.get("ended") is True, timeout=10)
            self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(seen[-1]["error"], "Transfer cancelled")
        self.assertEqual(r.listing(self.dir), [])

    def test_a_trickle_slower_than_the_limit_as_a_whole_completes(self):
        piece = len(BODY) // 4
        with nf.FileServer(BODY, None, [("trickle", piece, STALL * 0.6)], host=e.HOST) as source:
            reply, took = self.call("trickle", source.url())
        self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
        self.assertGreater(took, STALL)  # longer than the limit in all, never that long without a byte
        self.assert_content(BODY)

    def test_an_upload_whose_bytes_are_not_taken_ends(self):
        path = os.path.join(self.dir, "up.bin")
        peers.write_file(path, 64 * 1024 * 1024)
        with nf.UnreadServer() as endpoint:
            url = "http://127.0.0.1:%d/form" % endpoint.port
            started = time.monotonic()
            reply = e.post_request(self.port, e.request_body("unread", url, path, 2, "{}"), timeout=120)
            took = time.monotonic() - started
        self.assertEqual((reply.status, reply.body),
                         (417, e.error_reply("error sending request for url (%s)" % url)), reply)
        self.assertGreaterEqual(took, STALL)
        self.assertLess(took, STALL + MARGIN + 1)
        self.assertEqual(endpoint.accepted, 1, "an upload is not sent again")
        print("upload not taken: ended after %.2f s" % took)

    def test_256_mib_through_three_resets_and_one_stall(self):
        mib = 1024 * 1024
        plan = [("reset", 40 * mib), ("reset", 70 * mib), ("stall", 50 * mib), ("reset", 30 * mib)]
        with nf.FaultRelay(80, plan) as relay:
            url = "http://%s:%d/big.bin" % (e.HOST, relay.port)
            follower = Follower(self.port, "big")
            reply, took = self.call("big", url, timeout=300)
            progress = follower.end()
        self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
        self.assertEqual(digest(self.target), digest(os.path.join(self.docroot, "big.bin")))
        self.assertEqual(relay.accepted, 5)
        self.assertEqual(progress, sorted(progress), "the progress went back")
        self.assertEqual(e.progress(self.port, "big"),
                         {"total": BIG_MIB * mib, "downloaded": BIG_MIB * mib, "status": "Complete"})
        print("256 MiB through 3 resets and 1 stall: %.2f s" % took)


class Starvation(e.WebTestCase):
    """The stall limit as built: the silent sources stay silent for the whole test."""

    PREFIX = "resilience-starvation-"
    FILES = {"small.bin": (64 * 1024, 3)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc = cls.start_class_service()
        cls.port = cls.svc.port

    def start(self, id, url, origin):
        body = e.request_body(id, url, os.path.join(self.dir, id), 1)
        return e.Call(self.port, body, headers=(PREFER, b"origin: " + origin.encode())).wait()

    def test_a_page_is_not_held_behind_another_pages_silent_sources(self):
        self.assertGreaterEqual(len(ORIGINS), 2)
        self.dir = tempfile.mkdtemp(prefix="target-", dir=self.work)
        with nf.SilentServer() as silent:
            stalled = ["stalled-%d" % n for n in range(BOUND)]
            for id in stalled:
                url = "http://%s:%d/%s" % (e.HOST, silent.port, id)
                self.assertEqual(self.start(id, url, ORIGINS[0]).status, 202)
            # Each runs once it has taken its connection (the progress reads "Queued" until a head comes).
            deadline = time.monotonic() + 10
            while silent.accepted < BOUND and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(silent.accepted, BOUND)
            # Their connections probe the path while nothing comes (ss shows the keep-alive timer).
            sockets = subprocess.run(["ss", "-tnoH", "state", "established", "dport", "= :%d" % silent.port],
                                     capture_output=True, text=True, timeout=10).stdout.splitlines()
            self.assertEqual(len(sockets), BOUND, sockets)
            for line in sockets:
                self.assertIn("timer:(keepalive,", line)
            time.sleep(2.5)  # longer than a running transfer may stay quiet before it lends its turn
            started = time.monotonic()
            self.assertEqual(self.start("other-page", "https://%s/small.bin" % e.HOST, ORIGINS[1]).status, 202)
            seen = e.poll_until(self.port, "other-page", lambda p: p.get("ended") is True, timeout=10)
            took = time.monotonic() - started
            self.assertEqual(seen[-1]["status"], "Complete", seen[-1])
            self.assertLess(took, 1.5)
            print("another page's download beside %d silent transfers: done in %.2f s" % (BOUND, took))
            # The silent ones still run (their stall limit is far off), and end when cancelled.
            for id in stalled:
                self.assertIs(e.progress(self.port, id)["ended"], False)
                h.curl("/cancel", method="POST", port=self.port, data=json.dumps({"id": id}),
                       headers=["Content-Type: application/json", "Authorization: Bearer " + e.TOKEN])
            for id in stalled:
                e.poll_until(self.port, id, lambda p: p.get("ended") is True, timeout=10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
