"""`vorn monitors add|services|events|uptime` against vorn-sim."""

import json
import subprocess

import pytest

from conftest import VORN_BIN

WEB = "7e000000-0000-4000-8000-000000000001"
DB = "7e000000-0000-4000-8000-000000000002"
SHOP = "5a000000-0000-4000-8000-000000000001"

STATE = {
    "systems": [
        {"uuid": SHOP, "name": "shop", "user": "admin", "status": "running",
         "children": [{"uuid": WEB, "name": "web", "status": "running", "internalip": "10.0.0.5"}]},
    ],
    "servers": [{"uuid": DB, "name": "db", "status": "running"}],
    "monitors": [
        {"id": "m-web", "vm": "web", "vmuuid": WEB, "stack": "shop", "kind": "http", "state": "up",
         "enabled": "true", "uptime": "99.5", "since": 1700000000},
        {"id": "m-db", "name": "postgres", "vm": "db", "vmuuid": DB, "kind": "tcp", "state": "down",
         "enabled": "true", "uptime": "", "since": 1700000000, "detail": "refused"},
    ],
}

pytestmark = pytest.mark.sim_state(STATE)


def api_requests(sim, method=None):
    return [r for r in sim.requests() if r["path"].startswith("/api/v1") and (method is None or r["method"] == method)]


@pytest.mark.parametrize("args, body", [
    ([], {"uuid": WEB, "service": "ping"}),
    (["--service", "HTTPS", "--port", "0"], {"uuid": WEB, "service": "https"}),
    (["--service", "tcp", "--port", "5432", "--name", "pg", "--request", "r", "--expect", "e",
      "--address", "10.0.0.9"],
     {"uuid": WEB, "service": "tcp", "port": 5432, "name": "pg", "request": "r", "expect": "e",
      "address": "10.0.0.9"}),
])
def test_add_sends_only_what_is_given(sim, sign_in, run_vorn, args, body):
    sign_in(sim)
    status, out, err = run_vorn("monitors", "add", "web", *args)
    assert status == 0, err
    posts = api_requests(sim, "POST")
    assert [p["path"] for p in posts] == ["/api/v1/monitors"]
    assert json.loads(posts[0]["body"]) == body
    added = [m for m in sim.control("GET", "state")["monitors"] if m["vm"] == "web" and m["id"] != "m-web"]
    assert out == f"Added a {body['service']} check on web ({added[0]['id']})\n"


def test_add_names_the_service_as_typed_without_a_kind(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(method="POST", path="/api/v1/monitors", status=200, body='{"id": "m-new"}', times=1)
    assert run_vorn("monitors", "add", "web", "--service", "HTTPS") == (0, "Added a HTTPS check on web (m-new)\n", "")
    status, out, _ = run_vorn("monitors", "add", "db", "-o", "json")
    assert status == 0 and json.loads(out)["kind"] == "ping"
    status, _, err = run_vorn("monitors", "add", "nothing")
    assert status == 1 and "nothing" in err


def test_services(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, _ = run_vorn("monitors", "services")
    assert status == 0
    lines = out.splitlines()
    assert lines[0].split() == ["SERVICE", "CHECKS", "PORT", "MADE"]
    names = [ln.split()[0] for ln in lines[1:]]
    assert names == sorted(names)
    rows = {ln.split()[0]: ln for ln in lines[1:]}
    assert rows["ping"].endswith("-     from the engine")
    assert rows["tcp"].endswith("0     from the engine")
    assert rows["diskspace"].endswith("from the VM's disks")
    status, out, _ = run_vorn("monitors", "services", "-o", "json")
    assert json.loads(out)["ping"]["port"] is None


def test_events(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("monitors", "events", "--of", "web")
    assert (status, out, err) == (0, "", "Nothing has happened.\n")
    assert api_requests(sim)[-1]["query"] == f"limit=50&uuid={WEB}"

    status, out, err = run_vorn("monitors", "events", "--limit", "5")
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0].split() == ["WHEN", "VM", "CHECK", "STATE", "FOUND"]
    assert lines[1].split()[2:] == ["db", "postgres", "down", "refused"]
    assert api_requests(sim)[-1]["query"] == "limit=5"

    status, out, _ = run_vorn("monitors", "events", "-o", "json")
    assert json.loads(out)[0]["vm"] == "db"


@pytest.mark.parametrize("month", ["2026-9", "2026-13", "2026-00", "26-09", "2026-09x", "2026/09", "２026-09"])
def test_uptime_refuses_a_bad_month_before_asking(sim, sign_in, run_vorn, month):
    sign_in(sim)
    assert run_vorn("monitors", "uptime", "--month", month, "--of", "web") == (
        1, "", "error: --month is a year and a month: 2026-09\n")
    assert api_requests(sim) == []


def test_uptime(sim, sign_in, run_vorn, vorn_env):
    sign_in(sim)
    status, out, err = run_vorn("monitors", "uptime", "--month", "2026-09", "--of", "web")
    assert status == 0, err
    last = api_requests(sim)[-1]
    assert (last["path"], last["query"]) == ("/api/v1/monitors/uptime", f"month=2026-09&uuid={WEB}")
    lines = out.splitlines()
    assert lines[0] == "Uptime for 2026-09"
    assert lines[1].split() == ["VM", "STACK", "CHECK", "UPTIME", "OUTAGES", "DOWN", "FOR", "MEASURED"]
    assert lines[2].split() == ["web", "shop", "http", "99.5%", "0", "0", "12d", "0h"]
    assert len(lines) == 3

    status, out, _ = run_vorn("monitors", "uptime")
    rows = {ln.split()[0]: ln.split() for ln in out.splitlines()[2:]}
    assert rows["db"][:3] == ["db", "-", "postgres"] and rows["db"][3] == "-"

    def csv():
        return sim.request("GET", "/api/v1/monitors/uptime/csv?month=2026-12",
                           headers={"Authorization": "Bearer " + sim.session()})[2]

    # The CSV comes byte for byte, -o json or not. An ongoing outage's length
    # is counted on the engine's clock, which may move on while vorn runs.
    before = csv()
    sim.clear_requests()
    p = subprocess.run([str(VORN_BIN), "monitors", "uptime", "--csv", "-o", "json", "--month", "2026-12"],
                       env=vorn_env, capture_output=True, timeout=30)
    after = csv()
    assert p.returncode == 0
    assert api_requests(sim)[0]["path"] == "/api/v1/monitors/uptime/csv"
    assert before.startswith(b"vm,stack,check,uptime,outages,down,measured\r\n")
    if p.stdout not in (before, after):
        got, low, high = (x.split(b"\r\n") for x in (p.stdout, before, after))
        assert len(got) == len(low) == len(high)
        for g, lo, hi in zip(got, low, high):
            g, lo, hi = (x.split(b",") for x in (g, lo, hi))
            assert g[:5] + g[6:] == lo[:5] + lo[6:], p.stdout
            assert g == lo or int(lo[5]) <= int(g[5]) <= int(hi[5]), p.stdout


def test_uptime_with_nothing_to_report(sim, sign_in, run_vorn):
    sim.reset({"servers": [{"uuid": DB, "name": "db"}]})
    sign_in(sim)
    assert run_vorn("monitors", "uptime") == (0, "", "No checks to report on.\n")
