"""A TLS identity for the service made with the openssl command, as the trust command lays it out: a
name-constrained anchor and intermediate (loopback names only) and the service's certificate, in the
service's data folder. The anchor's and the intermediate's keys stay in the fixture's own folder, outside
the data folder."""

import os
import subprocess

CERTIFICATE = "service.pem"
KEY = "service-key.pem"

# Loopback names only, as the trust command constrains every authority.
CONSTRAINTS = ("critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
               "permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF")


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=30)


def _key(path, cwd):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path, cwd=cwd)


def _sign(cwd, name, subject, issuer, days, extensions):
    with open(os.path.join(cwd, name + ".ext"), "w") as f:
        f.write("\n".join(extensions) + "\n")
    _openssl("req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr", cwd=cwd)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
             "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", str(days), "-extfile",
             name + ".ext", "-out", name + ".pem", cwd=cwd)


class Chain:
    """An anchor, an intermediate and a service certificate valid for `days` days, in `work`."""

    def __init__(self, work, days=200, names=("DNS:localhost", "IP:127.0.0.1", "IP:::1")):
        self.work = work
        os.makedirs(work, exist_ok=True)
        for name in ("anchor", "intermediate", "service"):
            _key(name + ".key", work)
        _openssl("req", "-x509", "-new", "-key", "anchor.key", "-subj", "/CN=test anchor", "-days", "400",
                 "-addext", "basicConstraints=critical,CA:TRUE,pathlen:1",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-addext", "nameConstraints=" + CONSTRAINTS, "-out", "anchor.pem", cwd=work)
        _sign(work, "intermediate", "/CN=test intermediate", "anchor", 400,
              ["basicConstraints=critical,CA:TRUE,pathlen:0", "keyUsage=critical,keyCertSign,cRLSign",
               "nameConstraints=" + CONSTRAINTS])
        _sign(work, "service", "/CN=localhost", "intermediate", days,
              ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature", "extendedKeyUsage=serverAuth",
               "subjectAltName=" + ",".join(names)])
        self.anchor = os.path.join(work, "anchor.pem")

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def install(self, folder):
        """Writes the service's files into `folder` as the trust command does: each by rename, key first."""
        os.makedirs(folder, mode=0o700, exist_ok=True)
        key = subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", "service.key"], cwd=self.work,
                             check=True, stdout=subprocess.PIPE, timeout=30).stdout
        for name, data in ((KEY, key), (CERTIFICATE, self.read("service.pem") + self.read("intermediate.pem"))):
            temporary = os.path.join(folder, "." + name + ".new")
            with open(temporary, "wb") as f:
                f.write(data)
            os.chmod(temporary, 0o600)
            os.rename(temporary, os.path.join(folder, name))

    def serial(self):
        out = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", "service.pem"], cwd=self.work,
                             check=True, stdout=subprocess.PIPE, timeout=30).stdout.decode()
        return out.strip().split("=", 1)[1].upper()


def remove(folder):
    for name in (CERTIFICATE, KEY):
        try:
            os.unlink(os.path.join(folder, name))
        except FileNotFoundError:
            pass
