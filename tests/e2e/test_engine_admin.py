"""Engine settings, the registry link, health, session length, setup and the
node totals, against vorn-sim."""

import json

import pytest

from admin_helpers import STATE, details, finish, sent

pytestmark = pytest.mark.sim_state(STATE)


def with_state(**extra):
    return pytest.mark.sim_state({**STATE, **extra})


# ---- show and set -------------------------------------------------------------

def test_limit_is_sent_in_bytes_and_shown_in_mb(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "set", "VMREADLIMIT=100")
    assert status == 0, err
    assert out == "Saved vmreadlimit\n"
    posts = sent(sim, "POST", "/systems/engineinfo")
    assert [json.loads(p[3]) for p in posts] == [{"vmreadlimit": "104857600"}]

    status, out, err = run_vorn("engine", "show")
    assert status == 0, err
    rows = details(out)
    assert rows["A VM may read"] == "100 MB/s"
    assert rows["A VM may write"] == "no limit"
    assert rows["Name"] == "vorn-sim"
    assert rows["Linked to a registry"] == "no"

    status, out, _ = run_vorn("engine", "show", "-o", "json")
    assert json.loads(out)["vmreadlimit"] == "104857600"


def test_set_fetches_the_registry_once_and_keeps_what_was_saved(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "set", "downloadallmasters=1", "vmiopsreadlimit=5", "bogus=2")
    assert status == 1
    assert out.splitlines() == ["Saved downloadallmasters", "Saved vmiopsreadlimit"]
    assert "error: \"bogus\" is not one of the engine's settings - see 'vorn engine set --help'" in err
    assert len(sent(sim, "GET", "/registry")) == 1
    assert len(sent(sim, "POST", "/systems/engineinfo")) == 2


@pytest.mark.parametrize("args, message", [
    (["vmreadlimit=fast"], "vmreadlimit is a number of MB a second"),
    (["vmwritelimit=-1"], "vmwritelimit is a number of MB a second"),
    # Its bytes a second would not fit a signed 64-bit number.
    (["vmreadlimit=8796093022208"], "vmreadlimit is a number of MB a second"),
    (["name="], "an engine needs a name"),
    (["downloadmasters"], "\"downloadmasters\" is not KEY=VALUE"),
])
def test_set_refuses_before_sending(sim, sign_in, run_vorn, args, message):
    sign_in(sim)
    status, out, err = run_vorn("engine", "set", *args)
    assert status == 1
    assert err.strip() == "error: " + message
    assert [r for r in sent(sim) if r[0] != "GET"] == []


