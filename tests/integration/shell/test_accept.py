"""Accept errors of the running service: when descriptors run out, accepting fails with EMFILE; the failure
is logged, retried after a pause, and serving resumes once descriptors are free again.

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

ECHO = b'{"version":"2.2.0"}'


class AcceptErrorTest(unittest.TestCase):
    def test_out_of_descriptors(self):
        with h.Service(nofile=32).start() as svc:
            port = svc.wait_ready()
            held = []
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not any(l.level == "ERROR" for l in svc.lines()):
                held.append(socket.create_connection((h.ADDRESS, port), timeout=5))
                time.sleep(0.01)
            first = svc.wait_for(lambda l: l.level == "ERROR", timeout=1)
            self.assertEqual(first.fields, "accept error: Too many open files (os error 24)")
            self.assertEqual(first.target, "portwick::server")
            time.sleep(2.5)
            errors = [l for l in svc.lines() if l.level == "ERROR"]
            # One attempt per second while the pending connections wait: no busy loop.
            self.assertLessEqual(len(errors), 5, errors)
            self.assertTrue(all(l.fields == first.fields for l in errors), errors)
            for s in held:
                s.close()
            data, _ = h.exchange(b"GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                 port=port, timeout=5)
            self.assertTrue(data.endswith(ECHO), data)
            self.assertTrue(svc.running())


if __name__ == "__main__":
    unittest.main()
