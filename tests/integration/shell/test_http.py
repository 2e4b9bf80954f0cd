"""The HTTP surface of the running service with real clients: curl over HTTP/1.1, nghttp and curl over HTTP/2
with prior knowledge. Every case is sent with each client, and both protocols must give the same reply."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as h  # noqa: E402

h.ensure_netns()

ORIGIN = h.ALLOWED_ORIGINS[0]
ECHO = h.ECHO
HOST_REFUSED = b'{"error":"Host not allowed"}'
JSON = "application/json"
VARY = {"origin", "access-control-request-method", "access-control-request-headers"}
ABSENT = None
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "date"}

# Headers the policy must never send.
NEVER = ["access-control-allow-credentials", "access-control-max-age", "access-control-allow-private-network",
         "access-control-expose-headers"]

PREFLIGHT = {
    "access-control-allow-methods": "GET,POST",
    "access-control-allow-headers": "*,authorization",
}


def case(name, method, path, headers, status, body, expect, clients=("curl-h1", "nghttp", "curl-h2")):
    return dict(name=name, method=method, path=path, headers=headers, status=status, body=body, expect=expect,
                clients=clients)


def origin(value):
    return ["Origin: " + value]


CASES = []
for o in h.ALLOWED_ORIGINS:
    CASES.append(case("echo, allowed origin " + o, "GET", "/echo", origin(o), 200, ECHO,
                      {"content-type": JSON, "access-control-allow-origin": o}))
for refused in ["https://evil.example", ORIGIN.upper(), ORIGIN + "/", ORIGIN + ":443", "null",
                ORIGIN.replace("https://", "http://"), ORIGIN + "."]:
    CASES.append(case("echo, refused origin %r" % refused, "GET", "/echo", origin(refused), 200, ECHO,
                      {"content-type": JSON, "access-control-allow-origin": ABSENT}))
CASES += [
    case("echo, no origin", "GET", "/echo", [], 200, ECHO, {"access-control-allow-origin": ABSENT}),
    case("echo with a query", "GET", "/echo?x=1", origin(ORIGIN), 200, ECHO, {"access-control-allow-origin": ORIGIN}),
    case("preflight of /request", "OPTIONS", "/request",
         origin(ORIGIN) + ["Access-Control-Request-Method: POST",
                           "Access-Control-Request-Headers: authorization,content-type"],
         200, b"", dict(PREFLIGHT, **{"access-control-allow-origin": ORIGIN})),
    case("OPTIONS on a path without a route", "OPTIONS", "/nowhere", [], 200, b"",
         dict(PREFLIGHT, **{"access-control-allow-origin": ABSENT})),
    case("OPTIONS from a refused origin", "OPTIONS", "/echo", origin("https://evil.example"), 200, b"",
         dict(PREFLIGHT, **{"access-control-allow-origin": ABSENT})),
    case("GET /request", "GET", "/request", origin(ORIGIN), 405, b"",
         {"allow": "POST", "access-control-allow-origin": ORIGIN}),
    case("POST /echo", "POST", "/echo", origin(ORIGIN), 405, b"",
         {"allow": "GET,HEAD", "access-control-allow-origin": ORIGIN}),
    case("GET without a route", "GET", "/nowhere", origin(ORIGIN), 404, b"",
         {"access-control-allow-origin": ORIGIN}),
    case("trailing slash is another path", "GET", "/echo/", origin(ORIGIN), 404, b"", {}),
    case("paths are case-sensitive", "GET", "/ECHO", [], 404, b"", {}),
    case("HEAD /echo", "HEAD", "/echo", origin(ORIGIN), 200, b"",
         {"content-type": JSON, "content-length": str(len(ECHO)), "access-control-allow-origin": ORIGIN}),
]

# The host check: the request's host (HTTP/2 ":authority") after one trailing ":digits" is removed.
HOSTS_ALLOWED = ["localhost", "LOCALHOST:63368", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:63368",
                 "LocalHost:99999"]
HOSTS_REFUSED = ["evil.com", "evil.com:63368", "localhost.", "localhost.:63368", "127.0.0.1.", "[::1].",
                 "localhost:", "localhost:123456", "localhost:63368:63368", "localhost.evil.com",
                 "127.0.0.2", "[::2]", "0x7f.1"]
for host in HOSTS_ALLOWED:
    CASES.append(case("host %r" % host, "GET", "/echo", origin(ORIGIN) + ["Host: " + host], 200, ECHO,
                      {"access-control-allow-origin": ORIGIN}))
# Authorities that nghttp will not send (curl sends them as they are, over both protocols).
NGHTTP_REFUSES = {"LocalHost:99999", "[::1].", "localhost:", "localhost:123456", "localhost:63368:63368"}
for host in HOSTS_REFUSED:
    CASES.append(case("host %r" % host, "GET", "/echo", origin(ORIGIN) + ["Host: " + host], 403, HOST_REFUSED,
                      {"content-type": JSON, "access-control-allow-origin": ORIGIN}))
for c in CASES:
    hosts = [x.split(": ", 1)[1] for x in c["headers"] if x.startswith("Host: ")]
    if any(x in NGHTTP_REFUSES for x in hosts):
        c["clients"] = ("curl-h1", "curl-h2")
CASES += [
    case("host refused before the preflight", "OPTIONS", "/request", origin(ORIGIN) + ["Host: evil.com"], 403,
         HOST_REFUSED, {"access-control-allow-origin": ORIGIN, "access-control-allow-methods": ABSENT}),
    case("host refused before routing", "GET", "/nowhere", ["Host: evil.com"], 403, HOST_REFUSED,
         {"access-control-allow-origin": ABSENT}),
]


def send(client, c):
    headers = list(c["headers"])
    if client == "nghttp":
        # nghttp takes the HTTP/2 authority as a pseudo-header.
        headers = [(":authority: " + x.split(": ", 1)[1]) if x.startswith("Host: ") else x for x in headers]
        return h.nghttp(c["path"], method=c["method"], headers=headers)
    return h.curl(c["path"], method=c["method"], headers=headers, http2=(client == "curl-h2"))


def comparable(reply):
    return (reply.status, reply.body,
            sorted((n, v) for n, v in reply.headers if not n.startswith(":") and n not in HOP_BY_HOP))


class HttpSurfaceTest(h.SharedServiceTest):
    def check(self, reply, c):
        self.assertEqual(reply.status, c["status"], reply)
        self.assertEqual(reply.body, c["body"], reply)
        vary = {v.strip().lower() for value in reply.all("vary") for v in value.split(",")}
        self.assertEqual(vary, VARY, reply)
        for name, value in c["expect"].items():
            self.assertEqual(reply.header(name), value, "%s in %r" % (name, reply))
        for name in NEVER:
            self.assertIsNone(reply.header(name), reply)

    def test_cases_on_both_protocols(self):
        for c in CASES:
            with self.subTest(c["name"]):
                replies = {client: send(client, c) for client in c["clients"]}
                self.assertEqual(replies["curl-h1"].protocol, "HTTP/1.1")
                self.assertEqual(replies["curl-h2"].protocol, "HTTP/2")
                for reply in replies.values():
                    self.check(reply, c)
                for client in c["clients"][1:]:
                    self.assertEqual(comparable(replies[client]), comparable(replies["curl-h1"]), client)

    def test_host_forms_only_raw_http1_can_send(self):
        port = self.svc.port
        cases = [
            ("two host headers", b"GET /echo HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 403),
            ("empty host", b"GET /echo HTTP/1.1\r\nHost:\r\n\r\n", 403),
            ("HTTP/1.0 without host", b"GET /echo HTTP/1.0\r\n\r\n", 200),
            ("absolute target, foreign authority",
             b"GET http://evil.com/echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 403),
            ("absolute target, loopback authority",
             b"GET http://localhost:63368/echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 200),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                data, _ = h.exchange(request + b"", port=port, timeout=2, shutdown_write=True)
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 %d " % status), data)
                self.assertEqual(body, ECHO if status == 200 else HOST_REFUSED)

    def test_http2_host_header_must_match_authority(self):
        for host, status in [("evil.com", 403), ("127.0.0.1:%d" % self.svc.port, 200)]:
            with self.subTest(host=host):
                reply = h.nghttp("/echo", headers=["host: " + host])
                self.assertEqual(reply.status, status, reply)

    def test_keep_alive_serves_requests_in_order(self):
        port = self.svc.port
        request = b"GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"
        data, _ = h.exchange(request * 3 + b"GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                             port=port, timeout=3)
        self.assertEqual(data.count(b"HTTP/1.1 200 "), 3, data)
        self.assertEqual(data.count(ECHO), 3, data)
        self.assertTrue(data.rstrip(b"\r\n").split(b"HTTP/1.1 ")[-1].startswith(b"404 "), data)

    def test_requests_log_nothing(self):
        before = len(self.svc.lines())
        h.curl("/echo")
        h.nghttp("/nowhere")
        h.curl("/echo", headers=["Host: evil.com"])
        h.curl("/request", method="OPTIONS", http2=True)
        time.sleep(0.5)  # lines are written by another thread; give any line time to arrive
        self.assertEqual(self.svc.lines()[before:], [])

if __name__ == "__main__":
    unittest.main()
