#!/usr/bin/env python3
"""Whether each browser engine carries parallel fetches to the service over each way of reaching it: rounds
of N parallel fetches of /echo from an allowed https page, at https://127.0.0.1:PORT, https://localhost:PORT
and http://127.0.0.1:PORT, with the service's TLS identity installed and its anchor trusted as in the
browser tests. Prints, per engine and URL, how many fetches of each round answered, the first failures and
the protocols the browser reports. This is how the page client's order of preference per engine was chosen.

    bench/browser/parallel.py [--engines chromium,firefox,webkit] [--rounds 24] [--fetches 30] [--gap-ms 0]
                              [--firefox-pref NAME=JSON ...] [--stand-in]

Needs what tests/browser/test_engines.py needs, and sets everything up the same way, in a private network
namespace. Prints figures; never fails on one.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "browser"))
import test_engines as t  # noqa: E402  (enters the private namespace)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engines", default="chromium,firefox,webkit")
    parser.add_argument("--rounds", type=int, default=24)
    parser.add_argument("--fetches", type=int, default=30)
    parser.add_argument("--gap-ms", type=int, default=0, help="the pause between two rounds")
    parser.add_argument("--firefox-pref", action="append", default=[], metavar="NAME=JSON",
                        help="a Firefox preference for the run, e.g. network.http.http2.enabled=false")
    parser.add_argument("--stand-in", action="store_true",
                        help="also at https://127.0.0.1:8443: node's HTTP/2 server on the service's certificate")
    args = parser.parse_args()
    t.Engines.setUpClass()
    setup = t.Engines
    standin = None
    try:
        port = setup.svc.port
        prefs = {name: json.loads(value) for name, value in (p.split("=", 1) for p in args.firefox_pref)}
        bases = ["https://127.0.0.1:%d" % port, "https://localhost:%d" % port, "http://127.0.0.1:%d" % port]
        if args.stand_in:
            # node's own HTTP/2 server on the service's certificate, beside the service.
            standin = subprocess.Popen(["node", os.path.join(HERE, "h2-echo.js"),
                                        os.path.join(setup.identity, t.tls.CERTIFICATE),
                                        os.path.join(setup.identity, t.tls.KEY), "127.0.0.1", "8443"],
                                       stdout=subprocess.PIPE)
            standin.stdout.readline()
            bases.append("https://127.0.0.1:8443")
        for engine in args.engines.split(","):
            report = setup.run_driver(engine, "parallel-" + engine, {
                "parallel": {"bases": bases, "rounds": args.rounds, "fetches": args.fetches,
                             "gapMs": args.gap_ms},
                "firefoxPrefs": prefs}, check=False)
            if "error" in report:
                print("%s: the driver failed: %s" % (engine, report["error"]))
                continue
            print("%s (%s)" % (engine, report.get("engine", "?")))
            for base, r in report["parallel"].items():
                whole = sum(1 for n in r["answered"] if n == args.fetches)
                print("  %-24s %2d/%d rounds whole, answered per round %s, protocols %s, %.1f s%s"
                      % (base, whole, args.rounds, r["answered"], r["protocols"], r["ms"] / 1000,
                         (", failures: %s" % r["failures"]) if r["failures"] else ""))
    finally:
        if standin:
            standin.kill()
            standin.wait()
        t.Engines.tearDownClass()


if __name__ == "__main__":
    main()
