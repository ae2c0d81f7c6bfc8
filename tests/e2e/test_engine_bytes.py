"""What the engine sends that a terminal would act on: at a terminal it is
shown escaped, wherever it is printed; into a file or pipe it goes byte for
byte."""
import signal
import time

import pexpect

from test_events import put, streams

# A clipboard write (OSC 52) and a screen clear.
HOSTILE = "\x1b]52;c;aGk=\x07\x1b[2J"
SHOWN = "\\x1b]52;c;aGk=\\x07\\x1b[2J"


def test_csv_is_escaped_at_a_terminal_and_exact_when_redirected(sim, sign_in, spawn_vorn, run_vorn):
    sign_in(sim)
    body = f"month,vcpus\n2026-01,{HOSTILE}\n"
    sim.control("POST", "faults", {"path": "/api/v1/users/admin/usage/csv", "status": 200, "body": body,
                                   "content_type": "text/csv"})
    status, out, err = run_vorn("usage", "--csv")
    assert (status, out) == (0, body), err
    child = spawn_vorn("usage", "--csv")
    child.expect(pexpect.EOF)
    child.close()
    shown = child.logfile_read.text()
    assert "\x1b" not in shown and SHOWN in shown, repr(shown)
    assert child.exitstatus == 0


def test_events_as_json_are_escaped_at_a_terminal(sim, sign_in, spawn_vorn):
    sign_in(sim)
    before = streams(sim)
    child = spawn_vorn("events", "-o", "json")
    child.expect_exact("Watching. Ctrl-C to stop.")
    deadline = time.monotonic() + 10
    while streams(sim) <= before and time.monotonic() < deadline:
        time.sleep(0.05)
    put(sim, "servers.start", '{"name": "' + HOSTILE + '"}')
    child.expect_exact(SHOWN)
    child.kill(signal.SIGINT)
    child.expect(pexpect.EOF)
    assert "\x1b]52" not in child.logfile_read.text()
