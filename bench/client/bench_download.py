#!/usr/bin/env python3
"""Download throughput of the HTTP client beside curl.

Downloads one large file (1 GiB by default) from a local nginx, over HTTP and HTTPS, into /dev/null and into
a file, with tools/fetch (the tessamoor client) and with `curl -o`, alternating the two in the same run.
Prints the median wall time and throughput of each, the median CPU time (user + system), the ratio of the
medians (curl's time over fetch's: above 1.0 means fetch is faster) and the peak resident memory of each
(from /usr/bin/time -v), with fetch's idle figure (a 1-byte download) for comparison. On a loaded machine
the wall times scatter; the CPU times show what each tool itself costs.

    bench_download.py --fetch build/release/tools/fetch/fetch [--size-mib 1024] [--runs 5] [--workdir DIR]

A benchmark, not a test: it prints figures and never fails on a time.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import peers  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import timed  # noqa: E402

HOST = "files.vestrel.com"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fetch", required=True)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workdir")
    args = parser.parse_args()

    work = args.workdir or tempfile.mkdtemp(prefix="tessamoor-bench-")
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    big = os.path.join(root, "big.bin")
    size = args.size_mib * 1024 * 1024
    if not os.path.exists(big) or os.path.getsize(big) != size:
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(args.size_mib):
                f.write(block[i % 251:] + block[: i % 251])
    with open(os.path.join(root, "one.bin"), "wb") as f:
        f.write(b"x")
    out_file = os.path.join(work, "download.out")

    ca = peers.TestCA(work)
    cert = ca.issue([HOST])
    env = ca.env({k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")})
    with peers.Nginx(work, root, cert) as web:
        resolve_http = "%s:%d:127.0.0.1" % (HOST, web.http_port)
        resolve_https = "%s:%d:127.0.0.1" % (HOST, web.https_port)
        urls = {
            "http": "http://%s:%d/big.bin" % (HOST, web.http_port),
            "https": "https://%s:%d/big.bin" % (HOST, web.https_port),
        }
        fetch_base = [args.fetch, "--no-system-proxy", "--resolve", HOST + ":127.0.0.1"]
        curl_base = ["curl", "-sS", "--fail", "--cacert", ca.cert, "--resolve", resolve_http, "--resolve",
                     resolve_https]

        # Warm the page cache and measure fetch's idle footprint.
        timed(["cat", big], env)
        _, _, idle_rss = timed(fetch_base + ["-o", "/dev/null", "http://%s:%d/one.bin" % (HOST, web.http_port)], env)

        print("file: %d MiB, runs: %d, fetch idle peak RSS: %.1f MiB" % (args.size_mib, args.runs, idle_rss / 1024))
        print("%-6s %-6s %-6s %10s %8s %10s %12s" % ("scheme", "target", "tool", "median s", "MiB/s", "CPU s",
                                                   "peak RSS MiB"))
        for scheme in ("http", "https"):
            for target in ("/dev/null", out_file):
                times = {"fetch": [], "curl": []}
                cpus = {"fetch": [], "curl": []}
                rss = {"fetch": 0, "curl": 0}
                for _ in range(args.runs):
                    for tool in ("fetch", "curl"):
                        base = fetch_base if tool == "fetch" else curl_base
                        t, c, r = timed(base + ["-o", target, urls[scheme]], env)
                        if target != "/dev/null":
                            if os.path.getsize(target) != size:
                                raise RuntimeError("%s wrote %d bytes" % (tool, os.path.getsize(target)))
                            os.unlink(target)
                        times[tool].append(t)
                        cpus[tool].append(c)
                        rss[tool] = max(rss[tool], r)
                label = "null" if target == "/dev/null" else "file"
                for tool in ("fetch", "curl"):
                    m = statistics.median(times[tool])
                    print("%-6s %-6s %-6s %10.3f %8.0f %10.3f %12.1f" % (
                        scheme, label, tool, m, args.size_mib / m, statistics.median(cpus[tool]), rss[tool] / 1024))
                ratio = statistics.median(times["curl"]) / statistics.median(times["fetch"])
                cpu_ratio = statistics.median(cpus["curl"]) / statistics.median(cpus["fetch"])
                print("%-6s %-6s ratio of medians, curl / fetch: wall %.3f, CPU %.3f; fetch RSS above idle: %.1f MiB"
                      % (scheme, label, ratio, cpu_ratio, (rss["fetch"] - idle_rss) / 1024))
    if not args.workdir:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
