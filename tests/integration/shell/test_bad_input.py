"""Bad input against the running service: each bad connection ends on its own (a 4xx reply or a closed
connection), the service answers "/echo" right after, a keep-alive connection opened before the batch still
works after it, and connections that ended release their descriptors."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

ECHO = h.ECHO
GET_ECHO = b"GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def frame_types(data):
    types = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        types.append(data[3])
        data = data[9 + length:]
    return types


SETTINGS = frame(4, 0, 0, b"")
# HEADERS on stream 1 (END_STREAM | END_HEADERS) whose block is an HPACK integer that never ends.
BAD_HPACK = frame(1, 0x5, 1, b"\xff" + b"\xff" * 12)
# A HEADERS frame for GET /echo without END_STREAM: the request is still open when the client goes.
OPEN_STREAM = frame(1, 0x4, 1, b"\x82\x86\x84\x41\x09localhost")

# Requests that are not HTTP, or not HTTP this service accepts: each gets a 4xx reply or a closed connection.
MALFORMED = [
    ("not HTTP", b"GARBAGE\r\n\r\n"),
    ("unknown version", b"GET /echo HTTP/9.9\r\nHost: localhost\r\n\r\n"),
    ("no version", b"GET /echo\r\n\r\n"),
    ("binary noise", bytes(range(256)) * 4),
    ("header without a colon", b"GET /echo HTTP/1.1\r\nHost: localhost\r\nNoColon\r\n\r\n"),
    ("space before the colon", b"GET /echo HTTP/1.1\r\nHost : localhost\r\n\r\n"),
    ("line feed in a header value", b"GET /echo HTTP/1.1\r\nHost: localhost\r\nX-A: a\rb\r\n\r\n"),
    ("negative length", b"POST /request HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n"),
    ("two lengths", b"POST /request HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
    # A transfer coding other than exactly chunked: the body must not be read as a next request.
    ("chunked then identity", b"POST /request HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
     + GET_ECHO),
    ("unknown transfer coding", b"POST /request HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n"
     + GET_ECHO),
    ("bad chunk size", b"POST /request HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"),
    ("oversized header", b"GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * 100_000 + b"\r\n\r\n"),
    ("ten thousand headers", b"GET /echo HTTP/1.1\r\nHost: localhost\r\n" + b"X-A: b\r\n" * 10_000 + b"\r\n"),
    ("oversized request line", b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ("garbage after the HTTP/2 preface", PREFACE + b"\xff" * 64),
    ("HTTP/2 frame longer than allowed", PREFACE + SETTINGS + b"\xff\xff\xff\x00\x00\x00\x00\x00\x01"),
    ("HTTP/2 headers that do not decode", PREFACE + SETTINGS + BAD_HPACK),
    ("HTTP/2 data on stream 0", PREFACE + SETTINGS + frame(0, 0, 0, b"x")),
]

ACCEPTED_REFUSALS = (b"HTTP/1.1 400 ", b"HTTP/1.1 413 ", b"HTTP/1.1 414 ", b"HTTP/1.1 431 ", b"HTTP/1.1 505 ",
                     b"HTTP/1.1 501 ")


class BadInputTest(h.SharedServiceTest):
    def assert_echo_answers(self):
        data, closed = h.exchange(b"GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                  port=self.port, timeout=5)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 ") and data.endswith(ECHO), data)
        self.assertTrue(closed)
        self.assertTrue(self.svc.running())

    def vanish(self, data, reset):
        s = socket.create_connection((h.ADDRESS, self.port), timeout=5)
        s.sendall(data)
        time.sleep(0.05)  # let the service start reading before the peer goes
        if reset:
            h.abort(s)
        else:
            s.close()

    def wait_fds(self, baseline):
        deadline = time.monotonic() + 10
        while h.open_fds(self.svc.proc.pid) > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
        return h.open_fds(self.svc.proc.pid)

    def test_batch(self):
        keep_alive = socket.create_connection((h.ADDRESS, self.port), timeout=5)
        keep_alive.sendall(GET_ECHO)
        first = keep_alive.recv(65536)
        self.assertTrue(first.endswith(ECHO), first)
        baseline = h.open_fds(self.svc.proc.pid)

        for name, data in MALFORMED:
            with self.subTest(name):
                reply, closed = h.exchange(data, port=self.port, timeout=5)
                self.assertTrue(closed, "connection still open after %r" % reply[:200])
                if data.startswith(PREFACE):
                    self.assertIn(7, frame_types(reply), "no GOAWAY in %r" % reply[:200])
                elif reply:
                    self.assertTrue(reply.startswith(ACCEPTED_REFUSALS), reply[:200])
                self.assert_echo_answers()

        vanishing = [
            ("half a request head", b"GET /echo HTTP/1.1\r\nHo"),
            ("half a request body", b"POST /request HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\nabc"),
            ("half the HTTP/2 preface", PREFACE[:10]),
            ("an open HTTP/2 stream", PREFACE + SETTINGS + OPEN_STREAM),
        ]
        for name, data in vanishing:
            for reset in (False, True):
                with self.subTest(name, reset=reset):
                    self.vanish(data, reset)
                    self.assert_echo_answers()

        with self.subTest("flood of connections that open and close"):
            for i in range(1000):
                s = socket.create_connection((h.ADDRESS, self.port), timeout=5)
                if i % 2:
                    h.abort(s)
                else:
                    s.close()
            self.assert_echo_answers()

        with self.subTest("idle connections hold up nobody"):
            idle = [socket.create_connection((h.ADDRESS, self.port), timeout=5) for _ in range(200)]
            self.assert_echo_answers()
            for s in idle:
                s.close()

        with self.subTest("the keep-alive connection from before still works"):
            keep_alive.sendall(GET_ECHO)
            again = keep_alive.recv(65536)
            self.assertTrue(again.startswith(b"HTTP/1.1 200 ") and again.endswith(ECHO), again)
            keep_alive.close()

        with self.subTest("ended connections release their descriptors"):
            self.assertLessEqual(self.wait_fds(baseline - 1), baseline - 1)

        self.assertEqual([l for l in self.svc.lines() if l.level in ("WARN", "ERROR")], [])


if __name__ == "__main__":
    unittest.main()
