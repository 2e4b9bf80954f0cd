"""The verifying S3 form-POST gateway, as the upload and browser tests drive it."""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


class S3Peer:
    """The verifying S3 form-POST gateway of tests/support/s3-form-post (radosgw on a throw-away one-node
    cluster), started by start.sh (about 20 s) and stopped by stop.sh, which ends its daemons by their ids."""

    DIR = os.environ.get("S3_PEER_DIR", os.path.join(HERE, "..", "s3-form-post"))

    def __init__(self, workdir, port=24180):
        self.port = port
        self.state = os.path.join(workdir, "s3-peer")
        self.endpoint = None
        self.bucket = None

    def start(self):
        out = subprocess.run([os.path.join(self.DIR, "start.sh"), str(self.port), self.state],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        if out.returncode != 0:
            self.stop()
            raise AssertionError("the S3 peer did not start: %s" % out.stderr.decode(errors="replace"))
        values = {}
        with open(os.path.join(self.state, "peer.env")) as f:
            for line in f:
                name, _, value = line.strip().partition("=")
                values[name] = value.strip('"')
        self.endpoint = values["S3PEER_ENDPOINT"]
        self.bucket = values["S3PEER_BUCKET"]
        return self

    def stop(self):
        subprocess.run([os.path.join(self.DIR, "stop.sh"), self.state, "--clean"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def upload_url(self):
        return "%s/%s" % (self.endpoint, self.bucket)

    def _presign(self, *args):
        out = subprocess.run(["node", os.path.join(self.DIR, "presign.js")] + list(args), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=30, check=True)
        return out.stdout.decode().strip()

    def fields(self, key, *extra):
        """The presigned form fields for `key`, as the JSON text the page sends in "body"."""
        return self._presign("post", "--bucket", self.bucket, "--key", key, *extra)

    def get_url(self, key):
        """A presigned GET URL of the stored object `key`."""
        return self._presign("get-url", "--endpoint", self.endpoint, "--bucket", self.bucket, "--key", key)

    def stored(self, key):
        """The stored object's bytes, or None when there is none."""
        out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", self.get_url(key)],
                             stdout=subprocess.PIPE, timeout=120)
        body, _, status = out.stdout.rpartition(b"\n")
        return body if status == b"200" else None
