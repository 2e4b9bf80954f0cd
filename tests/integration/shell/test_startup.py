"""Start-up of the real service: its log lines, the port scan with other listeners in the way, the fatal
stop when the whole range is taken, and two instances side by side."""

import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

ADDRESS_IN_USE = "Address already in use (os error 98)"


def configuration(port):
    origins = ", ".join('"%s"' % o for o in h.ALLOWED_ORIGINS)
    return "Configuration VERSION=%s bind_address=127.0.0.1:%d allowed_origins=[%s]" % (h.VERSION, port, origins)


def startup_lines(taken, bound):
    lines = [("INFO", "Starting tessamoor")]
    lines += [("WARN", "Port %d unavailable: %s" % (p, ADDRESS_IN_USE)) for p in taken]
    lines += [("INFO", "Successfully bound to 127.0.0.1:%d" % bound), ("INFO", configuration(bound))]
    return lines


class StartupTest(unittest.TestCase):
    def assert_layout(self, lines):
        for line in lines:
            self.assertTrue(line.valid, "bad layout: %r" % line.raw)
            self.assertEqual(line.target, "portwick::server", line.raw)

    def test_first_port_free(self):
        # A local time zone far from UTC: the timestamps must still be UTC.
        env = dict(os.environ, TZ="JST-9")
        with h.Service(env=env).start() as svc:
            self.assertEqual(svc.wait_ready(), h.FIRST_PORT)
            lines = svc.lines()
            self.assert_layout(lines)
            self.assertEqual([(l.level, l.fields) for l in lines], startup_lines([], h.FIRST_PORT))
            self.assertRegex(lines[0].raw, r"^\S+Z  INFO portwick::server: Starting tessamoor$")
            now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            stamp = datetime.datetime.strptime(lines[0].time, "%Y-%m-%dT%H:%M:%S.%fZ")
            self.assertLess(abs((now - stamp).total_seconds()), 60)
            reply = h.curl("/echo")
            self.assertEqual((reply.status, reply.body), (200, h.ECHO))
            self.assertEqual(svc.stderr(), "")

    def test_terminal_gets_no_escape_codes(self):
        with h.Service(stdout="pty").start() as svc:
            svc.wait_ready()
            raw = svc.raw_output()
            self.assertNotIn(b"\x1b", raw)
            self.assertEqual([(l.level, l.fields) for l in svc.lines()], startup_lines([], h.FIRST_PORT))

    def test_taken_ports_are_skipped(self):
        cases = [
            ([h.FIRST_PORT], h.FIRST_PORT + 1),
            ([h.FIRST_PORT, h.FIRST_PORT + 1], h.FIRST_PORT + 2),
            ([h.FIRST_PORT, h.FIRST_PORT + 2], h.FIRST_PORT + 1),
            (h.PORTS[:-1], h.LAST_PORT),
        ]
        for taken, expected in cases:
            with self.subTest(taken=taken):
                blockers = h.occupy(taken)
                try:
                    with h.Service().start() as svc:
                        self.assertEqual(svc.wait_ready(), expected)
                        failed = [p for p in h.PORTS if p < expected]
                        self.assertEqual([(l.level, l.fields) for l in svc.lines()],
                                         startup_lines(failed, expected))
                        self.assertEqual(h.curl("/echo", port=expected).status, 200)
                finally:
                    for s in blockers:
                        s.close()

    def test_whole_range_taken_is_fatal(self):
        blockers = h.occupy(h.PORTS)
        try:
            svc = h.Service().start()
            status = svc.wait_exit(timeout=10)
        finally:
            for s in blockers:
                s.close()
        attempts = ", ".join("%d (%s)" % (p, ADDRESS_IN_USE) for p in h.PORTS)
        message = ("FATAL: All ports in range 63368-63378 are occupied. Attempted ports: [%s]. "
                   "Service cannot start." % attempts)
        self.assertEqual(status, 101)
        lines = svc.lines()
        self.assert_layout(lines)
        expected = [("INFO", "Starting tessamoor")]
        expected += [("WARN", "Port %d unavailable: %s" % (p, ADDRESS_IN_USE)) for p in h.PORTS]
        expected += [("ERROR", message)]
        self.assertEqual([(l.level, l.fields) for l in lines], expected)
        self.assertEqual(svc.stderr(), message + "\n")
        # The process is gone and held nothing back: every port of the range binds again.
        self.assertEqual([p for p in h.PORTS if not h.port_is_free(p)], [])

    def test_second_instance_takes_next_port(self):
        with h.Service().start() as first:
            self.assertEqual(first.wait_ready(), h.FIRST_PORT)
            with h.Service().start() as second:
                self.assertEqual(second.wait_ready(), h.FIRST_PORT + 1)
                self.assertEqual([(l.level, l.fields) for l in second.lines()],
                                 startup_lines([h.FIRST_PORT], h.FIRST_PORT + 1))
                for port in (h.FIRST_PORT, h.FIRST_PORT + 1):
                    self.assertEqual(h.curl("/echo", port=port).body, h.ECHO)


if __name__ == "__main__":
    unittest.main()