@with_state(registry={"managed": ["DOWNLOAD_MASTERS"]})
def test_set_refuses_a_key_the_registry_manages(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("engine", "set", "downloadmasters=0")
    assert status == 1
    assert "downloadmasters is set by the registry for this engine - change it there" in err
    assert sent(sim, "POST") == []


def test_set_name_goes_to_the_registry_engine(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "set", "name=lab")
    assert status == 0, err
    assert out == "The engine is called lab now\n"
    assert [(m, json.loads(b)) for m, _, _, b in sent(sim, "PATCH")] == [("PATCH", {"name": "lab"})]


@with_state(engine={"disablesnat": None, "enforceiolimits": "1", "proxyiprangestart": "10.9.0.1",
                    "proxyiprangeend": "", "vmwritelimit": "0"})
def test_show_reads_flags_and_ranges(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "show")
    assert status == 0, err
    rows = details(out)
    assert rows["Masquerades outgoing traffic"] == "yes"
    assert rows["Holds VMs to disk limits"] == "yes"
    assert rows["Proxied addresses"] == "10.9.0.1"
    assert rows["Public addresses"] == "192.0.2.10 - 192.0.2.99"
    assert "Proxy gateway" not in rows


def test_show_is_for_administrators(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, _, err = run_vorn("engine", "show")
    assert status == 1
    assert err.strip() == "error: the engine did not describe itself - this is for administrators"


# ---- the registry link ----------------------------------------------------------

def test_link_in_a_pipe_with_two_factor_asks_for_code(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "link", "--account", "secure", input="",
                                env={"VORN_REGISTRY_PASSWORD": "secure-registry-pass"})
    assert status == 1
    assert err.strip() == "error: the account has two-factor sign-in - give its code with --code"
    assert "Two-factor" not in err
    assert len(sent(sim, "POST", "/registry/link")) == 1

    status, out, err = run_vorn("engine", "link", "--account", "secure", "--code", "424242",
                                input="secure-registry-pass\n")
    assert status == 0, err
    assert out == "Linked vorn-sim to the registry, owned by secure\n"
    assert "secure-registry-pass" not in out + err
    body = json.loads(sent(sim, "POST", "/registry/link")[-1][3])
    assert body == {"username": "secure", "password": "secure-registry-pass", "url": sim.url, "code": "424242"}

    status, out, err = run_vorn("engine", "link-status")
    assert status == 0, err
    rows = details(out)
    assert rows["Linked"] == "yes" and rows["The registry knows it"] == "yes"
    assert rows["Owner"] == "secure" and rows["Engine"] == "vorn-sim"


def test_link_at_a_terminal_asks_for_the_code_once(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("engine", "link", "--account", "secure")
    child.expect_exact("Registry password: ")
    child.sendline("secure-registry-pass")
    child.expect_exact("Two-factor code: ")
    child.sendline("424242")
    child.expect_exact("owned by secure")
    assert finish(child) == 0
    posts = sent(sim, "POST", "/registry/link")
    assert len(posts) == 2
    assert "code" not in json.loads(posts[0][3]) and json.loads(posts[1][3])["code"] == "424242"
    assert "secure-registry-pass" not in child.logfile_read.text()


def test_link_needs_an_account(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("engine", "link")
    assert status == 1 and err.strip() == "error: which registry account? --account"


@with_state(registry={"linked": True, "verified": True, "reachable": False,
                      "engine": {"name": "vorn-sim", "owner": "ops"}})
def test_unlink_forces_after_a_502(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("engine", "unlink", input="")
    assert status == 1
    assert "Unlink this engine from the registry?" in err and "not asking without a terminal" in err
    assert sent(sim, "DELETE") == []

    status, out, err = run_vorn("engine", "unlink", "-y")
    assert status == 0, err
    assert out == "Forgot the link; the registry still lists the engine\n"
    assert [(p, q) for _, p, q, _ in sent(sim, "DELETE")] == [
        ("/api/v1/registry/link", ""), ("/api/v1/registry/link", "force=true")]


@with_state(registry={"linked": "yes", "engine": {"name": "x", "owner": "ops"}})
def test_unlink_at_a_terminal(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("engine", "unlink")
    child.expect_exact("stacks, accounts and DNS. [y/N] ")
    child.sendline("y")
    child.expect_exact("Unlinked from the registry")
    assert finish(child) == 0


# ---- health, sessions, setup -------------------------------------------------------

@with_state(health={"status": "degraded", "heartbeat": {"last_error": "", "last_run": 0},
                    "monitoring": {"last_error": "smtp down", "last_run": 1700000000}})
def test_status_shows_its_jobs(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "health")
    assert status == 0, err
    rows = details(out)
    assert rows["Status"] == "degraded"
    assert rows["Housekeeping"] == "has not run yet"
    assert rows["Monitoring"] == "failing: smtp down"
    status, out, _ = run_vorn("engine", "status", "-o", "json")
    assert json.loads(out)["monitoring"]["last_error"] == "smtp down"


def test_status_of_a_well_engine(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "status")
    assert status == 0, err
    rows = details(out)
    assert rows["Status"] == "ok" and rows["Housekeeping"].startswith("last ran ")


@pytest.mark.parametrize("cap, seconds, shown", [("0", 0, "no cap"), ("2", 7200, "2h 0m")])
def test_session_cap_is_sent_in_seconds(sim, sign_in, run_vorn, cap, seconds, shown):
    sign_in(sim)
    status, out, err = run_vorn("engine", "settings", "--session-cap", cap)
    assert status == 0, err
    assert [json.loads(b) for *_, b in sent(sim, "POST", "/engine/settings")] == [{"session_cap": seconds}]
    rows = details(out)
    assert rows["A session lasts at most"] == shown
    assert rows["A session may sit idle for"] == "1h 0m"


@pytest.mark.parametrize("cap", ["-1", "2562047788015216"])
def test_session_cap_refused_before_sending(sim, sign_in, run_vorn, cap):
    sign_in(sim)
    status, _, err = run_vorn("engine", "settings", "--session-cap", cap)
    assert status == 1
    assert err.strip() == "error: --session-cap is a number of hours, 0 for none"
    assert sent(sim) == []


def test_setup_prints_the_message_or_the_answer(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("engine", "setup")
    assert status == 0, err
    assert out == "Set up again: firewall rules, storage mounts and limits\n"
    sim.config(setup_message="")
    status, out, err = run_vorn("engine", "setup")
    assert status == 0, err
    assert json.loads(out) == {"status": "ok", "steps": ["firewall", "mounts", "limits"]}


# ---- nodes --------------------------------------------------------------------------

@with_state(nodes_stats={"status": "ok",
                         "avgs": {"readynodes": 2, "corestotal": 16, "memfreesum": 1048576,
                                  "memtotalsum": 4194304, "vmstotal": 3},
                         "storavgs": {"ssd-total": "2097152", "ssd-used": "1048576", "hdd-total": "1048576"}})
def test_nodes_stats(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("nodes", "stats")
    assert status == 0, err
    lines = out.splitlines()
    rows = details(out)
    assert rows["Nodes"] == "-, 2 of them ready"
    assert rows["Memory free"] == "1.0 GB of 4.0 GB"
    assert rows["Pool hdd"] == "- used of 1.0 GB"
    assert rows["Pool ssd"] == "1.0 GB used of 2.0 GB"
    assert [l.split(":")[0] for l in lines][-2:] == ["Pool hdd", "Pool ssd"]
    assert "Node storage free" not in rows

    status, out, _ = run_vorn("nodes", "stats", "-o", "json")
    assert set(json.loads(out)) == {"status", "nodes", "storage"}


def test_nodes_identities(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("nodes", "identities")
    assert status == 0, err
    head, row = out.splitlines()
    assert head.split() == ["NAME", "IDENTITY", "HYPERVISOR", "ARCH", "FORMATS", "ID"]
    assert "local_kvm" in row and row.split()[-1] == "kvm-x86"
