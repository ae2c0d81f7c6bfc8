"""The software group against vorn-sim: listings, CSV, scan, clear, update and schedules."""

import json

import pytest

VM = "7e000000-0000-4000-8000-0000000000a1"
LONE = "7e000000-0000-4000-8000-0000000000a2"
SHOP = "5a000000-0000-4000-8000-0000000000a1"

STATE = {
    "servers": [{"uuid": LONE, "name": "lone", "status": "running", "os": "debian", "hostname": "lone.lan"}],
    "systems": [{"uuid": SHOP, "name": "shop", "status": "running", "updateurl": "https://updates.test/",
                 "children": [{"uuid": VM, "name": "shop-web", "status": "running", "os": "ubuntu",
                               "hostname": "web.lan", "needrestart": "1"}]}],
    "software": {
        VM: [{"app_name": "zlib", "app_display_name": "zlib", "app_version": "1.2", "app_new_version": "",
              "app_security": "0"},
             {"app_name": "openssl", "app_display_name": "OpenSSL", "app_version": "3.0.1",
              "app_new_version": "3.0.2", "app_security": "1"},
             {"app_name": "bash", "app_display_name": "GNU Bash", "app_version": "5.2",
              "app_new_version": "5.3", "app_security": "0"}],
        LONE: [{"app_name": "bash", "app_display_name": "GNU Bash", "app_version": "5.2",
                "app_new_version": "", "app_security": "0"}],
    },
    "updateschedules": {VM: {"schedule": "w", "action": "1", "needrestart": "1", "message": "next on Sunday"},
                        LONE: {"schedule": "w", "action": "0"}},
}

pytestmark = pytest.mark.sim_state(STATE)


def api_requests(engine, method=None):
    return [(r["method"], r["path"], r["query"], r["body"]) for r in engine.requests()
            if r["path"].startswith("/api/v1/systems/") and r["path"] != "/api/v1/systems"
            and (method is None or r["method"] == method)]


def test_ls_sorted_with_security_column(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("software", "ls")
    assert status == 0, err
    rows = [line.split() for line in out.splitlines()]
    assert rows[0] == ["NAME", "VERSION", "UPDATE", "SECURITY", "ON"]
    assert rows[1:] == [["bash", "5.2", "-", "-", "2"], ["openssl", "3.0.1", "3.0.2", "yes", "1"],
                        ["zlib", "1.2", "-", "-", "1"]]


def test_ls_filter_of_and_updates(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("sw", "ls", "--of", "shop-web", "--updates", "open*")
    assert status == 0, err
    assert [line.split()[0] for line in out.splitlines()[1:]] == ["openssl"]
    (req,) = api_requests(sim)
    assert req[:3] == ("GET", f"/api/v1/systems/{VM}/packages", "")


def test_ls_updates_with_nothing_waiting(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("packages", "ls", "--of", "lone", "--updates")
    assert (status, out) == (0, "")
    assert err == "Nothing to list - has it been scanned? ('vorn software scan')\n"


def test_ls_bad_pattern_sends_nothing_but_csv_ignores_it(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("software", "ls", "[oops")
    assert status == 1 and "invalid pattern" in err
    assert sim.requests() == []
    status, out, err = run_vorn("software", "ls", "[oops", "--csv", "--of", "lone")
    assert status == 0, err
    assert out == ("app_name,app_display_name,app_version,app_new_version,app_security,app_count\n"
                   "bash,GNU Bash,5.2,,0,1\n")
    assert api_requests(sim)[-1][:3] == ("GET", "/api/v1/systems/packages/csv", f"uuid={LONE}")


def test_os_table_json_and_csv(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("software", "os", "--of", "shop")
    assert status == 0, err
    assert [line.split() for line in out.splitlines()] == [
        ["VM", "HOSTNAME", "OS", "UPDATES", "SECURITY", "RESTART", "OWNER"],
        ["shop-web", "web.lan", "ubuntu", "2", "1", "needed", "admin"]]
    assert api_requests(sim)[-1][:3] == ("GET", "/api/v1/systems/register", f"uuid={SHOP}")
    status, out, _ = run_vorn("-o", "json", "software", "os")
    assert sorted(r["name"] for r in json.loads(out)) == ["lone", "shop-web"]
    status, out, _ = run_vorn("software", "os", "--csv")
    assert out.startswith("name,hostname,os,updates,secupdates,needrestart,user\n")
    assert api_requests(sim)[-1][:3] == ("GET", "/api/v1/systems/register/csv", "")


def test_scan_and_clear(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("software", "scan", "shop")
    assert (status, out, err) == (0, "Read the software of shop\n", "Scanning shop...\n")
    assert api_requests(sim)[-1][:3] == ("POST", f"/api/v1/systems/{SHOP}/packages/scan", "issystem=true")
    sim.clear_requests()
    status, _, err = run_vorn("software", "clear", "lone")
    assert status == 1 and "-y" in err
    assert api_requests(sim, "DELETE") == []
    status, out, _ = run_vorn("-y", "software", "clear", "lone")
    assert (status, out) == (0, "Forgot the software of lone\n")
    assert api_requests(sim, "DELETE")[0][:3] == ("DELETE", f"/api/v1/systems/{LONE}/packages", "")


def test_update_security_on_a_stack(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("-y", "software", "update", "shop", "--security")
    assert (status, out) == (0, "Installing 1 update in shop\n"), err
    assert api_requests(sim, "POST") == [
        ("POST", f"/api/v1/systems/{SHOP}/packages/update", "security=true&issystem=true", "")]


def test_update_refused_question_sends_nothing(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("software", "update", "lone", input="n\n")
    assert status == 1
    assert api_requests(sim, "POST") == []


@pytest.mark.parametrize("target,rows", [
    ("shop-web", [("VM", "shop-web"), ("Updates installed", "weekly, security fixes only"),
                  ("Restart", "needed"), ("Note", "next on Sunday")]),
    ("lone", [("VM", "lone"), ("Updates installed", "not scheduled")]),
    ("shop", [("Stack", "shop"), ("Updates installed", "not scheduled")]),
])
def test_schedule_shown(sim, sign_in, run_vorn, target, rows):
    sign_in(sim)
    status, out, err = run_vorn("software", "schedule", target)
    assert status == 0, err
    assert [tuple(part.strip().rstrip(":") for part in line.split(":", 1)) for line in out.splitlines()] == rows


@pytest.mark.parametrize("flags,body,line", [
    (["--every", "Weekly"], {"schedule": "w", "security": False}, "shop installs updates weekly\n"),
    (["--every", "h", "--security"], {"schedule": "h", "security": True}, "shop installs security fixes hourly\n"),
    (["--never", "--every", "daily"], {"schedule": "", "security": False},
     "shop no longer installs updates by itself\n"),
])
def test_schedule_set(sim, sign_in, run_vorn, flags, body, line):
    sign_in(sim)
    status, out, err = run_vorn("software", "schedule", "shop", *flags)
    assert (status, out) == (0, line), err
    (req,) = api_requests(sim, "PUT")
    assert req[:3] == ("PUT", f"/api/v1/systems/{SHOP}/updateschedule", "issystem=true")
    assert json.loads(req[3]) == body


def test_schedule_bad_every_sends_nothing(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("software", "schedule", "shop", "--every", "days")
    assert (status, err) == (1, 'error: --every is weekly, daily or hourly, not "days"\n')
    assert sim.requests() == []
