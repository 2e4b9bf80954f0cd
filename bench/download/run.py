#!/usr/bin/env python3
"""Download benchmark: one large file (1 GiB by default) fetched from nginx into a file by tessamoor's
download (download_bench: in-process, as the service runs it, with "/progress" asked for it 100 times a
second) and by `curl -o`, alternating in one run, over HTTP and over HTTPS (a throw-away CA), under the
maker's name in a private network namespace. Prints the median wall time of each, the throughput, the ratio
of the medians (curl / tessamoor: above 1.0 means tessamoor is faster), and the peak resident memory of each
process (tessamoor's also above its idle size, measured with a 1-byte download).

    bench/download/run [--bench build/release/bench/download/download_bench] [--size-mib 1024] [--runs 5]
                       [--source /var/tmp/tessamoor-download-bench.bin] [--workdir DIR]

The source file is made once (random bytes) and kept for later runs. Prints figures; never fails on one.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import peers  # noqa: E402
sys.path.insert(0, os.path.dirname(HERE))
from benchlib import timed  # noqa: E402

HOST = "files.vestrel.com"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "download",
                                                        "download_bench"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--source", default="/var/tmp/tessamoor-download-bench.bin")
    parser.add_argument("--workdir")
    args = parser.parse_args()
    if not os.access(args.bench, os.X_OK):
        sys.exit("no download_bench at %s (build the target, or pass --bench)" % args.bench)
    peers.ensure_netns([HOST])

    work = args.workdir or tempfile.mkdtemp(prefix="tessamoor-download-bench-")
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    peers.large_file(args.source, args.size_mib)
    big = os.path.join(root, "big.bin")
    if not os.path.exists(big):
        os.symlink(args.source, big)
    with open(os.path.join(root, "one.bin"), "wb") as f:
        f.write(b"x")
    target = os.path.join(work, "out", "download.bin")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    size = args.size_mib * 1024 * 1024

    ca = peers.TestCA(work)
    certificate = ca.issue([HOST])
    env = ca.env({k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")})
    with peers.Nginx(work, root, certificate, http_port=80, https_port=443):
        commands = {
            "tessamoor": lambda url: [args.bench, url, target, "--poll-ms", "10"],
            "curl": lambda url: ["curl", "-sS", "--fail", "--cacert", ca.cert, "-o", target, url],
        }
        # Warm the page cache, and measure tessamoor's footprint for a 1-byte download.
        timed(["cat", args.source], env)
        _, _, idle_rss = timed(commands["tessamoor"]("http://%s/one.bin" % HOST), env)
        os.unlink(target)

        print("file: %d MiB, runs: %d, tessamoor idle peak RSS: %.1f MiB" % (args.size_mib, args.runs,
                                                                            idle_rss / 1024))
        print("%-6s %-10s %10s %10s %13s" % ("scheme", "tool", "median s", "MiB/s", "peak RSS MiB"))
        for scheme in ("http", "https"):
            url = "%s://%s/big.bin" % (scheme, HOST)
            times = {tool: [] for tool in commands}
            rss = {tool: 0 for tool in commands}
            for _ in range(args.runs):
                for tool, command in commands.items():
                    t, _, r = timed(command(url), env)
                    if os.path.getsize(target) != size:
                        raise RuntimeError("%s wrote %d bytes" % (tool, os.path.getsize(target)))
                    os.unlink(target)
                    times[tool].append(t)
                    rss[tool] = max(rss[tool], r)
            for tool in commands:
                m = statistics.median(times[tool])
                print("%-6s %-10s %10.3f %10.0f %13.1f" % (scheme, tool, m, args.size_mib / m, rss[tool] / 1024))
            ratio = statistics.median(times["curl"]) / statistics.median(times["tessamoor"])
            print("%-6s ratio of medians (curl time / tessamoor time): %.3f; tessamoor peak RSS above idle: "
                  "%.1f MiB" % (scheme, ratio, (rss["tessamoor"] - idle_rss) / 1024))
            sys.stdout.flush()
    if not args.workdir:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
