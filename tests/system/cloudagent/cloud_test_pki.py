"""Certificates for the test cloud, made at test time with the openssl command:
a test CA, a second CA, and server certificates that are right, expired, from
the other CA, with another subject CN, or for another host name."""
import pathlib
import subprocess

TEST_HOST = "cloud.agent.test"
# The names of the three cloud roles (resolved through the test's /etc/hosts).
SEF_HOST = "sef.cloud.test"
SVR_HOST = "svr.cloud.test"
DEFAULT_HOST = "default.cloud.test"
ROLE_HOSTS = (SEF_HOST, SVR_HOST, DEFAULT_HOST)
OTHER_HOST = "elsewhere.agent.test"
OTHER_CN = "other-name.agent.test"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _make_ca(d, name, cn):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/O=Cloud Test/CN={cn}",
             "-days", "3650", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)


def _make_leaf(d, name, ca, cn, san, days, org="Cloud Test", key=("ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")):
    names = ",".join(f"DNS:{n}" for n in san.split(","))
    (d / f"{name}.ext").write_text(
        f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-new", "-newkey", *key, "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/O={org}/CN={cn}", cwd=d)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-out", f"{name}.pem", "-days", str(days),
             "-extfile", f"{name}.ext", cwd=d)


class Pki:
    """Paths: ca, other_ca (CA files); (cert, key) pairs good, expired,
    other_ca_leaf, other_cn, other_host, rsa1024, rsa2048, and for the cloud roles roles,
    roles_cn_in_org, roles_other_ca."""

    def __init__(self, directory):
        d = pathlib.Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        _make_ca(d, "ca", "Cloud Test CA")
        _make_ca(d, "other_ca", "Other Test CA")
        leaves = {
            "good": ("ca", TEST_HOST, TEST_HOST, 30),
            # -1 day: notAfter lies before now, so the certificate has expired.
            "expired": ("ca", TEST_HOST, TEST_HOST, -1),
            "other_ca_leaf": ("other_ca", TEST_HOST, TEST_HOST, 30),
            # Right host name in subjectAltName, other subject CN.
            "other_cn": ("ca", OTHER_CN, TEST_HOST, 30),
            "other_host": ("ca", OTHER_HOST, OTHER_HOST, 30),
        }
        for name, (ca, cn, san, days) in leaves.items():
            _make_leaf(d, name, ca, cn, san, days)
        # RSA leaves for the TLS floor: 1024 bits (too weak at security
        # level 2) and 2048 bits (for a key exchange without forward secrecy).
        for bits in (1024, 2048):
            _make_leaf(d, f"rsa{bits}", "ca", TEST_HOST, TEST_HOST, 30, key=("rsa:%d" % bits,))
        roles = ",".join(ROLE_HOSTS)
        # The cloud roles: the right CN, and one whose organisation name carries
        # "/CN=<the right name>" while its own CN is another.
        _make_leaf(d, "roles", "ca", SVR_HOST, roles, 30)
        _make_leaf(d, "roles_cn_in_org", "ca", OTHER_CN, roles, 30, org=f"x\\/CN={SVR_HOST}")  # openssl: "\\/" is a slash inside a value
        _make_leaf(d, "roles_other_ca", "other_ca", SVR_HOST, roles, 30)
        self.dir = d
        self.ca = d / "ca.pem"
        self.other_ca = d / "other_ca.pem"

    def pair(self, name):
        return self.dir / f"{name}.pem", self.dir / f"{name}.key"
