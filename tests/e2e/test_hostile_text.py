"""Text from the engine is shown, never acted on: control sequences in names,
events and error messages reach the terminal escaped, in the styled and the
plain layout, with the columns measured on what is shown; JSON is unchanged."""

import json
import re
import subprocess
import time

import pexpect
import pytest

from conftest import VORN_BIN

TITLE = "7e000000-0000-4000-8000-000000000001"
CLEAR = "7e000000-0000-4000-8000-000000000002"
RED = "7e000000-0000-4000-8000-000000000003"
PLAIN = "7e000000-0000-4000-8000-000000000004"
CSI = "7e000000-0000-4000-8000-000000000005"

# Each name as the engine holds it, and as vorn shows it.
NAMES = {
    TITLE: ("\x1b]0;pwned\x07", r"\x1b]0;pwned\x07"),
    CLEAR: ("\x1b[2Jclear", r"\x1b[2Jclear"),
    RED: ("\x1b[31mred\x1b[0m", r"\x1b[31mred\x1b[0m"),
    PLAIN: ("web", "web"),
    CSI: ("csi\u009b2J", r"csi\u009b2J"),
}

STATE = {
    "users": [{"username": "admin", "privileges": "a", "fullname": "Ada Admin"}],
    "servers": [
        {"uuid": uuid, "name": raw, "status": "running", "user": "admin", "vcpu": 1, "memory": 1024}
        for uuid, (raw, _) in NAMES.items()
    ],
}
STATE["servers"][3]["status"] = "\x1b[5mshutoff"  # a status word made of controls too
STATE["servers"][4]["status"] = "shutoff"  # to be started

pytestmark = pytest.mark.sim_state(STATE)

# vorn's own style sequences: bold, dim, red, green, yellow and reset.
OWN_STYLE = re.compile(r"\x1b\[(?:0|1|2|31|32|33)m")


def screen(child):
    """All a terminal session printed, with the terminal's line ends undone."""
    child.expect(pexpect.EOF)
    child.close()
    return child.before.replace("\r\n", "\n"), child.exitstatus


def assert_aligned(rows):
    """Every row starts its ID cell where the head does."""
    head = rows[0]
    assert "NAME" in head and head.rstrip().endswith("ID"), head
    at = head.index("ID", head.index("OWNER"))
    for row in rows[1:]:
        uuid = next(u for u in NAMES if u in row)
        assert row.index(uuid) == at, "\n".join(rows)


