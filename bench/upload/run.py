#!/usr/bin/env python3
"""Upload benchmark: one large file sent as a multipart form POST to nginx's discarding endpoint (it answers
204 and reads and drops the body), by tessamoor's upload (upload_bench, in-process, as the service runs it)
and by curl -F file=@..., alternating in one run, over HTTP and over HTTPS (a throw-away CA). Prints the
median time of each, the ratio of the medians (curl / tessamoor: above 1.0 means tessamoor is faster), the
throughput, and the peak resident memory of each process (tessamoor's also above its idle size).

    bench/upload/run [--bench build/release/bench/upload/upload_bench] [--size-mib 1024] [--runs 5]
                     [--file /var/tmp/tessamoor-upload-bench.bin]

The file is made once (random bytes) and kept for later runs. Runs inside a private network namespace
(re-executes itself through tests/integration/netns-run). Prints figures; never fails on a figure.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from benchlib import nginx_conf, wait_port  # noqa: E402
NETNS_RUN = os.path.join(ROOT, "tests", "integration", "netns-run")
HTTP_PORT = 8090
HTTPS_PORT = 8443

NGINX_SERVERS = """\
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{http};
    listen 127.0.0.1:{https} ssl;
    ssl_certificate {dir}/server.pem;
    ssl_certificate_key {dir}/server.key;
    location = /discard {{ return 204; }}
  }}
"""


def make_certificates(work):
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bench test CA",
            "-keyout", os.path.join(work, "ca.key"), "-out", os.path.join(work, "ca.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
            os.path.join(work, "server.key"), "-out", os.path.join(work, "server.csr"))
    with open(os.path.join(work, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", os.path.join(work, "server.csr"), "-CA", os.path.join(work, "ca.pem"),
            "-CAkey", os.path.join(work, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
            os.path.join(work, "ext.cnf"), "-out", os.path.join(work, "server.pem"))


def make_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open("/dev/urandom", "rb") as src, open(path + ".part", "wb") as dst:
        left = size
        while left:
            block = src.read(min(left, 1 << 20))
            dst.write(block)
            left -= len(block)
    os.replace(path + ".part", path)


def timed(args, env=None):
    """Runs a command; returns (seconds, peak resident KiB, stdout text, exit status)."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    text = out.decode("utf-8", "replace") + err.decode("utf-8", "replace")
    return seconds, usage.ru_maxrss, text, proc.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "upload", "upload_bench"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--file", default="/var/tmp/tessamoor-upload-bench.bin")
    opts = parser.parse_args()
    if os.environ.get("TESSAMOOR_IN_NETNS") != "1":
        os.execv(NETNS_RUN, [NETNS_RUN, "--", sys.executable] + sys.argv)
    if not os.access(opts.bench, os.X_OK):
        raise SystemExit("no upload_bench at %s (build the target upload_bench, or pass --bench)" % opts.bench)

    size = opts.size_mib * 1024 * 1024
    make_file(opts.file, size)
    with tempfile.TemporaryDirectory(prefix="upload-bench-") as work:
        make_certificates(work)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(nginx_conf(work, NGINX_SERVERS.format(dir=work, http=HTTP_PORT, https=HTTPS_PORT), connections=1024,
                               endless_keepalive=False))
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(work, "nginx.conf")], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_port(HTTP_PORT, poll=0.01)
            wait_port(HTTPS_PORT, poll=0.01)
            print("file: %d MiB, %d runs each, alternating; nginx discarding endpoint" % (opts.size_mib, opts.runs))
            for scheme, port in (("http", HTTP_PORT), ("https", HTTPS_PORT)):
                url = "%s://127.0.0.1:%d/discard" % (scheme, port)
                env = dict(os.environ, SSL_CERT_FILE=os.path.join(work, "ca.pem"))
                for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
                    env.pop(name, None)
                ours, theirs, ours_rss, theirs_rss, ours_above_idle = [], [], [], [], []
                for _ in range(opts.runs):
                    seconds, rss, text, code = timed(
                        ["curl", "-sS", "--noproxy", "*", "--cacert", os.path.join(work, "ca.pem"), "-o",
                         "/dev/null", "-w", "%{http_code} %{size_upload}", "-F", "file=@" + opts.file, url], env)
                    if code != 0 or not text.startswith("204 "):
                        raise SystemExit("curl failed: %s" % text)
                    theirs.append(seconds)
                    theirs_rss.append(rss)
                    seconds, rss, text, code = timed([opts.bench, "--path", opts.file, "--url", url, "--runs", "1"],
                                                     env)
                    m = re.search(r"rss_idle_kib=(\d+).*run 1 seconds=([\d.e+-]+) ok=1 .*rss_peak_kib=(\d+)", text,
                                  re.S)
                    if code != 0 or not m:
                        raise SystemExit("upload_bench failed: %s" % text)
                    ours.append(float(m.group(2)))
                    ours_rss.append(int(m.group(3)))
                    ours_above_idle.append(int(m.group(3)) - int(m.group(1)))
                mo, mc = statistics.median(ours), statistics.median(theirs)
                mib = size / (1024 * 1024)
                print("%-5s tessamoor median %.3f s (%.0f MiB/s)  curl median %.3f s (%.0f MiB/s)  ratio curl/tessamoor "
                      "%.2f" % (scheme, mo, mib / mo, mc, mib / mc, mc / mo))
                print("      peak RSS: tessamoor %d KiB (max %d KiB above idle), curl %d KiB" %
                      (max(ours_rss), max(ours_above_idle), max(theirs_rss)))
                print("      runs: tessamoor %s" % " ".join("%.3f" % s for s in ours))
                print("            curl      %s" % " ".join("%.3f" % s for s in theirs))
        finally:
            if nginx.poll() is None:
                os.kill(nginx.pid, signal.SIGTERM)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(nginx.pid, signal.SIGKILL)
                nginx.wait(10)


if __name__ == "__main__":
    main()
