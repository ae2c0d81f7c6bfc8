"""The interactive session (vorn -i) through a real terminal, against vorn-sim."""

import json
import os
import signal
import stat
import time

import pexpect
import pytest

from conftest import VORN_BIN

WEB1 = "7e000000-0000-4000-8000-000000000001"
DB = "7e000000-0000-4000-8000-0000000000db"
CAFE = "7e000000-0000-4000-8000-0000000000cf"

STATE = {
    "servers": [
        {"uuid": WEB1, "name": "web-01", "status": "shutoff", "user": "admin", "vcpu": 1, "memory": 1024},
        {"uuid": "7e000000-0000-4000-8000-000000000002", "name": "web-02", "status": "shutoff",
         "user": "admin", "vcpu": 1, "memory": 1024},
        {"uuid": DB, "name": "DB", "status": "shutoff", "user": "admin", "vcpu": 4, "memory": 4096},
        {"uuid": CAFE, "name": "Café-01", "status": "shutoff", "user": "admin", "vcpu": 1, "memory": 512},
    ],
}

pytestmark = pytest.mark.sim_state(STATE)

PROMPT = "vorn> "
TIMEOUT = 60  # the CI machine is shared and slow


def session(spawn_vorn, *args, env=None):
    child = spawn_vorn("-i", *args, env=env, timeout=TIMEOUT)
    child.expect_exact("'help' lists the commands, 'exit' leaves.")
    return child


def at_prompt(sim, sign_in, spawn_vorn, *args):
    """A session signed in to `sim`, waiting at its first prompt."""
    sign_in(sim)
    child = session(spawn_vorn, *args)
    child.expect_exact(PROMPT)
    return child


def line(child, text, prompt=PROMPT):
    """Types a line and waits for the prompt after it; returns what the line's command showed."""
    child.send(text + "\r")
    child.expect_exact(prompt)
    return child.before.partition("\r\n")[2]


def leave(child, keys="exit\r"):
    child.send(keys)
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


def server_requests(engine, method="GET"):
    return [r for r in engine.requests() if r["method"] == method and r["path"] == "/api/v1/servers"]


def write_contexts(config_dir, contexts, current="default"):
    path = config_dir / "config.json"
    path.write_text(json.dumps({"current_context": current, "contexts": contexts}))
    os.chmod(path, 0o600)


# ---- start -------------------------------------------------------------------

