"""`vorn metrics VM|STACK|engine` against vorn-sim."""

import json

import pytest

WEB = "7e000000-0000-4000-8000-000000000001"
APP = "7e000000-0000-4000-8000-000000000002"
DB = "7e000000-0000-4000-8000-000000000003"
SOLO = "7e000000-0000-4000-8000-000000000004"
SHOP = "5a000000-0000-4000-8000-000000000001"

STATE = {
    "systems": [
        {"uuid": SHOP, "name": "shop", "user": "admin", "status": "running", "children": [
            {"uuid": WEB, "name": "web", "status": "running", "vcpu": 2, "memory": 1024},
            {"uuid": APP, "name": "app", "status": "running", "vcpu": 2, "memory": 1024},
            {"uuid": DB, "name": "db", "status": "running", "vcpu": 2, "memory": 2048},
        ]},
    ],
    "servers": [{"uuid": SOLO, "name": "solo", "status": "running", "vcpu": 1, "memory": 512, "user": "alice"}],
    "nodes": [{"mac": "00:11", "name": "node-1", "status": "running", "cpucores": 8, "cpucount": 2,
               "memtotal": 16777216}],
}

pytestmark = pytest.mark.sim_state(STATE)

PERIODS = "20m, 1h, 6h, 24h, 7d, 30d"
MEASURES = ["CPU", "Memory", "Disk read", "Disk write", "Network in", "Network out"]


def metrics_requests(sim):
    return [(r["path"], r["query"]) for r in sim.requests() if r["path"].startswith("/api/v1/metrics")]


def labels(out):
    return [ln[:12].strip() for ln in out.splitlines()[2:]]


def test_a_vm(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("metrics", "solo")
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0] == "solo: 1 vCPU"
    assert lines[1].split() == ["NOW", "AVERAGE", "PEAK", "OVER", "THE", "LAST", "20M"]
    assert labels(out) == MEASURES
    assert " vCPUs " in lines[2] and "/s" in lines[4]
    assert metrics_requests(sim) == [("/api/v1/metrics/" + SOLO, "range=20m")]


def test_a_stack_and_its_range(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("metrics", "shop", "--range", "7d")
    assert status == 0, err
    assert out.splitlines()[0] == "shop: 3 VMs, 6 vCPUs between them"
    assert out.splitlines()[1].endswith("OVER THE LAST 7D")
    assert metrics_requests(sim) == [("/api/v1/metrics/" + SHOP, "range=7d")]
    # Every chart fits in 40 characters.
    for line in out.splitlines()[2:]:
        chart = line.split("  ")[-1]
        assert 0 < len(chart) <= 40


@pytest.mark.sim_state(dict(STATE, metrics={SHOP: {
    "vms": [{"name": "web", "vcpus": 2}, {"name": "db", "vcpus": 2}],
    "series": {
        "cpu": [{"points": [[1, 0.5], [2, 0.5], [3, 0.5]]},
                {"points": [[1, 1], [2, 1], [3, 1], [4, 1.25], [5, 2]]}],
        "net_rx": [{"points": [[1, 1536.4]]}],
    },
}}))
def test_a_stack_is_summed_by_position(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("metrics", "shop")
    assert status == 0, err
    assert out.splitlines()[0] == "shop: 2 VMs, 4 vCPUs between them"
    rows = {ln[:12].strip(): ln[12:].split("  ") for ln in out.splitlines()[2:]}
    cpu = [c.strip() for c in rows["CPU"] if c.strip()]
    # 1.5, 1.5, 1.5, 1.25, 2: now 2, average 1.55, peak 2, five readings drawn.
    assert cpu[:3] == ["2.00 vCPUs", "1.55 vCPUs", "2.00 vCPUs"]
    assert len(cpu[3]) == 5
    assert [c.strip() for c in rows["Network in"] if c.strip()][:3] == ["1.5 KB/s"] * 3
    assert [c.strip() for c in rows["Memory"] if c.strip()] == ["-", "-", "-", "no readings"]


def test_the_engine(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("metrics", "engine", "--range", "30d")
    assert status == 0, err
    assert out.splitlines()[0] == "The engine: 16 CPUs, 16.0 GB of memory"
    assert labels(out) == ["CPU", "Load"] + MEASURES[1:]
    assert "%" in out.splitlines()[2]
    status, out, _ = run_vorn("metrics", "engine", "-o", "json")
    assert status == 0 and json.loads(out)["cpus"] == 16

    sign_in(sim, "alice")
    status, _, err = run_vorn("metrics", "engine")
    assert status == 1 and err == "error: Only administrators see the engine's metrics\n"


@pytest.mark.parametrize("period", ["2h", "20M", ""])
def test_a_wrong_period_is_refused_before_asking(sim, sign_in, run_vorn, period):
    sign_in(sim)
    assert run_vorn("metrics", "shop", "--range", period) == (1, "", f"error: --range is one of {PERIODS}\n")
    assert [r for r in sim.requests() if r["path"].startswith("/api/v1")] == []


def test_lookup_errors_and_completion(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("metrics", "nothing-like-it")
    assert status == 1 and "nothing-like-it" in err
    assert metrics_requests(sim) == []
    status, out, _ = run_vorn("__complete", "metrics", "")
    values = [ln.split("\t")[0] for ln in out.splitlines() if not ln.startswith(":")]
    assert values[-1] == "engine" and "shop" in values and "web" in values
