"""`vorn status`: the dashboard, its health lines and --check, against vorn-sim."""

import json

import pytest

WEB = "7e000000-0000-4000-8000-000000000001"
DB = "7e000000-0000-4000-8000-000000000002"
SHOP = "5a000000-0000-4000-8000-000000000001"

BASE = {
    "users": [
        {"username": "admin", "privileges": "a"},
        {"username": "alice", "privileges": ""},
    ],
    "systems": [
        {"uuid": SHOP, "name": "shop", "user": "alice", "status": "running",
         "children": [{"uuid": WEB, "name": "web", "status": "running", "vcpu": 2, "memory": 1024}]},
    ],
    "servers": [
        {"uuid": DB, "name": "db", "status": "shutoff", "user": "alice", "vcpu": 4, "memory": 4096},
    ],
    "images": [
        {"name": "web.qcow2", "user": "alice", "realsize": 1048576, "virtualsize": 10485760},
        {"name": "debian.iso", "user": "common", "realsize": 1073741824, "virtualsize": 1073741824},
    ],
    "networks": [
        {"name": "lan", "user": "alice", "status": "up", "externalip": "192.0.2.7"},
        {"name": "public", "user": "common", "status": "up", "externalip": "192.0.2.1"},
    ],
    "nodes": [
        {"mac": "00:11", "name": "node-1", "status": "running", "cpucores": 4, "cpucount": 2,
         "memfree": 1048576, "memtotal": 4194304},
    ],
}


def state(**extra):
    st = json.loads(json.dumps(BASE))
    st.update(extra)
    return st


def paths(sim):
    return [r["path"] for r in sim.requests()]


@pytest.mark.sim_state(state())
def test_dashboard_for_a_user(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("status")
    assert status == 0, err
    lines = out.splitlines()
    assert lines[:5] == [
        "Stacks    1       1 running, 1 VM on its own",
        "VMs       2       1 running, 1 not, 2 vCPU, 1.0 GB in use",
        "Storage   1.0 MB  1 image, 10.0 MB provisioned",
        "Networks  1       1 up, 1 external address",
        "",
    ]
    assert lines[5] == "Health"
    assert [ln.split()[0] for ln in lines[6:] if ln.startswith("  ") and not ln.startswith("   ")] == [
        "VMs", "Monitoring", "Updates", "Backups"]
    assert "  Monitoring  n/a" in out and "Nothing is being checked." in out
    seen = paths(sim)
    for p in ["/systems", "/servers", "/images", "/networks", "/monitors", "/users/listids", "/home/health"]:
        assert "/api/v1" + p in seen
    assert "/api/v1/nodes" not in seen


@pytest.mark.sim_state(state())
def test_dashboard_for_an_administrator(sim, sign_in, run_vorn):
    sign_in(sim, "admin")
    status, out, err = run_vorn("status", "-o", "json")
    assert status == 0, err
    report = json.loads(out)
    cards = {c["name"]: c for c in report["cards"]}
    assert list(cards) == ["Stacks", "VMs", "Nodes", "Storage", "Networks"]
    assert cards["Nodes"] == {"name": "Nodes", "value": "1",
                              "notes": ["1 running", "8 cores, 1.0 GB of 4.0 GB memory free"]}
    names = [h["name"] for h in report["health"]]
    assert names == ["VMs", "Monitoring", "Updates", "Backups", "Nodes"]
    for h in report["health"]:
        assert set(h) == {"name", "level", "word", "summary", "lists"}
        assert isinstance(h["lists"], list)
    assert "/api/v1/nodes" in paths(sim)


@pytest.mark.sim_state(state(monitors=[{"vm": "web", "enabled": "false", "state": "up", "user": "alice"}]))
def test_monitors_all_off(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, _ = run_vorn("status")
    assert status == 0
    assert "Every check is switched off." in out


@pytest.mark.sim_state(state(monitors=[
    {"vm": "web", "label": "http", "enabled": "true", "state": "down", "acked": "alice", "user": "alice"},
    {"vm": "db", "label": "tcp", "enabled": "true", "state": "up", "user": "alice"},
]))
def test_acknowledged_failure_is_a_warning(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("status", "--check")
    assert status == 0, err
    assert "Known issues" in out
    assert "Failing, and known: web - http" in out


CRASHED = state(monitors=[{"vm": "web", "service": "ping", "enabled": "true", "state": "down", "user": "alice"}])
CRASHED["servers"][0]["status"] = "crashed"


@pytest.mark.sim_state(CRASHED)
def test_check_joins_its_reasons(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("status", "--check")
    assert status == 1
    assert "Failing: web - ping" in out
    assert err == "error: vms: 1 crashed; monitoring: 1 failing\n"

    status, out, err = run_vorn("status", "--check", "-o", "json")
    assert status == 1
    assert json.loads(out)["cards"][0]["name"] == "Stacks"
    assert err.startswith("error: vms: 1 crashed")

    # Without --check the same dashboard succeeds.
    assert run_vorn("status")[0] == 0


@pytest.mark.sim_state(state())
def test_health_that_fails_is_not_an_error_but_a_list_is(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    sim.fault(path="/api/v1/home/health", status=500, body='{"detail": "boom"}')
    status, out, err = run_vorn("status")
    assert status == 0, err
    assert "  VMs         unknown" in out and "The engine did not say." in out

    sim.clear_faults()
    sim.fault(path="/api/v1/images", status=503, body='{"detail": "images are away"}')
    sim.fault(path="/api/v1/monitors", status=500, body='{"detail": "monitors are away"}')
    status, out, err = run_vorn("status")
    assert status == 1
    assert out == ""
    assert err == "error: images are away\n"


@pytest.mark.sim_state(state(servers=[
    {"uuid": DB, "name": "db", "status": "running", "user": "alice", "vcpu": "inf", "memory": "nan",
     "updates": "1e400", "secupdates": "-inf"},
]))
def test_numbers_that_are_not_finite_count_nothing(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("status")
    assert status == 0, err
    assert "VMs       2       2 running, 2 vCPU, 1.0 GB in use" in out
    assert "Up to date" in out
