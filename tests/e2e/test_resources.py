"""The generic resource commands (ls, get, verbs, set, rm) against vorn-sim."""

import json
import signal
import time

import pexpect
import pytest

WEB1 = "7e000000-0000-4000-8000-000000000001"
WEB2 = "7e000000-0000-4000-8000-000000000002"
WEB10 = "7e000000-0000-4000-8000-000000000010"
DB = "7e000000-0000-4000-8000-0000000000db"
SHOP = "5a000000-0000-4000-8000-000000000001"
DISK = "1a000000-0000-4000-8000-000000000001"
SHOP_DISK = "1a000000-0000-4000-8000-000000000002"

STATE = {
    "users": [
        {"username": "admin", "privileges": "a", "fullname": "Ada Admin"},
        {"username": "alice", "privileges": "", "fullname": "Alice"},
    ],
    "servers": [
        {"uuid": WEB2, "name": "web-02", "status": "shutoff", "user": "alice", "vcpu": 2, "memory": 2048,
         "autostart": "1"},
        {"uuid": WEB1, "name": "web-01", "status": "shutoff", "user": "admin", "vcpu": 1, "memory": 1024,
         "internalip": "10.0.0.11", "notes": "front <door>"},
        {"uuid": WEB10, "name": "web-010", "status": "running", "user": "admin", "vcpu": 1, "memory": ""},
        {"uuid": DB, "name": "DB", "status": "shutoff", "user": "alice", "vcpu": 4, "memory": 4096,
         "autostart": "0"},
    ],
    "systems": [
        {"uuid": SHOP, "name": "shop", "user": "alice", "status": "running",
         "children": [{"uuid": "7e000000-0000-4000-8000-0000000000aa", "name": "shop-web",
                       "status": "running", "user": "alice", "image": SHOP_DISK}]},
    ],
    "images": [
        {"uuid": DISK, "name": "disk1", "user": "admin", "type": "qcow2", "status": "unused",
         "path": "/mnt/disk1.qcow2"},
        {"uuid": SHOP_DISK, "name": "shop-disk", "user": "alice", "type": "qcow2", "status": "used",
         "domainnames": "shop-web"},
    ],
}


def lines(text):
    return [line for line in text.splitlines() if line.strip()]


def sent(engine, method=None):
    """The API requests the engine received (method, path, query, body)."""
    out = []
    for r in engine.requests():
        if method and r["method"] != method:
            continue
        out.append((r["method"], r["path"], r.get("query", ""), r.get("body", "")))
    return out


def writes(engine):
    return [r for r in sent(engine) if r[0] != "GET"]


pytestmark = pytest.mark.sim_state(STATE)


# ---- ls ----------------------------------------------------------------------

