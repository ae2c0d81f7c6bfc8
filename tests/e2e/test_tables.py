"""Tables fitted to the terminal, --wide, --no-headers and --jq, against vorn-sim."""

import json
import re
import unicodedata

import pexpect
import pytest

# Ids that share their first seven characters, two of them their first twelve:
# eight characters tell most apart, thirteen the last two.
IDS = {
    "web-01": "7e0a1b2-c0000-4000-8000-000000000001",
    "web-02": "7e0a1b2-d0000-4000-8000-000000000002",
    "db": "5d000000-aaaa-4000-8000-000000000003",
    "cache-with-a-rather-long-name": "5d000000-aaab-4000-8000-000000000004",
    "tokyo": "9f000000-0000-4000-8000-000000000005",
}
LONG_OS = "debian-12-bookworm-with-a-long-build-label"
CJK_OS = "\u6771\u4eac\u30c7\u30fc\u30bf\u30bb\u30f3\u30bf\u30fc\u306e\u6a19\u6e96\u30a4\u30e1\u30fc\u30b8"

STATE = {
    "users": [{"username": "admin", "privileges": "a"}, {"username": "alice"}],
    "servers": [
        {"uuid": IDS["web-01"], "name": "web-01", "status": "running", "vcpu": 2, "memory": 2048, "user": "admin",
         "internalip": "10.0.0.11", "macname": "node-in-the-far-east-rack-7", "os": LONG_OS},
        {"uuid": IDS["web-02"], "name": "web-02", "status": "shutoff", "vcpu": 1, "memory": 1024, "user": "alice",
         "internalip": "10.0.0.12", "macname": "node-2", "os": "debian-12"},
        {"uuid": IDS["db"], "name": "db", "status": "crashed", "vcpu": 4, "memory": 4096, "user": "alice",
         "macname": "node-3", "os": "alpine"},
        {"uuid": IDS["cache-with-a-rather-long-name"], "name": "cache-with-a-rather-long-name", "status": "running",
         "vcpu": 1, "memory": 512, "user": "admin", "macname": "node-3", "os": "alpine"},
        {"uuid": IDS["tokyo"], "name": "tokyo", "status": "running", "vcpu": 8, "memory": 8192, "user": "admin",
         "macname": "node-jp", "os": CJK_OS},
    ],
}

pytestmark = pytest.mark.sim_state(STATE)

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
ELLIPSIS = "\u2026"


