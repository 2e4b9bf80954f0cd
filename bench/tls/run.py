#!/usr/bin/env python3
"""GET "/echo" latency while transfers start in parallel: 40 POST "/request" calls at once, each on its own
connection, that end without a byte of TLS (a source outside the maker's domains, refused at once; an http
URL whose connection is refused) or with a refused https connection, against the same "/echo" with nothing
else running.

    bench/tls/run [--binary build/release/src/tessamoor] [--parallel 40] [--rounds 5]

Each transfer makes its client first, whatever its URL, so any TLS set-up the client does per transfer shows
up here as "/echo" waiting for a worker thread. Runs inside a private network and mount namespace whose hosts
file maps the maker's download name to 127.0.0.1 (nothing listens there). Prints figures; never fails on one.
"""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import peers  # noqa: E402

PORT = 63368
NAME = "files.vestrel.com"
KINDS = [
    ("refused source", "https://elsewhere.example/a.bin"),
    ("http, connection refused", "http://%s:9/a.bin" % NAME),
    ("https, connection refused", "https://%s:9/a.bin" % NAME),
]


def echo_ms():
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    start = time.perf_counter()
    conn.request("GET", "/echo")
    reply = conn.getresponse()
    reply.read()
    conn.close()
    assert reply.status == 200
    return (time.perf_counter() - start) * 1000


def transfer(url, n, results):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    body = json.dumps({"id": "bench-%d" % n, "action": 1, "url": url, "path": "~/bench/%d.bin" % n, "body": ""})
    conn.request("POST", "/request", body=body.encode(),
                 headers={"Content-Type": "application/json", "Authorization": "Bearer bench"})
    reply = conn.getresponse()
    reply.read()
    conn.close()
    results.append(reply.status)


def under_load(url, parallel):
    """The /echo latencies (ms) measured one after another while `parallel` transfers start at once."""
    results = []
    threads = [threading.Thread(target=transfer, args=(url, i, results)) for i in range(parallel)]
    barrier_start = time.perf_counter()
    for t in threads:
        t.start()
    latencies = []
    while any(t.is_alive() for t in threads) and time.perf_counter() - barrier_start < 30:
        latencies.append(echo_ms())
    for t in threads:
        t.join(60)
    return latencies, results, (time.perf_counter() - barrier_start) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "src", "tessamoor"))
    parser.add_argument("--parallel", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    peers.ensure_netns([NAME])

    home = tempfile.mkdtemp(prefix="tls-bench-home-")
    env = dict(os.environ, HOME=home)
    for var in ("ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
        env.pop(var, None)
    service = subprocess.Popen([args.binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        peers.wait_for_port(PORT, service)
        idle = [echo_ms() for _ in range(50)]
        print("binary: %s" % args.binary)
        print("/echo alone: median %.2f ms, max %.2f ms" % (statistics.median(idle), max(idle)))
        for name, url in KINDS:
            medians, maxima, walls = [], [], []
            for _ in range(args.rounds):
                latencies, statuses, wall = under_load(url, args.parallel)
                assert len(statuses) == args.parallel and set(statuses) == {417}, statuses
                if latencies:
                    medians.append(statistics.median(latencies))
                    maxima.append(max(latencies))
                walls.append(wall)
            print("%d x %s: /echo median %.2f ms, worst %.2f ms; all %d answered 417 in %.1f ms (median of %d rounds)"
                  % (args.parallel, name, statistics.median(medians), max(maxima), args.parallel,
                     statistics.median(walls), args.rounds))
    finally:
        peers.stop_process(service)


if __name__ == "__main__":
    main()