def test_ls_sorted_table_and_json(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls")
    assert status == 0, err
    rows = lines(out)
    assert rows[0].split() == ["NAME", "STATUS", "VCPU", "MEMORY", "IP", "NODE", "OS", "OWNER", "ID"]
    assert [r.split()[0] for r in rows[1:]] == ["DB", "shop-web", "web-01", "web-010", "web-02"]
    web010 = next(r for r in rows if r.startswith("web-010 "))
    assert web010.split()[3] == "-"  # no memory: a dash
    assert "\x1b" not in out

    status, out, _ = run_vorn("vms", "ls", "-o", "json")
    assert status == 0
    recs = json.loads(out)
    assert [r["name"] for r in recs] == ["DB", "shop-web", "web-01", "web-010", "web-02"]
    assert "\\u003cdoor\\u003e" in out  # printed as the engine gave it, escaped


@pytest.mark.parametrize("args,names", [
    (["WEB"], ["shop-web", "web-01", "web-010", "web-02"]),
    (["web"], ["shop-web", "web-01", "web-010", "web-02"]),
    (["web*"], ["web-01", "web-010", "web-02"]),
    (["web-0?"], ["web-01", "web-02"]),
    (["10.0.0.11"], ["web-01"]),       # a search field
    (["RUNNING"], ["shop-web", "web-010"]),        # the status
    (["--mine"], ["web-01", "web-010"]),
])
def test_ls_filters(sim, sign_in, run_vorn, args, names):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls", "-o", "json", *args)
    assert status == 0, err
    assert [r["name"] for r in json.loads(out)] == names


@pytest.mark.sim_state({"users": STATE["users"]})
def test_ls_nothing(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls")
    assert (status, out, err) == (0, "", "No VMs.\n")
    status, out, err = run_vorn("vms", "ls", "web")
    assert (status, out, err) == (0, "", "No VMs match.\n")
    status, out, err = run_vorn("vms", "ls", "--mine", "-o", "json")
    assert (status, json.loads(out)) == (0, [])


def test_ls_bad_pattern_sends_nothing(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls", "a[b")
    assert status == 1
    assert err == ('error: invalid pattern "a[b": syntax error in pattern '
                   "(use * and ? for wildcards; a [ must be closed)\n")
    assert sent(sim) == []


def test_stacks_ls_keeps_only_stacks(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("stacks", "ls")
    assert status == 0, err
    rows = lines(out)
    assert rows[0].split()[:3] == ["NAME", "STATUS", "VMS"]
    assert [r.split()[0] for r in rows[1:]] == ["shop"]
    assert rows[1].split()[2] == "1"


# ---- get ---------------------------------------------------------------------

def test_get_details_from_the_listing(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "get", "WEB-01")
    assert status == 0, err
    assert "Name:" in out and "web-01" in out
    assert "Memory:" in out and "1024 MB" in out
    assert "Notes:" in out and "front <door>" in out
    assert "Second image" not in out  # blank rows are left out
    assert [(m, p) for m, p, _, _ in sent(sim)] == [("GET", "/api/v1/servers")]

    status, out, _ = run_vorn("vms", "get", WEB1.upper(), "-o", "json")
    assert status == 0 and json.loads(out)["uuid"] == WEB1


@pytest.mark.parametrize("word,message", [
    ("nope", "no VM named \"nope\" - see 'vorn vms ls'"),
    ("7e00", "\"7e00\" is more than one VM: "),
])
def test_get_lookup_errors(sim, sign_in, run_vorn, word, message):
    sign_in(sim)
    status, out, err = run_vorn("vms", "get", word)
    assert status == 1 and out == ""
    assert err.startswith("error: " + message)


# ---- verbs -------------------------------------------------------------------

def test_bulk_verb_reports_each_and_counts_failures(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "start", "web-01", "web-010", "db")
    assert status == 1
    assert lines(out) == ["Starting web-01", "Starting DB"]
    assert err.startswith("web-010: ")
    assert err.endswith("error: 1 of 3 failed\n")
    assert [(m, p) for m, p, _, _ in writes(sim)] == [
        ("POST", f"/api/v1/servers/{WEB1}/start"),
        ("POST", f"/api/v1/servers/{WEB10}/start"),
        ("POST", f"/api/v1/servers/{DB}/start"),
    ]


def test_bulk_verb_report_is_a_note_with_json_output(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "start", "web-01", "db", "-o", "json")
    assert (status, out) == (0, "")
    assert lines(err) == ["Starting web-01", "Starting DB"]


def test_question_refused_without_terminal(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "poweroff", "web-010", input="")
    assert status == 1
    assert err == ("error: Power off web-010 without shutting down first? - not asking without a "
                   "terminal; pass -y to go ahead\n")
    assert writes(sim) == []
    status, out, err = run_vorn("vms", "poweroff", "web-010", "-y")
    assert (status, out) == (0, "Powering off web-010\n"), err
    assert [(m, p) for m, p, _, _ in writes(sim)] == [("POST", f"/api/v1/servers/{WEB10}/destroy")]


def test_not_signed_in_stops_a_bulk_command(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(method="POST", path="/api/v1/servers/*", status=401, body='{"detail": "expired"}')
    status, out, err = run_vorn("vms", "start", "web-01", "db")
    assert status == 1 and out == ""
    assert err == "error: not signed in - run 'vorn login'\n"
    assert len(writes(sim)) == 1


def test_pause_posts_query_and_prints_engine_message(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("stacks", "backup", "shop", "--pause")
    assert status == 0, err
    assert [(m, p, q) for m, p, q, _ in writes(sim)] == [("POST", f"/api/v1/systems/{SHOP}/backup", "pause=true")]
    # The engine's own message, not the done line.
    assert out == "Pausing 1 VM of shop, backing up 1 image, then resuming\n"


def test_name_twice_sends_twice(sim, sign_in, run_vorn):
    sign_in(sim)
    run_vorn("images", "snapshot", "disk1", "DISK1")
    assert [p for _, p, _, _ in writes(sim)] == [f"/api/v1/images/{DISK}/snapshot"] * 2


# ---- set ---------------------------------------------------------------------

@pytest.mark.parametrize("args,message", [
    (["images", "set", "disk1", "colour=red"],
     "\"colour\" is not something that can be set on a image - see 'vorn images set --help'"),
    (["vms", "set", "web-01", "notes"], "\"notes\" is not KEY=VALUE"),
    (["vms", "set", "nope", "notes=x"], "no VM named \"nope\" - see 'vorn vms ls'"),
])
def test_set_refuses_before_sending(sim, sign_in, run_vorn, args, message):
    sign_in(sim)
    status, out, err = run_vorn(*args)
    assert (status, out, err) == (1, "", f"error: {message}\n")
    assert writes(sim) == []


def test_set_images_fields(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("images", "set", "disk1", "SIZE=20", "notes=")
    assert (status, out) == (0, "Saved disk1\n"), err
    # The size goes in a request of its own, after the others, in bytes.
    assert [(m, p, json.loads(b)) for m, p, _, b in writes(sim)] == [
        ("PUT", f"/api/v1/images/{DISK}", {"notes": "--"}),
        ("PUT", f"/api/v1/images/{DISK}", {"virtualsize": 20 * 2**30}),
    ]


@pytest.mark.parametrize("args,expect", [
    (["notes=hi"], [("/servers/", {"notes": "hi"})]),
    (["email=a@b.c"], [("/systems/", {"email": "a@b.c", "autostart": "1"})]),
    (["memory=512", "phone=1", "autostart="], [("/servers/", {"memory": "512"}),
                                               ("/systems/", {"phone": "1", "autostart": "--"})]),
])
def test_set_vm_splits_its_requests(sim, sign_in, run_vorn, args, expect):
    sign_in(sim)
    status, out, err = run_vorn("vms", "set", "web-02", *args)
    assert (status, out) == (0, "Saved web-02\n"), err
    got = [(p, json.loads(b)) for m, p, _, b in writes(sim)]
    assert got == [("/api/v1" + where + WEB2, body) for where, body in expect]


def test_set_vm_autostart_off_is_cleared(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("vms", "set", "db", "email=x@y.z")
    assert status == 0, err
    (req,) = writes(sim)
    assert json.loads(req[3]) == {"email": "x@y.z", "autostart": "--"}


def test_set_help_lists_settings(sim, run_vorn):
    status, out, _ = run_vorn("networks", "set", "--help")
    assert status == 0
    assert "  internalip  its internal address" in out


# ---- rm ----------------------------------------------------------------------

def test_rm_always_asks(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("images", "rm", "disk1", input="")
    assert status == 1
    assert "Remove disk1? The data in it is gone for good. - not asking without a terminal" in err
    assert writes(sim) == []
    status, out, err = run_vorn("images", "rm", "disk1", "-y")
    assert (status, out) == (0, "Removing disk1\n"), err
    assert writes(sim) == [("DELETE", f"/api/v1/images/{DISK}", "", "")]


def test_rm_follow_until_gone(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("images", "rm", "disk1", "-y", "--follow", timeout=60)
    assert status == 0, err
    own = [line for line in lines(out) if not line.startswith("  ")]  # without the engine's narration
    assert own[0] == "Removing disk1"
    assert own[-1] == "disk1 is gone"


# ---- following ---------------------------------------------------------------

def test_follow_to_settled_status(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "start", "web-01", "--follow", timeout=60)
    assert status == 0, err
    got = lines(out)
    assert got[0].strip() in ("Starting web-01",)
    assert got[-1] == "web-01: running"
    # One stream request, made before the verb.
    paths = [p for _, p, _, _ in sent(sim)]
    assert "/api/v1/events/stream" in paths
    assert paths.index("/api/v1/events/stream") < paths.index(f"/api/v1/servers/{WEB1}/start")


def test_follow_narrates_the_engine_messages(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "start", "web-01", "--follow", timeout=60)
    assert status == 0, err
    narrated = [line for line in out.splitlines() if line.startswith("  ")]
    assert narrated == ["  Starting web-01", "  web-01 is running"]


def test_follow_time_limit(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.config(transition_ms=60000)
    start = time.monotonic()
    status, out, err = run_vorn("vms", "start", "web-01", "-f", "--timeout", "3s", timeout=60)
    assert status == 1
    assert err == "error: still not done after 3s - it carries on; see 'vorn vms ls'\n"
    assert "web-01: starting" in out
    assert time.monotonic() - start < 15


def test_follow_interrupted(sim, sign_in, spawn_vorn):
    sign_in(sim)
    sim.config(transition_ms=60000)
    child = spawn_vorn("vms", "start", "web-01", "--follow", "--plain", timeout=20)
    child.expect("web-01: starting")
    child.kill(signal.SIGINT)
    child.expect("No longer following - what was started carries on.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


# ---- completion --------------------------------------------------------------

def test_completion_offers_eligible_records(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, _ = run_vorn("__complete", "vms", "start", "")
    assert status == 0
    values = [line.split("\t")[0] for line in out.splitlines() if not line.startswith(":")]
    assert sorted(values) == ["DB", "web-01", "web-02"]
    status, out, _ = run_vorn("__complete", "vms", "start", "web-01", "")
    values = [line.split("\t")[0] for line in out.splitlines() if not line.startswith(":")]
    assert sorted(values) == ["DB", "web-02"]


def test_completion_needs_a_session(sim, run_vorn):
    status, out, _ = run_vorn("__complete", "vms", "get", "", env={"VORN_URL": sim.url})
    assert status == 0
    assert [line for line in out.splitlines() if not line.startswith(":")] == []
    assert sent(sim) == []
