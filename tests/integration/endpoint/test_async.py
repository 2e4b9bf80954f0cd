"""Transfers started with "Prefer: respond-async" and stopped with POST "/cancel", against the running service
and real peers inside a private network namespace: nginx under the maker's names over HTTPS (test CA) for
downloads, a one-thread capturing HTTP server that can pause its reading for uploads. The 202 reply, the
outcome read through "/progress", cancelling in both modes (destination intact, no temporary file, the
caller's 417), the turn of transfers past the bound, the origin and authorization rules of both routes, and
one-call replies that stay exactly as they were."""

import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "upload"))
import endpointlib as e  # noqa: E402
from endpointlib import h  # noqa: E402
import uploadlib  # noqa: E402

e.enter_namespace()

SLOW = 8 * 1024 * 1024
SMALL = 64 * 1024
LONG = 40 * 1024 * 1024  # 20 s at the slow rate
CANCELLED = "Transfer cancelled"
ORIGINS = [o for o in os.environ.get("TESSAMOOR_TEST_ORIGINS", "").split(",") if o]
PREFER = b"prefer: respond-async"
BOUND = 4  # transfers started asynchronously that run at once


def post(port, path, body, headers=(), authorization="Bearer " + e.TOKEN, http2=False):
    extra = ["Content-Type: application/json"] + list(headers)
    if authorization is not None:
        extra.append("Authorization: " + authorization)
    return h.curl(path, method="POST", headers=extra, data=body, port=port, http2=http2)


def cancel(port, id, **kw):
    return post(port, "/cancel", json.dumps({"id": id}), **kw)


def ended(reply):
    return reply.get("ended") is True


