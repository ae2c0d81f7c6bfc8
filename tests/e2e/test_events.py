"""`vorn events`: the engine's activity as lines or JSON, and how the watch ends."""

import json
import re
import signal
import subprocess
import time

import pytest

from conftest import VORN_BIN, Sim

CLOCK = r"\d\d:\d\d:\d\d"


def streams(engine):
    """How many event streams the engine has open (puts nothing on them)."""
    return engine.control("POST", "events", {})["streams"]


@pytest.fixture
def watch(vorn_env):
    """Starts `vorn events` and returns once the engine has its stream open."""
    procs = []

    def start(engine, *args):
        before = streams(engine)
        p = subprocess.Popen([str(VORN_BIN), "events", *args], env=vorn_env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        procs.append(p)
        deadline = time.monotonic() + 10
        while streams(engine) <= before:
            assert p.poll() is None, p.communicate()
            assert time.monotonic() < deadline, "vorn events did not open the stream"
            time.sleep(0.05)
        return p

    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()


def put(engine, event=None, data=None, close=False):
    body = {"close": close}
    if event is not None:
        body["event"] = event
    if data is not None:
        body["data"] = data
    engine.control("POST", "events", body)


def test_lines_and_a_clean_end(sim, sign_in, watch):
    sign_in(sim)
    p = watch(sim)
    put(sim, "servers.start", {"name": "web-01", "message": "Starting web-01"})
    put(sim, "heartbeat", {"detail": "still here"})
    put(sim, "job.images.clone", {"uuid": "u-1", "status": "cloning"})
    put(sim, "nodes.report", {"topic": "nodes", "seq": 9, "b": 2, "a": "x"})
    put(sim, "vms.stop", {"message": "nobody in particular"})
    put(sim, None, {"name": "orphan", "message": "no event line"})
    put(sim, "vms.junk", "this is not JSON")
    put(sim, "vms.list", [1, 2])
    put(sim, close=True)
    out, err = p.communicate(timeout=10)
    assert p.returncode == 1
    assert err == "Watching. Ctrl-C to stop.\nerror: the engine closed the stream\n"
    want = [
        r"  start  web-01  Starting web-01",
        r"  heartbeat  still here",
        r"  images.clone  u-1  cloning",
        r'  report  \{"a":"x","b":2\}',
        r"  stop  nobody in particular",
        r"    orphan  no event line",
    ]
    lines = out.splitlines()
    assert len(lines) == len(want), out
    for line, pattern in zip(lines, want):
        assert re.fullmatch(CLOCK + pattern, line), line


def test_json_copies_data_lines_unchanged(sim, sign_in, watch):
    sign_in(sim)
    p = watch(sim, "-o", "json")
    put(sim, "servers.start", '{"b": 1,   "a": "x"}')
    put(sim, "vms.junk", "this is not JSON")
    put(sim, close=True)
    out, err = p.communicate(timeout=10)
    assert out == '{"b": 1,   "a": "x"}\nthis is not JSON\n'
    assert err == "Watching. Ctrl-C to stop.\nerror: the engine closed the stream\n"


def test_ctrl_c_is_success(sim, sign_in, watch):
    sign_in(sim)
    p = watch(sim)
    time.sleep(0.2)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=10)
    assert (p.returncode, out) == (0, "")
    assert "error" not in err


def test_a_broken_connection_says_why(tmp_path, sign_in, watch):
    engine = Sim(False, tmp_path / "own-sim").start()
    try:
        sign_in(engine)
        p = watch(engine)
        engine.proc.kill()
        engine.proc.wait()
        out, err = p.communicate(timeout=10)
    finally:
        engine.stop()
    assert (p.returncode, out) == (1, "")
    assert err.startswith("Watching. Ctrl-C to stop.\nerror: the stream ended: "), err


def test_a_refused_stream_is_the_request_error(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(path="/api/v1/events/stream", status=403, body='{"detail": "no events for you"}')
    assert run_vorn("events") == (1, "", "error: no events for you\n")
