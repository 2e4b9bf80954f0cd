#!/usr/bin/env python3
"""A page that starts 20 downloads and 10 uploads at once through the page client, in each browser engine,
on the path the client chose, then on plain HTTP and over HTTPS, in the same run (the downloads at nginx's
slow rate unless --fast, so that the page polls while they run): whether every file arrived whole and every transfer ended well, and the times of the page's "/progress" polls (p50, p90, p99,
max).

    bench/browser/many.py [--engines chromium,firefox,webkit] [--downloads 20] [--uploads 10]
                          [--ways chosen,plainHttp,https] [--fast]

Needs what tests/browser/test_engines.py needs (the browser_npm_ci fixture's node_modules in
BROWSER_NODE_MODULES, the built service in TESSAMOOR_BINARY, TESSAMOOR_TEST_VERSION, TESSAMOOR_TEST_ORIGINS,
S3_PEER_DIR), and sets everything up the same way (the service's TLS identity installed, its anchor trusted
by each engine), in a private network namespace. Prints figures; never fails on one.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "browser"))
import test_engines as t  # noqa: E402  (enters the private namespace)

DOWNLOAD_SIZE = 8 * 1024 * 1024
UPLOAD_SIZE = 4 * 1024 * 1024


def quantile(values, share):
    return values[min(len(values) - 1, int(len(values) * share))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engines", default="chromium,firefox,webkit")
    parser.add_argument("--downloads", type=int, default=20)
    parser.add_argument("--uploads", type=int, default=10)
    parser.add_argument("--ways", default="chosen,plainHttp,https")
    parser.add_argument("--fast", action="store_true",
                        help="downloads at full speed (else at nginx's slow rate, 2 MiB/s each, so that the page "
                             "polls for seconds)")
    args = parser.parse_args()
    ways = args.ways.split(",")
    t.Engines.setUpClass()
    try:
        for engine in args.engines.split(","):
            report = t.Engines.run_many(engine, "bench-" + engine, ways, args.downloads, args.uploads,
                                        DOWNLOAD_SIZE, UPLOAD_SIZE, check=False, slow=not args.fast)
            if "error" in report:
                print("%s: %s" % (engine, report["error"]))
                continue
            print("%s (%s)" % (engine, report.get("engine", "?")))
            for way in ways:
                r = report.get(way)
                if not r or "outcomes" not in r:
                    print("  %-9s no service found: %s" % (way, r))
                    continue
                ok = sum(1 for v in r["outcomes"].values() if v == "ok")
                polls = sorted(d for _, d in r["polls"])
                figures = ("p50 %.1f p90 %.1f p99 %.1f max %.1f ms" % (
                    quantile(polls, 0.5), quantile(polls, 0.9), quantile(polls, 0.99), polls[-1])) if polls else "no polls"
                print("  %-9s over %-5s %d/%d ended well, %d/%d downloads whole, %d/%d uploads stored; "
                      "%d polls: %s; all in %.1f s"
                      % (way, r["scheme"], ok, len(r["outcomes"]), r["whole"], args.downloads, r["stored"], args.uploads,
                         len(polls), figures, r["elapsed"] / 1000))
                if way == "chosen":
                    print("  %-9s (%s)" % ("", r["chosen"]))
                failed = sorted(set(v for v in r["outcomes"].values() if v != "ok"))
                if failed:
                    print("  %-9s failures: %s" % ("", failed[:3]))
    finally:
        t.Engines.tearDownClass()


if __name__ == "__main__":
    main()
