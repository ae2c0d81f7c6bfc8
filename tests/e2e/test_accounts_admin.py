"""Making accounts, passwords, the users guard and one's own settings,
against vorn-sim."""

import json

import pytest

from admin_helpers import STATE, details, finish, sent

pytestmark = pytest.mark.sim_state(STATE)
linked = pytest.mark.sim_state({**STATE, "registry": {"linked": "yes"}})


def test_create_checks_privilege_letters(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("users", "create", "bob", "--privileges", "ax")
    assert status == 1
    assert err.strip() == "error: \"x\" is not a privilege - a, m, n, r or p"
    assert sent(sim) == []


def test_create_without_a_password(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("users", "create", "bob", "--name", "Bob B", "--email", "bob@x.test",
                                "--privileges", "mr")
    assert status == 0, err
    assert out == "Created the account bob\n"
    assert err == "It has no password yet: 'vorn users resetpassword bob' mails a link to choose one.\n"
    assert json.loads(sent(sim, "POST", "/users")[0][3]) == {
        "username": "bob", "fullname": "Bob B", "email": "bob@x.test", "privileges": "mr"}


def test_create_json_never_shows_the_password(sim, sign_in, run_vorn):
    sign_in(sim)
    secret = "s3cret-for-bob"
    status, out, err = run_vorn("users", "create", "bob", "--password", "-o", "json",
                                env={"VORN_NEW_PASSWORD": secret})
    assert status == 0, err
    answer = json.loads(out)
    assert answer["username"] == "bob" and "password" not in answer
    assert secret not in out + err
    assert json.loads(sent(sim, "POST", "/users")[0][3])["password"] == secret
    # The account signs in with it.
    sim.login("bob", secret)


def test_passwd_from_a_pipe_is_read_once(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("passwd", input="new-admin-pass\n")
    assert status == 0, err
    assert out == "Changed the password of admin\n"
    assert "Once more" not in err and "new-admin-pass" not in out + err
    assert [(p, json.loads(b)) for _, p, _, b in sent(sim, "POST")] == [
        ("/api/v1/users/admin/changepassword", {"password": "new-admin-pass"})]
    sim.login("admin", "new-admin-pass")


def test_passwd_of_another_at_a_terminal(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("users", "passwd", "alice")
    child.expect_exact("New password: ")
    child.sendline("alice-new-pass")
    child.expect_exact("Once more: ")
    child.sendline("alice-other-pass")
    child.expect_exact("error: those two do not match")
    assert finish(child) == 1
    assert sent(sim, "POST") == []

    child = spawn_vorn("users", "passwd", "alice")
    child.expect_exact("New password: ")
    child.sendline("alice-new-pass")
    child.expect_exact("Once more: ")
    child.sendline("alice-new-pass")
    child.expect_exact("Changed the password of alice")
    assert finish(child) == 0
    assert "alice-new-pass" not in child.logfile_read.text()
    sim.login("alice", "alice-new-pass")


def test_a_user_may_not_change_another_s_password(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, _, err = run_vorn("users", "passwd", "admin", env={"VORN_NEW_PASSWORD": "x-pass"})
    assert status == 1
    assert err.strip() == "error: Only administrators may change another's password"
    status, out, err = run_vorn("passwd", env={"VORN_NEW_PASSWORD": "alice-own-pass"})
    assert status == 0, err
    sim.login("alice", "alice-own-pass")


@linked
@pytest.mark.parametrize("change, message", [
    ("storagequota=100", "storagequota is set at the registry for this engine's accounts - change it there"),
    ("privileges=ax", "\"x\" is not a privilege - a, m, n, r or p"),
])
def test_users_set_guard(sim, sign_in, run_vorn, change, message):
    sign_in(sim)
    status, _, err = run_vorn("users", "set", "alice", change)
    assert status == 1
    assert err.strip() == "error: " + message
    assert [r for r in sent(sim) if r[1] != "/api/v1/registry"] == []


def test_users_set_quota_when_not_linked(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("users", "set", "alice", "storagequota=100", "privileges=n")
    assert status == 0, err
    assert out == "Saved alice\n"


def test_settings_set_and_show(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("settings", "set", "Email=", "phone=+1 555", "allowinternalapi=1")
    assert status == 0, err
    assert out == "Saved\n"
    bodies = [json.loads(b) for *_, b in sent(sim, "POST", "/systems/accountinfo")]
    assert bodies == [{"email": "--"}, {"phone": "+1 555"}, {"allowinternalapi": "1"}]

    status, out, err = run_vorn("settings", "show")
    assert status == 0, err
    rows = details(out)
    assert rows["Account"] == "alice" and rows["Phone"] == "+1 555"
    assert rows["VMs may call the API"] == "yes" and "Email" not in rows


def test_settings_set_stops_at_an_unknown_key(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("settings", "set", "fullname=Ada", "Colour=red")
    assert status == 1
    assert out == ""
    assert err.strip() == "error: \"Colour\" is not one of your settings - see 'vorn settings set --help'"
    assert len(sent(sim, "POST", "/systems/accountinfo")) == 1


@pytest.mark.sim_state({**STATE, "servers": [{"name": "web", "user": "admin", "status": "running"}]})
def test_reset_contacts(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("settings", "reset-contacts", input="")
    assert status == 1 and "not asking without a terminal" in err
    status, out, err = run_vorn("settings", "reset-contacts", "-y")
    assert status == 0, err
    assert out == "Gave 1 stacks and VMs your contacts\n"
    sim.reset({**STATE})
    sign_in(sim)
    status, out, err = run_vorn("settings", "reset-contacts", "-y")
    assert status == 0, err
    assert out == "Done\n"