def test_banner_and_status_when_signed_in(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("-i", timeout=TIMEOUT)
    child.expect(r"vorn v\S+\. 'help' lists the commands, 'exit' leaves\.\r\n")
    child.expect_exact(f"{sim.url} as admin (context default)\r\n")
    child.expect_exact(PROMPT)
    assert leave(child) == 0


@pytest.mark.parametrize("contexts,status", [
    (None, "No engine yet: login --url https://your-engine"),
    ({"lab": {"url": "URL"}}, "URL (context lab) - not signed in: login"),
])
def test_status_without_a_session(sim, spawn_vorn, config_dir, contexts, status):
    if contexts:
        write_contexts(config_dir, {"lab": {"url": sim.url}}, "lab")
        status = status.replace("URL", sim.url)
    child = session(spawn_vorn)
    child.expect_exact(status + "\r\n")
    child.expect_exact("vorn[lab]> " if contexts else PROMPT)
    assert leave(child, "quit\r") == 0


def test_not_a_terminal(run_vorn):
    for args in (["-i"], ["interactive"], ["shell"]):
        status, out, err = run_vorn(*args, input="vms ls\n")
        assert (status, out, err) == (1, "", "error: interactive mode needs a terminal\n")


# ---- running lines -------------------------------------------------------------

def test_lines_with_and_without_vorn(sim, sign_in, spawn_vorn):
    child = at_prompt(sim, sign_in, spawn_vorn, "--plain")
    shown = line(child, "vms ls")
    assert "web-01" in shown and "DB" in shown
    shown = line(child, "vorn vms get 'web-01'")
    assert WEB1 in shown
    line(child, "vorn")
    line(child, "")
    assert leave(child) == 0
    assert len(server_requests(sim)) == 2


def test_session_options_carry_over_and_one_lines_do_not(sim, sign_in, spawn_vorn, config_dir):
    sign_in(sim, context="lab")
    contexts = json.loads((config_dir / "config.json").read_text())["contexts"]
    contexts["default"] = {"url": "http://127.0.0.1:9", "token": "t"}
    write_contexts(config_dir, contexts, "default")

    child = session(spawn_vorn, "--context", "lab", "-o", "json")
    child.expect_exact("vorn[lab]> ")
    lab = "vorn[lab]> "
    assert json.loads(line(child, "vms ls", lab).strip())[0]["name"]
    shown = line(child, "vms ls -o table --plain", lab)
    assert "NAME" in shown and "[" not in shown
    assert json.loads(line(child, "vms ls", lab).strip())
    # One line's --context is its own; the prompt shows what it loaded.
    shown = line(child, "--context default vms ls", PROMPT)
    assert "error: cannot reach http://127.0.0.1:9" in shown
    assert json.loads(line(child, "vms ls", lab).strip())
    # After 'context use' the session follows the current context.
    line(child, "contexts use default", PROMPT)
    shown = line(child, "vms ls")
    assert "error: cannot reach http://127.0.0.1:9" in shown
    assert leave(child) == 0


def test_yes_does_not_carry_over(sim, sign_in, spawn_vorn):
    child = at_prompt(sim, sign_in, spawn_vorn, "--plain")
    line(child, "vms rm web-02 -y")
    child.send("vms rm DB\r")
    child.expect_exact("[y/N] ")
    child.send("n\r")
    child.expect_exact("error: left alone")
    child.expect_exact(PROMPT)
    assert leave(child) == 0
    deleted = [r["path"] for r in sim.requests() if r["method"] == "DELETE"]
    assert deleted == ["/api/v1/servers/7e000000-0000-4000-8000-000000000002"]


@pytest.mark.parametrize("text,message", [
    ("shell", "this is the interactive session already"),
    ("-i", "this is the interactive session already"),
    ("--plain interactive", "error: this is the interactive session already"),
    ("nodes ssh n1", "a terminal on a node needs the command line to itself - leave this session and run "
                     "'vorn nodes ssh n1'"),
    ("vms get \"web-01", "error: a quote is not closed"),
])
def test_refusals_keep_the_session(sim, sign_in, spawn_vorn, text, message):
    child = at_prompt(sim, sign_in, spawn_vorn)
    child.send(text + "\r")
    child.expect_exact(message)
    child.expect_exact(PROMPT)
    assert leave(child) == 0
    assert server_requests(sim) == []


# ---- Ctrl-C and the ways out ---------------------------------------------------

def test_ctrl_c_stops_a_follow_and_comes_back(sim, sign_in, spawn_vorn):
    sim.config(transition_ms=60000)
    child = at_prompt(sim, sign_in, spawn_vorn, "--plain")
    child.send("vms start web-01 --follow\r")
    child.expect_exact("web-01: starting")
    child.sendintr()
    child.expect_exact(PROMPT)
    assert "error:" not in child.before
    line(child, "version")
    assert leave(child) == 0


def test_ctrl_c_at_a_question_cancels_the_command(sim, sign_in, spawn_vorn):
    child = at_prompt(sim, sign_in, spawn_vorn, "--plain")
    child.send("vms rm DB\r")
    child.expect_exact("[y/N] ")
    child.sendintr()
    child.expect_exact(PROMPT)
    assert "DB" in line(child, "vms ls")
    assert leave(child) == 0
    assert [r for r in sim.requests() if r["method"] == "DELETE"] == []


def test_ctrl_c_at_the_prompt_drops_the_line(spawn_vorn):
    child = session(spawn_vorn)
    child.expect_exact(PROMPT)
    child.send("vms ls")
    child.sendintr()
    child.expect_exact("^C\r\n" + PROMPT)
    assert leave(child, "\x04") == 0


@pytest.mark.sim_state({"servers": [
    {"uuid": f"7e000000-0000-4000-8000-{i:012d}", "name": f"vm-{i:05d}-" + "x" * 60, "user": "admin",
     "status": "running", "notes": ""} for i in range(6000)]})
def test_second_ctrl_c_ends_the_program(sim, sign_in, spawn_vorn):
    # The listing is far larger than the terminal takes in while nobody reads
    # it, so the command is still writing when the interrupts come. They are
    # sent as signals, a second apart, so that none merges with the one before.
    child = at_prompt(sim, sign_in, spawn_vorn, "--plain")
    child.send("vms ls\r")
    child.expect_exact("NAME")
    for _ in range(3):
        child.kill(signal.SIGINT)
        time.sleep(1)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 130
    # The listing may still get bytes into the full terminal around the "^C".
    assert "^C\r\n" in child.before


# ---- the terminal after every way out -----------------------------------------

def spawn_in_shell(env, *args):
    """vorn -i run by sh, which prints the terminal's settings before and after it."""
    script = 'trap "" INT; stty -g; "$0" -i "$@"; echo "status=$?"; stty -g; echo done'
    child = pexpect.spawn("/bin/sh", ["-c", script, str(VORN_BIN), *args], env=dict(env, TERM="xterm-256color"),
                          encoding="utf-8", timeout=TIMEOUT, dimensions=(24, 100))
    child.expect(r"([0-9a-f]+(:[0-9a-f]+)+)\r\n")
    child.settings_before = child.match.group(1)
    return child


def shown_after_exit(child):
    before = child.before
    child.expect(r"([0-9a-f]+(:[0-9a-f]+)+)\r\ndone")
    assert child.match.group(1) == child.settings_before
    child.expect(pexpect.EOF)
    child.before = before


@pytest.mark.parametrize("keys,status", [("exit\r", 0), ("quit\r", 0), ("\x04", 0), ("nosuch\rexit\r", 0)])
def test_terminal_restored(vorn_env, keys, status):
    child = spawn_in_shell(vorn_env)
    child.expect_exact(PROMPT)
    child.send("vms l")  # a line left half typed, then dropped
    child.sendintr()
    child.expect_exact(PROMPT)
    child.send(keys)
    child.expect_exact(f"status={status}")
    shown_after_exit(child)


def test_end_of_input_shows_exit(spawn_vorn):
    child = session(spawn_vorn)
    child.expect_exact(PROMPT)
    child.send("\x04")
    child.expect_exact("exit")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


# ---- Tab ---------------------------------------------------------------------

def test_tab_completes_a_command(spawn_vorn):
    child = session(spawn_vorn)
    child.expect_exact(PROMPT)
    assert "(commit " in line(child, "vers\t")
    child.send("vms s\t")  # several: set, shutdown, start, suspend
    child.send("\t")
    child.expect(r"set\s+shutdown\s+start\s+suspend")
    child.sendintr()
    child.expect_exact(PROMPT)
    assert leave(child) == 0


def test_tab_completes_flags_and_flag_values(sim, sign_in, spawn_vorn):
    child = at_prompt(sim, sign_in, spawn_vorn)
    # --outp + Tab is --output; "js" + Tab is json.
    assert json.loads(line(child, "vms ls --outp\tjs\t"))
    shown = line(child, "vms ls -o=J\t")  # a shorthand with = is no flag value: nothing completes
    assert "error:" in shown
    assert json.loads(line(child, "vms ls --output=js\t"))
    assert leave(child) == 0


def test_tab_completes_a_vm_name_with_one_list_request(sim, sign_in, spawn_vorn):
    child = at_prompt(sim, sign_in, spawn_vorn)
    # A previous line's address does not steer completion.
    line(child, "--url http://127.0.0.1:9 version")
    sim.clear_requests()
    child.send("vms get d\t")
    child.expect_exact("B ")
    assert len(server_requests(sim)) == 1
    child.send("\r")
    child.expect_exact(DB)
    child.expect_exact(PROMPT)
    assert leave(child) == 0


@pytest.mark.parametrize("lang", ["C.UTF-8", "C"])
def test_tab_inserts_whole_characters(sim, sign_in, spawn_vorn, lang):
    sign_in(sim)
    child = session(spawn_vorn, env={"LANG": lang, "LC_ALL": None, "LC_CTYPE": None})
    child.expect_exact(PROMPT)
    child.send("vms get CAF\t")  # the rest keeps the name's case and its é whole
    child.expect_exact("é-01 ")
    child.send("\r")
    child.expect_exact(CAFE)
    child.expect_exact(PROMPT)
    assert leave(child) == 0


def test_tab_gives_up_on_a_silent_engine(sim, sign_in, spawn_vorn):
    sim.fault(path="/api/v1/servers", stall=True)
    child = at_prompt(sim, sign_in, spawn_vorn)
    child.send("vms get d\t")
    # Typed while Tab waits; read once the lookup gives up (the line killed first).
    child.send("\x15version\r")
    child.expect_exact("(commit ")
    child.expect_exact(PROMPT)
    sim.clear_faults()
    assert leave(child) == 0


# ---- history -------------------------------------------------------------------

def test_history_between_sessions(spawn_vorn, config_dir):
    child = session(spawn_vorn)
    child.expect_exact(PROMPT)
    line(child, "version")
    line(child, "help")
    assert leave(child, "\x04") == 0
    path = config_dir / "history"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_text().splitlines() == ["version", "help"]

    path.chmod(0o644)
    child = session(spawn_vorn)
    child.expect_exact(PROMPT)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert "(commit " in line(child, "\x1b[A\x1b[A")  # two lines back: version
    assert "(commit " in line(child, "\x12vers")  # Ctrl-R, then what to look for
    assert leave(child, "\x04") == 0
    assert path.read_text().splitlines() == ["version", "help", "version", "version"]


def test_a_history_file_that_cannot_be_used_leaves_no_history(spawn_vorn, config_dir):
    path = config_dir / "history"
    path.mkdir(parents=True)  # a directory where the file should be
    child = spawn_vorn("-i", timeout=TIMEOUT)
    child.expect_exact("note: this session keeps no history - ")
    child.expect_exact("'help' lists the commands, 'exit' leaves.")
    child.expect_exact(PROMPT)
    assert "(commit " in line(child, "version")
    assert leave(child, "\x04") == 0
    assert path.is_dir() and not any(path.iterdir())


def test_a_signal_at_the_prompt_drops_the_line(spawn_vorn):
    child = session(spawn_vorn)
    child.expect_exact(PROMPT)
    child.send("vms ls")
    child.expect_exact("vms ls")
    # Not from the terminal: the wait for the line is interrupted. A signal
    # that comes between two reads interrupts none, so it is sent again.
    for _ in range(10):
        time.sleep(0.2)
        os.kill(child.pid, signal.SIGINT)
        if child.expect_exact(["^C\r\n" + PROMPT, pexpect.TIMEOUT], timeout=3) == 0:
            break
    else:
        pytest.fail("no signal interrupted the wait at the prompt")
    assert "(commit " in line(child, "version")
    assert leave(child, "\x04") == 0


def test_closing_the_terminal_at_the_prompt_ends_cleanly(spawn_vorn):
    # The hang-up races with the session's own tear-down; a crash showed in
    # about one run in sixteen, so the terminal is closed many times over.
    for _ in range(100):
        child = session(spawn_vorn)
        child.expect_exact(PROMPT)
        child.close(force=False)
        assert child.signalstatus in (None, signal.SIGHUP), f"ended by signal {child.signalstatus}"


# ---- the prompt after a change, and the search ---------------------------------

def test_the_prompt_follows_the_line_just_run(sim, sign_in, spawn_vorn, config_dir):
    sign_in(sim, context="lab")
    sign_in(sim, context="default")
    child = session(spawn_vorn)
    child.expect_exact(PROMPT)
    # The switch shows at once, not one line later.
    line(child, "context use lab", "vorn[lab]> ")
    line(child, "version", "vorn[lab]> ")
    line(child, "ctx use default", PROMPT)
    # One line's own --context is shown after it, the next line is back.
    line(child, "--context lab version", "vorn[lab]> ")
    line(child, "version", PROMPT)
    assert leave(child) == 0


def test_ctrl_r_searches_as_you_type(spawn_vorn, config_dir):
    (config_dir / "history").write_text("help vms\nversion\nhelp status\n")
    child = session(spawn_vorn)
    child.expect_exact(PROMPT)
    # Each letter typed after Ctrl-R moves to the newest line that holds the
    # text so far; Enter runs it.
    child.send("\x12ver")
    child.expect_exact("version")
    child.send("\r")
    child.expect_exact("(commit ")
    child.expect_exact(PROMPT)
    # Ctrl-R again: the match before; another key ends the search and edits it.
    child.send("\x12help")
    child.expect_exact("help status")
    child.send("\x12")  # help vms: only the part that differs is drawn again
    child.send("\x05 ls\r")  # Ctrl-E, then more of the line
    child.expect_exact("vorn vms ls [FILTER]")
    child.expect_exact(PROMPT)
    assert leave(child) == 0
    assert (config_dir / "history").read_text().splitlines()[-3:] == ["version", "help vms ls", "exit"]
