"""engine update against vorn-sim's update state machine. Each poll of an
update comes five seconds after the last, so the waits here are kept to a
poll or two."""

import json

import pytest

from admin_helpers import STATE, sent

pytestmark = pytest.mark.sim_state(STATE)


def with_version(**version):
    return pytest.mark.sim_state({**STATE, "engine_version": version})


def test_check_says_what_it_would_do(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "update", "--check")
    assert status == 0, err
    assert out == ""
    assert err.splitlines() == ["The engine runs Vorn 1.4.2. The latest release is 1.5.0.",
                                "'vorn engine update' updates it to 1.5.0."]
    assert [q for m, p, q, _ in sent(sim) if p == "/api/v1/engine/version"] == ["refresh=true"]
    assert sent(sim, "POST") == []


def test_check_as_json(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "update", "--check", "-o", "json")
    assert status == 0, err
    answer = json.loads(out)
    assert answer["update_available"] is True and answer["checkout"] is False
    assert answer["installed"] == "1.4.2" and answer["updating"]["state"] == ""


@pytest.mark.parametrize("version, lines", [
    ({"latest": "", "check_error": "no route to the releases"},
     ["The engine runs Vorn 1.4.2. Which release is the latest is not known: no route to the releases."]),
    ({"latest": "1.4.2"}, ["The engine runs Vorn 1.4.2. The latest release is 1.4.2.", "Up to date."]),
])
def test_nothing_to_update(sim, sign_in, run_vorn, version, lines):
    sim.control("POST", "update", version)
    sign_in(sim)
    status, out, err = run_vorn("engine", "update", "-y")
    assert status == 0, err
    assert err.splitlines() == lines
    assert sent(sim, "POST") == []


@pytest.mark.parametrize("args, target", [([], "1.5.0"), (["--version", "1.3.0"], "1.3.0")])
def test_wait_zero_starts_and_leaves(sim, sign_in, run_vorn, args, target):
    sign_in(sim)
    status, out, err = run_vorn("engine", "update", "-y", "--wait", "0", *args)
    assert status == 0, err
    assert [json.loads(b) for *_, b in sent(sim, "POST", "/engine/update")] == [{"version": target}]
    assert err.splitlines()[-2:] == [f"Updating to {target}; the engine restarts on the way",
                                     "Not waiting: 'vorn engine update --check' says how it went."]


@with_version(checkout=True)
def test_checkout_is_updated_with_git(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("engine", "update", "-y")
    assert status == 1
    assert err.splitlines()[-1] == "error: the engine runs from a git checkout - update it with git"
    assert sent(sim, "POST") == []


def test_update_asks_first(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("engine", "update", input="")
    assert status == 1
    assert "Update the engine to 1.5.0? It restarts as it does - not asking without a terminal" in err


def test_update_follows_the_restart_to_the_end(sim, sign_in, run_vorn):
    sim.control("POST", "update", {"running_polls": 0, "restart_polls": 1})
    sign_in(sim)
    status, out, err = run_vorn("engine", "update", "-y", "--wait", "1m")
    assert status == 0, err
    assert err.splitlines()[-2:] == ["The engine is restarting...", "Updated: the engine runs Vorn 1.5.0."]


@with_version(updating={"state": "running", "version": "1.5.0"}, running_polls=0, restart_polls=0)
def test_a_running_update_is_followed_even_by_check_and_ends_it(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "update", "--check", "-y")
    assert status == 0, err
    assert err.splitlines() == ["The engine runs Vorn 1.4.2. The latest release is 1.5.0.",
                                "It is being updated to 1.5.0 now.",
                                "Updated: the engine runs Vorn 1.5.0."]
    # What was read before the wait said an update was available; once the
    # update it followed is done, nothing more is asked or started.
    assert sent(sim, "POST") == []


@with_version(updating={"state": "running", "version": "1.5.0"}, running_polls=0, restart_polls=0,
              outcome="failed", fail_message="")
def test_a_failed_update_with_no_message(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("engine", "update", "-y")
    assert status == 1
    assert err.splitlines()[-1] == "error: the update did not finish"
    assert sent(sim, "POST") == []


def test_deadline_while_the_engine_stays_down(sim, sign_in, run_vorn):
    sim.control("POST", "update", {"running_polls": 0, "restart_polls": 100})
    sign_in(sim)
    status, _, err = run_vorn("engine", "update", "-y", "--wait", "7s")
    assert status == 1
    assert err.count("The engine is restarting...") == 1
    assert err.splitlines()[-1] == ("error: the update to 1.5.0 has not finished after 7s - "
                                    "'vorn engine update --check' says how it goes")
    polls = [q for m, p, q, _ in sent(sim) if p == "/api/v1/engine/version" and q == ""]
    assert len(polls) == 2
