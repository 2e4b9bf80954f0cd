"""The service killed (SIGKILL) while a download replaces an existing file, at several moments: at the
download's first record in the registry, early in the body, in the middle, near its end, and once the
registry shows it complete. Afterwards the destination holds either the old file or the complete new one,
never a part; whatever else is left beside it is a hidden file, and a service started again downloads over
it normally."""

import os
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


class KilledDuringDownload(e.WebTestCase):
    PREFIX = "resilience-kill-"
    FILES = {"new.bin": (SIZE, 9)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.source = os.path.join(cls.docroot, "new.bin")
        cls.new_digest = e.sha256_file(cls.source)

    def test_destination_is_old_or_new_whenever_the_service_dies(self):
        moments = [
            ("at its first record", lambda p: p["status"] != "Unknown", False),
            ("early in the body", lambda p: p["status"] == "Active", False),
            ("in the middle", lambda p: p["status"] == "Active" and p["downloaded"] >= SIZE // 2, False),
            # A quarter of a second before the end at the throttled rate.
            ("near the end", lambda p: p["status"] == "Active" and p["downloaded"] >= SIZE - 512 * 1024, False),
            # The last byte is written; the file may or may not have replaced the old one yet.
            ("complete in the registry", lambda p: p["status"] == "Complete", True),
        ]
        outcomes = []
        for name, moment, may_be_new in moments:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="killed-", dir=self.work)
                target = os.path.join(folder, "file.bin")
                with open(target, "wb") as f:
                    f.write(OLD)
                id = "killed-" + name.replace(" ", "-")
                svc = e.start_service(self.env)
                call = e.Call(svc.port, e.request_body(id, "https://%s/slow/new.bin" % e.HOST, target, 1),
                              timeout=60)
                try:
                    with r.ProgressProbe(svc.port) as probe:
                        at_kill = probe.until(id, moment)
                    svc.stop()
                finally:
                    r.end_call(call)
                    svc.stop()
                self.assertNotEqual(at_kill["status"], "Unknown")

                if r.read(target) == OLD:
                    outcome = "old"
                else:
                    self.assertEqual(e.sha256_file(target), self.new_digest, "a part of the new file")
                    outcome = "new"
                    self.assertTrue(may_be_new, "replaced before its last byte had arrived")
                outcomes.append((name, at_kill["downloaded"], outcome))
                # Only the destination is visible; any remains of the killed download are hidden files.
                for entry in r.listing(folder):
                    if entry != "file.bin":
                        self.assertTrue(entry.startswith("."), entry)
                        self.assertTrue(os.path.isfile(os.path.join(folder, entry)), entry)

                # A service started again downloads over the same destination.
                again = e.start_service(self.env)
                try:
                    reply = e.post_request(again.port, e.request_body(id, "https://%s/new.bin" % e.HOST, target, 1))
                finally:
                    again.stop()
                self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
                self.assertEqual(e.sha256_file(target), self.new_digest)
        print("outcomes:", outcomes)


if __name__ == "__main__":
    unittest.main(verbosity=2)
