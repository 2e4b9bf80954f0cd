"""Helpers the benchmark scripts share."""

import re
import socket
import subprocess
import time


def wait_port(port, poll, timeout=10.0):
    """Waits until something accepts on 127.0.0.1:port, trying every `poll` seconds.

    A start-up figure is only as fine as `poll`: the scripts that time a start poll fast.
    """
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(poll)
    raise SystemExit("nothing listens on %d" % port)


def nginx_conf(work, servers, connections=4096, endless_keepalive=True):
    """The whole nginx.conf of a throw-away nginx kept in `work` (its pid, logs and temporary folders
    there), with `servers` (the text of its server blocks and any other directives of the http block)
    inside the http block. With `endless_keepalive` a connection is never closed for its request count."""
    keepalive = "  keepalive_requests 100000000;\n  http2_max_requests 100000000;\n" if endless_keepalive else ""
    temporary = "".join("  %s_temp_path %s/%s;\n" % (kind, work, folder)
                        for kind, folder in (("client_body", "body"), ("proxy", "proxy"), ("fastcgi", "fastcgi"),
                                             ("uwsgi", "uwsgi"), ("scgi", "scgi")))
    head = ("\nworker_processes 1;\ndaemon off;\nmaster_process on;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
            "events { worker_connections %d; }\nhttp {\n  access_log off;\n" % (work, work, connections))
    return head + keepalive + temporary + servers + "}\n"


def timed(cmd, env, timeout=900):
    """Runs cmd under /usr/bin/time -v, its output dropped: (wall seconds, CPU seconds, peak RSS in KiB)."""
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-v"] + cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=timeout)
    elapsed = time.monotonic() - start
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], proc.returncode, err[-2000:]))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    cpu = float(re.search(r"User time \(seconds\): ([\d.]+)", err).group(1)) + float(
        re.search(r"System time \(seconds\): ([\d.]+)", err).group(1))
    return elapsed, cpu, rss
