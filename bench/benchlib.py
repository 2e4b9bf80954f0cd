"""Helpers the benchmark scripts share."""

import socket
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
