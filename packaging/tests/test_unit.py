"""The units that start the service at login: the systemd user unit, as written for this build's binary,
passes `systemd-analyze verify`, keeps its hardening (`systemd-analyze security --offline`), names its
documentation and gives up when starts keep failing; the launchd agent does not relaunch in a tight loop and
keeps its log bounded."""

import os
import plistlib
import re
import subprocess
import unittest

UNIT = os.environ["TESSAMOOR_TEST_UNIT"]
SOURCE_UNIT = os.environ["TESSAMOOR_SOURCE_UNIT"]
PLIST = os.environ["TESSAMOOR_TEST_PLIST"]

# What the unit must keep: each directive with the line `systemd-analyze security` marks as met.
REQUIRED = [
    "NoNewPrivileges=", "LockPersonality=", "MemoryDenyWriteExecute=", "RestrictRealtime=",
    "RestrictSUIDSGID=", "RestrictNamespaces=~user", "RestrictNamespaces=~net", "SystemCallArchitectures=",
    "SystemCallFilter=~@privileged", "SystemCallFilter=~@mount", "SystemCallFilter=~@module",
    "SystemCallFilter=~@raw-io", "RestrictAddressFamilies=~AF_PACKET", "RestrictAddressFamilies=~AF_NETLINK",
    "RestrictAddressFamilies=~…",
]
# The exposure with the settings above; a change that loosens the unit raises it.
MAX_EXPOSURE = 6.3


def directives(path):
    values = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line and not line.startswith(("#", "[")):
            name, _, value = line.partition("=")
            values.setdefault(name, []).append(value)
    return values


class SystemdUnitTest(unittest.TestCase):
    def test_verify(self):
        out = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotIn("tessamoor.service", out.stderr)

    def test_security(self):
        out = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", UNIT],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        met = {line.split()[1] for line in out.stdout.splitlines() if line.startswith("✓ ")}
        self.assertEqual([r for r in REQUIRED if r not in met], [], out.stdout)
        level = re.search(r"Overall exposure level for tessamoor\.service: ([\d.]+) (\w+)", out.stdout)
        self.assertIsNotNone(level, out.stdout)
        print("exposure:", level.group(1), level.group(2))
        self.assertLessEqual(float(level.group(1)), MAX_EXPOSURE, out.stdout)

    def test_documentation_and_start_limit(self):
        unit = directives(UNIT)
        docs = unit["Documentation"][0].split()
        self.assertTrue(docs and all(d.startswith("file:///") for d in docs), docs)
        for doc in docs:
            self.assertTrue(os.path.isfile(doc[len("file://"):]), doc)
        # Every start failing (every port taken, exit status 101): the manager gives up after a few starts
        # instead of restarting every few seconds for ever.
        burst = int(unit["StartLimitBurst"][0])
        interval = int(unit["StartLimitIntervalSec"][0])
        restart = int(unit["RestartSec"][0])
        self.assertLessEqual(burst, 10)
        self.assertGreater(interval, burst * restart, "the limit must see all the starts of a failing run")
        self.assertEqual(unit["Restart"], ["on-failure"])

    def test_source_unit_is_the_tested_one(self):
        source = open(SOURCE_UNIT, encoding="utf-8").read()
        source = source.replace('"@TESSAMOOR_BINARY@"', "BINARY")
        tested = open(UNIT, encoding="utf-8").read()
        tested = re.sub(r'ExecStart="[^"]+"', "ExecStart=BINARY", tested)
        tested = re.sub(r"file://\S+/(README\.md|api\.md)", r"file://@TESSAMOOR_DOC_DIR@/\1", tested)
        self.assertEqual(tested, source)


class LaunchdAgentTest(unittest.TestCase):
    def agent(self, binary):
        text = open(PLIST, encoding="utf-8").read()
        text = text.replace("@TESSAMOOR_LAUNCHD_LABEL@", "com.example.tessamoor")
        return plistlib.loads(text.replace("@TESSAMOOR_BINARY@", binary).encode())

    def test_throttle(self):
        agent = self.agent("/usr/local/bin/tessamoor")
        # Relaunched only after a failure, and at most once a minute.
        self.assertGreaterEqual(agent["ThrottleInterval"], 60)
        self.assertEqual(agent["KeepAlive"], {"SuccessfulExit": False})
        self.assertEqual(agent["ProgramArguments"][3], "/usr/local/bin/tessamoor")

    def test_wrapper_appends_rotates_and_passes_the_status(self):
        # The wrapper run by /bin/sh here as launchd runs it: the output is appended to the log, a log past
        # 10 MiB is moved aside first, and the service's exit status is the job's.
        import tempfile
        with tempfile.TemporaryDirectory() as home:
            fake = os.path.join(home, "service")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\necho line\necho fatal >&2\nexit 101\n")
            os.chmod(fake, 0o755)
            args = self.agent(fake)["ProgramArguments"]
            log = os.path.join(home, "Library", "Logs", "tessamoor.log")
            env = {"HOME": home, "PATH": "/usr/bin:/bin"}
            for _ in range(2):
                self.assertEqual(subprocess.run(args, env=env, timeout=30).returncode, 101)
            self.assertEqual(open(log).read(), "line\nfatal\n" * 2)
            with open(log, "ab") as f:
                f.write(b"x" * (10 * 1024 * 1024))
            self.assertEqual(subprocess.run(args, env=env, timeout=30).returncode, 101)
            self.assertEqual(os.path.getsize(log + ".1"), 10 * 1024 * 1024 + 22)
            self.assertEqual(open(log).read(), "line\nfatal\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
