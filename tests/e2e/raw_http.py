"""Pieces of the tiny raw HTTP servers some tests answer vorn with."""


def read_head(conn):
    """The request's head up to its blank line (and whatever came with it),
    or None when the client closed the connection first."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        head += chunk
    return head
