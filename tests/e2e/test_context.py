"""The context commands, and acting for another account."""
import json
import os
import time

import pytest


def contexts(config_dir):
    path = config_dir / "config.json"
    return json.loads(path.read_text()) if path.exists() else None


def write_contexts(config_dir, ctxs, current):
    path = config_dir / "config.json"
    path.write_text(json.dumps({"current_context": current, "contexts": ctxs}, indent=2))
    os.chmod(path, 0o600)


FAR = int(time.time()) + 86400
THREE = {
    "a": {"url": "https://a.example", "token": "t-a", "token_expires": FAR, "username": "ada"},
    "b": {"url": "https://b.example", "token": "t-b", "token_expires": 1000, "username": "bea", "account": "cy"},
    "c": {"url": "https://c.example"},
}


def test_add_replaces_the_empty_placeholder(run_vorn, config_dir):
    status, out, err = run_vorn("context", "add", "prod", "engine.example:8443/")
    assert (status, out) == (0, "")
    added, note = err.splitlines()
    assert added == "Added prod (https://engine.example:8443) and made it current. Sign in with 'vorn login'."
    # The engine is reached for its certificate; one that cannot be is added all the same.
    assert note.startswith("Note: cannot reach https://engine.example:8443: ")
    data = contexts(config_dir)
    assert data == {"current_context": "prod", "contexts": {"prod": {"url": "https://engine.example:8443"}}}
    status, out, _ = run_vorn("context", "ls", "-o", "json")
    assert json.loads(out) == [{"name": "prod", "current": True, "url": "https://engine.example:8443",
                                "username": "", "signed_in": False}]


def test_add_keeps_a_default_that_is_in_use(run_vorn, config_dir):
    write_contexts(config_dir, {"default": {"url": "https://first.example"}}, "default")
    status, _, err = run_vorn("context", "add", "second", "http://second.example/api/v1/")
    assert status == 0, err
    data = contexts(config_dir)
    assert sorted(data["contexts"]) == ["default", "second"]
    assert data["current_context"] == "second"
    assert data["contexts"]["second"] == {"url": "http://second.example"}


@pytest.mark.parametrize("args, message", [
    (["add", "a", "https://x.example"], 'there is already a context named "a"'),
    (["add", "new", "  "], "an engine address is needed"),
    (["use", "zz"], "no context named \"zz\" - see 'vorn context ls'"),
    (["rm", "zz"], 'no context named "zz"'),
    (["init", " "], "an engine address is needed"),
])
def test_refusals(run_vorn, config_dir, args, message):
    write_contexts(config_dir, THREE, "a")
    before = (config_dir / "config.json").read_text()
    status, out, err = run_vorn("context", *args)
    assert (status, out, err) == (1, "", f"error: {message}\n")
    assert (config_dir / "config.json").read_text() == before


@pytest.mark.parametrize("args", [["use"], ["add", "x"], ["rm"], ["init"], ["use", "a", "b"], ["ls", "x"]])
def test_argument_counts_are_checked_first(run_vorn, config_dir, args):
    status, out, err = run_vorn("context", *args)
    assert status == 1 and out == "" and err.startswith("error: ")
    assert not (config_dir / "config.json").exists()


def test_rm_of_the_only_context(run_vorn, config_dir):
    write_contexts(config_dir, {"solo": {"url": "https://s.example"}}, "solo")
    status, _, err = run_vorn("ctx", "rm", "solo")
    assert (status, err) == (1, "error: that is the only context - sign out of it with 'vorn logout' instead\n")


def test_use_and_rm(run_vorn, config_dir):
    write_contexts(config_dir, THREE, "a")
    status, _, err = run_vorn("context", "use", "c")
    assert (status, err) == (0, "Now using c (https://c.example).\n")
    assert contexts(config_dir)["current_context"] == "c"
    status, _, err = run_vorn("contexts", "remove", "c")
    assert (status, err) == (0, "Forgot c. Current context is a.\n")
    data = contexts(config_dir)
    assert data["current_context"] == "a" and sorted(data["contexts"]) == ["a", "b"]
    # The others keep their sessions.
    assert data["contexts"]["b"] == THREE["b"]


