"""engine backups: the key, the daily switch, making, deleting and restoring
the engine's own backups at the registry, against vorn-sim."""

import json

import pytest

from admin_helpers import STATE, details, finish, sent

LINKED = {**STATE, "registry": {"linked": True, "verified": True, "engine": {"name": "vorn-sim", "owner": "ops"}}}
PASS = "correct horse battery"
KEPT = {**LINKED, "registry_backups": {
    "key_stored": True, "enabled": True, "protection": "passphrase", "passphrase": PASS, "last_at": 1700000000,
    "items": [{"name": "2026-10-20.tar.gz.enc", "created": 1700000000, "size": 1572864},
              {"name": "my backup/1", "created": 1700000100, "size": 2048}],
    "engines": {"3f2a9c1e-5b7d": [{"name": "2026-10-18.tar.gz.enc", "created": 1699000000, "size": 4096}]}}}

pytestmark = pytest.mark.sim_state(LINKED)
kept = pytest.mark.sim_state(KEPT)


def test_no_key_yet(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "backups")
    assert status == 0, err
    rows = details(out)
    assert rows["Backups"] == "off - choose how the key is kept: vorn engine backups key"
    assert "Key" not in rows
    assert out.endswith("\n\nNo backups at the registry.\n")


@kept
def test_listing(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "backups")
    assert status == 0, err
    rows = details(out)
    assert rows["Backups"] == "on, once a day" and rows["Key"] == "locked with your passphrase"
    assert rows["Last made"]
    table = [l for l in out.splitlines() if l.startswith(("NAME", "2026", "my backup"))]
    assert table[0].split() == ["NAME", "MADE", "SIZE"]
    assert table[1].endswith("1.5 MB") and table[2].endswith("2.0 KB")

    status, out, err = run_vorn("engine", "backups", "--engine", "3f2a9c1e-5b7d")
    assert status == 0, err
    assert out.splitlines()[0].split() == ["NAME", "MADE", "SIZE"] and "Backups:" not in out
    assert sent(sim, "GET", "/registry/backups")[-1][2] == "engine=3f2a9c1e-5b7d"


def test_key_from_a_pipe_is_read_once(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "backups", "key", input=PASS + "\n")
    assert status == 0, err
    assert "Again" not in err and PASS not in out + err
    assert [json.loads(b) for *_, b in sent(sim, "PUT")] == [{"protection": "passphrase", "passphrase": PASS}]
    assert out == "Backups are on; the key is locked with your passphrase\n"


def test_key_twice_at_a_terminal_must_agree(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("engine", "backups", "key")
    child.expect_exact("Passphrase (at least 12 characters): ")
    child.sendline(PASS)
    child.expect_exact("Again: ")
    child.sendline(PASS + "!")
    child.expect_exact("error: the two passphrases are not the same")
    assert finish(child) == 1
    assert sent(sim, "PUT") == []
    assert PASS not in child.logfile_read.text()


def test_key_without_passphrase(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "backups", "key", "--no-passphrase", "-y")
    assert status == 0, err
    assert [json.loads(b) for *_, b in sent(sim, "PUT")] == [{"protection": "registry"}]
    status, out, _ = run_vorn("engine", "backups")
    assert details(out)["Key"] == "kept by the registry, no passphrase"


@kept
def test_switches_now_and_delete(sim, sign_in, run_vorn):
    sign_in(sim)
    for args, line, body in [(["off"], "Daily backups are off", {"enabled": False}),
                             (["on"], "Daily backups are on", {"enabled": True})]:
        status, out, err = run_vorn("engine", "backups", *args)
        assert status == 0, err
        assert out == line + "\n"
        assert json.loads(sent(sim, "PATCH")[-1][3]) == body
    status, out, err = run_vorn("engine", "backups", "now")
    assert status == 0 and out.startswith("Backed up as "), err

    status, out, err = run_vorn("engine", "backups", "rm", "my backup/1", "-y")
    assert status == 0, err
    assert out == "Deleted my backup/1\n"
    assert sent(sim, "DELETE")[0][1] == "/api/v1/registry/backups/my%20backup%2F1"


@kept
def test_restore_check_asks_nothing(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "backups", "restore", "2026-10-18.tar.gz.enc", "--check",
                                "--engine", "3f2a9c1e-5b7d", input="", env={"VORN_BACKUP_PASSPHRASE": PASS})
    assert status == 0, err
    assert out.splitlines()[0] == "2026-10-18.tar.gz.enc opens"
    assert details(out)["On engine"] == "old-engine 3f2a9c1e-5b7d"
    assert "Sign in again" not in out
    assert json.loads(sent(sim, "POST")[0][3]) == {"check": True, "engine": "3f2a9c1e-5b7d", "passphrase": PASS}


@kept
def test_restore_asks_for_the_passphrase_after_the_refusal(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("engine", "backups", "restore", "2026-10-20.tar.gz.enc")
    child.expect_exact("configuration are replaced by it. [y/N] ")
    child.sendline("y")
    child.expect_exact("Passphrase: ")
    child.sendline(PASS)
    child.expect_exact("Sign in again: the engine's sign-in secret came back with it.")
    assert finish(child) == 0
    text = child.logfile_read.text()
    assert "Restored 2026-10-20.tar.gz.enc" in text and "  sign-in secret" in text
    assert text.count("Passphrase: ") == 1 and PASS not in text
    bodies = [json.loads(b) for *_, b in sent(sim, "POST")]
    assert bodies == [{"check": False}, {"check": False, "passphrase": PASS}]


@kept
def test_restore_refused_twice_ends(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("engine", "backups", "restore", "2026-10-20.tar.gz.enc", "-y", input="wrong one\n")
    assert status == 1
    assert err.splitlines()[-1] == "error: that passphrase does not open the backup"
    assert len(sent(sim, "POST")) == 2
