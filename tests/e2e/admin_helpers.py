"""Helpers of the engine administration tests."""

import pexpect

# Two accounts: an administrator and an ordinary user.
STATE = {
    "users": [
        {"username": "admin", "privileges": "a", "fullname": "Ada Admin"},
        {"username": "alice", "privileges": "", "fullname": "Alice"},
    ],
}


def sent(engine, method=None, path=None):
    """The requests the engine received: (method, path, query, body), only
    those of `method` and of the API path `path` when given."""
    out = []
    for r in engine.requests():
        if method and r["method"] != method:
            continue
        if path and r["path"] != "/api/v1" + path:
            continue
        out.append((r["method"], r["path"], r.get("query", ""), r.get("body", "")))
    return out


def details(text):
    """A detail view as a dict of label to value."""
    rows = {}
    for line in text.splitlines():
        label, _, value = line.partition(":")
        rows[label.strip()] = value.strip()
    return rows


def finish(child):
    """The exit status of a spawned vorn, once it has ended."""
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus
