"""Accepting under a low descriptor limit: open connections are capped below the limit, so that connections
past the cap wait in the listen backlog instead of running the process out of descriptors (accept would
then fail with EMFILE). Nothing is logged, nothing spins, and the waiting connections are served as soon as
the held ones end.

Not part of the sanitizer subset: UBSan checks memory through a pipe of its own, which cannot be made while
the process is out of descriptors, and then reports a false fault."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

ECHO = h.ECHO


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class AcceptCapTest(unittest.TestCase):
    def test_connections_past_the_cap_wait(self):
        with h.Service(nofile=32).start() as svc:
            port = svc.wait_ready()
            # More connections than the limit has descriptors: without the cap, accept runs out.
            held = [socket.create_connection((h.ADDRESS, port), timeout=5) for _ in range(40)]
            before = cpu_seconds(svc.proc.pid)
            time.sleep(2.5)
            # No accept error and no retry loop while the connections wait.
            self.assertEqual([l for l in svc.lines() if l.level in ("WARN", "ERROR")], [])
            self.assertLess(cpu_seconds(svc.proc.pid) - before, 0.5)
            self.assertLess(h.open_fds(svc.proc.pid), 32)
            for s in held:
                s.close()
            data, _ = h.exchange(b"GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                 port=port, timeout=5)
            self.assertTrue(data.endswith(ECHO), data)
            self.assertTrue(svc.running())


if __name__ == "__main__":
    unittest.main()
