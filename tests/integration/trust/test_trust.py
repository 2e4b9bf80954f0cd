"""tessamoor-trust as a user runs it, in a throwaway home (XDG_DATA_HOME unset): `install` makes the data
folder's files with their modes and trusts the anchor in Chromium's NSS database and a Firefox profile's;
`status` reports it; `uninstall` leaves the databases and the folder as they were; each runs twice without
harm. openssl verifies the chain for the service's names and refuses a certificate for another site under an
equally constrained authority. The system-bundle step runs only inside this test's private mount namespace,
with scratch folders bound over the two system paths."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness as h  # noqa: E402

# A private mount namespace of its own (the system-bundle test binds over system paths there).
h.ensure_netns()

TRUST = os.environ["TESSAMOOR_TRUST_BINARY"]
SYSTEM_ANCHORS = "/usr/local/share/ca-certificates"
SYSTEM_CERTS = "/etc/ssl/certs"


def run(argv, env=None, check=True):
    out = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=120)
    if check:
        assert out.returncode == 0, (argv, out.stdout.decode(errors="replace"), out.stderr.decode(errors="replace"))
    return out


def listing(db):
    """certutil's list of the database, the header included."""
    return run(["certutil", "-L", "-d", "sql:" + db]).stdout.decode()


def tree(path):
    """Every entry under `path` with its mode and content (files), to compare a folder before and after."""
    found = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    content = f.read()
            found[os.path.relpath(full, path)] = (stat.S_IMODE(st.st_mode), content)
    return found


def split_pem(text):
    return re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", text, re.S)


def fingerprint(path):
    out = run(["openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256"]).stdout.decode()
    return out.strip().split("=", 1)[1]


