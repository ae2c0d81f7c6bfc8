"""What the engine received since its reset, for asserting on exactly what vorn sent."""

import json


def api_requests(engine, method=None, path=None):
    """(method, path, body read as JSON or None) of each request, in order."""
    out = []
    for r in engine.requests():
        if method and r["method"] != method:
            continue
        if path and r["path"] != path:
            continue
        body = r.get("body") or ""
        out.append((r["method"], r["path"], json.loads(body) if body.strip() else None))
    return out


def writes(engine):
    """The requests that were not GETs."""
    return [r for r in api_requests(engine) if r[0] != "GET"]


def body_of(engine, method, path):
    """The body of the one request made with this method to this path."""
    found = api_requests(engine, method, path)
    assert len(found) == 1, found
    return found[0][2]
