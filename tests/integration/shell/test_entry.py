"""The process entry: its command line (--version, --help, anything else ignored) and the start-up failures
of the runtime under process and descriptor limits (prlimit), which must end with the fatal message and exit
status 101 rather than an abort."""

import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

RUNTIME_FAILURE = "Failed building the Runtime: "
LOGGING_FAILURE = "Failed to set the global subscriber for logging: "
# A user id that nothing else on the machine runs as, so that the process limit counts only the service's
# threads (root is exempt from that limit). Derived from this program's id: tests may run side by side.
UNUSED_UID = 200000 + os.getpid() % 100000


def run(args, prefix=(), timeout=10):
    return subprocess.run(list(prefix) + [h.binary()] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


class CommandLineTest(unittest.TestCase):
    def test_version_and_help(self):
        version = run(["--version"])
        self.assertEqual((version.returncode, version.stdout, version.stderr),
                         (0, b"tessamoor %s\n" % h.VERSION.encode(), b""))
        help = run(["--help"])
        self.assertEqual((help.returncode, help.stderr), (0, b""))
        text = help.stdout.decode()
        for expected in ["tessamoor " + h.VERSION, "127.0.0.1", "%d-%d" % (h.FIRST_PORT, h.LAST_PORT),
                         "--version", "README.md"] + h.ALLOWED_ORIGINS:
            self.assertIn(expected, text)
        # Neither starts the service: every port of the range is still free.
        self.assertEqual([p for p in h.PORTS if not h.port_is_free(p)], [])

    def test_other_arguments_are_ignored_and_the_service_starts(self):
        # Only a first argument of exactly --version or --help is read; a launcher that passes anything
        # else still gets the service.
        cases = [["--verbose"], ["-h"], ["-v"], ["--Version"], ["version"], [""], ["--", "--version"],
                 ["--port=63370"], ["-psn_0_12345"], ["x", "--help"]]
        for args in cases:
            with self.subTest(args=args):
                with h.Service(args=args).start() as svc:
                    self.assertEqual(svc.wait_ready(), h.FIRST_PORT)
                    reply = h.curl("/echo")
                    self.assertEqual((reply.status, reply.body), (200, b'{"version":"%s"}' % h.VERSION.encode()))
                self.assertEqual(svc.stderr(), "")

    def test_version_or_help_first_wins_over_what_follows(self):
        for args, expected in [(["--version", "--help"], b"tessamoor %s\n" % h.VERSION.encode()),
                               (["--version", "x"], b"tessamoor %s\n" % h.VERSION.encode()),
                               (["--help", "--version"], b"Usage: tessamoor")]:
            with self.subTest(args=args):
                out = run(args)
                self.assertEqual((out.returncode, out.stderr), (0, b""))
                self.assertIn(expected, out.stdout)
                self.assertEqual([p for p in h.PORTS if not h.port_is_free(p)], [])


class StartupLimitsTest(unittest.TestCase):
    def outcome(self, prefix):
        """Starts the service under a limit: returns (exit status, standard error), or (None, None) when it
        started serving despite the limit (it is then stopped by its id)."""
        proc = subprocess.Popen(list(prefix) + [h.binary()], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        # Bounds the wait: a service that neither serves nor ends is killed, and the checks below then fail.
        watchdog = threading.Timer(10, proc.kill)
        watchdog.start()
        try:
            for line in iter(proc.stdout.readline, b""):
                if b" Configuration VERSION=" in line:
                    proc.kill()
                    proc.communicate(timeout=10)
                    return None, None
            _, err = proc.communicate(timeout=10)
        finally:
            watchdog.cancel()
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        return proc.returncode, err.decode("utf-8", "replace")

    def check(self, prefix, expected_prefixes):
        status, err = self.outcome(prefix)
        if status is None:
            return None
        self.assertEqual(status, 101, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith(expected_prefixes), err)
        return err

    def test_descriptor_limit(self):
        # From too few descriptors to build the event loops, through too few to bind a port, to enough.
        seen = []
        for limit in range(4, 24):
            with self.subTest(nofile=limit):
                err = self.check(["prlimit", "--nofile=%d" % limit],
                                 (RUNTIME_FAILURE, "FATAL: All ports in range "))
                seen.append(err)
                if err is not None and err.startswith(RUNTIME_FAILURE):
                    self.assertEqual(err, RUNTIME_FAILURE + "Too many open files (os error 24)\n")
        self.assertTrue(any(e and e.startswith(RUNTIME_FAILURE) for e in seen), seen)
        self.assertIsNone(seen[-1])

    def test_thread_limit(self):
        # Each thread of the runtime (the workers, one per core, then the pool for blocking work, one per
        # core and at least two) counts against the limit, then the log writer's thread. A thread that cannot
        # be started ends the start-up with its error, never with a hang.
        workers = os.cpu_count() or 1
        threads = workers + max(2, workers)
        for limit in range(1, threads + 4):
            with self.subTest(nproc=limit):
                prefix = ["prlimit", "--nproc=%d" % limit, "setpriv", "--reuid=%d" % UNUSED_UID,
                          "--regid=%d" % UNUSED_UID, "--clear-groups"]
                err = self.check(prefix, (RUNTIME_FAILURE, LOGGING_FAILURE))
                if limit <= threads:
                    self.assertEqual(err, RUNTIME_FAILURE + "Resource temporarily unavailable (os error 11)\n")
                elif limit == threads + 1:
                    self.assertEqual(err, LOGGING_FAILURE + "Resource temporarily unavailable (os error 11)\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