class TrustCommand(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="trust-home-")
        self.env = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
        self.env["HOME"] = self.home
        self.data = os.path.join(self.home, ".local", "share", "tessamoor")
        self.chromium = os.path.join(self.home, ".pki", "nssdb")
        firefox = os.path.join(self.home, ".mozilla", "firefox")
        self.profile = os.path.join(firefox, "t3st.default-esr")
        for db in (self.chromium, self.profile):
            os.makedirs(db)
            run(["certutil", "-N", "-d", "sql:" + db, "--empty-password"])
        with open(os.path.join(firefox, "profiles.ini"), "w") as f:
            f.write("[Profile0]\nName=default-esr\nIsRelative=1\nPath=t3st.default-esr\nDefault=1\n\n"
                    "[General]\nStartWithLastProfile=1\nVersion=2\n")
        # Someone else's authority in Chromium's database: uninstall must leave it as it is.
        other = os.path.join(self.home, "other-ca.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", os.path.join(self.home, "other-ca.key"), "-out", other, "-subj", "/CN=Someone Else CA",
             "-days", "30"])
        run(["certutil", "-A", "-d", "sql:" + self.chromium, "-n", "Someone Else CA", "-t", "CT,C,C", "-i", other])
        self.before = {db: listing(db) for db in (self.chromium, self.profile)}

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def trust(self, *args, check=True, env=None):
        return run([TRUST] + list(args), env=env or self.env, check=check)

    def ours(self, db):
        return [line for line in listing(db).splitlines() if line.startswith("tessamoor-trust anchor ")]

    def test_install_status_uninstall_each_twice(self):
        self.trust("install")
        installed = tree(self.data)
        self.assertEqual(set(installed), {"anchor.pem", "service.pem", "service-key.pem"})
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)
        self.assertEqual(installed["service-key.pem"][0], 0o600)
        for db in (self.chromium, self.profile):
            [line] = self.ours(db)
            self.assertEqual(line.split()[-1], "C,,", line)
            # Nothing else in the database changed.
            self.assertEqual(listing(db).replace(line + "\n", ""), self.before[db])
            # No key went into the database (the anchor's was never kept).
            keys = run(["certutil", "-K", "-d", "sql:" + db], check=False)
            self.assertNotIn(b"tessamoor", keys.stdout + keys.stderr)
        listings = {db: listing(db) for db in (self.chromium, self.profile)}

        # A second install keeps the chain and changes nothing.
        self.trust("install")
        self.assertEqual(tree(self.data), installed)
        self.assertEqual({db: listing(db) for db in listings}, listings)

        status = self.trust("status").stdout.decode()
        self.assertIn(fingerprint(os.path.join(self.data, "anchor.pem")), status)
        self.assertIn(fingerprint(os.path.join(self.data, "service.pem")), status)
        self.assertRegex(status, r"expires \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(81\d days left\)")
        for db in (self.chromium, self.profile):
            self.assertIn(db + ": anchor trusted", status)
        self.assertIn("Installed and valid", status)

        for _ in range(2):
            self.trust("uninstall")
            self.assertFalse(os.path.exists(self.data))
            self.assertEqual({db: listing(db) for db in self.before}, self.before)
        self.assertEqual(self.trust("status", check=False).returncode, 1)

    def test_renew_replaces_the_anchor_everywhere(self):
        self.trust("install")
        old = fingerprint(os.path.join(self.data, "anchor.pem"))
        [old_line] = self.ours(self.chromium)
        self.trust("install", "--renew")
        self.assertNotEqual(fingerprint(os.path.join(self.data, "anchor.pem")), old)
        for db in (self.chromium, self.profile):
            [line] = self.ours(db)
            self.assertNotEqual(line, old_line)
        self.assertEqual(self.trust("status").returncode, 0)

    def test_a_damaged_install_is_replaced(self):
        self.trust("install")
        old = fingerprint(os.path.join(self.data, "anchor.pem"))
        with open(os.path.join(self.data, "service-key.pem"), "w") as f:
            f.write("not a key\n")
        self.assertEqual(self.trust("status", check=False).returncode, 1)
        self.trust("install")
        self.assertNotEqual(fingerprint(os.path.join(self.data, "anchor.pem")), old)
        self.assertEqual(len(self.ours(self.chromium)), 1)
        self.assertEqual(self.trust("status").returncode, 0)

    def test_openssl_verifies_the_chain_for_the_service_names_only(self):
        self.trust("install")
        anchor = os.path.join(self.data, "anchor.pem")
        service = os.path.join(self.data, "service.pem")
        with open(service) as f:
            server, intermediate = split_pem(f.read())
        untrusted = os.path.join(self.home, "intermediate.pem")
        with open(untrusted, "w") as f:
            f.write(intermediate)
        base = ["openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", anchor, "-untrusted",
                untrusted]
        for check in (["-verify_hostname", "localhost"], ["-verify_ip", "127.0.0.1"], ["-verify_ip", "::1"]):
            out = run(base + check + [service], check=False)
            self.assertEqual((out.returncode, out.stdout.decode().strip()), (0, service + ": OK"), check)
        for check in (["-verify_hostname", "example.com"], ["-verify_ip", "10.0.0.1"]):
            self.assertNotEqual(run(base + check + [service], check=False).returncode, 0, check)
        # Without the anchor nothing verifies: the intermediate is no anchor.
        self.assertNotEqual(run(["openssl", "verify", "-CAfile", untrusted, service], check=False).returncode, 0)

    def test_a_constrained_authority_cannot_vouch_for_another_site(self):
        """The same constraints, set by openssl itself on a throwaway authority, refuse an example.com server:
        the verifier honours them (the library's own chain for other names is refused in its unit test)."""
        d = self.home
        with open(os.path.join(d, "leaf.cnf"), "w") as f:
            f.write("[leaf]\nbasicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:example.com\n"
                    "extendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        run(["openssl", "req", "-x509"] + ec + ["-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-subj", "/CN=c",
             "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
             "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"])
        run(["openssl", "req", "-new"] + ec + ["-keyout", d + "/leaf.key", "-out", d + "/leaf.csr", "-subj",
             "/CN=example.com"])
        run(["openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-out", d + "/leaf.pem", "-days", "1", "-extfile", d + "/leaf.cnf", "-extensions", "leaf"])
        out = run(["openssl", "verify", "-CAfile", d + "/ca.pem", "-verify_hostname", "example.com", d + "/leaf.pem"],
                  check=False)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(b"permitted subtree violation", out.stdout + out.stderr)

    def planted_chain(self, constraints):
        """A chain made by another program that verifies for localhost: an authority with `constraints` (none
        when empty), an intermediate, a server certificate. Written over the data folder's files."""
        d = os.path.join(self.home, "planted")
        os.makedirs(d)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        ca_ext = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]
        if constraints:
            ca_ext.append("nameConstraints=critical," + constraints)
        with open(d + "/ext.cnf", "w") as f:
            f.write("[ca]\n" + "\n".join(ca_ext) + "\n[leaf]\nbasicConstraints=critical,CA:FALSE\n"
                    "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n")
        run(["openssl", "req", "-x509"] + ec + ["-keyout", d + "/root.key", "-out", d + "/root.pem", "-subj",
             "/CN=tessamoor local anchor planted", "-days", "30"] + sum((["-addext", e] for e in ca_ext), []))
        for name, issuer, ext in (("inter", "root", "ca"), ("leaf", "inter", "leaf")):
            run(["openssl", "req", "-new"] + ec + ["-keyout", d + "/%s.key" % name, "-out", d + "/%s.csr" % name,
                 "-subj", "/CN=" + name])
            run(["openssl", "x509", "-req", "-in", d + "/%s.csr" % name, "-CA", d + "/%s.pem" % issuer, "-CAkey",
                 d + "/%s.key" % issuer, "-out", d + "/%s.pem" % name, "-days", "20", "-extfile", d + "/ext.cnf",
                 "-extensions", ext])
        run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/leaf.key", "-out", d + "/leaf.p8"])
        os.makedirs(self.data, exist_ok=True)
        with open(d + "/leaf.pem") as leaf, open(d + "/inter.pem") as inter:
            chain = leaf.read() + inter.read()
        with open(os.path.join(self.data, "service.pem"), "w") as f:
            f.write(chain)
        shutil.copy(d + "/root.pem", os.path.join(self.data, "anchor.pem"))
        shutil.copy(d + "/leaf.p8", os.path.join(self.data, "service-key.pem"))
        os.chmod(os.path.join(self.data, "service-key.pem"), 0o600)
        # It is a working chain for the service's names: only its constraints are wrong.
        out = run(["openssl", "verify", "-CAfile", d + "/root.pem", "-untrusted", d + "/inter.pem",
                   "-verify_hostname", "localhost", d + "/leaf.pem"], check=False)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return fingerprint(d + "/root.pem")

    def test_an_authority_that_may_vouch_for_other_sites_is_never_trusted(self):
        wider = ("permitted;DNS:localhost,permitted;DNS:example.com,permitted;IP:127.0.0.0/255.0.0.0,"
                 "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")
        for constraints in ("", wider):
            with self.subTest(constraints=constraints):
                planted = self.planted_chain(constraints)
                status = self.trust("status", check=False)
                self.assertEqual(status.returncode, 1)
                self.assertIn(b"may vouch for names other than", status.stdout)
                self.trust("install")
                self.assertNotEqual(fingerprint(os.path.join(self.data, "anchor.pem")), planted)
                for db in (self.chromium, self.profile):
                    [line] = self.ours(db)
                    nickname = line.rsplit(None, 1)[0]
                    exported = run(["certutil", "-L", "-d", "sql:" + db, "-n", nickname, "-a"]).stdout
                    with open(os.path.join(self.home, "exported.pem"), "wb") as f:
                        f.write(exported)
                    self.assertEqual(fingerprint(os.path.join(self.home, "exported.pem")),
                                     fingerprint(os.path.join(self.data, "anchor.pem")))
                self.trust("uninstall")
                shutil.rmtree(os.path.join(self.home, "planted"))

    def test_no_private_key_but_the_service_key(self):
        self.trust("install")
        self.trust("install", "--renew")
        holders = []
        for root, _, files in os.walk(self.home):
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    if b"PRIVATE KEY-----" in f.read():
                        holders.append(os.path.relpath(path, self.home))
        # other-ca.key is this test's own authority, made in setUp.
        self.assertEqual(sorted(holders), sorted(["other-ca.key", ".local/share/tessamoor/service-key.pem"]))

    def test_other_files_in_the_folder_stay(self):
        launchd = os.path.join(self.data, "launchd")
        os.makedirs(launchd)
        os.chmod(self.data, 0o755)
        with open(os.path.join(launchd, "agent.plist"), "w") as f:
            f.write("<plist/>")
        before = tree(self.data)
        self.trust("install")
        self.trust("uninstall")
        self.assertEqual(tree(self.data), before)

    def test_without_certutil_the_files_are_made_and_the_failure_said(self):
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir)
        env = dict(self.env, PATH=bin_dir)
        out = self.trust("install", check=False, env=env)
        self.assertEqual(out.returncode, 1)
        self.assertIn(b"certutil not found", out.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.data, "service-key.pem")))
        self.assertEqual(self.trust("status", check=False, env=env).returncode, 1)
        # With certutil back, install trusts the same anchor.
        self.trust("install")
        self.assertEqual(len(self.ours(self.chromium)), 1)

    def test_xdg_data_home_is_followed(self):
        data_home = os.path.join(self.home, "xdg")
        env = dict(self.env, XDG_DATA_HOME=data_home)
        self.trust("install", env=env)
        self.assertTrue(os.path.isfile(os.path.join(data_home, "tessamoor", "anchor.pem")))
        self.assertFalse(os.path.exists(self.data))
        self.trust("uninstall", env=env)
        self.assertFalse(os.path.exists(os.path.join(data_home, "tessamoor")))

    def test_the_service_serves_what_install_made(self):
        # The running service reads the identity from the data folder: curl trusting the anchor alone
        # reaches it over TLS, HTTP/2 by ALPN, by both loopback names; after uninstall it refuses TLS.
        self.trust("install")
        # A copy: uninstall removes the folder's own.
        anchor = os.path.join(self.home, "anchor-copy.pem")
        shutil.copyfile(os.path.join(self.data, "anchor.pem"), anchor)
        with h.Service(env=self.env).start() as svc:
            svc.wait_ready()
            for host in ("localhost", "127.0.0.1"):
                with self.subTest(host=host):
                    out = run(["curl", "-sS", "--cacert", anchor, "--http2", "-w", " %{http_version}",
                               "https://%s:%d/echo" % (host, h.FIRST_PORT)])
                    self.assertEqual(out.stdout, h.ECHO + b" 2")
            self.trust("uninstall")
            deadline = time.monotonic() + 10
            while True:
                out = run(["curl", "-sS", "--cacert", anchor, "https://127.0.0.1:%d/echo" % h.FIRST_PORT],
                          check=False)
                if out.returncode != 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            # 35: the handshake failed (the service closed the connection), not a missing file (77).
            self.assertEqual(out.returncode, 35, out.stderr)
            self.assertEqual(h.curl("/echo").body, h.ECHO)

    def test_usage(self):
        for args, code in ((["--help"], 0), ([], 2), (["install", "--everything"], 2), (["status", "x"], 2),
                           (["frobnicate"], 2)):
            self.assertEqual(self.trust(*args, check=False).returncode, code, args)


