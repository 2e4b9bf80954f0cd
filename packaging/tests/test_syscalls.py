"""The systemd unit's system call filter fits the service: every system call the service makes while it
starts, serves a download over HTTPS, an upload, a download through a proxy tunnel (squid, CONNECT) and
stops on SIGTERM in the middle of a download, traced with strace, is in the set the unit allows
(`systemd-analyze syscall-filter` of its SystemCallFilter lines). A call outside it would fail with EPERM
under the unit; this test names it."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION = os.path.join(HERE, "..", "..", "tests", "integration")
sys.path.insert(0, os.path.join(INTEGRATION, "resilience"))
import resiliencelib as r  # noqa: E402
from resiliencelib import e, h, peers, u  # noqa: E402

r.enter_namespace()

UNIT = os.environ["TESSAMOOR_TEST_UNIT"]
SIZE = 3 * 1024 * 1024


def filter_groups():
    """Expands every group `systemd-analyze syscall-filter` knows into its system call names."""
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = line.split()[0]
            groups[current] = []
        elif line.startswith("    ") and current and not line.strip().startswith("#"):
            groups[current].append(line.strip())

    def expand(entry):
        if not entry.startswith("@"):
            return {entry}
        names = set()
        for item in groups[entry]:
            names |= expand(item)
        return names

    return expand


def allowed_by_unit():
    """The unit's SystemCallFilter lines applied in order: an allow list, then lists that take away."""
    expand = filter_groups()
    allowed = None
    for line in open(UNIT, encoding="utf-8"):
        line = line.strip()
        if not line.startswith("SystemCallFilter="):
            continue
        value = line[len("SystemCallFilter="):]
        deny = value.startswith("~")
        names = set()
        for entry in value.lstrip("~").split():
            names |= expand(entry)
        if deny:
            allowed = (allowed if allowed is not None else set()) - names
        else:
            allowed = (allowed or set()) | names
    assert allowed, "no SystemCallFilter in " + UNIT
    return allowed


def traced_calls(summary):
    """The system call names of an `strace -c` summary."""
    names = set()
    for line in open(summary, encoding="utf-8"):
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            names.add(fields[-1])
    return names


class SyscallFilterTest(unittest.TestCase):
    def test_traced_calls_are_allowed(self):
        work = tempfile.mkdtemp(prefix="packaging-syscalls-")
        try:
            self.run_service(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def run_service(self, work):
        docroot = os.path.join(work, "www")
        os.makedirs(docroot)
        e.write_file(os.path.join(docroot, "new.bin"), SIZE, seed=3)
        web = e.Web(work, docroot)
        web.start()
        squid = peers.Squid(work)
        squid.start()
        summary = os.path.join(work, "strace.txt")
        wrapper = os.path.join(work, "traced-tessamoor")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec strace -f -qq -c -S name -o "%s" "%s"\n' % (summary, h.binary()))
        os.chmod(wrapper, stat.S_IRWXU)
        os.environ["TESSAMOOR_BINARY"] = wrapper
        try:
            svc = h.Service(env=e.service_env(web.ca, HTTPS_PROXY=squid.url(), NO_PROXY=e.DEV_HOST)).start()
            port = svc.wait_ready(timeout=30)
            target = os.path.join(work, "out", "direct.bin")
            # A direct download (the development name is not proxied), one through the tunnel, an upload.
            reply = e.post_request(port, e.request_body("direct", "https://%s/new.bin" % e.DEV_HOST, target, 1))
            self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
            reply = e.post_request(port, e.request_body("tunnel", "https://%s/new.bin" % e.HOST, target, 1))
            self.assertEqual((reply.status, reply.body), (200, e.SUCCESS), reply)
            with u.CaptureServer() as server:
                reply = e.post_request(port, e.request_body("upload", server.url(), target, 2,
                                                            json.dumps({"key": "a"})))
            self.assertEqual(reply.status, 200, reply)
            # The stop, in the middle of a slow download.
            call = e.Call(port, e.request_body("stop", "https://%s/slow/new.bin" % e.DEV_HOST,
                                               os.path.join(work, "out", "stopped.bin"), 1), timeout=60)
            try:
                with r.ProgressProbe(port) as probe:
                    probe.until("stop", lambda p: p["status"] == "Active" and p["downloaded"] > 0)
                service_pid = self.traced_child(svc.proc.pid)
                os.kill(service_pid, signal.SIGTERM)
                svc.wait_exit(timeout=30)
            finally:
                r.end_call(call)
                svc.stop()
            with open(os.path.join(squid.dir, "access.log")) as f:
                tunnels = f.read()
        finally:
            squid.stop()
            web.stop()
        self.assertIn("CONNECT %s:443" % e.HOST, tunnels, "the download did not go through the tunnel")
        self.assertEqual([n for n in os.listdir(os.path.join(work, "out")) if n.startswith(".")], [])

        calls = traced_calls(summary)
        allowed = allowed_by_unit()
        print("traced system calls (%d): %s" % (len(calls), " ".join(sorted(calls))))
        self.assertIn("connect", calls)
        self.assertTrue(calls & {"rename", "renameat", "renameat2"}, "the downloads were never renamed into place")
        self.assertEqual(sorted(calls - allowed), [], "system calls the unit's filter refuses")

    def traced_child(self, strace_pid, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                return int(children[0])
            time.sleep(0.05)
        raise AssertionError("strace started no child")


if __name__ == "__main__":
    unittest.main(verbosity=2)
