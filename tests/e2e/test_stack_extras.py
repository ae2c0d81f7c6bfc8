"""The stack and monitor extras against vorn-sim: snapshots, fetch, manage,
open, describe and monitors detail."""

import json
import os
import stat

import pytest

SHOP = "5a000000-0000-4000-8000-0000000000c1"
WEB = "7e000000-0000-4000-8000-0000000000c1"
BARE = "7e000000-0000-4000-8000-0000000000c2"
DISK = "1a000000-0000-4000-8000-0000000000c1"
MON = "mon/1 x"

STATE = {
    "systems": [{"uuid": SHOP, "name": "shop", "managementurl": "/vm/42/manage",
                 "terminalurl": "file:///etc/passwd", "upgradeurl": "https://shop.test/upgrade",
                 "children": [{"uuid": WEB, "name": "web", "status": "running", "image": DISK,
                               "managementurl": "https://web.test/manage"},
                              {"uuid": BARE, "name": "bare", "status": "shutoff"}]}],
    "images": [{"uuid": DISK, "name": "web-disk", "status": "active"}],
    "monitors": [{"id": MON, "vm": "web", "kind": "https", "state": "up", "where": "10.0.0.5",
                  "detail": "200 OK", "last": {"ok": 1, "seconds": 1.5, "status": "200 OK",
                                               "phases": {"tls": 0.5, "dns": 0.25, "odd": "n/a"}},
                  "headers": {"server": "nginx", "x-gone": None, "tls": {"version": "1.3"}}}],
    "catalog": [
        {"appid": "app-wiki", "name": "Wiki", "version": "2.1", "path": "", "filename": "wiki.tar",
         "owner": "", "stackmaster": "base.qcow2", "notes": "for teams",
         "settings": {"summary": "A wiki", "memory": 2048, "vcpu": 2,
                      "description": "<p>Edit &amp;lt;pages&amp;gt;</p><br>together"}},
        {"appid": "app-blog", "name": "Blog", "version": "1.0", "path": "/mnt/stacks/blog.tar",
         "filename": "blog.tar", "owner": "alice", "settings": {"description": "<p></p>"}},
    ],
}

pytestmark = pytest.mark.sim_state(STATE)


def writes(engine):
    return [(r["method"], r["path"], r["query"], r["body"]) for r in engine.requests() if r["method"] != "GET"]


