"""Terminals on nodes through the engine: `vorn nodes ssh` and `vorn nodes console`."""

import json
import time

import pexpect
import pytest

NODES = {
    "nodes": [
        {"mac": "52:54:00:00:00:01", "name": "node1", "status": "running", "amtip": "10.0.0.11"},
        {"mac": "52:54:00:00:00:02", "name": "node2", "status": "running"},
        {"mac": "52:54:00:00:00:03", "name": "node3", "status": "offline"},
    ]
}

pytestmark = pytest.mark.sim_state(NODES)

OPENING = "Opening a terminal on node1. To leave: ~. at the start of a line."


def sessions(engine):
    return engine.control("GET", "terminal")


def frames(engine, kind=None):
    out = []
    for s in sessions(engine):
        out += [f for f in s["frames"] if kind is None or f["type"] == kind]
    return out


def wait_for(pred, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.1)
    return pred()


@pytest.mark.parametrize("engine_kind", ["sim", "sim_tls"])
def test_type_see_echo_and_leave(request, engine_kind, sign_in, spawn_vorn):
    engine = request.getfixturevalue(engine_kind)
    sign_in(engine)
    child = spawn_vorn("nodes", "ssh", "node1")
    child.expect_exact(OPENING)
    child.expect_exact("node1$ ")
    child.send("hostname\r")
    child.expect_exact("hostname\r\nnode1\r\n")
    child.send("~.")
    child.expect_exact("Left node1.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    s = sessions(engine)[-1]
    assert s["kind"] == "terminal" and s["mac"] == "52:54:00:00:00:01"
    assert "cols=100&rows=24" in s["query"]
    assert s["headers"]["authorization"].startswith("Bearer ")
    typed = "".join(f["data"] for f in s["frames"] if f["type"] == "binary")
    assert typed == "hostname\r"  # the leave sequence is never sent


def test_exit_closes_normally(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("nodes", "terminal", "node1")
    child.expect_exact("node1$ ")
    child.send("exit\r")
    child.expect_exact("logout")
    child.expect_exact("Left node1.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def test_resize_arrives_as_one_message(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("nodes", "ssh", "node1")
    child.expect_exact("node1$ ")
    child.setwinsize(30, 120)
    got = wait_for(lambda: frames(sim, "text"))
    assert [json.loads(f["data"]) for f in got] == [{"type": "resize", "cols": 120, "rows": 30}]
    time.sleep(1.2)  # the size stays the same: nothing more is sent
    assert len(frames(sim, "text")) == 1
    child.send("~.")
    child.expect(pexpect.EOF)


def test_serial_console(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("nodes", "sol", "node1")
    child.expect_exact("Opening the serial console on node1. To leave: ~. at the start of a line.")
    child.expect_exact("Serial console of node1")
    child.send("x")
    child.expect_exact("x")
    child.send("\r~.")
    child.expect_exact("Left node1.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert sessions(sim)[-1]["kind"] == "sol"


@pytest.mark.parametrize("code,message", [
    (4401, "not signed in - run 'vorn login'"),
    (4403, "only an administrator may open a terminal on a node"),
    (4404, "that node is not in the register any more"),
    (4409, "the node is not running"),
    (4422, "this node has no management controller to reach its serial console through"),
    (4429, "too many terminals are open on the engine - close one and try again"),
])
def test_closing_codes(sim, sign_in, spawn_vorn, code, message):
    sign_in(sim)
    sim.control("POST", "terminal", {"close": code})
    child = spawn_vorn("nodes", "ssh", "node1")
    child.expect_exact(message)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert "Left" not in child.logfile_read.text()


@pytest.mark.parametrize("node,word,message", [
    ("node3", "ssh", "the node is not running"),
    ("node2", "console", "this node has no management controller to reach its serial console through"),
])
def test_engine_refusals(sim, sign_in, spawn_vorn, node, word, message):
    sign_in(sim)
    child = spawn_vorn("nodes", word, node)
    child.expect_exact(message)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert "Left" not in child.logfile_read.text()


def test_dropped_connection(sim, sign_in, spawn_vorn):
    sign_in(sim)
    sim.control("POST", "terminal", {"drop": True})
    child = spawn_vorn("nodes", "ssh", "node1")
    child.expect_exact("node1$ ")
    child.send("a")
    child.expect_exact("the connection was lost")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert "Left" not in child.logfile_read.text()


def test_redirected_output_fails_before_connecting(sim, sign_in, run_vorn):
    sign_in(sim)
    code, out, err = run_vorn("nodes", "ssh", "node1")
    assert code == 1
    assert "a terminal needs a terminal - this cannot be piped or redirected" in err
    assert sessions(sim) == []


def test_unreadable_size_gives_80x24(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("nodes", "ssh", "node1", dimensions=(0, 0))
    child.expect_exact("node1$ ")
    child.send("~.")
    child.expect(pexpect.EOF)
    assert "cols=80&rows=24" in sessions(sim)[-1]["query"]


def test_unknown_node_is_the_lookups_error(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("nodes", "ssh", "nosuch")
    child.expect_exact("no node named")
    child.expect(pexpect.EOF)
    assert sessions(sim) == []


@pytest.mark.parametrize("ending", ["leave", "refused", "dropped", "sigterm", "sigquit"])
def test_terminal_restored(sim, sign_in, vorn_env, ending):
    """The console's settings are the same after the session, whichever way it ends."""
    import os

    sign_in(sim)
    if ending == "refused":
        sim.control("POST", "terminal", {"close": 4409})
    if ending == "dropped":
        sim.control("POST", "terminal", {"drop": True})
    env = dict(vorn_env, TERM="xterm")
    script = f'stty -g; echo BEGIN; "{os.environ.get("VORN_BIN")}" nodes ssh node1; echo; echo END; stty -g'
    child = pexpect.spawn("/bin/sh", ["-c", script], env=env, encoding="utf-8", timeout=20)
    before = child.readline().strip()
    child.expect_exact("BEGIN")
    if ending != "refused":
        child.expect_exact("node1$ ")
        if ending == "leave":
            child.send("~.")
        elif ending == "dropped":
            child.send("a")
        else:
            time.sleep(0.3)
            pids = [p for p in os.popen("pgrep -f 'nodes ssh node1'").read().split() if p]
            for p in pids:
                if int(p) != child.pid:
                    os.kill(int(p), 15 if ending == "sigterm" else 3)
    child.expect_exact("END")
    after = child.readline()
    after = child.readline().strip() or after.strip()
    child.expect(pexpect.EOF)
    assert before and after == before


@pytest.mark.parametrize("code,message,status", [
    (4403, "only an administrator may open a terminal on a node", 1),
    (1000, "Left node1.", 0),
])
def test_the_closing_code_decides_when_tls_is_cut_after_it(sim_tls, sign_in, spawn_vorn, code, message, status):
    """Many servers drop TLS without a close_notify right after their closing
    frame: the frame has come, and its code decides."""
    sign_in(sim_tls)
    sim_tls.control("POST", "terminal", {"close": code, "cut_after_close": True})
    child = spawn_vorn("nodes", "ssh", "node1")
    child.expect_exact(message)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == status
    assert "the connection was lost" not in child.logfile_read.text()