def test_ls_plain_shows_names_escaped_and_aligned(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls")
    assert status == 0, err
    assert "\x1b" not in out and "\u009b" not in out and "\x07" not in out
    rows = [line for line in out.splitlines() if line.strip()]
    assert len(rows) == 1 + len(NAMES)
    for uuid, (_, shown) in NAMES.items():
        row = next(r for r in rows if uuid in r)
        assert row.startswith(shown + " "), row
    assert r"\x1b[5mshutoff" in out
    assert_aligned(rows)


def test_ls_at_a_terminal_keeps_only_its_own_colours(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("vms", "ls", dimensions=(40, 250))
    text, status = screen(child)
    assert status == 0, text
    assert "\x1b[32mrunning\x1b[0m" in text  # vorn's colour stays
    assert "\x1b[33m" + r"\x1b[5mshutoff" + "\x1b[0m" in text  # an unknown word, coloured as one
    bare = OWN_STYLE.sub("", text)
    assert "\x1b" not in bare and "\u009b" not in bare and "\x07" not in bare, repr(text)
    rows = [line for line in bare.splitlines() if line.strip() and not set(line) <= {"\u2500", " "}]
    for uuid, (_, shown) in NAMES.items():
        row = next(r for r in rows if uuid in r)
        assert row.startswith(shown + " "), row
    assert_aligned(rows)


def test_json_is_the_engines_text_unchanged(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls", "-o", "json")
    assert status == 0, err
    got = {r["uuid"]: r["name"] for r in json.loads(out)}
    assert got == {uuid: raw for uuid, (raw, _) in NAMES.items()}
    assert "\x1b" not in out and "\\u001b]0;pwned\\u0007" in out  # JSON's own escapes
    assert "\u009b" not in out and "csi\\u009b2J" in out  # C1 ones too


@pytest.mark.parametrize("terminal", [False, True])
def test_detail_view_shows_values_escaped(sim, sign_in, run_vorn, spawn_vorn, terminal):
    sign_in(sim)
    if terminal:
        text, status = screen(spawn_vorn("vms", "get", TITLE))
    else:
        status, text, _ = run_vorn("vms", "get", TITLE)
    assert status == 0, text
    assert re.search(r"^Name:\s+" + re.escape(r"\x1b]0;pwned\x07") + "$", OWN_STYLE.sub("", text), re.M), text
    assert "\x1b]" not in text and "\x07" not in text


def test_verb_and_its_follow_show_the_name_escaped(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "start", CSI, "--follow")
    assert status == 0, err
    assert "\u009b" not in out + err and "\x1b" not in out + err
    shown = NAMES[CSI][1]
    lines = out.splitlines()
    assert "Starting " + shown in lines, out  # the verb's own line
    assert "  " + shown + " is running" in lines, out  # the job's narration
    assert lines[-1] == shown + ": running", out  # the watch


def events_at(engine):
    return engine.control("POST", "events", {})["streams"]


def put_event(engine, event, data):
    engine.control("POST", "events", {"event": event, "data": data})


EVENT = {"name": "\x1b]0;pwned\x07", "message": "Starting \x1b[2J\u009b now"}
EVENT_SHOWN = r"start  \x1b]0;pwned\x07  Starting \x1b[2J\u009b now"


def test_event_lines_plain_and_json(sim, sign_in, vorn_env):
    sign_in(sim)
    for args in ([], ["-o", "json"]):
        before = events_at(sim)
        p = subprocess.Popen([str(VORN_BIN), "events", *args], env=vorn_env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        try:
            deadline = time.monotonic() + 10
            while events_at(sim) <= before:
                assert p.poll() is None and time.monotonic() < deadline, "vorn events did not open the stream"
                time.sleep(0.05)
            put_event(sim, "servers.start", EVENT)
            sim.control("POST", "events", {"close": True})
            out, _ = p.communicate(timeout=10)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        if args:
            assert json.loads(out) == EVENT  # the data line as it came
        else:
            assert re.fullmatch(r"\d\d:\d\d:\d\d  " + re.escape(EVENT_SHOWN) + "\n", out), repr(out)


def test_event_line_at_a_terminal(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("events")
    child.expect("Watching")
    put_event(sim, "servers.start", EVENT)
    sim.control("POST", "events", {"close": True})
    text, _ = screen(child)
    bare = OWN_STYLE.sub("", text)
    assert EVENT_SHOWN in bare, repr(text)
    assert "\x1b" not in bare and "\u009b" not in bare and "\x07" not in bare, repr(text)


DETAIL = "busy \x1b]0;pwned\x07 \x1b[2J\x1b[31mnow\u009b"
DETAIL_SHOWN = r"busy \x1b]0;pwned\x07 \x1b[2J\x1b[31mnow\u009b"


@pytest.mark.parametrize("terminal", [False, True])
def test_error_detail_is_shown_escaped(sim, sign_in, run_vorn, spawn_vorn, terminal):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", status=409, body=json.dumps({"detail": DETAIL}))
    if terminal:
        err, status = screen(spawn_vorn("vms", "ls"))
    else:
        status, _, err = run_vorn("vms", "ls")
    assert status == 1
    assert err == "error: " + DETAIL_SHOWN + "\n"


def test_api_text_answer_escaped_only_at_a_terminal(sim, sign_in, run_vorn, spawn_vorn):
    sign_in(sim)
    body = "first \x1b]0;pwned\x07\nsecond \x1b[2J"
    sim.fault(path="/api/v1/servers", status=200, body=body, content_type="text/plain")
    # Piped, the text is the engine's, byte for byte.
    status, out, _ = run_vorn("api", "get", "/servers")
    assert (status, out) == (0, body + "\n")
    text, status = screen(spawn_vorn("api", "get", "/servers"))
    assert status == 0
    assert text == "first \\x1b]0;pwned\\x07\nsecond \\x1b[2J\n", repr(text)