def test_snapshot_and_unsnap(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("stacks", "snapshot", "shop")
    assert (status, out) == (0, "Taking snapshots of shop\n"), err
    status, _, err = run_vorn("stacks", "unsnap", "shop")
    assert status == 1 and "-y" in err
    status, out, _ = run_vorn("-y", "stacks", "unsnap", "shop")
    assert (status, out) == (0, "Dropping the snapshots of shop\n")
    assert [w[:2] for w in writes(sim)] == [("POST", f"/api/v1/systems/{SHOP}/snapshot"),
                                            ("POST", f"/api/v1/systems/{SHOP}/unsnap")]


def test_fetch(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, _ = run_vorn("stacks", "fetch", "blog")
    assert (status, out) == (0, "Blog is here already\n")
    assert writes(sim) == []
    status, out, err = run_vorn("stacks", "fetch", "app-wiki")
    assert (status, out) == (0, "Fetching Wiki\n"), err
    (req,) = writes(sim)
    assert req[1] == "/api/v1/systems/downloadmaster"
    assert json.loads(req[3]) == {"filename": "wiki.tar", "owner": "common", "stackmaster": "base.qcow2"}


@pytest.mark.parametrize("flags", [[], ["--through", "web", "--none"]])
def test_manage_needs_exactly_one_flag(sim, sign_in, run_vorn, flags):
    sign_in(sim)
    status, _, err = run_vorn("stacks", "manage", "shop", *flags)
    assert (status, err) == (1, "error: say which: --through VM, or --none\n")
    assert sim.requests() == []


def test_manage_through_and_none(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("stacks", "manage", "shop", "--through", "bare")
    assert (status, err) == (1, "error: bare has no image to be managed through\n")
    status, out, err = run_vorn("stacks", "manage", "shop", "--through", "web")
    assert (status, out) == (0, "shop is managed through web\n"), err
    status, out, _ = run_vorn("stacks", "manage", "shop", "--none")
    assert (status, out) == (0, "shop is managed through none of its VMs\n")
    assert [(w[1], json.loads(w[3])) for w in writes(sim)] == [(f"/api/v1/systems/{SHOP}", {"image": DISK}),
                                                               (f"/api/v1/systems/{SHOP}", {"image": "--"})]


def test_open_piped_prints_addresses(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, _ = run_vorn("stacks", "open", "shop")
    assert (status, out) == (0, sim.url + "/vm/42/manage\n")
    status, out, _ = run_vorn("stacks", "open", "web", "--print")
    assert (status, out) == (0, "https://web.test/manage\n")
    status, _, err = run_vorn("stacks", "open", "bare")
    assert (status, err) == (1, "error: bare has no management page\n")
    status, _, err = run_vorn("stacks", "open", "shop", "--page", "console")
    assert (status, err) == (1, "error: --page is management, terminal or upgrade\n")


@pytest.fixture
def fake_opener(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    record = tmp_path / "opened"
    opener = bindir / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> {record}\n")
    opener.chmod(opener.stat().st_mode | stat.S_IEXEC)
    return {"PATH": f"{bindir}:{os.environ['PATH']}"}, record


def test_open_at_a_terminal_starts_the_opener(sim, sign_in, spawn_vorn, fake_opener):
    import pexpect
    env, record = fake_opener
    sign_in(sim)
    child = spawn_vorn("stacks", "open", "shop", "--page", "upgrade", env=env)
    child.expect_exact("Opened https://shop.test/upgrade")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    for _ in range(50):
        if record.exists():
            break
        import time
        time.sleep(0.1)
    assert record.read_text() == "https://shop.test/upgrade\n"


def test_open_refuses_other_schemes(sim, sign_in, spawn_vorn, fake_opener):
    import pexpect
    env, record = fake_opener
    sign_in(sim)
    child = spawn_vorn("stacks", "open", "shop", "--page", "terminal", env=env)
    child.expect_exact("file:///etc/passwd")
    child.expect_exact("could not open a browser - the address is above: only http and https addresses are opened")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert not record.exists()


def test_describe(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("stacks", "describe", "wiki")
    assert status == 0, err
    details, description = out.split("\n\n")
    assert [line.split(":", 1)[0] for line in details.splitlines()] == [
        "Name", "Version", "ID", "Ready to build", "Summary", "Memory per VM", "vCPUs per VM", "Notes"]
    assert "no - 'vorn stacks fetch' brings it here" in details
    assert description == "Edit &lt;pages&gt;\ntogether\n"
    status, out, _ = run_vorn("stacks", "describe", "blog")
    assert "\n\n" not in out
    assert ["Ready to build", "yes"] in [[c.strip() for c in line.split(":", 1)] for line in out.splitlines()]


def test_monitor_detail_and_headers(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("monitors", "detail", MON)
    assert status == 0, err
    rows = [[c.strip() for c in line.split(":", 1)] for line in out.splitlines()]
    assert rows == [["Monitor", "https on web"], ["Where", "10.0.0.5"], ["Found", "200 OK"],
                    ["Last check", "up (passed)"], ["Took", "1.50 s"], ["Status", "200 OK"],
                    ["dns", "250.0 ms"], ["tls", "500.0 ms"]]
    status, out, err = run_vorn("monitors", "detail", MON, "--headers")
    assert status == 0, err
    assert "headers:\n  server: nginx\n  tls:\n    version: 1.3\n" in out and "x-gone" not in out
    paths = [(r["method"], r["path"]) for r in sim.requests() if "/monitors/" in r["path"]]
    assert paths == [("GET", "/api/v1/monitors/mon%2F1%20x/detail"), ("POST", "/api/v1/monitors/mon%2F1%20x/headers")]


def test_vms_set_memory_and_services_sends_two(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("vms", "set", "bare", "memory=2048", "services=web")
    assert status == 0, err
    assert [(w[1], json.loads(w[3])) for w in writes(sim)] == [
        (f"/api/v1/servers/{BARE}", {"memory": "2048"}),
        (f"/api/v1/systems/{BARE}", {"services": "web", "autostart": "--"})]
