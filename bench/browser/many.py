#!/usr/bin/env python3
"""A page that starts 20 downloads and 10 uploads at once through the page client, in each browser engine,
on the path the client chose and then on plain HTTP, in the same run: whether every file arrived whole and
every transfer ended well, and the times of the page's "/progress" polls (p50, p90, p99, max).

    bench/browser/many.py [--engines chromium,firefox,webkit] [--downloads 20] [--uploads 10]

Needs what tests/browser/test_engines.py needs (the browser_npm_ci fixture's node_modules in
BROWSER_NODE_MODULES, the built service in TESSAMOOR_BINARY, TESSAMOOR_TEST_VERSION, TESSAMOOR_TEST_ORIGINS,
S3_PEER_DIR), and sets everything up the same way, in a private network namespace. Prints figures; never
fails on one.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "browser"))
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
    args = parser.parse_args()
    e = t.e
    t.Engines.setUpClass()
    setup = t.Engines
    try:
        e.write_file(os.path.join(setup.docroot, "many.bin"), DOWNLOAD_SIZE, seed=31)
        source = os.path.join(setup.work, "many-upload.bin")
        e.write_file(source, UPLOAD_SIZE, seed=32)
        for engine in args.engines.split(","):
            work = os.path.join(setup.work, "bench-" + engine)
            os.makedirs(work)
            display = ""
            if engine == "webkit":
                if not setup.xvfb:
                    setup.xvfb = t.Xvfb().start()
                display = setup.xvfb.display
            keys = ["%s/many/%s/%d" % (engine, path, n) for path in ("chosen", "plainHttp") for n in range(args.uploads)]
            fields = {k: json.loads(setup.s3.fields(k)) for k in keys}
            config = {
                "engine": engine, "display": display, "workDir": work, "certDir": setup.certs, "anchors": setup.anchors,
                "pageAddress": t.PAGE_ADDRESS, "example": os.path.join(REPO, "docs", "example.html"),
                "client": os.path.join(REPO, "clients", "js", "tessamoor.js"),
                "frameHost": os.path.join(t.HERE, "frame-host.html"), "framePage": os.path.join(t.HERE, "frame.html"),
                "origins": t.ORIGINS, "servicePort": setup.svc.port, "token": e.TOKEN,
                "many": {"downloads": args.downloads, "uploads": args.uploads,
                         "downloadUrl": "https://%s/many.bin" % e.HOST, "downloadPath": os.path.join(work, "f-"),
                         "uploadUrl": setup.s3.upload_url(), "uploadPath": source,
                         "fields": {path: [fields["%s/many/%s/%d" % (engine, path, n)] for n in range(args.uploads)]
                                    for path in ("chosen", "plainHttp")}},
            }
            with open(os.path.join(work, "config.json"), "w") as f:
                json.dump(config, f)
            env = dict(os.environ, NODE_PATH=t.NODE_MODULES, HOME=work)
            out = subprocess.run(["node", t.DRIVER, os.path.join(work, "config.json")], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, timeout=900)
            if out.returncode != 0:
                print("%s: the driver failed: %s" % (engine, out.stderr.decode(errors="replace")))
                continue
            report = json.loads(out.stdout)
            print("%s (%s)" % (engine, report.get("engine", "?")))
            for path in ("chosen", "plainHttp"):
                r = report.get(path)
                if not r or "outcomes" not in r:
                    print("  %-9s no service found: %s" % (path, r))
                    continue
                ok = sum(1 for v in r["outcomes"].values() if v == "ok")
                whole = sum(1 for n in range(args.downloads)
                            if e.same_content(os.path.join(work, "f-%s-%d.bin" % (path, n)),
                                              os.path.join(setup.docroot, "many.bin")))
                want = e.sha256_file(source)
                stored = sum(1 for n in range(args.uploads)
                             if hashlib.sha256(setup.s3.stored("%s/many/%s/%d" % (engine, path, n)) or b"").hexdigest() == want)
                polls = sorted(d for _, d in r["polls"])
                figures = ("p50 %.1f p90 %.1f p99 %.1f max %.1f ms" % (
                    quantile(polls, 0.5), quantile(polls, 0.9), quantile(polls, 0.99), polls[-1])) if polls else "no polls"
                print("  %-9s over %-5s %d/%d ended well, %d/%d downloads whole, %d/%d uploads stored; "
                      "%d polls: %s; all in %.1f s"
                      % (path, r["scheme"], ok, len(r["outcomes"]), whole, args.downloads, stored, args.uploads,
                         len(polls), figures, r["elapsed"] / 1000))
    finally:
        t.Engines.tearDownClass()


if __name__ == "__main__":
    main()
