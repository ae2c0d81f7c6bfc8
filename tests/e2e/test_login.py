"""Signing in and out, whoami, and the backup warning after a sign-in."""
import json
import os
import stat
import time

import pytest


def contexts(config_dir):
    path = config_dir / "config.json"
    return json.loads(path.read_text()) if path.exists() else None


def write_contexts(config_dir, ctxs, current="default"):
    path = config_dir / "config.json"
    path.write_text(json.dumps({"current_context": current, "contexts": ctxs}, indent=2))
    os.chmod(path, 0o600)


def signed_in_line(url, user="admin", context="default"):
    return f"Signed in to {url} as {user} (context {context}).\n"


# An image in use by a VM that was never backed up: the warning's subject.
UNSAFE_IMAGES = {"images": [{"uuid": "img-1", "name": "web-disk", "domains": "vm-1", "type": "qcow2",
                             "path": "/mnt/images/admin/web-disk.qcow2", "created": "1600000000",
                             "btime": "", "lvm": "0", "bschedule": "daily"}]}
WARNING = "Warning: Missing backups: 1 (none), 1 (none in 24h) - 'vorn status' says which"


def test_sign_in_with_password_from_pipe(sim, run_vorn, config_dir):
    before = int(time.time())
    status, out, err = run_vorn("login", "--url", sim.url, "-u", "admin", input=sim.admin_password + "\n")
    assert status == 0, err
    assert out == ""
    assert err == signed_in_line(sim.url)
    data = contexts(config_dir)
    ctx = data["contexts"]["default"]
    assert data["current_context"] == "default"
    assert ctx["url"] == sim.url and ctx["username"] == "admin" and ctx["token"]
    assert before + 28800 <= ctx["token_expires"] <= int(time.time()) + 28800
    assert "account" not in ctx
    text = (config_dir / "config.json").read_text()
    assert sim.admin_password not in text
    assert stat.S_IMODE(os.stat(config_dir / "config.json").st_mode) == 0o600
    # The password went to the engine as it was typed.
    sent = [r for r in sim.requests() if r["path"] == "/api/v1/auth/token"]
    assert json.loads(sent[0]["body"]) == {"username": "admin", "password": sim.admin_password}
    assert "authorization" not in sent[0]["headers"]


def test_two_questions_from_one_pipe(sim, run_vorn, config_dir):
    status, out, err = run_vorn("login", "--url", sim.url, input=f"alice\n{sim.user_password}\n")
    assert status == 0, err
    assert err == "Username: " + signed_in_line(sim.url, "alice")
    assert contexts(config_dir)["contexts"]["default"]["username"] == "alice"


def test_saved_name_and_password_from_environment(sim, run_vorn, config_dir):
    write_contexts(config_dir, {"default": {"url": sim.url, "username": "alice"}})
    status, _, err = run_vorn("login", input="", env={"VORN_PASSWORD": sim.user_password})
    assert status == 0, err
    assert err == signed_in_line(sim.url, "alice")  # nothing was asked


def test_user_from_environment(sim, run_vorn, config_dir):
    status, _, err = run_vorn("login", "--url", sim.url, input="",
                              env={"VORN_USER": "alice", "VORN_PASSWORD": sim.user_password})
    assert status == 0, err
    assert contexts(config_dir)["contexts"]["default"]["username"] == "alice"


@pytest.mark.parametrize("args, stdin, message", [
    ([], "", "which engine? - vorn login --url https://your-engine"),
    (["--url", "URL"], "\n", "a username is needed"),
    (["--url", "URL", "-u", "admin"], "", "reading from stdin: EOF"),
    (["--url", "URL", "-u", "admin"], "wrong\n", "wrong username or password"),
    (["--url", "URL", "-u", "nobody"], "x\n", "wrong username or password"),
])
def test_failed_sign_in_changes_nothing(sim, run_vorn, config_dir, args, stdin, message):
    write_contexts(config_dir, {"default": {"url": ""}, "other": {"url": "http://127.0.0.1:1"}})
    before = (config_dir / "config.json").read_text()
    args = [sim.url if a == "URL" else a for a in args]
    status, out, err = run_vorn("login", *args, input=stdin)
    assert status == 1
    assert err.endswith(f"error: {message}\n")
    assert (config_dir / "config.json").read_text() == before


def test_unknown_context_is_refused_before_anything(sim, run_vorn, config_dir):
    status, _, err = run_vorn("login", "--context", "nosuch", "--url", sim.url, "-u", "admin", input="x\n")
    assert status == 1
    assert err == "error: no context named \"nosuch\" (have: default) - see 'vorn context add'\n"
    assert not (config_dir / "config.json").exists()
    assert sim.requests() == []


