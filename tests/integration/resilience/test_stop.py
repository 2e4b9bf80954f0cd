"""The service stopped by a terminating signal (SIGTERM at logout or from the service manager, SIGINT from
Ctrl-C, SIGHUP when its terminal closes) while downloads replace existing files: the destinations keep their
old content, no temporary file is left beside them, the log lines written before the signal are all there,
and the process ends as the signal ends it."""

import os
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import resiliencelib as r  # noqa: E402
from resiliencelib import e  # noqa: E402

r.enter_namespace()

# At nginx's throttled rate (e.SLOW_RATE after the first 64 KiB) this takes about three seconds.
SIZE = 6 * 1024 * 1024 + 3
OLD = bytes(range(256)) * 1024
DOWNLOADS = 3


class StoppedDuringDownload(e.WebTestCase):
    PREFIX = "resilience-stop-"
    FILES = {"new.bin": (SIZE, 5)}

    def test_signal_removes_temporary_files_and_ends_the_process(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                folder = tempfile.mkdtemp(prefix="stopped-", dir=self.work)
                targets = [os.path.join(folder, "file-%d.bin" % i) for i in range(DOWNLOADS)]
                for target in targets:
                    with open(target, "wb") as f:
                        f.write(OLD)
                ids = ["stop-%s-%d" % (signum.name, i) for i in range(DOWNLOADS)]
                svc = e.start_service(self.env)
                calls = [e.Call(svc.port, e.request_body(id, "https://%s/slow/new.bin" % e.HOST, target, 1),
                                timeout=60) for id, target in zip(ids, targets)]
                try:
                    with r.ProgressProbe(svc.port) as probe:
                        for id in ids:
                            probe.until(id, lambda p: p["status"] == "Active" and p["downloaded"] > 0)
                    # Every download has its temporary file beside its destination.
                    hidden = [n for n in r.listing(folder) if n.startswith(".")]
                    self.assertEqual(len(hidden), DOWNLOADS, r.listing(folder))
                    lines_before = [l.raw for l in svc.lines()]
                    os.kill(svc.proc.pid, signum)
                    status = svc.wait_exit(timeout=10)
                finally:
                    for call in calls:
                        r.end_call(call)
                    svc.stop()

                self.assertEqual(status, -signum, svc.log_text())
                self.assertEqual(r.listing(folder), sorted(os.path.basename(t) for t in targets))
                for target in targets:
                    self.assertEqual(r.read(target), OLD, target)
                # Nothing written before the signal is lost.
                self.assertEqual([l.raw for l in svc.lines()][:len(lines_before)], lines_before)
                self.assertEqual(svc.stderr(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
