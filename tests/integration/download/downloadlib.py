"""Peers and a runner for the download's integration tests and benchmark.

Everything here runs inside a private mount and network namespace (enter_namespace) whose hosts file maps
the maker's names to loopback; nothing reaches the machine's network or its own /etc/hosts.

- Web: the shared peers' test CA and nginx (tests/support/peers) on ports 80 and 443 of that namespace,
  serving a document root under the maker's name; /auth/NAME serves NAME only to one bearer token.
- CutServer: a scripted HTTP peer that announces a length, sends part of the body, then closes.
- run_download: runs the download driver (one download per process) and reads its report.

Every process started here is stopped by its process id, and every wait is bounded.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import peers  # noqa: E402

# The build's allowed domains (ctest passes them; these are the defaults of the build).
DOMAINS = os.environ["TESSAMOOR_TEST_DOMAINS"].split(",")
HOST = "files." + DOMAINS[0]
# A name outside the allowed domains that still resolves to the peers: a refused download must not reach them.
OTHER_HOST = DOMAINS[0] + ".example.org"
PROXY_VARS = ["ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
              "no_proxy", "REQUEST_METHOD"]


def enter_namespace():
    """Re-executes the running program in its own mount and network namespace unless it runs in one."""
    peers.ensure_netns([HOST, OTHER_HOST] + ["files." + d for d in DOMAINS[1:]])


def _die_with_parent():
    # Nothing started here may outlive a test that is killed (ctest's timeout).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


class Web(peers.Peer):
    """The test CA and nginx on 127.0.0.1:80 and :443 serving `root` under HOST (the fixture's /chunked/NAME
    and /status/CODE included); /auth/NAME serves NAME only to "Authorization: Bearer " + `token`."""

    def __init__(self, workdir, root, token):
        self.ca = peers.TestCA(workdir)
        certificate = self.ca.issue([HOST, "*." + DOMAINS[0]])
        auth = ('location /auth/ { if ($http_authorization != "Bearer %s") { return 401; } alias %s/; }'
                % (token, root))
        self.nginx = peers.Nginx(workdir, root, certificate, http_port=80, https_port=443,
                                 extra_server_conf=auth)

    def start(self):
        self.nginx.start()

    def stop(self):
        self.nginx.stop()

    def env(self):
        """An environment that trusts the test CA and names no proxy."""
        env = self.ca.env()
        for name in PROXY_VARS:
            env.pop(name, None)
        return env

    def requests(self):
        """The access log's lines so far."""
        return self.nginx.access_lines()


class Run:
    def __init__(self, proc, result):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.result = result or {}
        self.ok = self.result.get("ok", False)
        self.error = self.result.get("error")
        # The download's log lines without their timestamps ("ERROR portwick::file: msg=...").
        self.lines = []
        for raw in proc.stdout.splitlines():
            rest = raw.split(" ", 1)[1].lstrip(" ") if " " in raw else raw
            if " portwick::file: " in rest:
                self.lines.append(rest)

    def matching(self, part):
        return [line for line in self.lines if part in line]

    def statuses(self):
        return [reply["status"] for reply in self.result.get("replies", [])]

    def text(self):
        return "exit %s, error %r\nstdout:\n%s\nstderr:\n%s" % (self.returncode, self.error, self.stdout,
                                                                  self.stderr)


def run_download(driver, url, path, id="download-1", token="t0ken-value", seed=None, env=None, user=None,
                 poll_ms=1, timeout=600):
    """Runs one download in the driver; `user` (a uid) runs it unprivileged through setpriv."""
    report = tempfile.NamedTemporaryFile(prefix="download-report-", suffix=".json", delete=False)
    report.close()
    os.chmod(report.name, 0o666)
    args = [driver, "--id", id, "--url", url, "--path", path, "--result", report.name, "--token", token,
            "--poll-ms", str(poll_ms)]
    if seed is not None:
        args += ["--seed", "%d,%d" % seed]
    if user is not None:
        args = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"] + args
    proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env,
                          preexec_fn=_die_with_parent)
    try:
        with open(report.name) as f:
            text = f.read()
        result = json.loads(text) if text.strip() else None
    finally:
        os.unlink(report.name)
    return Run(proc, result)


def CutServer(length, sent, reset=False):
    """A peer that cuts its body short with an end of stream (or a reset), under the maker's name."""
    return peers.CutServer(length, sent, HOST, reset=reset)


Squid = peers.Squid


write_file = peers.write_file
same_content = peers.same_content
