"""The audit log against vorn-sim: filters, the table, periods and clearing."""

import json
import time
import urllib.parse

import pytest

NOW = int(time.time())

ROWS = [
    {"at": NOW - 86400 * 10, "user": "", "account": "", "source": "engine", "resource": "engine",
     "action": "backup", "target": "", "ok": "true", "message": ""},
    {"at": NOW - 3600, "user": "admin", "account": "alice", "source": "api", "resource": "servers",
     "action": "start", "target": "vm-1", "ok": "false", "message": "quota reached"},
    {"at": NOW - 60, "user": "admin", "account": "admin", "source": "ui", "resource": "images",
     "action": "", "target": "img-1", "ok": "true", "message": ""},
]

pytestmark = pytest.mark.sim_state({"audit": ROWS})


def audit_queries(engine):
    return [urllib.parse.parse_qs(r["query"]) for r in engine.requests()
            if r["path"] == "/api/v1/audit" and r["method"] == "GET"]


def test_table_who_from_what_result(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("audit")
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0].split() == ["WHEN", "WHO", "FROM", "WHAT", "ON", "RESULT"]
    assert "admin  " in lines[1] and "web UI" in lines[1] and "images" in lines[1] and "img-1" in lines[1]
    assert "admin as alice" in lines[2] and " api " in lines[2] and "servers start" in lines[2]
    assert lines[2].rstrip().endswith("failed: quota reached")
    assert "the engine" in lines[3] and lines[3].rstrip().endswith("ok")
    assert audit_queries(sim) == [{"limit": ["50"]}]


def test_filters_sorted_and_own_as(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("log", "--as", "alice", "--failed", "--what", "servers", "--since", " 2H ",
                                "-n", "5", "--search", "quota reached")
    assert status == 0, err
    assert "failed: quota reached" in out and "img-1" not in out
    (req,) = [r for r in sim.requests() if r["path"] == "/api/v1/audit"]
    keys = [kv.split("=")[0] for kv in req["query"].split("&")]
    assert keys == sorted(keys) == ["account", "failed", "limit", "q", "resource", "since"]
    assert "q=quota+reached" in req["query"]
    since = int(urllib.parse.parse_qs(req["query"])["since"][0])
    assert abs(since - (int(time.time()) - 7200)) < 30
    # the command's own --as filters; it does not act for alice
    assert "x-vorn-account" not in req["headers"]


def test_nothing_recorded_goes_to_stdout(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, _ = run_vorn("audit", "--on", "nothing-like-it")
    assert (status, out) == (0, "Nothing recorded for this.\n")


@pytest.mark.parametrize("period", ["30", "1.5h", "7 d", "-7d", "99999999999999999999d", "15250284452472w"])
def test_bad_periods_send_nothing(sim, sign_in, run_vorn, period):
    sign_in(sim)
    for args in (["audit", "--since", period], ["-y", "audit", "clear", "--older-than", period]):
        status, _, err = run_vorn(*args)
        assert (status, err) == (1, f'error: "{period}" is not a period - say 30m, 24h, 7d or 4w\n')
    assert sim.requests() == []


def test_clear_asks_and_refusal_sends_nothing(sim, sign_in, run_vorn, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("audit", "clear", "--older-than", "30d")
    child.expect_exact("Clear the audit log's rows older than 30d? It cannot be got back.")
    child.sendline("n")
    child.expect(pexpect_eof())
    child.close()
    assert child.exitstatus == 1
    assert [r for r in sim.requests() if r["method"] == "DELETE"] == []


def pexpect_eof():
    import pexpect
    return pexpect.EOF


def test_clear_older_than_keeps_newer_rows_and_records_itself(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("-y", "audit", "clear", "--older-than", "2d")
    assert (status, out) == (0, "Cleared 1 row\n"), err
    (req,) = [r for r in sim.requests() if r["method"] == "DELETE"]
    before = int(urllib.parse.parse_qs(req["query"])["before"][0])
    assert abs(before - (int(time.time()) - 2 * 86400)) < 30
    status, out, _ = run_vorn("-o", "json", "audit")
    items = json.loads(out)["items"]
    assert [(i["resource"], i["action"]) for i in items] == [("audit", "clear"), ("images", ""),
                                                             ("servers", "start")]


def test_clear_whole_log_refused_for_others_and_where_forbidden(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, _, err = run_vorn("-y", "audit", "clear")
    assert (status, err) == (1, "error: Only administrators may clear the audit log\n")
    sim.config(audit_clear="0")
    sign_in(sim)
    status, _, err = run_vorn("-y", "audit", "clear")
    assert (status, err) == (1, "error: The engine's settings do not let the audit log be cleared\n")
    sim.config(audit_clear="1")
    status, out, _ = run_vorn("-y", "audit", "clear")
    # the two refused attempts are recorded too
    assert (status, out) == (0, "Cleared 5 rows\n")
