"""Downloads through the running service whose peer fails in the middle: a server that resets the connection
in the body, and a proxy that hangs up right after CONNECT or in the middle of the tunnelled body. Each
fails "/request" with 417 and the client's error text, and leaves an existing destination exactly as it was
with nothing beside it."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import resiliencelib as r  # noqa: E402
from resiliencelib import e, peers  # noqa: E402

r.enter_namespace()

BIG = 8 * 1024 * 1024
OLD = b"old content, kept when a download fails\n"
RESUME_TRIES = 5  # how many times a download whose body broke asks for the rest


class PeerFaults(e.ServiceTestCase):
    PREFIX = "resilience-peers-"
    FILES = {"big.bin": (BIG, 3)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hangs_up_at_once = peers.ScriptedProxy(cls.work, "eof")
        cls.hangs_up_later = peers.ScriptedProxy(cls.work, "relay", cut_after=1024 * 1024)
        cls.proxied = {}
        for proxy in (cls.hangs_up_at_once, cls.hangs_up_later):
            proxy.start()
            cls.addClassCleanup(proxy.stop)
            cls.proxied[proxy.mode] = cls.start_class_service(HTTPS_PROXY="http://127.0.0.1:%d" % proxy.port)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="target-", dir=self.work)
        self.target = os.path.join(self.dir, "kept.bin")
        with open(self.target, "wb") as f:
            f.write(OLD)

    def assert_destination_kept(self):
        self.assertEqual(r.read(self.target), OLD)
        self.assertEqual(r.listing(self.dir), ["kept.bin"])

    def test_peer_resets_the_connection_in_the_body(self):
        length, sent = 1024 * 1024, 256 * 1024
        with r.ResetServer(length, sent) as peer:
            call = e.Call(self.svc.port, e.request_body("reset", peer.url(), self.target, 1), timeout=60)
            try:
                # The reset comes once the service has written every byte it was sent.
                e.poll_until(self.svc.port, "reset", lambda p: p["downloaded"] == sent, timeout=30)
                before = len(self.svc.lines())
                peer.cut.set()
                reply = call.wait()
            finally:
                r.end_call(call)
        self.assertEqual(peer.served, 1)
        self.assertEqual((reply.status, reply.body), (417, e.error_reply("error decoding response body")), reply)
        self.assert_destination_kept()
        self.assertEqual(e.progress(self.svc.port, "reset"), {"total": length, "downloaded": sent, "status": "Active"})
        # A body error is the client's to report: the download logs nothing for it.
        self.assertEqual([l.raw for l in self.svc.lines()[before:] if l.target == "portwick::file"], [])

    def test_proxy_hangs_up(self):
        url = "https://%s/big.bin" % e.HOST
        # nginx names a strong validator and byte ranges: a body cut in the tunnel is asked for again
        # RESUME_TRIES times, each through a tunnel of its own; a request that got no reply is not.
        cases = [
            ("right after CONNECT", self.hangs_up_at_once, "error sending request for url (%s)" % url, 1),
            ("in the tunnelled body", self.hangs_up_later, "error decoding response body", 1 + RESUME_TRIES),
        ]
        for name, proxy, text, tunnels in cases:
            with self.subTest(name):
                id = "proxy-" + proxy.mode
                recorded = proxy.recorded().count(b"CONNECT %s:443 " % e.HOST.encode())
                reply = e.post_request(self.proxied[proxy.mode].port, e.request_body(id, url, self.target, 1),
                                       timeout=60)
                self.assertEqual((reply.status, reply.body), (417, e.error_reply(text)), reply)
                self.assertEqual(proxy.recorded().count(b"CONNECT %s:443 " % e.HOST.encode()), recorded + tunnels)
                self.assert_destination_kept()
                left = e.progress(self.proxied[proxy.mode].port, id)
                self.assertLess(left["downloaded"], BIG, left)


if __name__ == "__main__":
    unittest.main(verbosity=2)
