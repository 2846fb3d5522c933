"""What the fake database servers share: reading exact byte counts from a client."""


def read_exact(conn, n):
    """n bytes from conn, or None once the client has gone."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data