def test_use_of_a_context_without_address(run_vorn, config_dir):
    write_contexts(config_dir, {"a": {"url": "https://a.example"}, "blank": {"url": ""}}, "a")
    status, _, err = run_vorn("context", "use", "blank")
    assert (status, err) == (0, "Now using blank (-).\n")


def test_ls_table_and_session_words(run_vorn, config_dir):
    write_contexts(config_dir, THREE, "a")
    status, out, err = run_vorn("context", "ls")
    assert status == 0, err
    rows = [line.split() for line in out.splitlines()]
    assert rows[0] == ["NAME", "ENGINE", "USER", "ACTING", "FOR", "SESSION", "CERTIFICATE"]
    assert rows[1] == ["*", "a", "https://a.example", "ada", "-", "signed", "in", "-"]
    assert rows[2] == ["b", "https://b.example", "bea", "cy", "expired", "-"]
    assert rows[3] == ["c", "https://c.example", "-", "-", "signed", "out", "-"]


def test_ls_json_leaves_out_empty_account(run_vorn, config_dir):
    write_contexts(config_dir, THREE, "a")
    status, out, _ = run_vorn("context", "list", "-o", "json")
    assert status == 0
    rows = json.loads(out)
    assert [list(r) for r in rows] == [
        ["name", "current", "url", "username", "signed_in"],
        ["name", "current", "url", "username", "account", "signed_in"],
        ["name", "current", "url", "username", "signed_in"],
    ]
    assert [(r["name"], r["current"], r["signed_in"]) for r in rows] == [
        ("a", True, True), ("b", False, False), ("c", False, False)]


def test_session_word_after_logout(run_vorn, config_dir):
    write_contexts(config_dir, THREE, "b")
    run_vorn("logout")
    status, out, _ = run_vorn("context", "ls")
    assert [line.split()[-3:-1] for line in out.splitlines() if line.split()[0] == "*"] == [["signed", "out"]]


def test_init(run_vorn, config_dir):
    status, _, err = run_vorn("context", "init", "engine.example")
    assert (status, err) == (0, "vorn will talk to https://engine.example.\n")
    assert contexts(config_dir)["contexts"]["default"]["url"] == "https://engine.example"
    status, _, err = run_vorn("context", "init", "https://engine.example/")
    assert (status, err) == (0, "vorn already talks to https://engine.example.\n")
    before = (config_dir / "config.json").read_text()
    status, _, err = run_vorn("context", "init", "https://other.example")
    assert status == 0
    assert err == ("vorn already talks to https://engine.example (context default). "
                   "For this one as well: vorn context add NAME https://other.example\n")
    assert (config_dir / "config.json").read_text() == before


def test_init_is_hidden_and_names_complete(run_vorn, config_dir):
    write_contexts(config_dir, THREE, "a")
    status, out, _ = run_vorn("context", "--help")
    assert status == 0 and "init" not in out and "use" in out
    status, out, _ = run_vorn("__complete", "context", "use", "")
    assert [line.split("\t")[0] for line in out.splitlines() if not line.startswith(":")] == ["a", "b", "c"]
    status, out, _ = run_vorn("__complete", "context", "rm", "b")
    assert [line.split("\t")[0] for line in out.splitlines() if not line.startswith(":")] == ["b"]


# ---- acting for another account ------------------------------------------------

ACCOUNTS = {"users": [
    {"username": "admin", "privileges": "a", "fullname": "Ada Admin"},
    {"username": "alice", "privileges": "", "fullname": "Alice Example", "accounts": "bob,carol x"},
    {"username": "bob", "privileges": "m", "fullname": ""},
    {"username": "carol x", "privileges": "", "fullname": "Carol"},
]}


