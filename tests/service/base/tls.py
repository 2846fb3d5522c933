"""The per-run test CA and the server certificate it issues for the service's names."""

import os
import ssl
import tempfile

import trustme


def server_context(domain: str, state_dir: str) -> ssl.SSLContext:
    """A TLS server context for `domain`, localhost and 127.0.0.1; the CA that signed it is
    written to STATE_DIR/ca.pem for clients to trust."""
    ca = trustme.CA()
    cert = ca.issue_cert(domain, "localhost", "127.0.0.1")

    fd, tmp = tempfile.mkstemp(prefix=".ca.pem.", dir=state_dir)
    try:
        os.fchmod(fd, 0o644)  # a public certificate: any local client may read it
        with os.fdopen(fd, "wb") as out:
            out.write(ca.cert_pem.bytes())
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, ca_path(state_dir))
    except BaseException:
        os.unlink(tmp)
        raise

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(context)
    context.set_alpn_protocols(["http/1.1"])
    return context


def ca_path(state_dir: str) -> str:
    return os.path.join(state_dir, "ca.pem")
