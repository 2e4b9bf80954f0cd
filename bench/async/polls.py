#!/usr/bin/env python3
"""Where the time of a page's "/progress" polls goes while it runs many transfers at once, from the files the
browser test writes (tests/browser/test_browser.py, its many-transfers case):

    BROWSER_POLL_TRACE=/tmp/polls BROWSER_NETWORK_TRACE=/tmp/net \\
        ctest --test-dir build/release -R browser_example      # or the test file with its environment
    bench/async/polls.py /tmp/polls.true /tmp/polls.false [--network /tmp/net.true] [--bucket-ms 250]

For each poll trace (a JSON list of [start ms, duration ms] pairs, one per poll the page made): the count,
p50, p90, p99 and maximum, then the same per slice of the run by the poll's start time, so that the slow
polls show where they came. With a network trace (Chromium's network events of the same page), the requests
by method, path and priority (CORS preflights included), and the polls' time split into the part before the
request could be sent (its preflight), the wait for a connection, the service's answer and the rest.
Prints figures; never fails on one.
"""

import argparse
import collections
import json


def quantile(values, share):
    return values[min(len(values) - 1, int(len(values) * share))]


def summary(values):
    values = sorted(values)
    return "n=%d p50 %.1f p90 %.1f p99 %.1f max %.1f ms" % (
        len(values), quantile(values, 0.5), quantile(values, 0.9), quantile(values, 0.99), values[-1])


def polls(path, bucket_ms):
    with open(path) as f:
        samples = json.load(f)
    if not samples:
        print("%s: no polls" % path)
        return
    print("%s: %s" % (path, summary([d for _, d in samples])))
    first = min(s for s, _ in samples)
    slices = collections.defaultdict(list)
    for start, duration in samples:
        slices[int((start - first) // bucket_ms)].append(duration)
    for k in sorted(slices):
        print("  %6d-%6d ms: %s" % (k * bucket_ms, (k + 1) * bucket_ms, summary(slices[k])))


def network(path):
    with open(path) as f:
        events = json.load(f)
    requests = {}
    for name, event in events:
        rid = event.get("requestId")
        if name == "Network.requestWillBeSent":
            r = event["request"]
            if "127.0.0.1" not in r["url"]:
                continue
            requests[rid] = {"key": (r["method"], r["url"].rsplit("/", 1)[-1], r.get("initialPriority")),
                             "sent": event["timestamp"]}
        elif rid in requests:
            if name == "Network.responseReceived":
                requests[rid]["timing"] = event["response"].get("timing")
            elif name in ("Network.loadingFinished", "Network.loadingFailed"):
                requests[rid]["end"] = event["timestamp"]
    print("%s: requests to the service by method, path and priority:" % path)
    for key, n in sorted(collections.Counter(r["key"] for r in requests.values()).items()):
        print("  %-8s %-10s %-8s %d" % (key + (n,)))
    parts = collections.defaultdict(list)
    for r in requests.values():
        t = r.get("timing")
        if r["key"][:2] != ("POST", "progress") or not t or "end" not in r:
            continue
        parts["before sending (preflight)"].append((t["requestTime"] - r["sent"]) * 1000)
        parts["waiting for a connection"].append(t["sendStart"])
        parts["sent to answer head"].append(t["receiveHeadersEnd"] - t["sendStart"])
        parts["rest"].append((r["end"] - t["requestTime"]) * 1000 - t["receiveHeadersEnd"])
        parts["whole poll"].append((r["end"] - r["sent"]) * 1000)
    for name, values in parts.items():
        print("  polls, %-28s %s" % (name + ":", summary(values)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("traces", nargs="*", help="poll traces (BROWSER_POLL_TRACE files)")
    parser.add_argument("--network", action="append", default=[], help="network traces (BROWSER_NETWORK_TRACE)")
    parser.add_argument("--bucket-ms", type=float, default=250)
    args = parser.parse_args()
    for path in args.traces:
        polls(path, args.bucket_ms)
    for path in args.network:
        network(path)


if __name__ == "__main__":
    main()