@pytest.mark.sim_state(ACCOUNTS)
def test_account_ls_marks_own_account(sim, run_vorn, sign_in):
    sign_in(sim, username="alice")
    status, out, err = run_vorn("account", "ls")
    assert status == 0, err
    rows = [line.split() for line in out.splitlines()]
    assert rows[0] == ["ACCOUNT", "NAME", "ROLE"]
    assert rows[1:] == [["*", "alice", "Alice", "Example", "User"], ["bob", "bob", "Manager"]]
    status, out, _ = run_vorn("account", "ls", "-o", "json")
    assert [r["id"] for r in json.loads(out)] == ["alice", "bob"]


@pytest.mark.sim_state(ACCOUNTS)
def test_acting_for_someone(sim, run_vorn, sign_in, config_dir):
    sign_in(sim, username="alice")
    status, _, err = run_vorn("account", "use", "bob")
    assert (status, err) == (0, "Acting for bob. 'vorn account reset' goes back to yourself.\n")
    assert contexts(config_dir)["contexts"]["default"]["account"] == "bob"
    sim.clear_requests()
    status, _, err = run_vorn("api", "get", "/servers")
    assert status == 0, err
    status, out, _ = run_vorn("account", "ls")
    assert [line.split()[:2] for line in out.splitlines()][1:] == [["alice", "Alice"], ["*", "bob"]]
    log = sim.requests()
    servers = [r for r in log if r["path"] == "/api/v1/servers"]
    assert servers[0]["headers"].get("x-vorn-account") == "bob"
    # The list of accounts is asked for as oneself.
    listing = [r for r in log if r["path"] == "/api/v1/users/listaccounts"]
    assert listing and all("x-vorn-account" not in r["headers"] for r in listing)
    status, _, err = run_vorn("account", "use", "alice")
    assert (status, err) == (0, "Acting as yourself.\n")
    assert "account" not in contexts(config_dir)["contexts"]["default"]


@pytest.mark.sim_state(ACCOUNTS)
def test_as_for_one_command_and_account_ls_ignores_it(sim, run_vorn, sign_in, config_dir):
    sign_in(sim, username="alice")
    status, _, err = run_vorn("api", "get", "/servers", "--as", "bob")
    assert status == 0, err
    status, _, err = run_vorn("account", "ls", "--as", "bob")
    assert status == 0, err
    log = sim.requests()
    assert [r["headers"].get("x-vorn-account") for r in log] == ["bob", None]
    assert "account" not in contexts(config_dir)["contexts"]["default"]


@pytest.mark.sim_state(ACCOUNTS)
@pytest.mark.parametrize("who", ["carol x", "admin", "nobody"])
def test_account_use_refuses_what_is_not_offered(sim, run_vorn, sign_in, config_dir, who):
    sign_in(sim, username="alice")
    before = (config_dir / "config.json").read_text()
    status, _, err = run_vorn("account", "use", who)
    assert (status, err) == (1, f"error: {who} is not an account you may act for - see 'vorn account ls'\n")
    assert (config_dir / "config.json").read_text() == before


@pytest.mark.sim_state(ACCOUNTS)
def test_account_reset_asks_nothing(sim, run_vorn, sign_in, config_dir):
    sign_in(sim, username="alice", account="bob")
    status, _, err = run_vorn("account", "reset")
    assert (status, err) == (0, "Acting as yourself.\n")
    assert "account" not in contexts(config_dir)["contexts"]["default"]
    assert sim.requests() == []


def test_account_use_needs_its_argument(run_vorn):
    status, out, err = run_vorn("account", "use")
    assert status == 1 and out == "" and err.startswith("error: ")


@pytest.mark.sim_state(ACCOUNTS)
def test_new_sign_in_ends_acting_for_someone(sim, run_vorn, sign_in, config_dir):
    sign_in(sim, username="alice", account="bob")
    status, _, err = run_vorn("login", "-u", "alice", input=sim.user_password + "\n")
    assert status == 0, err
    assert "account" not in contexts(config_dir)["contexts"]["default"]