def cells(text):
    """The width of a line at a terminal: wide characters take two cells."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def screen(child):
    """Everything a program wrote at a terminal, colour removed, as lines."""
    child.expect(pexpect.EOF)
    child.close()
    text = ANSI.sub("", child.before.replace("\r\n", "\n"))
    return child.exitstatus, text.split("\n")


def rows_of(lines):
    """The rows of a styled table: what follows the rule line."""
    at = next(i for i, line in enumerate(lines) if line.startswith("\u2500"))
    return [line for line in lines[at + 1:] if line.strip()]


def ls_at(spawn_vorn, columns, *extra):
    child = spawn_vorn("vms", "ls", *extra, dimensions=(50, columns))
    status, lines = screen(child)
    assert status == 0, "\n".join(lines)
    return lines


@pytest.mark.parametrize("columns", [40, 80, 200])
def test_ls_fits_the_terminal(sim, sign_in, spawn_vorn, run_vorn, columns):
    sign_in(sim)
    lines = ls_at(spawn_vorn, columns)
    rows = rows_of(lines)
    assert len(rows) == 5
    heads = next(line for line in lines if line.startswith("NAME")).split()
    assert heads == ["NAME", "STATUS", "VCPU", "MEMORY", "IP", "NODE", "OS", "OWNER", "ID"]
    # The narrowest the table can be: the longest name, the statuses, the
    # numbers, text columns of 8 (or their heads) and ids of 13.
    narrowest = 29 + 2 + 7 + 2 + 4 + 2 + 8 + 2 + 9 + 2 + 8 + 2 + 8 + 2 + 8 + 2 + 13
    for line in lines:
        assert cells(line) <= max(columns, narrowest), line
    shown = {}
    for row in rows:
        name = row.split()[0]
        assert name in IDS, row  # the name is never cut
        shown[name] = row.split()[-1]
        assert row.split()[1] in ("running", "shutoff", "crashed")  # nor a status
    if columns == 200:
        assert shown == IDS
        assert ELLIPSIS not in "\n".join(lines)
        assert any(CJK_OS in row for row in rows)
        return
    # Each id is its shortest unique start of eight characters or more.
    assert shown == {"web-01": "7e0a1b2-c", "web-02": "7e0a1b2-d", "db": "5d000000-aaaa",
                     "cache-with-a-rather-long-name": "5d000000-aaab", "tokyo": "9f000000"}
    # ... which a lookup takes.
    status, out, err = run_vorn("vms", "get", shown["db"], "-o", "json")
    assert status == 0, err
    assert json.loads(out)["uuid"] == IDS["db"]
    # Long text is cut and says so; wide characters are counted as two cells.
    cut = [cell for row in rows for cell in row.split() if cell.endswith(ELLIPSIS)]
    assert cut, "\n".join(rows)
    tokyo = next(row for row in rows if row.startswith("tokyo "))
    os_cell = next(cell for cell in tokyo.split() if cell[0] in CJK_OS)
    assert os_cell.endswith(ELLIPSIS) and CJK_OS.startswith(os_cell[:-1])
    assert cells(os_cell) <= len(LONG_OS)


def test_wide_and_plain_are_never_cut(sim, sign_in, spawn_vorn, run_vorn):
    sign_in(sim)
    rows = rows_of(ls_at(spawn_vorn, 40, "--wide"))
    assert {row.split()[0]: row.split()[-1] for row in rows} == IDS
    assert ELLIPSIS not in "\n".join(rows)

    # An interactive session started with --wide keeps it for every line;
    # one started without fits each table.
    for args, whole in ((["--wide"], True), ([], False)):
        child = spawn_vorn("-i", *args, dimensions=(50, 40), timeout=60)
        child.expect_exact("vorn> ")
        child.send("vms ls\r")
        child.expect_exact("vorn> ")
        shown = ANSI.sub("", child.before)
        assert (IDS["web-01"] in shown) == whole, shown
        assert (ELLIPSIS in shown) != whole, shown
        child.send("exit\r")
        child.expect(pexpect.EOF)

    # --plain at a terminal is the piped text itself.
    _, piped, _ = run_vorn("vms", "ls")
    plain = ls_at(spawn_vorn, 40, "--plain")
    assert "\n".join(plain).strip("\n") == piped.strip("\n")


# `vms ls` of STATE written to a pipe: aligned in characters (so the wide OS
# cell takes more room at a terminal than its padding allows for), nothing
# cut or shortened, whatever the width of any terminal.
PIPED = [
    "NAME                           STATUS   VCPU  MEMORY   IP         NODE                         OS"
    "                                          OWNER  ID",
    "cache-with-a-rather-long-name  running  1     512 MB   -          node-3                       alpine"
    "                                      admin  5d000000-aaab-4000-8000-000000000004",
    "db                             crashed  4     4096 MB  -          node-3                       alpine"
    "                                      alice  5d000000-aaaa-4000-8000-000000000003",
    "tokyo                          running  8     8192 MB  -          node-jp                      " + CJK_OS +
    "                            admin  9f000000-0000-4000-8000-000000000005",
    "web-01                         running  2     2048 MB  10.0.0.11  node-in-the-far-east-rack-7  "
    "debian-12-bookworm-with-a-long-build-label  admin  7e0a1b2-c0000-4000-8000-000000000001",
    "web-02                         shutoff  1     1024 MB  10.0.0.12  node-2                       debian-12"
    "                                   alice  7e0a1b2-d0000-4000-8000-000000000002",
]


def test_piped_listing_is_unchanged(sim, sign_in, run_vorn):
    sign_in(sim)
    for env in ({}, {"COLUMNS": "40"}):
        status, out, _ = run_vorn("vms", "ls", env=env)
        assert status == 0
        assert out == "\n".join(PIPED) + "\n"
        status, out, _ = run_vorn("vms", "ls", "-o", "json", env=env)
        assert [r["uuid"] for r in json.loads(out)] == [IDS[n] for n in sorted(IDS, key=str.lower)]


def test_no_headers(sim, sign_in, spawn_vorn, run_vorn):
    sign_in(sim)
    status, out, _ = run_vorn("vms", "ls", "--no-headers")
    assert status == 0
    lines = out.splitlines()
    assert [line.split()[0] for line in lines] == sorted(IDS, key=str.lower)
    # Columns as wide as their cells: the memory column has no head to reach.
    assert lines[0].split("  ")[0] == "cache-with-a-rather-long-name"

    child = spawn_vorn("vms", "ls", "--no-headers", dimensions=(50, 200))
    child.expect(pexpect.EOF)
    child.close()
    raw = child.before
    assert "\x1b[1m" not in raw and "\u2500" not in raw  # no bold head, no rule
    assert "\x1b[32mrunning" in raw  # still styled
    shown = [line for line in ANSI.sub("", raw).replace("\r\n", "\n").split("\n") if line.strip()]
    assert [line.split()[0] for line in shown] == sorted(IDS, key=str.lower)

    # A details view is not a table: unchanged.
    _, with_heads, _ = run_vorn("vms", "get", "db")
    _, without, _ = run_vorn("vms", "get", "db", "--no-headers")
    assert with_heads == without


@pytest.mark.parametrize("expr,want", [
    ('.[] | select(.status=="running") | .name', ["cache-with-a-rather-long-name", "tokyo", "web-01"]),
    (".[] | .vcpu", ["1", "4", "8", "2", "1"]),
    ('.[] | select(.name=="db") | {name, vcpu}', ['{"name":"db","vcpu":4}']),
    ("length", ["5"]),
    ('map(.memory) | add / 1024', ["15.5"]),
    ('.[0].name | "\\(.)\\n(two lines)"', ["cache-with-a-rather-long-name", "(two lines)"]),
])
def test_jq(sim, sign_in, run_vorn, expr, want):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls", "--jq", expr)
    assert status == 0, err
    assert out.split("\n")[:-1] == want
    assert out.endswith("\n") and err == ""


def test_jq_on_a_single_record_and_as_table_given(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "get", "tokyo", "-o", "table", "--jq", ".os")
    assert status == 0, err
    assert out == CJK_OS + "\n"


@pytest.mark.parametrize("expr", [".[", "nosuchfunction", '.[] | select(.a == "b"'])
def test_jq_bad_expression_fails_before_any_request(sim, sign_in, run_vorn, expr):
    sign_in(sim)
    sim.clear_requests()
    status, out, err = run_vorn("vms", "ls", "--jq", expr)
    assert status == 1
    assert out == ""
    assert err.startswith("error: --jq: ")
    assert "compile" in err or "syntax" in err or "not defined" in err, err
    assert sim.requests() == []


def test_jq_over_an_error_answer(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(method="GET", path="/api/v1/servers", status=500, body='{"detail": "the engine is down"}')
    status, out, err = run_vorn("vms", "ls", "--jq", ".[] | .name")
    assert status == 1
    assert out == ""
    assert err.startswith("error: ") and "--jq" not in err and "down" in err
    sim.clear_faults()
    status, out, err = run_vorn("vms", "get", "nosuch", "--jq", ".name")
    assert status == 1 and out == ""
    assert "nosuch" in err
    # An error of the expression itself, over a good answer.
    status, out, err = run_vorn("vms", "ls", "--jq", ".[] | .name | .x")
    assert status == 1 and out == ""
    assert err.startswith("error: --jq: Cannot index string"), err


@pytest.mark.parametrize("args,why", [
    (["events"], "streams events"),
    (["software", "ls", "--csv"], "--csv"),
    (["nodes", "ssh", "n1"], "opens a terminal"),
    (["images", "download", "disk"], "writes a file"),
])
def test_jq_refused_where_there_is_no_json(sim, sign_in, run_vorn, args, why):
    sign_in(sim)
    sim.clear_requests()
    status, out, err = run_vorn(*args, "--jq", ".")
    assert status == 1 and out == ""
    assert "--jq cannot be used with 'vorn " in err and why in err, err
    assert sim.requests() == []


def test_jq_over_ten_thousand(sim, sign_in, run_vorn):
    servers = [{"uuid": f"7e{i:06x}-0000-4000-8000-{i:012x}", "name": f"vm-{i:05d}",
                "status": "running" if i % 3 else "shutoff", "vcpu": 1 + i % 8, "user": "admin"}
               for i in range(10000)]
    sim.reset({"users": [{"username": "admin", "privileges": "a"}], "servers": servers})
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls", "--jq", '.[] | select(.status=="running") | .name')
    assert status == 0, err
    names = out.split("\n")[:-1]
    assert names == [f"vm-{i:05d}" for i in range(10000) if i % 3]
    status, out, err = run_vorn("vms", "ls", "--jq", "[.[] | .vcpu] | add")
    assert status == 0, err
    assert out == f"{sum(1 + i % 8 for i in range(10000))}\n"


def test_root_help_names_the_table_options(run_vorn):
    status, out, _ = run_vorn("--help")
    assert status == 0
    for example in ("vorn vms ls --wide", "vorn vms ls --no-headers",
                    "vorn vms ls --jq '.[] | select(.status==\"running\") | .name'"):
        assert "  " + example + "\n" in out
    for flag in ("--wide", "--no-headers", "--jq string"):
        assert flag in out.split("Flags:")[1]
