"""Certificates for serving the emulated AWS endpoints over HTTPS, made at start with the
`openssl` command (Debian's openssl package), shaped like a public endpoint's: a root CA, an
intermediate CA and a server certificate for localhost and 127.0.0.1, all RSA 2048. The server
sends its certificate with the intermediate; the root goes into the CA bundle handed to the
extension, after the system's own bundle, so that trust is looked up among ~140 roots as in a
Lambda execution environment."""

from __future__ import annotations

import atexit
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
from dataclasses import dataclass

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

_lock = threading.Lock()
_made: "TlsFiles | None" = None


@dataclass(frozen=True)
class TlsFiles:
    directory: str
    root_ca: str  # PEM: the root CA alone
    chain: str  # PEM: server certificate, then the intermediate
    key: str  # PEM: the server's private key
    bundle: str  # PEM: the system bundle followed by the root CA (for SSL_CERT_FILE)

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.chain, self.key)
        return ctx


def _openssl(*args: str, cwd: str) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _write(path: str, text: str) -> None:
    with open(path, "w") as fh:
        fh.write(text)


def make_tls_files() -> TlsFiles:
    """The certificates, made once per process (key generation takes a moment)."""
    global _made
    with _lock:
        if _made is not None:
            return _made
        if shutil.which("openssl") is None:
            raise RuntimeError("HTTPS needs the openssl command (Debian package openssl)")
        d = tempfile.mkdtemp(prefix="ovra-emulator-tls-")
        atexit.register(shutil.rmtree, d, True)
        _write(os.path.join(d, "ca.ext"),
               "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
        _write(os.path.join(d, "server.ext"),
               "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3",
                 "-keyout", "root.key", "-out", "root.pem", "-subj", "/O=ovra emulator/CN=ovra emulator root CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
                 "-subj", "/O=ovra emulator/CN=ovra emulator RSA 2048 intermediate", cwd=d)
        _openssl("x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key",
                 "-CAcreateserial", "-sha256", "-days", "3", "-extfile", "ca.ext", "-out", "inter.pem", cwd=d)
        _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                 "-subj", "/CN=localhost", cwd=d)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "inter.pem", "-CAkey", "inter.key",
                 "-CAcreateserial", "-sha256", "-days", "3", "-extfile", "server.ext", "-out", "server.pem", cwd=d)

        def read(name: str) -> str:
            with open(os.path.join(d, name)) as fh:
                return fh.read()

        _write(os.path.join(d, "chain.pem"), read("server.pem") + read("inter.pem"))
        system = ""
        if os.path.exists(SYSTEM_BUNDLE):
            with open(SYSTEM_BUNDLE) as fh:
                system = fh.read()
        if system and not system.endswith("\n"):
            system += "\n"
        _write(os.path.join(d, "bundle.pem"), system + read("root.pem"))
        _made = TlsFiles(directory=d, root_ca=os.path.join(d, "root.pem"), chain=os.path.join(d, "chain.pem"),
                         key=os.path.join(d, "server.key"), bundle=os.path.join(d, "bundle.pem"))
        return _made


__all__ = ["SYSTEM_BUNDLE", "TlsFiles", "make_tls_files"]
