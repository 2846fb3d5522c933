"""The per-run test CA and the server certificate it issues for the service's names.

Both keys are ECDSA P-256: made in milliseconds, where RSA keys held up every start by most of a second."""

import datetime
import ipaddress
import os
import ssl
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def server_context(domain: str, state_dir: str) -> ssl.SSLContext:
    """A TLS server context for `domain`, localhost and 127.0.0.1; the CA that signed it is
    written to STATE_DIR/ca.pem for clients to trust."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "velorn stand-in"),
                         x509.NameAttribute(NameOID.COMMON_NAME, "velorn stand-in test CA")])
    ca_cert = (_builder(ca_name, ca_name, ca_key.public_key())
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(_key_usage(cert_sign=True), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
               .sign(ca_key, hashes.SHA256()))

    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName(domain), x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    cert = (_builder(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, domain)]), ca_name, key.public_key())
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_key_usage(cert_sign=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))

    # A public certificate: any local client may read it.
    _write_atomically(ca_path(state_dir), ca_cert.public_bytes(serialization.Encoding.PEM), 0o644)
    # The server's own certificate, for a client that trusts one certificate for one host (a web engine
    # under automation) rather than a CA.
    _write_atomically(server_cert_path(state_dir), cert.public_bytes(serialization.Encoding.PEM), 0o644)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    # The server's key and chain go through a private file that is removed once loaded.
    fd, chain = tempfile.mkstemp(prefix=".server.pem.", dir=state_dir)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
            out.write(cert.public_bytes(serialization.Encoding.PEM))
        context.load_cert_chain(chain)
    finally:
        os.unlink(chain)
    context.set_alpn_protocols(["http/1.1"])
    return context


def ca_path(state_dir: str) -> str:
    return os.path.join(state_dir, "ca.pem")


def server_cert_path(state_dir: str) -> str:
    return os.path.join(state_dir, "server.pem")


def _builder(subject: x509.Name, issuer: x509.Name, public_key) -> x509.CertificateBuilder:
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=30)))


def _key_usage(cert_sign: bool) -> x509.KeyUsage:
    return x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                         data_encipherment=False, key_agreement=False, key_cert_sign=cert_sign,
                         crl_sign=cert_sign, encipher_only=False, decipher_only=False)


def _write_atomically(path: str, data: bytes, mode: int) -> None:
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=os.path.dirname(path))
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
