"""The log never holds up request handling: with standard output on a pipe that nobody reads, or on one
whose reader has gone, every request is still answered, and lines are dropped instead of queued without
bound."""

import http.client
import json
import os
import select
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

ECHO = b'{"version":"2.2.0"}'
LOGGED = "Recieved request to process_payload"


def payload(path):
    # Action 3 is refused after the request is logged: each call writes one line and starts no transfer.
    return json.dumps({"id": "x", "url": "u", "body": "", "path": path, "action": 3})


def request_logged(conn, path):
    conn.request("POST", "/request", body=payload(path),
                 headers={"Content-Type": "application/json", "Authorization": "Bearer t"})
    reply = conn.getresponse()
    body = reply.read()
    expected = b'{"error":"Error during payload parsing, unknown action 3"}'
    if reply.status != 417 or body != expected:
        raise AssertionError("unexpected reply %d %r" % (reply.status, body[:200]))


def echo(conn):
    conn.request("GET", "/echo")
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 200 or body != ECHO:
        raise AssertionError("unexpected reply %d %r" % (reply.status, body[:200]))


def in_parallel(workers, count, work):
    """Runs work(conn) `count` times on each of `workers` keep-alive connections; returns the errors."""
    errors = []

    def run():
        conn = http.client.HTTPConnection(h.ADDRESS, h.FIRST_PORT, timeout=10)
        try:
            for _ in range(count):
                work(conn)
        except Exception as e:  # noqa: BLE001 - collected and reported by the test
            errors.append(repr(e))
        finally:
            conn.close()

    threads = [threading.Thread(target=run) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return errors + ["worker still running"] * sum(t.is_alive() for t in threads)


def drain(fd, quiet=2.0, limit=60.0):
    """Reads the pipe until nothing has arrived for `quiet` seconds (at most `limit` in all)."""
    data = bytearray()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], quiet)
        if not ready:
            break
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        data += chunk
    return bytes(data)


class StdoutTest(unittest.TestCase):
    def test_unread_pipe_never_stalls_requests(self):
        with h.Service(stdout="unread").start() as svc:
            h.wait_listening(h.FIRST_PORT)
            # 200 lines of 1 MiB each: three times what the queue may hold, thousands of times the pipe.
            big = "p" * (1 << 20)
            self.assertEqual(in_parallel(4, 50, lambda conn: request_logged(conn, big)), [])
            self.assertEqual(in_parallel(4, 1000, echo), [])
            self.assertEqual(in_parallel(4, 500, lambda conn: request_logged(conn, "small")), [])
            self.assertTrue(svc.running())
            # The queue is bounded in bytes: the lines beyond it were dropped, not kept.
            self.assertLess(h.rss_kib(svc.proc.pid), 160 * 1024)

            output = drain(svc.stdout_pipe().fileno())
            lines = output.decode("utf-8", "replace").split("\n")
            self.assertEqual(lines[-1], "", "the last line is cut")
            parsed = [h.LogLine(l) for l in lines[:-1]]
            self.assertEqual([l.raw[:200] for l in parsed if not l.valid], [])
            logged = [l for l in parsed if l.fields.startswith(LOGGED)]
            self.assertGreater(len(logged), 0)
            self.assertLess(len(logged), 200 + 2000, "no line was dropped")
            # Once read again, the pipe carries new lines.
            self.assertEqual(in_parallel(1, 1, lambda conn: request_logged(conn, "after")), [])
            tail = drain(svc.stdout_pipe().fileno())
            self.assertIn(b"payload.path=after", tail)

    def test_closed_stdout_is_no_failure(self):
        with h.Service(stdout="unread").start() as svc:
            h.wait_listening(h.FIRST_PORT)
            svc.stdout_pipe().close()
            self.assertEqual(in_parallel(2, 200, lambda conn: request_logged(conn, "gone")), [])
            self.assertEqual(in_parallel(2, 200, echo), [])
            self.assertTrue(svc.running())
            self.assertEqual(svc.stderr(), "")


if __name__ == "__main__":
    unittest.main()