class SystemBundle(unittest.TestCase):
    """install --system and uninstall against scratch copies of the two system folders, bound over them in
    this test's private mount namespace (the machine's own stay untouched)."""

    def setUp(self):
        if os.geteuid() != 0 or os.environ.get("TESSAMOOR_IN_NETNS") != "1":
            self.skipTest("needs root inside the test's own mount namespace")
        self.scratch = tempfile.mkdtemp(prefix="trust-system-")
        self.mounts = []
        anchors = os.path.join(self.scratch, "anchors")
        certs = os.path.join(self.scratch, "certs")
        # Copies of both, so that the machine's own local anchors stay in the bundle as they are.
        run(["cp", "-a", SYSTEM_ANCHORS + "/.", anchors])
        run(["cp", "-a", SYSTEM_CERTS + "/.", certs])
        for source, target in ((anchors, SYSTEM_ANCHORS), (certs, SYSTEM_CERTS)):
            run(["mount", "--bind", source, target])
            self.mounts.append(target)
        self.home = os.path.join(self.scratch, "home")
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
        self.env["HOME"] = self.home

    def tearDown(self):
        for target in reversed(self.mounts):
            run(["umount", target], check=False)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def bundle(self):
        with open(os.path.join(SYSTEM_CERTS, "ca-certificates.crt")) as f:
            return f.read()

    def test_system_step_and_its_removal(self):
        before = self.bundle()
        others = set(os.listdir(SYSTEM_ANCHORS))
        for _ in range(2):
            run([TRUST, "install", "--system"], env=self.env)
            with open(os.path.join(self.home, ".local/share/tessamoor/anchor.pem")) as f:
                anchor = f.read()
            [name] = set(os.listdir(SYSTEM_ANCHORS)) - others
            self.assertRegex(name, r"^tessamoor-[A-Za-z0-9._-]+\.crt$")
            with open(os.path.join(SYSTEM_ANCHORS, name)) as f:
                self.assertEqual(f.read(), anchor)
            self.assertIn(split_pem(anchor)[0], self.bundle())
        status = run([TRUST, "status"], env=self.env).stdout.decode()
        self.assertRegex(status, r"system bundle .*: anchor trusted")
        # uninstall removes it without being asked by name.
        for _ in range(2):
            run([TRUST, "uninstall"], env=self.env)
            self.assertEqual(set(os.listdir(SYSTEM_ANCHORS)), others)
            self.assertEqual(self.bundle(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
