"""Server-side limits of the running service against a hostile local client (anything that reaches
127.0.0.1): the work an HTTP/2 header block can cause stops at the header list limit; connections that
hold a descriptor without asking anything end after the head or idle limit and cannot lock others out; the
memory held by bodies that never end is bounded across the service."""

import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
import limitslib as lim  # noqa: E402

h.ensure_netns()

ECHO = h.ECHO
GET_ECHO_CLOSE = b"GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


def stream_ends(frames):
    return {s for kind, flags, s, _ in frames
            if s and (kind == lim.RST_STREAM or (kind == lim.HEADERS and flags & lim.END_STREAM))}


class HeaderAbuseTest(unittest.TestCase):
    # One 4,000-byte entry in the HPACK table, then one-byte references to it until the HEADERS frame is full:
    # about 16,000 header fields, 64 MB of header list, per 16 KB frame.
    STREAMS = 200
    BATCH = 50

    def test_header_list_past_the_limit_stops_the_work(self):
        with h.Service().start() as svc:
            port = svc.wait_ready()
            big = lim.literal_indexed(b"x-a", b"v" * 4000)
            sock = socket.create_connection((h.ADDRESS, port), timeout=10)
            sock.sendall(lim.PREFACE + lim.frame(lim.SETTINGS, 0, 0))
            before = lim.cpu_seconds(svc.proc.pid)
            sent = 0
            for first in range(0, self.STREAMS, self.BATCH):
                ids = [2 * i + 1 for i in range(first, first + self.BATCH)]
                out = bytearray()
                for stream in ids:
                    # The entry is added on the first stream only; the table keeps it for the later ones.
                    block = lim.REQUEST_START + (big if stream == 1 else b"")
                    block += b"\xbe" * (16384 - len(block))  # index 62: the newest entry of the table
                    out += lim.frame(lim.HEADERS, lim.END_HEADERS | lim.END_STREAM, stream, block)
                sock.sendall(out)
                sent += len(out)
                frames, closed = lim.read_frames(sock, lambda f: set(ids) <= stream_ends(f), timeout=60)
                self.assertFalse(closed, "the service ended the connection")
                self.assertLessEqual(set(ids), stream_ends(frames))
            used = lim.cpu_seconds(svc.proc.pid) - before
            sock.close()
            print("header abuse: %d bytes sent, %.2f s of service CPU" % (sent, used))
            # Decoding the references is all that is left to do; validating and recording 64 MB of fields per
            # frame took seconds.
            self.assertLess(used, 1.5)
            data, _ = h.exchange(GET_ECHO_CLOSE, port=port, timeout=5)
            self.assertTrue(data.endswith(ECHO), data)


