#!/usr/bin/env python3
"""Service shell benchmark: tessamoor's "/echo" against nginx serving the same body with one worker, measured
in one run with the same load generators, plus the service's idle memory and its start-to-listening time.
Over plain HTTP and over TLS on the same certificate (a loopback identity made as the trust command makes
one): HTTP/1.1 over TLS with keep-alive and with a new connection, and so a full handshake, for every
request; HTTP/2 chosen by ALPN.

    bench/shell/run [--binary build/release/src/tessamoor] [--duration 5] [--starts 30]

Runs inside a private network namespace (re-executes itself through tests/integration/netns-run), so the
service's ports are its own. Prints figures; never fails on a figure.
"""

import argparse
import os
import re
import shutil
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
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from peers import tls  # noqa: E402

NETNS_RUN = os.path.join(ROOT, "tests", "integration", "netns-run")
SERVICE_PORT = 63368
NGINX_H1_PORT = 8080
NGINX_H2_PORT = 8081
NGINX_TLS_PORT = 8443
BODY = '{"version":"2.2.0"}'

NGINX_SERVERS = """\
  server {{
    listen 127.0.0.1:{h1};
    listen 127.0.0.1:{h2} http2;
    listen 127.0.0.1:{tls} ssl http2;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /echo {{
      default_type application/json;
      return 200 '{body}';
    }}
  }}
"""


def stop(proc):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGKILL)
    proc.wait(10)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def parse_wrk_latency(text):
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    if not m:
        return float("nan")
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    return float(m.group(1)) * scale


def pin(pid, cpus):
    """Binds every thread of the process and of its children to `cpus`."""
    pids = [pid]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            pids += [int(child) for child in f.read().split()]
    except OSError:
        pass
    for each in pids:
        for tid in os.listdir("/proc/%d/task" % each):
            os.sched_setaffinity(int(tid), cpus)


def plain(port):
    return "http://127.0.0.1:%d/echo" % port


def secure(port):
    return "https://127.0.0.1:%d/echo" % port


def wrk(url, threads, connections, duration, cpu=None, close=False):
    prefix = ["taskset", "-c", str(cpu)] if cpu is not None else []
    # "connection: close" makes wrk open a new connection for every request.
    extra = ["-H", "Connection: close"] if close else []
    out = subprocess.run(
        prefix + ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency"] + extra
        + [url],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=duration + 60)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out.stdout)
    return (float(rps.group(1)) if rps else float("nan"), parse_wrk_latency(out.stdout),
            errors.group(0) if errors else "")


def h2load(url, duration, clients=10, streams=10):
    with tempfile.NamedTemporaryFile(prefix="h2load-", suffix=".log") as log:
        out = subprocess.run(
            ["h2load", "-c%d" % clients, "-m%d" % streams, "-t1", "-D%d" % duration, "--warm-up-time=1",
             "--log-file=" + log.name, url],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=duration + 60)
        latencies = []
        for line in open(log.name):
            parts = line.split("\t")
            if len(parts) >= 3:
                latencies.append(int(parts[2]) / 1000.0)
    rps = re.search(r"finished in [^,]+, ([\d.]+) req/s", out.stdout)
    failed = re.search(r"requests: .*?(\d+) failed", out.stdout)
    p99 = statistics.quantiles(latencies, n=100)[98] if len(latencies) >= 100 else float("nan")
    note = "" if failed and failed.group(1) == "0" else (failed.group(0) if failed else out.stdout[-300:])
    return (float(rps.group(1)) if rps else float("nan"), p99, note)


def burst(url, connections, runs=10):
    """Milliseconds for `connections` new HTTP/2 connections at once to get one reply each (h2load's whole
    run), the median of `runs`: what a page's first requests, or a crowd of new connections, wait."""
    figures = []
    for _ in range(runs):
        out = subprocess.run(["h2load", "-c%d" % connections, "-n%d" % connections, "-t1", url],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        m = re.search(r"finished in ([\d.]+)(us|ms|s),", out.stdout)
        if m:
            figures.append(float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)])
    return statistics.median(figures) if figures else float("nan")


def start_to_listening(binary, runs):
    """Milliseconds from spawning the process to the first accepted connection on the first port."""
    figures = []
    for _ in range(runs):
        t0 = time.perf_counter()
        proc = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(SERVICE_PORT, poll=0.0002)
        figures.append((time.perf_counter() - t0) * 1000)
        stop(proc)
    return figures