@pytest.mark.sim_state({"totp": {"admin": "123456"}})
def test_two_factor_without_a_terminal(sim, run_vorn, config_dir):
    status, _, err = run_vorn("login", "--url", sim.url, "-u", "admin", input=sim.admin_password + "\n")
    assert status == 1
    assert err == "error: this account wants a two-factor code - set VORN_TOTP\n"
    assert not (config_dir / "config.json").exists()
    status, _, err = run_vorn("login", "--url", sim.url, "-u", "admin", input=sim.admin_password + "\n",
                              env={"VORN_TOTP": "123456"})
    assert status == 0, err
    assert err == signed_in_line(sim.url)


@pytest.mark.sim_state({"totp": {"admin": "123456"}})
def test_two_factor_at_a_terminal_wrong_then_refused(sim, spawn_vorn, config_dir):
    import pexpect
    child = spawn_vorn("login", "--url", sim.url, "-u", "admin",
                       env={"VORN_PASSWORD": sim.admin_password, "VORN_TOTP": "000000"})
    child.expect_exact("Two-factor code: ")
    child.sendline("111111")
    child.expect_exact("error: that code was not accepted")
    child.expect(pexpect.EOF)
    child.wait()
    assert child.exitstatus == 1
    assert not (config_dir / "config.json").exists()


@pytest.mark.sim_state({"totp": {"admin": "123456"}})
def test_two_factor_at_a_terminal_accepted(sim, spawn_vorn, config_dir):
    import pexpect
    child = spawn_vorn("login", "--url", sim.url, "-u", "admin", env={"VORN_PASSWORD": sim.admin_password})
    child.expect_exact("Two-factor code: ")
    child.sendline(" 123456 ")
    child.expect_exact(signed_in_line(sim.url).strip())
    child.expect(pexpect.EOF)
    child.wait()
    assert child.exitstatus == 0
    assert contexts(config_dir)["contexts"]["default"]["token"]


def test_terminal_sign_in_offers_saved_name_and_masks_password(sim, spawn_vorn, config_dir):
    import pexpect
    write_contexts(config_dir, {"default": {"url": sim.url, "username": "admin"}})
    child = spawn_vorn("login")
    child.expect_exact("Username [admin]: ")
    child.sendline("")
    child.expect_exact("Password: ")
    child.send(sim.admin_password + "\r")
    child.expect_exact(signed_in_line(sim.url).strip())
    child.expect(pexpect.EOF)
    child.wait()
    assert child.exitstatus == 0
    shown = child.logfile_read.text()
    assert sim.admin_password not in shown
    assert "*" * len(sim.admin_password) in shown
    assert contexts(config_dir)["contexts"]["default"]["username"] == "admin"


@pytest.mark.parametrize("saved", [
    {},
    {"token": "old-token", "token_expires": 1000},  # an earlier session that ran out
])
def test_answer_without_name_or_expiry(sim, run_vorn, config_dir, saved):
    write_contexts(config_dir, {"default": {"url": sim.url, "username": "old", "account": "bob", **saved}})
    sim.fault(method="POST", path="/api/v1/auth/token", status=200,
              body=json.dumps({"status": "ok", "username": "", "access_token": "tok-1"}))
    status, _, err = run_vorn("login", "-u", "typed", input="pw\n")
    assert status == 0, err
    assert err == signed_in_line(sim.url, "typed")
    ctx = contexts(config_dir)["contexts"]["default"]
    assert ctx == {"url": sim.url, "token": "tok-1", "username": "typed"}  # no expiry, no account
    status, out, _ = run_vorn("context", "ls", "-o", "json")
    assert json.loads(out)[0]["signed_in"] is True


@pytest.mark.sim_state({"settings": {"renew": "always"}})
def test_url_is_stored_by_login_only(sim, run_vorn, config_dir, sign_in):
    token = sign_in(sim)
    data = contexts(config_dir)
    data["contexts"]["default"]["url"] = "http://127.0.0.1:9"
    (config_dir / "config.json").write_text(json.dumps(data))
    # whoami reaches the engine through --url, and its renewed token is saved,
    # but the stored address stays.
    status, out, err = run_vorn("whoami", "--url", sim.url)
    assert status == 0, err
    ctx = contexts(config_dir)["contexts"]["default"]
    assert ctx["url"] == "http://127.0.0.1:9"
    assert ctx["token"] != token
    status, _, err = run_vorn("login", "--url", sim.url + "/api/v1/", "-u", "admin", input=sim.admin_password + "\n")
    assert status == 0, err
    assert contexts(config_dir)["contexts"]["default"]["url"] == sim.url


def test_login_saves_into_the_context_in_effect(sim, run_vorn, config_dir):
    write_contexts(config_dir, {"a": {"url": "http://127.0.0.1:9"}, "b": {"url": sim.url}}, current="a")
    status, _, err = run_vorn("login", "--context", "b", "-u", "admin", input=sim.admin_password + "\n")
    assert status == 0, err
    assert err == signed_in_line(sim.url, context="b")
    data = contexts(config_dir)
    assert data["current_context"] == "a"
    assert "token" in data["contexts"]["b"] and "token" not in data["contexts"]["a"]


