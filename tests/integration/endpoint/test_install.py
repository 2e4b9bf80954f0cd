"""The install target and the files that start the service at login: `cmake --install` into a temporary
prefix puts the binary, the systemd user unit and the launchd agent there; the unit passes
`systemd-analyze verify`, the property list parses and says what launchd needs; and each one's start command,
run as it stands (in a network namespace of its own), gives a service that answers "/echo"."""

import json
import os
import plistlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness as h  # noqa: E402

h.ensure_netns()

BUILD_DIR = os.environ.get("TESSAMOOR_BUILD_DIR", "")
DOMAIN = os.environ["TESSAMOOR_TEST_DOMAINS"].split(",")[0]
LABEL = ".".join(reversed(DOMAIN.split("."))) + ".tessamoor"


def unit_entries(path):
    """The unit file's settings as (section, key, value), in order (comments and blank lines left out)."""
    entries = []
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            key, sep, value = line.partition("=")
            assert sep, "not a setting: %r" % line
            entries.append((section, key.strip(), value.strip()))
    return entries


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD_DIR, "CMakeCache.txt")):
            raise RuntimeError("set TESSAMOOR_BUILD_DIR to the build tree")
        cls.prefix = tempfile.mkdtemp(prefix="tessamoor-prefix-")
        out = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=300)
        assert out.returncode == 0, out.stdout.decode(errors="replace")
        cls.binary = os.path.join(cls.prefix, "bin", "tessamoor")
        cls.unit = os.path.join(cls.prefix, "share", "systemd", "user", "tessamoor.service")
        cls.plist = os.path.join(cls.prefix, "share", "tessamoor", "launchd", LABEL + ".plist")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_installed_files(self):
        self.assertTrue(os.access(self.binary, os.X_OK))
        trust = os.path.join(self.prefix, "bin", "tessamoor-trust")
        out = subprocess.run([trust, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertIn(b"install", out.stdout)
        self.assertTrue(os.path.isfile(self.unit))
        self.assertTrue(os.path.isfile(self.plist))

    def test_unit_passes_systemd_verify(self):
        runtime = tempfile.mkdtemp(prefix="xdg-runtime-")
        os.chmod(runtime, 0o700)
        try:
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
            out = subprocess.run(["systemd-analyze", "--user", "verify", "--man=no", self.unit], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
        # Problems that systemd only warns about ("ignoring") still fail here.
        self.assertEqual((out.returncode, out.stdout.decode(errors="replace")), (0, ""))

    def test_unit_starts_at_login_and_restarts(self):
        entries = unit_entries(self.unit)
        settings = {(s, k): v for s, k, v in entries}
        # Only list settings may be given more than once (each line adds to the list).
        repeated = {k for s, k, v in entries if [e[:2] for e in entries].count((s, k)) > 1}
        self.assertLessEqual(repeated, {"SystemCallFilter"}, "a setting given twice")
        self.assertIn(settings[("Service", "Restart")], ("on-failure", "always"))
        self.assertEqual(settings[("Install", "WantedBy")], "default.target")
        self.assertEqual(shlex.split(settings[("Service", "ExecStart")]), [self.binary])

    def test_unit_start_command_serves(self):
        [exec_start] = [v for s, k, v in unit_entries(self.unit) if (s, k) == ("Service", "ExecStart")]
        self.check_serves(shlex.split(exec_start))

    def test_property_list(self):
        with open(self.plist, "rb") as f:
            agent = plistlib.load(f)
        self.assertEqual(agent["Label"], LABEL)
        self.assertIs(agent["RunAtLoad"], True)
        # Started again whenever it stops with a failure (launchd throttles the starts).
        self.assertEqual(agent["KeepAlive"], {"SuccessfulExit": False})
        self.assertEqual(agent["ProgramArguments"][-1], self.binary)

    def test_property_list_program_serves_and_logs_under_home(self):
        with open(self.plist, "rb") as f:
            argv = plistlib.load(f)["ProgramArguments"]
        home = tempfile.mkdtemp(prefix="tessamoor-home-")
        try:
            os.makedirs(os.path.join(home, "Library", "Logs"))
            self.check_serves(argv, env=dict(os.environ, HOME=home))
            with open(os.path.join(home, "Library", "Logs", "tessamoor.log")) as f:
                log = f.read()
            self.assertIn("INFO portwick::server: Starting tessamoor", log)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def check_serves(self, argv, env=None):
        """Runs `argv` as it stands; the service it starts must answer GET "/echo". Stopped by its id."""
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=env, preexec_fn=h._child_setup(None))
        try:
            h.wait_listening(h.FIRST_PORT)
            reply = h.curl("/echo")
            self.assertEqual(reply.status, 200, reply)
            self.assertEqual(json.loads(reply.body), {"version": h.VERSION})
        finally:
            proc.kill()
            proc.wait(timeout=10)
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