def spawn_baseline(runs):
    """The same measure for a process that does nothing (/bin/true): the floor of spawn and poll."""
    figures = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(["/bin/true"])
        figures.append((time.perf_counter() - t0) * 1000)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "src", "tessamoor"))
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--starts", type=int, default=30)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    if os.environ.get("TESSAMOOR_IN_NETNS") != "1":
        os.execv(NETNS_RUN, [NETNS_RUN, "--", sys.executable, os.path.abspath(__file__),
                             "--binary", binary, "--duration", str(args.duration), "--starts", str(args.starts)])

    for tool in ("wrk", "h2load", "nginx"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is missing (scripts/install-deps installs it)" % tool)

    print("machine: %d cores, %s" % (os.cpu_count(), os.uname().release))
    print("binary:  %s" % binary)

    starts = start_to_listening(binary, args.starts)
    floor = spawn_baseline(args.starts)
    print("\nstart to listening (%d runs): median %.2f ms, min %.2f ms, max %.2f ms; spawning and reaping "
          "/bin/true takes %.2f ms (median) of that, so the service itself needs about %.2f ms"
          % (len(starts), statistics.median(starts), min(starts), max(starts), statistics.median(floor),
             statistics.median(starts) - statistics.median(floor)))

    workdir = tempfile.mkdtemp(prefix="bench-shell-")
    # One identity for both servers: the service reads it from its data folder, nginx from the same files.
    chain = tls.Chain(os.path.join(workdir, "chain"))
    folder = os.path.join(workdir, "data", "tessamoor")
    chain.install(folder)
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(nginx_conf(workdir, NGINX_SERVERS.format(h1=NGINX_H1_PORT, h2=NGINX_H2_PORT, tls=NGINX_TLS_PORT,
                                                         certificate=os.path.join(folder, tls.CERTIFICATE),
                                                         key=os.path.join(folder, tls.KEY), body=BODY)))
    service = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, XDG_DATA_HOME=os.path.join(workdir, "data")))
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", workdir], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_port(SERVICE_PORT, poll=0.0002)
        wait_port(NGINX_H1_PORT, poll=0.0002)
        wait_port(NGINX_H2_PORT, poll=0.0002)
        wait_port(NGINX_TLS_PORT, poll=0.0002)
        time.sleep(0.5)
        print("idle after start: RSS %d KiB, %d threads" % (rss_kib(service.pid), threads_of(service.pid)))

        print("\n%-34s %12s %10s   %12s %10s   %7s %7s" % ("load", "tessamoor/s", "p99 ms", "nginx/s", "p99 ms",
                                                          "rps x", "p99 x"))
        rows = []
        for threads, connections in ((1, 10), (1, 100), (2, 10), (2, 100)):
            ours = wrk(plain(SERVICE_PORT), threads, connections, args.duration)
            theirs = wrk(plain(NGINX_H1_PORT), threads, connections, args.duration)
            rows.append(("wrk HTTP/1.1 -t%d -c%d" % (threads, connections), ours, theirs))
        ours = h2load(plain(SERVICE_PORT), args.duration)
        theirs = h2load(plain(NGINX_H2_PORT), args.duration)
        rows.append(("h2load HTTP/2 -c10 -m10", ours, theirs))
        for threads, connections in ((1, 10), (2, 100)):
            ours = wrk(secure(SERVICE_PORT), threads, connections, args.duration)
            theirs = wrk(secure(NGINX_TLS_PORT), threads, connections, args.duration)
            rows.append(("wrk HTTP/1.1 TLS -t%d -c%d" % (threads, connections), ours, theirs))
        for connections in (1, 10):
            ours = wrk(secure(SERVICE_PORT), 1, connections, args.duration, close=True)
            theirs = wrk(secure(NGINX_TLS_PORT), 1, connections, args.duration, close=True)
            rows.append(("wrk TLS handshake/request -c%d" % connections, ours, theirs))
        ours = h2load(secure(SERVICE_PORT), args.duration)
        theirs = h2load(secure(NGINX_TLS_PORT), args.duration)
        rows.append(("h2load HTTP/2 TLS -c10 -m10", ours, theirs))
        # On a small machine the load generator competes with the server for the cores: nginx's single
        # worker leaves wrk a core of its own, the service's workers (one per core) do not. Pinned, each
        # server gets one core and wrk the other, which compares the servers' own cost per request.
        if os.cpu_count() >= 2:
            every = set(range(os.cpu_count()))
            pin(service.pid, {1})
            pin(nginx.pid, {1})
            for connections in (10, 100):
                ours = wrk(plain(SERVICE_PORT), 1, connections, args.duration, cpu=0)
                theirs = wrk(plain(NGINX_H1_PORT), 1, connections, args.duration, cpu=0)
                rows.append(("wrk HTTP/1.1 -t1 -c%d, pinned" % connections, ours, theirs))
            pin(service.pid, every)
            pin(nginx.pid, every)
        for name, ours, theirs in rows:
            print("%-34s %12.0f %10.3f   %12.0f %10.3f   %7.2f %7.2f" % (
                name, ours[0], ours[1], theirs[0], theirs[1], ours[0] / theirs[0], ours[1] / theirs[1]))
            for who, figures in (("tessamoor", ours), ("nginx", theirs)):
                if figures[2]:
                    print("    %s: %s" % (who, figures[2]))
        print("\n%-34s %12s   %12s   %7s" % ("new connections, one request each", "tessamoor ms", "nginx ms",
                                             "time x"))
        for name, ours_url, theirs_url in (("HTTP/2", plain(SERVICE_PORT), plain(NGINX_H2_PORT)),
                                           ("HTTP/2 TLS", secure(SERVICE_PORT), secure(NGINX_TLS_PORT))):
            for connections in (10, 100):
                ours = burst(ours_url, connections)
                theirs = burst(theirs_url, connections)
                print("%-34s %12.2f   %12.2f   %7.2f" % ("%s, %d at once" % (name, connections), ours, theirs,
                                                        ours / theirs))
        time.sleep(1)
        print("\nidle after load: RSS %d KiB, %d threads" % (rss_kib(service.pid), threads_of(service.pid)))
    finally:
        stop(service)
        stop(nginx)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
