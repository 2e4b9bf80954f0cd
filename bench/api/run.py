#!/usr/bin/env python3
"""Relay API over HTTP: POST "/progress" with a small JSON body against GET "/echo", measured in one run with
the same load generators (wrk over HTTP/1.1 with keep-alive, h2load over HTTP/2 with prior knowledge), and
the "/progress" rate as a share of the "/echo" rate (the goal is at least 80%).

    bench/api/run [--binary build/release/src/tessamoor] [--duration 5] [--rounds 3] [--id some-id]

The registry is filled only by transfers, so unless a transfer has written the polled identifier the
"/progress" figures are those of the "Unknown" reply, which also writes one ERROR line per request (to a pipe
read and discarded here, as a terminal or a log collector would). For the in-process figures against a
registry of 100,000 entries see api_bench.

Runs inside a private network namespace (re-executes itself through tests/integration/netns-run), so the
service's ports are its own. Prints figures; never fails on a figure.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from benchlib import wait_port  # noqa: E402
NETNS_RUN = os.path.join(ROOT, "tests", "integration", "netns-run")
PORT = 63368


def wrk(path, connections, threads, duration, script=None):
    args = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + ["http://127.0.0.1:%d%s" % (PORT, path)], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=duration + 60)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out.stdout)
    problems = re.findall(r"Non-2xx or 3xx responses: \d+|Socket errors: .*", out.stdout)
    return float(rps.group(1)) if rps else float("nan"), "; ".join(problems)


def h2load(path, duration, body=None, clients=10, streams=10):
    args = ["h2load", "-c%d" % clients, "-m%d" % streams, "-t1", "-D%d" % duration, "--warm-up-time=1"]
    if body:
        args += ["-d", body, "-H", "content-type: application/json"]
    out = subprocess.run(args + ["http://127.0.0.1:%d%s" % (PORT, path)], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=duration + 60)
    rps = re.search(r"finished in [^,]+, ([\d.]+) req/s", out.stdout)
    failed = re.search(r"requests: .*?(\d+) failed", out.stdout)
    status = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out.stdout)
    note = ""
    if not failed or failed.group(1) != "0":
        note = failed.group(0) if failed else out.stdout[-300:]
    elif status and status.group(3) != "0":
        note = "%s 4xx replies" % status.group(3)
    return float(rps.group(1)) if rps else float("nan"), note


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "src", "tessamoor"))
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--id", default="bench-transfer")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    if os.environ.get("TESSAMOOR_IN_NETNS") != "1":
        os.execv(NETNS_RUN, [NETNS_RUN, "--", sys.executable, os.path.abspath(__file__), "--binary", binary,
                             "--duration", str(args.duration), "--id", args.id, "--rounds", str(args.rounds)])
    for tool in ("wrk", "h2load"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is missing (scripts/install-deps installs it)" % tool)

    workdir = tempfile.mkdtemp(prefix="bench-api-")
    body_file = os.path.join(workdir, "progress.json")
    with open(body_file, "w") as f:
        f.write('{"id":"%s"}' % args.id)
    script = os.path.join(workdir, "progress.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = \'{"id":"%s"}\'\n'
                'wrk.headers["Content-Type"] = "application/json"\n' % args.id)

    print("machine: %d cores, %s" % (os.cpu_count(), os.uname().release))
    print("binary:  %s" % binary)
    service = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = [0]

    def drain():
        for _ in service.stdout:
            lines[0] += 1

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        wait_port(PORT, poll=0.001)
        # Rounds alternate the two paths so that a machine whose load changes during the run weighs on both.
        loads = [
            ("wrk HTTP/1.1 -t2 -c100", lambda: wrk("/echo", 100, 2, args.duration),
             lambda: wrk("/progress", 100, 2, args.duration, script)),
            ("h2load HTTP/2 -c10 -m10", lambda: h2load("/echo", args.duration),
             lambda: h2load("/progress", args.duration, body_file)),
        ]
        print("\n%-28s %22s %22s %9s" % ("load (median of rounds)", "/echo req/s", "/progress req/s", "share"))
        for name, echo_run, progress_run in loads:
            echo, progress = [], []
            for _ in range(args.rounds):
                echo.append(echo_run())
                progress.append(progress_run())
            e = statistics.median(f[0] for f in echo)
            p = statistics.median(f[0] for f in progress)
            print("%-28s %22.0f %22.0f %8.0f%%" % (name, e, p, 100.0 * p / e))
            print("    rounds: /echo %s; /progress %s" % (" ".join("%.0f" % f[0] for f in echo),
                                                        " ".join("%.0f" % f[0] for f in progress)))
            for who, figures in (("/echo", echo), ("/progress", progress)):
                for f in figures:
                    if f[1]:
                        print("    %s: %s" % (who, f[1]))
        print("\nlog lines written during the run: %d" % lines[0])
    finally:
        if service.poll() is None:
            os.kill(service.pid, signal.SIGKILL)
        service.wait(10)
        reader.join(5)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