def test_logout_keeps_name_and_address(sim, run_vorn, config_dir, sign_in):
    sign_in(sim, account="alice")
    status, _, err = run_vorn("logout")
    assert (status, err) == (0, f"Signed out of {sim.url} (context default).\n")
    assert contexts(config_dir)["contexts"]["default"] == {"url": sim.url, "username": "admin"}
    assert sim.requests() == []  # the engine is not told


def test_logout_without_address(run_vorn):
    status, _, err = run_vorn("logout")
    assert (status, err) == (0, "Signed out of - (context default).\n")


def test_whoami(sim, run_vorn, sign_in):
    sign_in(sim)
    status, out, err = run_vorn("whoami")
    assert status == 0, err
    lines = dict(line.split(":", 1) for line in out.splitlines())
    lines = {k: v.strip() for k, v in lines.items()}
    assert lines["Engine"] == sim.url
    assert lines["Context"] == "default"
    assert lines["Signed in as"] == "admin"
    assert "Acting for" not in lines
    assert lines["Name"] == "Ada Admin"
    assert lines["Role"] == "Admin"
    assert lines["Privileges"] == "Administrator"
    assert lines["Signed in"].endswith(" ago")
    assert lines["Session until"].endswith(" unless it is used")
    assert list(lines) == ["Engine", "Context", "Signed in as", "Name", "Role", "Privileges", "Signed in",
                           "Session until"]


@pytest.mark.sim_state({"users": [{"username": "admin", "privileges": "a", "fullname": "Ada Admin"},
                                  {"username": "alice", "privileges": "", "fullname": "Alice Example",
                                   "accounts": "bob"},
                                  {"username": "bob", "privileges": "", "fullname": "Bob Builder"}]})
def test_whoami_acting_for_someone(sim, run_vorn, sign_in):
    sign_in(sim, username="alice", account="bob")
    status, out, err = run_vorn("whoami")
    assert status == 0, err
    lines = {k: v.strip() for k, v in (line.split(":", 1) for line in out.splitlines())}
    assert lines["Signed in as"] == "alice"
    assert lines["Acting for"] == "bob"
    assert lines["Name"] == "Bob Builder"
    status, out, _ = run_vorn("whoami", "-o", "json")
    rec = json.loads(out)
    assert rec["tktuser"] == "alice" and rec["id"] == "bob"


def test_whoami_falls_back_to_saved_expiry(sim, run_vorn, sign_in):
    sign_in(sim)
    sim.fault(path="/api/v1/auth/session", status=500, body="{}")
    status, out, err = run_vorn("whoami")
    assert status == 0, err
    assert "Signed in:" not in out
    assert "Session until:" in out and "unless it is used" not in out


def test_whoami_not_signed_in(sim, run_vorn, config_dir):
    write_contexts(config_dir, {"default": {"url": sim.url}})
    status, _, err = run_vorn("whoami")
    assert (status, err) == (1, "error: not signed in - run 'vorn login'\n")


@pytest.mark.sim_state(UNSAFE_IMAGES)
def test_backup_warning_at_a_terminal(sim, spawn_vorn, config_dir):
    import pexpect
    child = spawn_vorn("login", "--url", sim.url, "-u", "admin", env={"VORN_PASSWORD": sim.admin_password})
    child.expect_exact(signed_in_line(sim.url).strip())
    child.expect_exact("\x1b[33m" + WARNING + "\x1b[0m")
    child.expect(pexpect.EOF)
    child.wait()
    assert child.exitstatus == 0


@pytest.mark.sim_state(UNSAFE_IMAGES)
def test_backup_warning_plain_at_a_terminal(sim, spawn_vorn):
    import pexpect
    child = spawn_vorn("login", "--url", sim.url, "-u", "admin",
                       env={"VORN_PASSWORD": sim.admin_password, "NO_COLOR": "1"})
    child.expect_exact(signed_in_line(sim.url).strip())
    child.expect_exact(WARNING)
    child.expect(pexpect.EOF)
    assert "\x1b[33m" not in child.logfile_read.text()


@pytest.mark.sim_state(UNSAFE_IMAGES)
def test_no_backup_warning_in_a_pipe(sim, run_vorn):
    status, _, err = run_vorn("login", "--url", sim.url, "-u", "admin", input=sim.admin_password + "\n")
    assert status == 0
    assert err == signed_in_line(sim.url)
    assert [r["path"] for r in sim.requests()] == ["/api/v1/auth/token"]


@pytest.mark.sim_state(UNSAFE_IMAGES)
def test_no_backup_warning_for_json(sim, spawn_vorn):
    import pexpect
    child = spawn_vorn("login", "-o", "json", "--url", sim.url, "-u", "admin",
                       env={"VORN_PASSWORD": sim.admin_password})
    child.expect_exact(signed_in_line(sim.url).strip())
    child.expect(pexpect.EOF)
    assert "Warning" not in child.logfile_read.text()
    assert [r["path"] for r in sim.requests()] == ["/api/v1/auth/token"]
