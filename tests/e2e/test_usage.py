"""usage against vorn-sim: quotas, amounts, months, the CSV and its end month."""

import datetime
import urllib.parse

import pytest

SHOP = "5a000000-0000-4000-8000-0000000000b1"

ANSWER = {
    "vcpus": {"quantity": 12, "quota": 0},
    "memory": {"quantity": 2.5, "quota": 16, "unit": "GB"},
    "shared_storage": {"quantity": 1000000, "quota": 2e6, "unit": "MB"},
    "external_ips": {"quantity": 1},
    "vgpus": {"quota": 2},
    "something_new": 7,
}

pytestmark = pytest.mark.sim_state({
    "systems": [{"uuid": SHOP, "name": "shop", "children": [], "user": "alice"}],
    "usage": {"alice": ANSWER, "admin": {"vcpus": "lots"}},
})


def usage_requests(engine):
    return [(r["path"], urllib.parse.parse_qs(r["query"]), r["query"]) for r in engine.requests()
            if "/usage" in r["path"]]


def test_table_quota_and_amount_forms(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("usage")
    assert status == 0, err
    rows = [[c for c in line.split("  ") if c.strip()] for line in out.splitlines()]
    rows = [[c.strip() for c in r] for r in rows]
    assert rows == [["IN USE", "QUOTA"],
                    ["vCPUs", "12", "no limit"],
                    ["Memory", "2.5 GB", "16 GB"],
                    ["Storage", "1000000 MB", "2000000 MB"],
                    ["External addresses", "1", "-"],
                    ["vGPUs", "-", "2"]]
    assert usage_requests(sim) == [("/api/v1/users/alice/usage", {}, "")]


def test_month_of_and_user(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("usage", "--month", "2026-09", "--of", "shop", "--user", "alice")
    assert status == 0, err
    assert out.splitlines()[0].split() == ["AVERAGE", "QUOTA"]
    (req,) = usage_requests(sim)
    assert req[0] == "/api/v1/users/alice/usage/avg"
    assert req[2] == f"month=9&uuid={SHOP}&year=2026"


@pytest.mark.parametrize("month", ["2026-9", "26-09", "2026/09", "september", "2026-00", "2026-13", "2026-99"])
def test_bad_month_sends_nothing(sim, sign_in, run_vorn, month):
    sign_in(sim)
    status, _, err = run_vorn("usage", "--month", month)
    assert (status, err) == (1, "error: --month is a year and a month: 2026-09\n")
    assert sim.requests() == []


def test_known_key_not_an_object_fails(sim, sign_in, run_vorn):
    sign_in(sim)
    status, _, err = run_vorn("usage")
    assert status == 1 and "vcpus" in err


def test_csv_end_month(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    today = datetime.date.today()
    status, out, err = run_vorn("usage", "--csv")
    assert status == 0, err
    assert out.startswith("month,vcpus,memory\n") and len(out.splitlines()) == today.month + 1
    status, out, _ = run_vorn("usage", "--csv", "--year", today.year - 1, "--month", "bad")
    assert status == 0 and len(out.splitlines()) == 13
    (this, last) = usage_requests(sim)
    assert this[0] == last[0] == "/api/v1/users/alice/usage/csv"
    assert this[1] == {"endmonth": [str(today.month)], "year": [str(today.year)]}
    assert last[1] == {"endmonth": ["12"], "year": [str(today.year - 1)]}
