#!/usr/bin/env python3
"""How many asynchronous transfers should run at once: twenty downloads of 100 MiB each from nginx (plain
HTTP under the maker's name, in a private network namespace) through the running service, at most K at a
time for each K given (the page's side keeps the others back and starts one whenever one ends, each a
one-call "/request", which the service never bounds), then all twenty at once with "Prefer: respond-async"
(the service's own bound decides), followed through "/progress". Prints the median wall time of the whole
batch per K and its ratio to the unbounded batch; the smallest K whose time matches the unbounded one is the
bound to choose.

    bench/async/bound.py --binary build/release/src/tessamoor [--bounds 1,2,3,4,6,8,12,20] [--runs 3]
                         [--count 20] [--size-mib 100] [--dir /var/tmp]

The targets are written under --dir (a real disk, as a page's downloads are) and removed after each batch.
Prints figures; never fails on one.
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
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import peers  # noqa: E402

HOST = "files.vestrel.com"
PORT = 63368
HEADERS = {"Content-Type": "application/json", "Authorization": "Bearer bench"}


def post(path, body, headers=HEADERS, timeout=900):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request("POST", path, body=json.dumps(body), headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def body(n, folder):
    return {"id": "bound-%d" % n, "url": "http://%s/f.bin" % HOST, "body": "", "path": os.path.join(folder, "%d" % n),
            "action": 1}


def batch_bounded(count, bound, folder):
    """Twenty one-call downloads, at most `bound` at a time; the wall time of the batch."""
    next_index = [0]
    lock = threading.Lock()
    failures = []

    def worker():
        while True:
            with lock:
                n = next_index[0]
                next_index[0] += 1
            if n >= count:
                return
            status, data = post("/request", body(n, folder))
            if status != 200:
                failures.append((status, data[:200]))

    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(bound)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if failures:
        raise RuntimeError("downloads failed: %r" % failures[:3])
    return elapsed


def batch_async(count, folder):
    """All at once with "Prefer: respond-async", followed through "/progress" until every one has ended."""
    start = time.monotonic()
    for n in range(count):
        status, data = post("/request", body(n, folder), headers=dict(HEADERS, Prefer="respond-async"))
        if status != 202:
            raise RuntimeError("not started: %d %r" % (status, data[:200]))
    left = set(range(count))
    deadline = time.monotonic() + 900
    while left and time.monotonic() < deadline:
        for n in list(left):
            status, data = post("/progress", {"id": "bound-%d" % n})
            reply = json.loads(data)
            if reply.get("ended"):
                if reply.get("error"):
                    raise RuntimeError("download %d failed: %s" % (n, reply["error"]))
                left.discard(n)
        time.sleep(0.02)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--bounds", default="1,2,3,4,6,8,12,20")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--dir", default="/var/tmp")
    args = parser.parse_args()
    bounds = [int(b) for b in args.bounds.split(",")]
    binary = os.path.abspath(args.binary)
    peers.ensure_netns([HOST])

    work = tempfile.mkdtemp(prefix="tessamoor-bound-bench-")
    root = os.path.join(work, "www")
    os.makedirs(root)
    with open(os.path.join(root, "f.bin"), "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(1 << 20))
    nginx = peers.Nginx(work, root, http_port=80)
    nginx.start()
    proc = peers.start_service(binary, PORT)
    times = {b: [] for b in bounds + ["async"]}
    try:
        for _ in range(args.runs):
            # Bounds take turns run by run, so that a change in the machine's load shows in all alike.
            for bound in bounds + ["async"]:
                folder = tempfile.mkdtemp(prefix="targets-", dir=args.dir)
                try:
                    if bound == "async":
                        times[bound].append(batch_async(args.count, folder))
                    else:
                        times[bound].append(batch_bounded(args.count, bound, folder))
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
                print("  %s: %.2f s" % (bound, times[bound][-1]), flush=True)
        unbounded = statistics.median(times[bounds[-1]])
        print("%d downloads of %d MiB, plain HTTP on loopback, targets in %s, %d runs"
              % (args.count, args.size_mib, args.dir, args.runs))
        print("%-22s %10s %10s %10s" % ("at most at once", "median s", "MiB/s", "ratio"))
        for bound in bounds + ["async"]:
            median = statistics.median(times[bound])
            label = "service's bound (async)" if bound == "async" else str(bound)
            print("%-22s %10.2f %10.0f %10.2f" % (label, median, args.count * args.size_mib / median,
                                                   median / unbounded))
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
