"""Server-side limits of the running service against a hostile local client (anything that reaches
127.0.0.1): the work an HTTP/2 header block can cause stops at the header list limit."""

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

ECHO = b'{"version":"2.2.0"}'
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


if __name__ == "__main__":
    unittest.main()
