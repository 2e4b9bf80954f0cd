#!/usr/bin/env python3
"""A large download whose connection breaks: the running service (POST "/request") beside aria2c and
`curl -C - --retry`, each fetching the same file from nginx (plain HTTP, under the maker's name) through a
TCP relay of the tests' own that resets the first, second and fourth connection and stalls the third after
a set number of bytes. Each tool gets a fresh relay with the same plan; every file is checked against the
source. Prints the median, min and max wall time of each tool and how many connections it used.

    bench/resume/run [--runs 3] [--size-mib 256] [--stall 2] [--no-build]

All three give up on a stalled connection after --stall seconds: the service through its stall limit
(TESSAMOOR_TEST_STALL_LIMIT_MS), aria2c with --timeout, curl with --speed-limit 1 --speed-time. The pauses
before a new try are each tool's own: the service and aria2c ask again at once after a try that brought
bytes (aria2c's --retry-wait only applies to 503 replies), curl waits --retry-delay 1 s (it takes no less).
Each row without faults goes through the same relay. Runs in a private network namespace
(re-executes itself through tests/integration/netns-run). Prints figures; never fails on a figure.
"""

import argparse
import hashlib
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import peers  # noqa: E402
from peers import network_faults as nf  # noqa: E402

HOST = "files.vestrel.com"
PORT = 63368
MIB = 1024 * 1024
TRIES = 5  # new tries after the first, for aria2c and curl as for the service


def plan(size):
    """Three resets and one stall, spread over the body (the offsets count bytes of each connection)."""
    return [("reset", size * 15 // 100), ("reset", size * 27 // 100), ("stall", size * 20 // 100),
            ("reset", size * 12 // 100)]


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            sha.update(block)
    return sha.hexdigest()


def service_fetch(url, target, size, stall):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=600)
    body = json.dumps({"id": "bench-resume", "url": url, "body": "", "path": target, "action": 1})
    conn.request("POST", "/request", body=body,
                 headers={"Content-Type": "application/json", "Authorization": "Bearer bench"})
    reply = conn.getresponse()
    text = reply.read()
    conn.close()
    return reply.status == 200, text.decode(errors="replace")


def aria2_fetch(url, target, size, stall):
    out = subprocess.run(["aria2c", "--console-log-level=warn", "--summary-interval=0", "--async-dns=false", "--show-console-readout=false", "--timeout=%d" % stall, "--connect-timeout=%d" % stall,
                          "--max-tries=%d" % (TRIES + 1), "--retry-wait=1", "--split=1",
                          "--max-connection-per-server=1", "--allow-overwrite=true", "--auto-file-renaming=false",
                          "--file-allocation=none", "--dir", os.path.dirname(target), "--out",
                          os.path.basename(target), url], capture_output=True, text=True, timeout=600)
    return out.returncode == 0, (out.stdout + out.stderr).strip()


def curl_fetch(url, target, size, stall):
    out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", target, "-C", "-", "--retry", str(TRIES),
                          "--retry-delay", "1", "--retry-all-errors", "--speed-limit", "1", "--speed-time",
                          str(stall), url], capture_output=True, text=True, timeout=600)
    return out.returncode == 0, out.stderr.strip()


TOOLS = [("tessamoor", service_fetch), ("aria2c", aria2_fetch), ("curl -C - --retry", curl_fetch)]
if os.environ.get("RESUME_ONLY"):
    TOOLS = [t for t in TOOLS if t[0].startswith(os.environ["RESUME_ONLY"])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "src", "tessamoor"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--stall", type=int, default=2, help="seconds without a byte before a tool gives up")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--data-dir", default="/var/tmp")
    args = parser.parse_args()

    if os.environ.get("TESSAMOOR_IN_NETNS") != "1" and not args.no_build:
        peers.build_release(ROOT)
    binary = os.path.abspath(args.binary)
    peers.ensure_netns([HOST])
    for tool in ("aria2c", "curl", "nginx"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is missing (scripts/install-deps --test installs it)" % tool)

    size = args.size_mib * MIB
    work = tempfile.mkdtemp(prefix="tessamoor-resume-", dir=args.data_dir)
    www = os.path.join(work, "www")
    os.makedirs(www)
    source = os.path.join(args.data_dir, "tessamoor-compare-%d.bin" % args.size_mib)
    peers.large_file(source, args.size_mib)
    os.symlink(source, os.path.join(www, "big.bin"))
    expected = digest(source)

    nginx = peers.Nginx(work, www, http_port=80)
    nginx.start()
    env = dict(os.environ, TESSAMOOR_TEST_STALL_LIMIT_MS=str(args.stall * 1000))
    for name in ("ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"):
        env.pop(name, None)
    service = peers.start_service(binary, PORT, env=env)
    rows = [(name, faults) for name, _ in TOOLS for faults in (True, False)]
    times = {row: [] for row in rows}
    connections = {row: [] for row in rows}
    try:
        for run in range(args.runs):
            for (name, fetch), faults in [(tool, faults) for tool in TOOLS for faults in (True, False)]:
                target = os.path.join(work, "out-%d.bin" % run)
                with nf.FaultRelay(80, plan(size) if faults else []) as relay:
                    url = "http://%s:%d/big.bin" % (HOST, relay.port)
                    started = time.monotonic()
                    ok, text = fetch(url, target, size, args.stall)
                    took = time.monotonic() - started
                    used = relay.accepted
                whole = ok and os.path.exists(target) and digest(target) == expected
                if whole:
                    times[(name, faults)].append(took)
                    connections[(name, faults)].append(used)
                else:
                    print("%s, run %d: failed (%s)" % (name, run + 1, text[-600:]))
                if os.path.exists(target):
                    os.remove(target)
    finally:
        os.kill(service.pid, signal.SIGTERM)
        service.wait(timeout=10)
        nginx.stop()
        shutil.rmtree(work, True)

    load = os.getloadavg()
    print("%d MiB through 3 resets and 1 stall of %d s (nginx behind the tests' relay), %d runs, "
          "load average %.2f" % (args.size_mib, args.stall, args.runs, load[0]))
    print("%-20s %-9s %10s %10s %10s %12s" % ("tool", "faults", "median s", "min s", "max s", "connections"))
    for row in rows:
        label = "3+1" if row[1] else "none"
        if times[row]:
            print("%-20s %-9s %10.2f %10.2f %10.2f %12s" % (row[0], label, statistics.median(times[row]),
                                                            min(times[row]), max(times[row]),
                                                            "/".join(map(str, connections[row]))))
        else:
            print("%-20s %-9s %10s" % (row[0], label, "failed"))


if __name__ == "__main__":
    main()
