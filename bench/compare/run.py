#!/usr/bin/env python3
"""The side-by-side table: the running service against the tools people already use, on the same files and
endpoints, in one run on this machine.

- Transfers through POST "/request" (download: GET with the bearer token into a file; upload: the multipart
  form POST of a local file) against curl doing the same (`curl -o`, `curl -F`), 1 GiB and 100 MiB, over HTTP
  and HTTPS, direct and through squid (absolute-form requests over HTTP, a CONNECT tunnel for HTTPS). The
  files come from nginx under the maker's name; uploads go to an nginx endpoint that reads the whole body
  before it answers 204. The service flushes a downloaded file to disk before it renames it into place and
  curl does not, so each download row also gives curl's figure with its file flushed afterwards, and the
  disk's own: the same bytes written from memory into the same directory and flushed as the service flushes
  them, the network left out.
- Small transfers: 200 downloads of 64 KiB over HTTPS, one after another and 16 at a time, against curl
  fetching the same URLs with a new process and connection each.
- GET "/echo" and POST "/progress" against nginx answering the same bytes (one worker), with wrk (HTTP/1.1,
  keep-alive; "/echo" also with one and two load threads and 1, 10 and 100 connections) and h2load (HTTP/2,
  prior knowledge): requests per second and p99 latency, and the CPU seconds each server used. Under each
  row, what the scheduler says of each server's threads during its load: seconds on a core, seconds runnable
  but waiting for one, and how many times they were put on one. Waiting time where the other server has none
  means the server's threads and the load generator's are more than the cores. "/progress" asks for a
  download the service has finished.
- The service's resident memory: idle after start, and its peak during each row (VmHWM, reset before each
  row through /proc/PID/clear_refs).
- The CPU time (user and system) each transfer cost the service and curl, medians: where a peer (squid)
  limits both tools, the one that uses less CPU leaves more of the machine to the peer. Beside it, the CPU
  seconds nginx and squid spent during each side's transfers: a peer that spends about one CPU second per
  second of transfer (nginx runs one worker, squid one process) is the row's bound.

Throughput ratios are curl's median time over ours (above 1.0: we are faster); rate ratios are ours over
nginx's; p99 ratios are ours over nginx's (below 1.0: we are better). Each figure is a median of the runs,
with min and max.

    bench/compare/run [--runs 3] [--duration 5] [--quick] [--no-build] [--only REGEX]

Builds the release binary first (cmake --preset release) unless --no-build. Runs inside a private network
namespace (re-executes itself through tests/integration/netns-run). Prints figures; never fails on a figure.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import peers  # noqa: E402
sys.path.insert(0, os.path.dirname(HERE))
from benchlib import nginx_conf  # noqa: E402

HOST = "files.vestrel.com"
TOKEN = "bench-token"
DIRECT_PORT = 63368
PROXIED_PORT = 63369
ECHO_BODY = None  # the service's own /echo reply, read at start
# The page polls the transfers it started: "/progress" is asked for the download of the table (complete by
# then; with --quick too, since the transfers run first).
PROGRESS_ID = "bench-dl"
PROGRESS_BODY = json.dumps({"id": PROGRESS_ID})
FIELDS = [("key", "uploads/bench.bin"), ("AWSAccessKeyId", "AKIDBENCH"), ("x-amz-security-token", "token"),
          ("policy", "cG9saWN5"), ("signature", "c2lnbmF0dXJl")]
SMALL_COUNT = 200
SMALL_SIZE = 64 * 1024
SMALL_PARALLEL = 16
# /echo over HTTP/1.1 with each load: (wrk threads, connections).
ECHO_LOADS = [(1, 1), (1, 10), (1, 100), (2, 10), (2, 100)]
PROXY_VARS = ["ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
              "no_proxy", "REQUEST_METHOD"]


# -- the service --------------------------------------------------------------------------------------------

class Service(peers.Peer):
    def __init__(self, binary, env, port):
        self.binary = binary
        self.env = env
        self.port = port

    def start(self):
        self.process = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=self.env)
        peers.wait_for_port(self.port, self.process)

    def status(self, field):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return -1

    def cpu_seconds(self):
        """User and system CPU time the service has used so far."""
        return process_cpu_seconds(self.process.pid)

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.process.pid, "w") as f:
            f.write("5")

    def post(self, path, body, headers=None, timeout=900):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            h = {"Content-Type": "application/json"}
            h.update(headers or {})
            conn.request("POST", path, body=body, headers=h)
            reply = conn.getresponse()
            return reply.status, reply.read()
        finally:
            conn.close()


def process_cpu_seconds(pid):
    """User and system CPU time a process has used so far (0 once it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_pids(pid):
    """A process and its children (nginx's master and its worker)."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent == pid:
                pids.append(int(entry))
    return pids


def sched_totals(pids):
    """What the scheduler says of every thread of these processes so far: seconds on a core, seconds runnable
    but waiting for one, and how many times they were put on a core (/proc/PID/task/TID/schedstat)."""
    on_core = waiting = slices = 0
    for pid in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    run_ns, wait_ns, count = (int(v) for v in f.read().split())
            except (OSError, ValueError):
                continue
            on_core += run_ns
            waiting += wait_ns
            slices += count
    return on_core / 1e9, waiting / 1e9, slices


def tree_cpu_seconds(pid):
    """The CPU time of a process and of its children (nginx's master and its worker)."""
    return sum(process_cpu_seconds(p) for p in tree_pids(pid))


def service_env(ca, proxy=None):
    env = dict(os.environ)
    for name in PROXY_VARS:
        env.pop(name, None)
    env = ca.env(env)
    if proxy:
        env["HTTP_PROXY"] = proxy
        env["HTTPS_PROXY"] = proxy
    return env


# -- one transfer each way ----------------------------------------------------------------------------------

def ours_transfer(svc, kind, request):
    """Runs one transfer through POST /request; returns its seconds."""
    start = time.monotonic()
    status, reply = svc.post("/request", json.dumps(request), {"Authorization": "Bearer " + TOKEN})
    elapsed = time.monotonic() - start
    if status != 200:
        raise RuntimeError("%s through /request: %d %r" % (kind, status, reply[:300]))
    return elapsed


def ours_download(svc, url, target):
    return ours_transfer(svc, "download",
                         {"id": "bench-dl", "url": url, "body": "", "path": target, "action": 1})


def ours_upload(svc, url, path):
    return ours_transfer(svc, "upload", {"id": "bench-ul", "url": url, "body": json.dumps(dict(FIELDS)),
                                         "path": path, "action": 2})


def curl_base(ca, proxy):
    cmd = ["curl", "-sS", "--fail", "--cacert", ca.cert]
    if proxy:
        cmd += ["--proxy", proxy, "--noproxy", ""]
    else:
        cmd += ["--noproxy", "*"]
    return cmd


def timed_curl(cmd):
    """Runs curl; returns (seconds, CPU seconds it used)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed with %d" % (" ".join(cmd[:3]), os.waitstatus_to_exitcode(status)))
    return elapsed, usage.ru_utime + usage.ru_stime


def curl_download(ca, proxy, url, target, flush=True):
    """Returns (seconds, CPU seconds, seconds to flush the file afterwards, 0 without `flush`). The service
    flushes a download before it renames it into place; curl leaves the file in the page cache, so the flush
    is timed apart."""
    cmd = curl_base(ca, proxy) + ["-H", "Authorization: Bearer " + TOKEN, "-o", target, url]
    seconds, cpu = timed_curl(cmd)
    return seconds, cpu, flush_seconds(target) if flush else 0.0


def flush_seconds(path):
    start = time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return time.monotonic() - start


def disk_alone(data, target):
    """Seconds to write `data` (a memoryview of the downloaded file's bytes) into `target` and flush them the
    way the service flushes a download (every 32 MiB while the writes go on, one flush at a time, then the
    rest): what the disk takes for the file with the network left out."""
    step = 32 << 20
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        with ThreadPoolExecutor(max_workers=1) as flusher:
            running = None
            flushed_at = 0
            start = time.monotonic()
            for offset in range(0, len(data), 1 << 20):
                os.write(fd, data[offset:offset + (1 << 20)])
                written = min(offset + (1 << 20), len(data))
                if written - flushed_at >= step and (running is None or running.done()):
                    running = flusher.submit(os.fdatasync, fd)
                    flushed_at = written
            if running is not None:
                running.result()
            os.fsync(fd)
            return time.monotonic() - start
    finally:
        os.close(fd)
        os.unlink(target)


def curl_upload(ca, proxy, url, path):
    cmd = curl_base(ca, proxy) + ["-o", "/dev/null"]
    for name, value in FIELDS:
        cmd += ["-F", "%s=%s" % (name, value)]
    cmd += ["-F", "file=@%s" % path, url]
    return timed_curl(cmd)


def small_round(parallel, fetch, count):
    """Runs fetch(i) for i in 0..count-1, `parallel` at a time; returns the seconds the whole took."""
    start = time.monotonic()
    if parallel == 1:
        results = [fetch(i) for i in range(count)]
    else:
        with ThreadPoolExecutor(parallel) as pool:
            results = list(pool.map(fetch, range(count)))
    return time.monotonic() - start, results


def small_rows(svc, ca, www, out, runs):
    """200 downloads of 64 KiB over HTTPS, one after another and 16 at a time: ours through "/request", curl
    with a new process (so a new connection and TLS handshake) each. Prints one row for each."""
    names = ["small-%03d.bin" % i for i in range(SMALL_COUNT)]
    for i, name in enumerate(names):
        peers.write_file(os.path.join(www, name), SMALL_SIZE, seed=i)
    for parallel in (1, SMALL_PARALLEL):
        ours, theirs, ours_cpu, theirs_cpu = [], [], [], []
        for _ in range(runs):
            def ours_one(i):
                target = os.path.join(out, "ours-" + names[i])
                ours_download(svc, "https://%s/files/%s" % (HOST, names[i]), target)
                return target

            before = svc.cpu_seconds()
            seconds, targets = small_round(parallel, ours_one, SMALL_COUNT)
            ours.append(seconds)
            ours_cpu.append(svc.cpu_seconds() - before)
            for i, target in enumerate(targets):
                if not same_file(target, os.path.join(www, names[i])):
                    raise RuntimeError("downloaded bytes differ from the source")
                os.unlink(target)

            def curl_one(i):
                target = os.path.join(out, "curl-" + names[i])
                _, cpu, _ = curl_download(ca, None, "https://%s/files/%s" % (HOST, names[i]), target, flush=False)
                os.unlink(target)
                return cpu

            seconds, cpus = small_round(parallel, curl_one, SMALL_COUNT)
            theirs.append(seconds)
            theirs_cpu.append(sum(cpus))
        ratios = [t / o for t, o in zip(theirs, ours)]
        ratio = statistics.median(theirs) / statistics.median(ours)
        name = "%d x 64 KiB HTTPS, %s" % (SMALL_COUNT, "one by one" if parallel == 1 else "%d at once" % parallel)
        print("%-36s %20s %20s %4.2f (%.2f–%.2f) %5s %s %7.2f/%.2f" % (
            name, spread([SMALL_COUNT / t for t in ours]), spread([SMALL_COUNT / t for t in theirs]), ratio,
            min(ratios), max(ratios), ">=1.0", "met " if ratio >= 1.0 else "MISS", statistics.median(ours_cpu),
            statistics.median(theirs_cpu)))
        sys.stdout.flush()


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 22)
            if x != fb.read(1 << 22):
                return False
            if not x:
                return True


# -- request rates ------------------------------------------------------------------------------------------

def parse_wrk_p99(text):
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    if not m:
        return float("nan")
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]


WRK_POST = """
wrk.method = "POST"
wrk.body = '{body}'
wrk.headers["Content-Type"] = "application/json"
"""


def wrk(url, duration, body=None, threads=2, connections=50):
    cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency"]
    script = None
    if body is not None:
        script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        script.write(WRK_POST.format(body=body))
        script.close()
        cmd += ["-s", script.name]
    try:
        out = subprocess.run(cmd + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=duration + 60).stdout
    finally:
        if script:
            os.unlink(script.name)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    return float(rps.group(1)) if rps else float("nan"), parse_wrk_p99(out), bad.group(0) if bad else ""


def h2load(url, duration, body_file=None, clients=10, streams=10):
    with tempfile.NamedTemporaryFile(prefix="h2load-", suffix=".log") as log:
        cmd = ["h2load", "-c%d" % clients, "-m%d" % streams, "-t1", "-D%d" % duration, "--warm-up-time=1",
               "--log-file=" + log.name]
        if body_file:
            cmd += ["-d", body_file, "-H", "content-type: application/json"]
        out = subprocess.run(cmd + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=duration + 60).stdout
        latencies = sorted(int(parts[2]) / 1000.0 for parts in (line.split("\t") for line in open(log.name))
                           if len(parts) >= 3)
    rps = re.search(r"finished in [^,]+, ([\d.]+) req/s", out)
    failed = re.search(r"requests: .*?(\d+) failed", out)
    p99 = latencies[int(len(latencies) * 0.99)] if len(latencies) >= 100 else float("nan")
    note = "" if failed and failed.group(1) == "0" else (failed.group(0) if failed else out[-300:])
    return float(rps.group(1)) if rps else float("nan"), p99, note


NGINX_RATE_SERVERS = """\
  server {{
    listen 127.0.0.1:{h1};
    listen 127.0.0.1:{h2} http2;
    default_type application/json;
    location = /echo {{ return 200 '{echo}'; }}
    location = /progress {{ return 200 '{progress}'; }}
  }}
"""


class RateNginx(peers.Peer):
    def __init__(self, workdir, echo, progress):
        self.dir = os.path.join(workdir, "nginx-rates")
        self.h1 = peers.free_port()
        self.h2 = peers.free_port()
        self.echo = echo
        self.progress = progress

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(self.dir, NGINX_RATE_SERVERS.format(h1=self.h1, h2=self.h2, echo=self.echo,
                                                                   progress=self.progress)))
        self.process = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        peers.wait_for_port(self.h1, self.process)
        peers.wait_for_port(self.h2, self.process)


# -- the table ----------------------------------------------------------------------------------------------

def spread(values, scale=1.0):
    return "%.0f (%.0f–%.0f)" % (statistics.median(values) * scale, min(values) * scale, max(values) * scale)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "src", "tessamoor"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="100 MiB files only, one rate round")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--data-dir", default="/var/tmp")
    parser.add_argument("--only", metavar="REGEX",
                        help="only the rows whose name matches (for example 'download .* HTTP proxy' or '/echo')")
    args = parser.parse_args()
    only = re.compile(args.only) if args.only else None

    if os.environ.get("TESSAMOOR_IN_NETNS") != "1" and not args.no_build:
        peers.build_release(ROOT)
    binary = os.path.abspath(args.binary)
    peers.ensure_netns([HOST])

    for tool in ("curl", "wrk", "h2load", "nginx", "squid"):
        if shutil.which(tool) is None:
            raise SystemExit("%s is missing (scripts/install-deps installs it)" % tool)

    sizes = [100] if args.quick else [1024, 100]
    work = tempfile.mkdtemp(prefix="tessamoor-compare-")
    www = os.path.join(work, "www")
    out = os.path.join(work, "out")
    os.makedirs(www)
    os.makedirs(out)
    for size in sizes:
        source = os.path.join(args.data_dir, "tessamoor-compare-%d.bin" % size)
        peers.large_file(source, size)
        os.symlink(source, os.path.join(www, "%d.bin" % size))

    load = os.getloadavg()
    print("machine: %d cores, %s, load average before the run %.2f %.2f %.2f"
          % (os.cpu_count(), os.uname().release, load[0], load[1], load[2]))
    print("curl: %s" % subprocess.run(["curl", "--version"], stdout=subprocess.PIPE, text=True).stdout.split("\n")[0])

    ca = peers.TestCA(work)
    # /discard reads the whole body before it answers (into a scratch file in memory, then dropped), so an
    # upload is timed to its last byte whatever sits between the client and nginx; the answer itself comes
    # from a body-less location.
    body_dir = tempfile.mkdtemp(prefix="tessamoor-compare-body-", dir="/dev/shm")
    auth = ('location /files/ {{ if ($http_authorization != "Bearer {t}") {{ return 401; }} alias {r}/; }}\n'
            '        location = /discard {{ client_max_body_size 0; client_body_temp_path {b};\n'
            '            proxy_pass_request_body off; proxy_set_header Content-Length "";\n'
            '            proxy_pass http://127.0.0.1:80/discarded; }}\n'
            '        location = /discarded {{ return 204; }}').format(t=TOKEN, r=www, b=body_dir)
    web = peers.Nginx(work, www, ca.issue([HOST]), http_port=80, https_port=443, extra_server_conf=auth)
    squid = peers.Squid()
    direct = Service(binary, service_env(ca), DIRECT_PORT)
    proxied = Service(binary, service_env(ca, squid.url()), PROXIED_PORT)
    services = []
    rows = []
    try:
        web.start()
        squid.start()
        for svc in (direct, proxied):
            svc.start()
            services.append(svc)
        time.sleep(0.5)
        idle = direct.status("VmRSS")
        print("service idle after start: RSS %.1f MiB (goal: at most 8 MiB)\n" % (idle / 1024))

        print("%-36s %20s %20s %12s %10s %12s %14s" % ("transfer", "tessamoor MiB/s", "curl MiB/s", "ratio",
                                                        "goal", "peak RSS MiB", "CPU s ours/curl"))
        for size in sizes:
            source = os.path.join(www, "%d.bin" % size)
            for kind in ("download", "upload"):
                for scheme in ("http", "https"):
                    for route, svc, proxy in (("direct", direct, None), ("proxy", proxied, squid.url())):
                        name = "%s %d MiB %s %s" % (kind, size, scheme.upper(), route)
                        if only and not only.search(name):
                            continue
                        ours, theirs, flushed, disk = [], [], [], []
                        if kind == "download":
                            with open(source, "rb") as f:
                                source_bytes = memoryview(f.read())
                        ours_cpu, theirs_cpu = [], []
                        svc.reset_peak()
                        base = svc.status("VmRSS")
                        # CPU seconds of the peers on the path (nginx; squid through the proxy) during each side's
                        # transfers: a peer near one second per second of transfer is the bound of the row.
                        path_peers = [("nginx", web)] + ([("squid", squid)] if proxy else [])
                        peer_cpu = {"ours": [], "curl": []}

                        def peer_seconds():
                            return [tree_cpu_seconds(p.process.pid) for _, p in path_peers]

                        for _ in range(args.runs):
                            cpu_before = svc.cpu_seconds()
                            peers_before = peer_seconds()
                            if kind == "download":
                                url = "%s://%s/files/%d.bin" % (scheme, HOST, size)
                                target = os.path.join(out, "ours.bin")
                                ours.append(ours_download(svc, url, target))
                                ours_cpu.append(svc.cpu_seconds() - cpu_before)
                                if not same_file(target, source):
                                    raise RuntimeError("downloaded bytes differ from the source")
                                os.unlink(target)
                                peers_between = peer_seconds()
                                target = os.path.join(out, "curl.bin")
                                seconds, cpu, flush = curl_download(ca, proxy, url, target)
                                flushed.append(seconds + flush)
                                os.unlink(target)
                            else:
                                url = "%s://%s/discard" % (scheme, HOST)
                                ours.append(ours_upload(svc, url, source))
                                ours_cpu.append(svc.cpu_seconds() - cpu_before)
                                peers_between = peer_seconds()
                                seconds, cpu = curl_upload(ca, proxy, url, source)
                            peers_after = peer_seconds()
                            if kind == "download":
                                disk.append(disk_alone(source_bytes, os.path.join(out, "disk.bin")))
                            peer_cpu["ours"].append([b - a for a, b in zip(peers_before, peers_between)])
                            peer_cpu["curl"].append([b - a for a, b in zip(peers_between, peers_after)])
                            theirs.append(seconds)
                            theirs_cpu.append(cpu)
                        peak = svc.status("VmHWM")
                        mib = size
                        ratio = statistics.median(theirs) / statistics.median(ours)
                        ratios = [t / o for t, o in zip(theirs, ours)]
                        goal = 1.5 if (kind == "download" and scheme == "http" and route == "direct") else 1.0
                        print("%-36s %20s %20s %4.2f (%.2f–%.2f) %5s %s %6.1f (%+.1f) %7.2f/%.2f" % (
                            name, spread([mib / t for t in ours]), spread([mib / t for t in theirs]), ratio,
                            min(ratios), max(ratios), ">=%.1f" % goal, "met " if ratio >= goal else "MISS",
                            peak / 1024, (peak - base) / 1024, statistics.median(ours_cpu),
                            statistics.median(theirs_cpu)))
                        rows.append((name, ratio, goal, peak - base))
                        if flushed:
                            durable = [f / o for f, o in zip(flushed, ours)]
                            print("    curl with its file flushed as ours is: %s MiB/s, ratio %.2f (%.2f–%.2f)" % (
                                spread([mib / t for t in flushed]),
                                statistics.median(flushed) / statistics.median(ours), min(durable), max(durable)))
                            print("    the disk alone, the same bytes written from memory and flushed alike: %s MiB/s" % (
                                spread([mib / t for t in disk])))
                        print("    peers' CPU s per transfer, ours/curl's: %s (transfer %.2f/%.2f s)" % (", ".join(
                            "%s %.2f/%.2f" % (label, statistics.median(c[i] for c in peer_cpu["ours"]),
                                              statistics.median(c[i] for c in peer_cpu["curl"]))
                            for i, (label, _) in enumerate(path_peers)), statistics.median(ours),
                            statistics.median(theirs)))
                        sys.stdout.flush()

        if not only or only.search("64 KiB"):
            print("\n%-36s %20s %20s %12s %10s %14s" % ("small transfers", "tessamoor files/s", "curl files/s",
                                                       "ratio", "goal", "CPU s ours/curl"))
            small_rows(direct, ca, www, out, 1 if args.quick else args.runs)

        _, echo = http_get(DIRECT_PORT, "/echo")
        # "/progress" is measured on an identifier the service knows, whichever rows ran before: an unknown one
        # is answered as well, but each poll of it also writes an ERROR line.
        peers.write_file(os.path.join(www, "progress.bin"), SMALL_SIZE, seed=1)
        target = os.path.join(out, "progress.bin")
        ours_download(direct, "http://%s/files/progress.bin" % HOST, target)
        os.unlink(target)
        _, progress = direct.post("/progress", PROGRESS_BODY)
        if b'"Complete"' not in progress:
            raise RuntimeError("/progress of the bench's download: %r" % progress)
        nginx = RateNginx(work, echo.decode(), progress.decode())
        nginx.start()
        body_file = os.path.join(work, "progress.json")
        with open(body_file, "w") as f:
            f.write(PROGRESS_BODY)
        try:
            print("\n%-30s %22s %14s %22s %14s %7s %7s %12s %16s" % (
                "requests", "tessamoor req/s", "p99 ms", "nginx req/s", "p99 ms", "rate x", "p99 x", "peak RSS MiB",
                "CPU s ours/nginx"))
            rounds = 1 if args.quick else args.runs
            cases = []
            for path, body in (("/echo", None), ("/progress", PROGRESS_BODY)):
                for proto in ("HTTP/1.1", "HTTP/2"):
                    if proto == "HTTP/2":
                        cases.append(("%s %s" % (path, proto), path, body, proto, None))
                    elif path == "/echo":
                        for threads, connections in ECHO_LOADS:
                            cases.append(("%s %s -t%d -c%d" % (path, proto, threads, connections), path, body, proto,
                                          (threads, connections)))
                    else:
                        cases.append(("%s %s -t2 -c50" % (path, proto), path, body, proto, (2, 50)))
            for label, path, body, proto, load in cases:
                if only and not only.search(label):
                    continue
                ours, theirs = [], []
                ours_cpu, theirs_cpu = [], []
                # The scheduler's view of each server's threads during its load: on a core, waiting for one.
                sched = {"ours": [], "nginx": []}
                direct.reset_peak()
                base = direct.status("VmRSS")
                notes = set()
                for _ in range(rounds):
                    for port, sink, cpu_sink in ((DIRECT_PORT, ours, ours_cpu), (None, theirs, theirs_cpu)):
                        server_pids = [direct.process.pid] if port else tree_pids(nginx.process.pid)
                        cpu = lambda: sum(process_cpu_seconds(pid) for pid in server_pids)
                        before = cpu()
                        sched_before = sched_totals(server_pids)
                        if proto == "HTTP/1.1":
                            p = port or nginx.h1
                            figures = wrk("http://127.0.0.1:%d%s" % (p, path), args.duration, body, threads=load[0],
                                          connections=load[1])
                        else:
                            p = port or nginx.h2
                            figures = h2load("http://127.0.0.1:%d%s" % (p, path), args.duration,
                                             body_file if body else None)
                        cpu_sink.append(cpu() - before)
                        sched["ours" if port else "nginx"].append(
                            [b - a for a, b in zip(sched_before, sched_totals(server_pids))])
                        sink.append(figures)
                        if figures[2]:
                            notes.add("%s: %s" % ("tessamoor" if port else "nginx", figures[2]))
                peak = direct.status("VmHWM")
                rate = statistics.median(f[0] for f in ours) / statistics.median(f[0] for f in theirs)
                p99 = statistics.median(f[1] for f in ours) / statistics.median(f[1] for f in theirs)
                print("%-30s %22s %14s %22s %14s %7.2f %7.2f %6.1f (%+.1f) %9.2f/%.2f" % (
                    label, spread([f[0] for f in ours]), "%.2f" % statistics.median(f[1] for f in ours),
                    spread([f[0] for f in theirs]), "%.2f" % statistics.median(f[1] for f in theirs), rate, p99,
                    peak / 1024, (peak - base) / 1024, statistics.median(ours_cpu), statistics.median(theirs_cpu)))
                print("    threads on a core / waiting for one, s: %s; times put on a core: %s" % (
                    ", ".join("%s %.2f/%.2f" % (side, statistics.median(f[0] for f in sched[side]),
                                                statistics.median(f[1] for f in sched[side]))
                              for side in ("ours", "nginx")),
                    ", ".join("%s %d" % (side, statistics.median(f[2] for f in sched[side]))
                              for side in ("ours", "nginx"))))
                for note in sorted(notes):
                    print("    " + note)
                sys.stdout.flush()
        finally:
            nginx.stop()
        print("\nservice idle after the run: RSS %.1f MiB" % (direct.status("VmRSS") / 1024))
        worst = max(rows, key=lambda r: r[3]) if rows else None
        if worst:
            print("largest rise of peak memory during a transfer: %.1f MiB (%s; goal: at most 16 MiB)"
                  % (worst[3] / 1024, worst[0]))
    finally:
        for svc in services:
            svc.stop()
        squid.stop()
        web.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(body_dir, ignore_errors=True)


def http_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


if __name__ == "__main__":
    main()