class Async(e.ServiceTestCase):
    PREFIX = "endpoint-async-"
    FILES = {"small.bin": (SMALL, 3), "slow.bin": (SLOW, 4), "long.bin": (LONG, 5)}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="target-", dir=self.work)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def source(self, name):
        return os.path.join(self.docroot, name)

    def start(self, id, url, path, action=1, body="", headers=(PREFER,), **kw):
        return e.Call(self.port, e.request_body(id, url, path, action, body), headers=headers, **kw).wait()

    def test_the_preference_is_read_as_rfc_7240_says(self):
        stated = [[b"prefer: respond-async"], [b"Prefer: RESPOND-ASYNC"], [b"prefer: wait=10, respond-async"],
                  [b'prefer: foo="a,b;c", respond-async;x=1'], [b"prefer: wait=5", b"prefer: respond-async"],
                  [b"prefer: ,  respond-async  ,"], [b"prefer: respond-async=1"]]
        not_stated = [[], [b"prefer: respond-asynchronous"], [b'prefer: foo="respond-async"'],
                      [b"prefer: wait=respond-async"], [b"prefer-x: respond-async"], [b"prefer: return=minimal"]]
        for n, headers in enumerate(stated + not_stated):
            with self.subTest(headers=headers):
                id = "prefer-%d" % n
                target = os.path.join(self.dir, "p%d.bin" % n)
                reply = self.start(id, "https://%s/small.bin" % e.HOST, target, headers=headers)
                if headers in stated:
                    self.assertEqual(reply.status, 202, reply)
                    self.assertEqual(json.loads(reply.body), {"id": id})
                    self.assertEqual(reply.header("preference-applied"), "respond-async")
                    self.assertEqual(reply.header("access-control-expose-headers"), "preference-applied")
                    seen = e.poll_until(self.port, id, ended, timeout=30)
                    self.assertEqual(seen[-1], {"total": SMALL, "downloaded": SMALL, "status": "Complete",
                                                "ended": True, "error": None})
                else:
                    self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
                    self.assertIsNone(reply.header("preference-applied") if reply.all("preference-applied")
                                      else None)
                    self.assertEqual(e.progress(self.port, id),
                                     {"total": SMALL, "downloaded": SMALL, "status": "Complete"})
                self.assertTrue(e.same_content(target, self.source("small.bin")))

    def test_an_outcome_that_failed_carries_the_one_call_text(self):
        target = os.path.join(self.dir, "refused.bin")
        for n, http2 in enumerate((False, True)):
            url = "https://%s/small.bin" % e.OTHER_HOST
            one_call = e.post_request(self.port, e.request_body("refused-1-%d" % n, url, target, 1), http2=http2)
            self.assertEqual(one_call.status, 417, one_call)
            text = json.loads(one_call.body)["error"]
            reply = self.start("refused-a-%d" % n, url, target, http2=http2)
            self.assertEqual(reply.status, 202, reply)
            seen = e.poll_until(self.port, "refused-a-%d" % n, ended, timeout=30)
            self.assertEqual(seen[-1]["error"], text)
            self.assertFalse(os.path.exists(target))
        # A missing file to upload fails the same way in both modes.
        missing = os.path.join(self.dir, "missing.pdf")
        one_call = e.post_request(self.port, e.request_body("up-1", "http://127.0.0.1:9/u", missing, 2, "{}"))
        self.assertEqual(one_call.status, 417, one_call)
        self.assertEqual(self.start("up-a", "http://127.0.0.1:9/u", missing, 2, "{}").status, 202)
        seen = e.poll_until(self.port, "up-a", ended, timeout=30)
        self.assertEqual(seen[-1]["error"], json.loads(one_call.body)["error"])

    def test_refusals_come_before_any_work(self):
        before = len(e.received_lines(self.svc))
        target = os.path.join(self.dir, "never.bin")
        url = "https://%s/slow.bin" % e.HOST
        bad_origin = b"origin: https://evil.example"
        cases = [
            # (headers, authorization, status, body)
            ((PREFER,), None, 401, e.UNAUTHORIZED),
            ((PREFER,), "bearer " + e.TOKEN, 401, e.UNAUTHORIZED),
            ((PREFER, bad_origin), "Bearer " + e.TOKEN, 403, e.error_reply("Origin not allowed")),
        ]
        for headers, authorization, status, body in cases:
            with self.subTest(headers=headers, authorization=authorization):
                reply = e.Call(self.port, e.request_body("refused", url, target, 1), headers=headers,
                               authorization=authorization).wait()
                self.assertEqual((reply.status, reply.body), (status, body), reply)
        self.assertEqual(len(e.received_lines(self.svc)), before)
        self.assertEqual(e.progress(self.port, "refused"), {"total": None, "downloaded": None, "status": "Unknown"})
        self.assertFalse(os.path.exists(target))
        # An unknown action is answered at once, as without the preference.
        reply = self.start("action-3", url, target, action=3)
        self.assertEqual((reply.status, reply.body),
                         (417, e.error_reply("Error during payload parsing, unknown action 3")), reply)

    def test_cancel_needs_the_allowed_origin_and_a_bearer(self):
        target = os.path.join(self.dir, "kept.bin")
        reply = self.start("guarded", "https://%s/slow/slow.bin" % e.HOST, target)
        self.assertEqual(reply.status, 202, reply)
        e.poll_until(self.port, "guarded", lambda r: r["status"] == "Active")
        for headers, authorization, status in (((), None, 401), ((), "bearer x", 401),
                                               (("Origin: https://evil.example",), "Bearer x", 403)):
            with self.subTest(headers=headers, authorization=authorization):
                refused = cancel(self.port, "guarded", headers=headers, authorization=authorization)
                self.assertEqual(refused.status, status, refused)
        self.assertFalse(ended(e.progress(self.port, "guarded")))
        allowed = cancel(self.port, "guarded", headers=["Origin: " + ORIGINS[0]])
        self.assertEqual((allowed.status, json.loads(allowed.body)), (200, {"cancelled": 1}), allowed)
        self.assertEqual(allowed.header("access-control-allow-origin"), ORIGINS[0])
        seen = e.poll_until(self.port, "guarded", ended, timeout=10)
        self.assertEqual(seen[-1]["error"], CANCELLED)

    def test_cancelling_a_download_mid_body(self):
        # Both modes, into an existing file (which must stay as it was) and into a new one; over plain HTTP
        # the body goes from the socket to the file inside the kernel, over HTTPS through memory.
        for mode, http2, existing, scheme in (("async", False, b"old\n", "https"), ("async", True, None, "https"),
                                              ("one-call", False, b"old\n", "https"),
                                              ("one-call", True, None, "https"),
                                              ("async", False, b"old\n", "http"), ("one-call", False, None, "http")):
            with self.subTest(mode=mode, http2=http2, scheme=scheme):
                id = "dl-%s-%d-%s" % (mode, http2, scheme)
                folder = os.path.join(self.dir, id)
                os.makedirs(folder)
                target = os.path.join(folder, "slow.bin")
                if existing is not None:
                    with open(target, "wb") as f:
                        f.write(existing)
                body = e.request_body(id, "%s://%s/slow/slow.bin" % (scheme, e.HOST), target, 1)
                call = e.Call(self.port, body, headers=(PREFER,) if mode == "async" else (), http2=http2)
                if mode == "async":
                    self.assertEqual(call.wait().status, 202)
                e.poll_until(self.port, id, lambda r: r["status"] == "Active" and r["downloaded"] > 256 * 1024)
                self.assertEqual(len(os.listdir(folder)), 1 + (existing is not None), os.listdir(folder))
                reply = cancel(self.port, id)
                self.assertEqual((reply.status, json.loads(reply.body)), (200, {"cancelled": 1}), reply)
                if mode == "async":
                    seen = e.poll_until(self.port, id, ended, timeout=10)
                    self.assertEqual(seen[-1]["error"], CANCELLED)
                    self.assertEqual(seen[-1]["status"], "Active")
                else:
                    answer = call.wait()
                    self.assertEqual((answer.status, answer.body), (417, e.error_reply(CANCELLED)), answer)
                    self.assertEqual(set(e.progress(self.port, id)), {"total", "downloaded", "status"})
                self.assertEqual(os.listdir(folder), [] if existing is None else ["slow.bin"])
                if existing is not None:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), existing)
                self.assertEqual(json.loads(cancel(self.port, id).body), {"cancelled": 0})

    def test_cancelling_an_upload_stops_sending(self):
        local = os.path.join(self.dir, "big.pdf")
        e.write_file(local, 16 * 1024 * 1024, seed=9)
        for mode in ("async", "one-call"):
            with self.subTest(mode=mode):
                sink = uploadlib.CaptureServer(pause_after=1024 * 1024)
                self.addCleanup(sink.close)
                id = "ul-" + mode
                body = e.request_body(id, sink.url(), local, 2, json.dumps({"key": "k"}))
                call = e.Call(self.port, body, headers=(PREFER,) if mode == "async" else ())
                if mode == "async":
                    self.assertEqual(call.wait().status, 202)
                self.assertTrue(sink.paused.wait(20))
                reply = cancel(self.port, id)
                self.assertEqual(json.loads(reply.body), {"cancelled": 1}, reply)
                if mode == "async":
                    seen = e.poll_until(self.port, id, ended, timeout=10)
                    self.assertEqual(seen[-1]["error"], CANCELLED)
                else:
                    answer = call.wait()
                    self.assertEqual((answer.status, answer.body), (417, e.error_reply(CANCELLED)), answer)
                sink.resume.set()
                e.wait_until(lambda: sink.requests, timeout=20, what="the sink's record of the request")
                self.assertFalse(sink.requests[0].complete)
                self.assertLess(len(sink.requests[0].body), 16 * 1024 * 1024)

    def test_transfers_past_the_bound_wait_in_order(self):
        ids = ["turn-%02d" % n for n in range(BOUND + 2)]
        for id in ids:
            reply = self.start(id, "https://%s/slow/long.bin" % e.HOST, os.path.join(self.dir, id))
            self.assertEqual(reply.status, 202, reply)
        for id in ids[:BOUND]:
            e.poll_until(self.port, id, lambda r: r["status"] == "Active")
        waiting = [e.progress(self.port, id) for id in ids[BOUND:]]
        self.assertEqual(waiting, [{"total": None, "downloaded": 0, "status": "Queued", "ended": False,
                                    "error": None}] * 2)
        # One running transfer ends: the first waiter, not the second, gets its turn.
        self.assertEqual(json.loads(cancel(self.port, ids[0]).body), {"cancelled": 1})
        e.poll_until(self.port, ids[BOUND], lambda r: r["status"] == "Active", timeout=10)
        self.assertEqual(e.progress(self.port, ids[BOUND + 1])["status"], "Queued")
        # A waiting transfer is cancelled too, and never starts.
        self.assertEqual(json.loads(cancel(self.port, ids[BOUND + 1]).body), {"cancelled": 1})
        seen = e.poll_until(self.port, ids[BOUND + 1], ended, timeout=10)
        self.assertEqual(seen[-1], {"total": None, "downloaded": 0, "status": "Queued", "ended": True,
                                    "error": CANCELLED})
        for id in ids[1:BOUND + 1]:
            cancel(self.port, id)
        for id in ids:
            e.poll_until(self.port, id, ended, timeout=10)
        self.assertEqual(sorted(os.listdir(self.dir)), [])

    def test_a_stop_ends_asynchronous_transfers_and_removes_their_temporary_files(self):
        # A service of its own (the next port of the range), stopped by SIGTERM with downloads running and
        # waiting: nothing is left but the destinations as they were.
        svc = e.start_service(e.service_env(self.web.ca))
        self.addCleanup(svc.stop)
        folder = os.path.join(self.dir, "stopped")
        os.makedirs(folder)
        with open(os.path.join(folder, "0.bin"), "wb") as f:
            f.write(b"old\n")
        ids = ["stop-%d" % n for n in range(BOUND + 1)]
        for n, id in enumerate(ids):
            body = e.request_body(id, "https://%s/slow/long.bin" % e.HOST, os.path.join(folder, "%d.bin" % n), 1)
            self.assertEqual(e.Call(svc.port, body, headers=(PREFER,)).wait().status, 202)
        for id in ids[:BOUND]:
            e.poll_until(svc.port, id, lambda r: r["status"] == "Active")
        self.assertEqual(len(os.listdir(folder)), BOUND + 1)  # BOUND temporary files and the old file
        os.kill(svc.proc.pid, signal.SIGTERM)
        self.assertNotEqual(svc.wait_exit(), 0)
        self.assertEqual(os.listdir(folder), ["0.bin"])
        with open(os.path.join(folder, "0.bin"), "rb") as f:
            self.assertEqual(f.read(), b"old\n")

    def test_an_identifier_used_again_replaces_the_outcome(self):
        target = os.path.join(self.dir, "again.bin")
        url = "https://%s/small.bin" % e.HOST
        self.assertEqual(self.start("again", "https://%s/x" % e.OTHER_HOST, target).status, 202)
        self.assertIsNotNone(e.poll_until(self.port, "again", ended, timeout=30)[-1]["error"])
        self.assertEqual(self.start("again", url, target).status, 202)
        self.assertIsNone(e.poll_until(self.port, "again", ended, timeout=30)[-1]["error"])
        # The one-call way: the reply of "/progress" has its three members again.
        self.assertEqual(e.post_request(self.port, e.request_body("again", url, target, 1)).body, e.SUCCESS)
        self.assertEqual(e.progress(self.port, "again"), {"total": SMALL, "downloaded": SMALL, "status": "Complete"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