class CrowdTest(unittest.TestCase):
    """300 connections that hold a descriptor without asking anything, under a descriptor limit of 256 (the
    usual macOS default): they are closed after the head limit, connections past the cap wait in the backlog
    meanwhile, descriptors stay free for transfers, and "/echo" answers."""

    NOFILE = 256
    CROWD = 300
    HEAD_LIMIT = 10  # the service's limit on a request head (seconds)
    IDLE_LIMIT = 20  # the service's limit on a connection between requests (seconds)

    def test_slow_header_and_idle_crowd(self):
        with h.Service(nofile=self.NOFILE).start() as svc:
            port = svc.wait_ready()
            crowd = []
            for i in range(self.CROWD):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((h.ADDRESS, port))
                crowd.append(s)
            time.sleep(0.5)
            for i, s in enumerate(crowd):
                if i % 2:
                    try:
                        s.send(b"GET /echo HTTP/1.1\r\nHo")  # a head that never ends
                    except OSError:
                        pass
            time.sleep(1)
            held = h.open_fds(svc.proc.pid)
            # A quarter of the limit stays free for transfers while the crowd fills the cap.
            self.assertLessEqual(held, self.NOFILE * 3 // 4 + 32, held)
            start = time.monotonic()
            data, _ = h.exchange(GET_ECHO_CLOSE, port=port, timeout=2 * self.HEAD_LIMIT + 10)
            waited = time.monotonic() - start
            print("crowd: %d descriptors held, /echo answered after %.1f s" % (held, waited))
            self.assertTrue(data.endswith(ECHO), data)
            for s in crowd:
                s.close()
            self.assertTrue(svc.running())
            self.assertEqual([l for l in svc.lines() if l.level in ("WARN", "ERROR")], [])

    def test_waiting_connections_end(self):
        with h.Service().start() as svc:
            port = svc.wait_ready()
            cases = {
                "HTTP/1.1 keep-alive": (b"GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n", self.IDLE_LIMIT),
                "HTTP/1.1 head that never ends": (b"GET /echo HTTP/1.1\r\nHo", self.HEAD_LIMIT),
                "HTTP/2 without streams": (lim.PREFACE + lim.frame(lim.SETTINGS, 0, 0), self.IDLE_LIMIT),
                # HEADERS without END_HEADERS: the stream's head waits for a CONTINUATION that never comes.
                "HTTP/2 head that never ends": (lim.PREFACE + lim.frame(lim.SETTINGS, 0, 0)
                                                + lim.frame(lim.HEADERS, 0, 1, lim.REQUEST_START), self.HEAD_LIMIT),
            }
            socks = {}
            start = time.monotonic()
            for name, (data, _) in cases.items():
                s = socket.create_connection((h.ADDRESS, port), timeout=5)
                s.sendall(data)
                s.setblocking(False)
                socks[name] = s
            closed_at = {}
            while len(closed_at) < len(socks) and time.monotonic() - start < self.IDLE_LIMIT + 10:
                time.sleep(0.2)
                for name, s in socks.items():
                    if name in closed_at:
                        continue
                    try:
                        if s.recv(65536) == b"":
                            closed_at[name] = time.monotonic() - start
                    except BlockingIOError:
                        pass
                    except ConnectionResetError:
                        closed_at[name] = time.monotonic() - start
            for name, (_, limit) in cases.items():
                with self.subTest(name):
                    self.assertIn(name, closed_at, "still open")
                    self.assertGreaterEqual(closed_at[name], limit - 1)
                    self.assertLessEqual(closed_at[name], limit + 5)
                socks[name].close()


class BodyMemoryTest(unittest.TestCase):
    """Request bodies that never end, each just under the 2 MiB body limit: 96 streams of one HTTP/2
    connection (192 MiB), then 100 HTTP/1.1 connections (200 MiB). What the service holds for them is bounded
    by its body budget (64 MiB), not by their count."""

    BODY = 2 * 1024 * 1024 - 1
    STREAMS = 96
    CONNECTIONS = 100
    BOUND_MIB = 100  # the budget, and the buffers of the connections and streams

    def grow_h2(self, sock, streams, deadline):
        """Sends BODY bytes on each stream, within the flow-control windows the service grants; a stream the
        service answers (503) gets nothing more. Returns the streams answered."""
        conn_window = 65535
        window = {s: 65535 for s in streams}
        left = {s: self.BODY for s in streams}
        answered = set()
        chunk = b"x" * 16384
        sock.setblocking(False)
        pending = bytearray()
        while time.monotonic() < deadline:
            out = bytearray()
            for s in streams:
                n = min(16384, conn_window, window[s], left[s])
                if s in answered or n <= 0:
                    continue
                out += lim.frame(0, 0, s, chunk[:n])
                conn_window -= n
                window[s] -= n
                left[s] -= n
            if out:
                sock.setblocking(True)
                sock.sendall(out)
                sock.setblocking(False)
            if all(left[s] == 0 or s in answered for s in streams):
                break
            try:
                sock.settimeout(0.05 if out else 1)
                pending += sock.recv(1 << 20)
            except (socket.timeout, BlockingIOError):
                pass
            while len(pending) >= 9:
                length = int.from_bytes(pending[:3], "big")
                if len(pending) < 9 + length:
                    break
                kind, s, payload = pending[3], int.from_bytes(pending[5:9], "big") & 0x7FFFFFFF, pending[9:9 + length]
                del pending[:9 + length]
                if kind == lim.WINDOW_UPDATE:
                    increment = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                    if s == 0:
                        conn_window += increment
                    elif s in window:
                        window[s] += increment
                elif kind in (lim.HEADERS, lim.RST_STREAM) and s:
                    answered.add(s)
                elif kind == lim.SETTINGS and not pending[4:5]:
                    pass
        return answered

    def test_bodies_that_never_end(self):
        with h.Service().start() as svc:
            port = svc.wait_ready()
            pid = svc.proc.pid
            base = h.rss_kib(pid)
            deadline = time.monotonic() + 120
            held = []
            answered = 0
            for _ in range(1):
                sock = socket.create_connection((h.ADDRESS, port), timeout=10)
                sock.sendall(lim.PREFACE + lim.frame(lim.SETTINGS, 0, 0))
                streams = [2 * i + 1 for i in range(self.STREAMS)]
                heads = bytearray()
                for s in streams:
                    block = b"\x83\x86" + b"\x04" + lim.hpack_int(9, 7) + b"/progress" + lim.REQUEST_START[3:]
                    heads += lim.frame(lim.HEADERS, lim.END_HEADERS, s, block)
                sock.sendall(heads)
                answered += len(self.grow_h2(sock, streams, deadline))
                held.append(sock)
            h2_peak = h.rss_kib(pid) - base
            head = b"POST /progress HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % (self.BODY + 1)
            for _ in range(self.CONNECTIONS):
                sock = socket.create_connection((h.ADDRESS, port), timeout=10)
                try:
                    sock.sendall(head + b"y" * self.BODY)
                except OSError:
                    pass  # refused with 503: the service closed the connection
                held.append(sock)
            time.sleep(0.5)
            peak = h.rss_kib(pid) - base
            print("bodies: HTTP/2 +%d MiB (%d of %d streams refused), with HTTP/1.1 +%d MiB"
                  % (h2_peak // 1024, answered, self.STREAMS, peak // 1024))
            self.assertLess(h2_peak // 1024, self.BOUND_MIB)
            self.assertLess(peak // 1024, self.BOUND_MIB)
            for sock in held:
                sock.close()
            data, _ = h.exchange(GET_ECHO_CLOSE, port=port, timeout=5)
            self.assertTrue(data.endswith(ECHO), data)


if __name__ == "__main__":
    unittest.main()
