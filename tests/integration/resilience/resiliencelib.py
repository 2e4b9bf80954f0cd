"""Shared pieces of the resilience tests: the running service under load and under faults of its peers, of the
disk and of the process itself.

The namespace with the maker's names, nginx with its test CA, the service's environment and the one-shot
"/request" clients come from the endpoint tests (endpointlib); the capturing upload server and the expected
multipart body from the upload tests (uploadlib). Added here:

- ProgressProbe: "/progress" polled over one keep-alive connection, for moments that are short.
- ResetServer: an HTTP peer that announces a length, sends part of the body, and resets the connection when
  the test says so.
- ThreadedCapture: the capturing upload server with one thread per connection, for uploads that overlap.
- Poller: poller.py in a process of its own, many keep-alive connections polling "/progress".
- TmpfsMount: a small tmpfs mounted inside the test's own mount namespace.

Every process is stopped by its id, every wait is bounded.
"""

import http.client
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "endpoint"))
sys.path.insert(0, os.path.join(HERE, "..", "upload"))
import endpointlib as e  # noqa: E402
from endpointlib import h, peers  # noqa: E402
import uploadlib as u  # noqa: E402

POLLER = os.path.join(HERE, "poller.py")


def enter_namespace():
    e.enter_namespace()


def end_call(call):
    """Ends a "/request" client by its process id (if it still runs) and lets go of its pipes."""
    call.kill()
    for pipe in (call.proc.stdout, call.proc.stderr):
        if pipe is not None:
            pipe.close()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listing(directory):
    return sorted(os.listdir(directory))


class ProgressProbe:
    """Polls "/progress" over one keep-alive connection of its own: much faster than a client process per
    poll, for moments that last a fraction of a second."""

    def __init__(self, port, timeout=10):
        self.conn = http.client.HTTPConnection(h.ADDRESS, port, timeout=timeout)

    def get(self, id):
        self.conn.request("POST", "/progress", body=json.dumps({"id": id}),
                          headers={"Content-Type": "application/json"})
        reply = self.conn.getresponse()
        body = reply.read()
        assert reply.status == 200, (reply.status, body)
        return json.loads(body)

    def until(self, id, predicate, timeout=30, interval=0.002):
        """Polls until predicate(reply) holds; returns that reply."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.get(id)
            if predicate(last):
                return last
            time.sleep(interval)
        raise AssertionError("progress of %r never matched within %s s; last: %r" % (id, timeout, last))

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ResetServer(length, sent, hold=30.0):
    """A peer under the maker's name that sends part of its body, waits until `cut` is set (at most `hold`
    seconds) and then resets the connection (an RST, not an end of stream)."""
    return peers.CutServer(length, sent, e.HOST, reset=True, hold=hold, path="/reset.bin")


class ThreadedCapture(u.CaptureServer):
    """The upload tests' capturing server, serving each connection on a thread of its own, so that several
    uploads are received at the same time."""

    def _serve(self):
        workers = []
        for conn in peers.accept_each(self.sock, lambda: self._stop):
            worker = threading.Thread(target=self._serve_one, args=(conn,), daemon=True)
            worker.start()
            workers.append(worker)
        for worker in workers:
            worker.join(10)

    def by_file_name(self):
        """The captured requests by the file name of their file part."""
        out = {}
        for req in list(self.requests):
            marker = b'; filename="'
            at = req.body.find(marker)
            if at >= 0:
                end = req.body.find(b'"', at + len(marker))
                out[req.body[at + len(marker):end].decode()] = req
        return out


class Poller:
    """poller.py against the service on `port`: `connections` keep-alive connections polling "/progress" for
    `ids` (connection k polls ids[k % len(ids)]), with `pause` seconds between a reply and the next request
    on the same connection."""

    def __init__(self, port, connections, ids, pause, reply_timeout=10.0, deadline=120.0):
        self.proc = subprocess.Popen(
            [sys.executable, POLLER, "--port", str(port), "--connections", str(connections), "--ids",
             ",".join(ids), "--pause", str(pause), "--reply-timeout", str(reply_timeout), "--deadline",
             str(deadline)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.summary = None

    def wait_ready(self, timeout=30.0):
        """Waits until every connection has had its first reply."""
        line = self._read_line(timeout)
        if line != b"ready\n":
            self._fail("the poller did not get ready: %r" % line)

    def mark(self):
        """Starts a new count of polls per connection."""
        self.proc.stdin.write(b"mark\n")
        self.proc.stdin.flush()

    def stop(self, timeout=30.0):
        """Stops the polling (each connection finishes its request in flight); returns the summary."""
        self.proc.stdin.close()
        line = self._read_line(timeout)
        try:
            self.proc.wait(timeout=timeout)
            self.summary = json.loads(line)
        except (ValueError, subprocess.TimeoutExpired):
            self._fail("no summary from the poller: %r" % line)
        self.close()
        return self.summary

    def close(self):
        """Kills the poller by its id if it still runs, and lets go of its pipes."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not pipe.closed:
                pipe.close()

    def _read_line(self, timeout):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        if not result:
            self._fail("no line from the poller within %s s" % timeout)
        return result[0]

    def _fail(self, text):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        stderr = self.proc.stderr.read().decode(errors="replace")
        self.close()
        raise AssertionError(text + "\n" + stderr)


class TmpfsMount:
    """A tmpfs of `size` (mount's notation, e.g. "1m") on the directory `path`, inside the test's own mount
    namespace (netns-run makes one); unmounted on exit."""

    def __init__(self, path, size):
        self.path = path
        self.size = size

    def __enter__(self):
        os.makedirs(self.path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + self.size, "tmpfs", self.path], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", "-l", self.path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
