"""The log never holds up the service: with standard output on a pipe that is full and that nobody reads,
or on a pipe whose reader has gone, the service starts, answers every request, and a fatal start-up error
still ends it, within the writer's bounded waits."""

import fcntl
import http.client
import os
import select
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

ECHO = h.ECHO


def full_pipe():
    """A pipe whose buffer is already full: the service's first write to it blocks until someone reads.
    Returns (read end, write end, the bytes written)."""
    r, w = os.pipe()
    flags = fcntl.fcntl(w, fcntl.F_GETFL)
    fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    filler = 0
    while True:
        try:
            filler += os.write(w, b"f" * 4096)
        except BlockingIOError:
            break
    fcntl.fcntl(w, fcntl.F_SETFL, flags)
    return r, w, filler


def drain(fd, quiet=1.0, limit=30.0):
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


def echo(conn):
    conn.request("GET", "/echo")
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 200 or body != ECHO:
        raise AssertionError("unexpected reply %d %r" % (reply.status, body[:200]))


def refused_request(conn):
    conn.request("POST", "/request", body='{"id":"x","url":"u","body":"","path":"p","action":3}',
                 headers={"Content-Type": "application/json", "Authorization": "Bearer t"})
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 417 or not body.startswith(b'{"error":"'):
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


class StdoutTest(unittest.TestCase):
    def test_full_pipe_never_stalls_the_service(self):
        r, w, filler = full_pipe()
        try:
            with h.Service(stdout=w).start() as svc:
                os.close(w)
                w = None
                h.wait_listening(h.FIRST_PORT)
                self.assertEqual(in_parallel(4, 1000, echo), [])
                self.assertEqual(in_parallel(4, 250, refused_request), [])
                self.assertTrue(svc.running())
                # The lines waited in the queue and come out whole, in order, once the pipe is read.
                output = drain(r)
                self.assertEqual(output[:filler], b"f" * filler)
                lines = [h.LogLine(l) for l in output[filler:].decode().split("\n")]
                self.assertEqual(lines[-1].raw, "")
                self.assertEqual([l.raw[:200] for l in lines[:-1] if not l.valid], [])
                self.assertEqual([l.fields.split(" ")[0] for l in lines[:3]],
                                 ["Starting", "Successfully", "Configuration"])
        finally:
            os.close(r)
            if w is not None:
                os.close(w)

    def test_fatal_stop_with_a_full_pipe(self):
        blockers = h.occupy(h.PORTS)
        r, w, _ = full_pipe()
        try:
            svc = h.Service(stdout=w).start()
            os.close(w)
            status = svc.wait_exit(timeout=10)
        finally:
            os.close(r)
            for s in blockers:
                s.close()
        self.assertEqual(status, 101)
        self.assertTrue(svc.stderr().startswith("FATAL: All ports in range 63368-63378 are occupied."), svc.stderr())

    def test_fatal_stop_with_stderr_reader_gone(self):
        # The fatal message meets a closed pipe: the exit status must still be 101, not death by SIGPIPE.
        blockers = h.occupy(h.PORTS)
        r, w = os.pipe()
        os.close(r)
        try:
            proc = subprocess.Popen([h.binary()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w)
            os.close(w)
            status = proc.wait(timeout=10)
        finally:
            for s in blockers:
                s.close()
        self.assertEqual(status, 101)

    def test_reader_gone(self):
        r, w = os.pipe()
        os.close(r)
        try:
            with h.Service(stdout=w).start() as svc:
                h.wait_listening(h.FIRST_PORT)
                self.assertEqual(in_parallel(2, 200, echo), [])
                self.assertEqual(in_parallel(2, 200, refused_request), [])
                self.assertTrue(svc.running())
                self.assertEqual(svc.stderr(), "")
        finally:
            os.close(w)


if __name__ == "__main__":
    unittest.main()
