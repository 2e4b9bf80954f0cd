#!/usr/bin/env python3
"""What a durable replace costs: whole downloads through the running service (POST "/request", plain HTTP
from nginx under the maker's name, in a private network namespace), each replacing a file that exists, for
a few sizes, with each binary given. A binary that flushes the finished file and its directory beside one
that does not shows the price of the flushes. Prints the median and the 90th percentile wall time of one
download per size and binary, and the ratio of the medians to the first binary's.

    bench/download/durable.py --binary build/release/src/tessamoor [--binary OTHER]... [--runs 30]
                              [--dir /var/tmp] [--sizes-kib 64,1024,65536]

The targets are written under --dir (on the disk whose flushes are measured; not a tmpfs). Binaries take
turns download by download, so that a change in the machine's load shows in all of them alike. Prints
figures; never fails on one.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import peers  # noqa: E402

HOST = "files.vestrel.com"
FIRST_PORT = 63368


def download(port, name, target):
    body = json.dumps({"id": "durable-" + name, "url": "http://%s/%s" % (HOST, name), "body": "", "path": target,
                       "action": 1})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.monotonic()
    conn.request("POST", "/request", body=body,
                 headers={"Content-Type": "application/json", "Authorization": "Bearer bench"})
    reply = conn.getresponse()
    data = reply.read()
    elapsed = time.monotonic() - start
    conn.close()
    if reply.status != 200:
        raise RuntimeError("download of %s failed: %d %r" % (name, reply.status, data[:300]))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", required=True)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--dir", default="/var/tmp")
    parser.add_argument("--sizes-kib", default="64,1024,65536")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in args.binary]
    sizes = [int(s) * 1024 for s in args.sizes_kib.split(",")]
    peers.ensure_netns([HOST])

    work = tempfile.mkdtemp(prefix="tessamoor-durable-bench-")
    targets = tempfile.mkdtemp(prefix="tessamoor-durable-targets-", dir=args.dir)
    root = os.path.join(work, "www")
    os.makedirs(root)
    for size in sizes:
        with open(os.path.join(root, "f%d.bin" % size), "wb") as f:
            f.write(os.urandom(size))
    nginx = peers.Nginx(work, root, http_port=80)
    nginx.start()
    services = []
    try:
        for i, binary in enumerate(binaries):
            services.append(peers.start_service(binary, FIRST_PORT + i))
        times = {(b, s): [] for b in range(len(binaries)) for s in sizes}
        for size in sizes:
            name = "f%d.bin" % size
            runs = args.runs if size <= 8 << 20 else max(3, args.runs // 6)
            for b in range(len(binaries)):
                target = os.path.join(targets, "%d-%s" % (b, name))
                download(FIRST_PORT + b, name, target)  # the file exists from here on
            for _ in range(runs):
                for b in range(len(binaries)):
                    target = os.path.join(targets, "%d-%s" % (b, name))
                    times[(b, size)].append(download(FIRST_PORT + b, name, target))
        print("durable replace: one download over an existing file, plain HTTP on loopback, targets in %s"
              % args.dir)
        print("%-10s %-50s %10s %10s %8s" % ("size", "binary", "median ms", "p90 ms", "ratio"))
        for size in sizes:
            base = statistics.median(times[(0, size)])
            for b, binary in enumerate(binaries):
                t = sorted(times[(b, size)])
                median = statistics.median(t)
                p90 = t[min(len(t) - 1, int(len(t) * 0.9))]
                print("%-10s %-50s %10.2f %10.2f %8.2f" % ("%d KiB" % (size // 1024), binary[-50:], median * 1e3,
                                                           p90 * 1e3, median / base))
    finally:
        for proc in services:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(targets, ignore_errors=True)


if __name__ == "__main__":
    main()
