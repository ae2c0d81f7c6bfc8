"""`vorn status`: the dashboard, its health lines and --check, against vorn-sim."""

import json
import os
import pathlib
import resource
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import VORN_BIN, starts_within
from raw_http import read_head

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


# ---- lists counted as they arrive -------------------------------------------------

class ListEngine:
    """A tiny engine for `vorn status` whose lists may be far larger than
    vorn-sim would hold: each path's answer is made piece by piece as it is
    sent (an iterable of bytes), so the test never holds it whole either."""

    def __init__(self, answers):
        self.answers = answers  # path -> function giving (length or None, pieces)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.paths = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            head = read_head(conn)
            if head is None:
                return
            path = head.split(b" ", 2)[1].decode()
            self.paths.append(path)
            make = self.answers.get(path)
            if make is None:
                body = b'{"detail": "Not Found"}'
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                return
            length, pieces = make()
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                             (b"Content-Length: %d\r\n" % length if length is not None else b"") + b"\r\n")
                for piece in pieces:
                    conn.sendall(piece)
            except OSError:
                pass  # vorn gave up

    def close(self):
        self.sock.close()


@pytest.fixture
def list_engine():
    engines = []

    def make(answers):
        engines.append(ListEngine(answers))
        return engines[-1]
    yield make
    for e in engines:
        e.close()


def whole(value):
    """An answer sent at once."""
    body = json.dumps(value).encode()
    return lambda: (len(body), [body])


def signed_in(config_dir, url):
    path = config_dir / "config.json"
    ctx = {"url": url, "token": "tok-123", "username": "admin", "token_expires": int(time.time()) + 3600}
    path.write_text(json.dumps({"current_context": "default", "contexts": {"default": ctx}}))
    os.chmod(path, 0o600)


def padded_list(count, record, width, declared=True):
    """A list answer of `count` records, each `record(i)` padded with blanks
    to `width` bytes, made a thousand records at a time; its length is
    declared, or the answer ends when the connection does."""
    def make():
        def pieces():
            yield b"["
            for start in range(0, count, 1000):
                batch = []
                for i in range(start, min(count, start + 1000)):
                    text = record(i).encode()
                    assert len(text) <= width
                    batch.append(text + b" " * (width - len(text)))
                yield (b"," if start else b"") + b",".join(batch)
            yield b"]"
        return 2 + count * width + max(count - 1, 0) if declared else None, pieces()
    return make


# The memory `vorn status` may take for them: its data, heap and stacks (its
# resident memory, code included, may be twice that).
LITTLE_MEMORY = 32 << 20

# About 200 MB of answers: 152 MB of VMs, 56 MB of images.
BIG_VMS = 200_000
BIG_IMAGES = 100_000


def big_vm(i):
    # "--" is the engine's word for no value: a VM on its own.
    return json.dumps({
        "uuid": "7e000000-0000-4000-8000-%012d" % i, "name": "vm-%06d" % i,
        "status": "running" if i % 4 == 0 else "shutoff", "system": "--" if i % 2 else "s1",
        "vcpu": 2, "memory": 1024, "updates": "1", "secupdates": "0",
        "needrestart": "1" if i % 100_000 == 7 else "0", "notes": "n" * 500})


def big_image(i, now):
    return json.dumps({
        "uuid": "1a000000-0000-4000-8000-%012d" % i, "name": "img-%06d" % i,
        "user": "common" if i % 10 == 9 else "owner1", "domains": "vm-%06d" % i, "type": "qcow2",
        "lvm": "0", "bschedule": "daily", "created": str(now - 30 * 86400),
        "btime": "" if i % 40_000 == 3 else str(now - 3600),
        "path": "/mnt/images/owner1/img-%06d.qcow2" % i, "appid": "",
        "realsize": 1 << 30, "virtualsize": 1 << 32, "notes": "n" * 200})


BIG_STATUS = [
    "Stacks    1        1 running, 100000 VMs on their own",
    "VMs       200000   50000 running, 150000 not, 100000 vCPU, 48.8 TB in use",
    "Nodes     1        1 running, 8 cores, 1.0 GB of 4.0 GB memory free",
    "Storage   87.9 TB  90000 images, 351.6 TB provisioned",
    "Networks  1        1 up",
    "",
    "Health",
]


def big_engine(list_engine, vms=BIG_VMS, images=BIG_IMAGES, declared=True):
    now = int(time.time())
    return list_engine({
        "/api/v1/systems": whole([{"uuid": "s1", "issystem": "1", "status": "running"}]),
        "/api/v1/servers": padded_list(vms, big_vm, 760, declared),
        "/api/v1/images": padded_list(images, lambda i: big_image(i, now), 560, declared),
        "/api/v1/networks": whole({"items": [{"user": "owner1", "status": "up"}]}),
        "/api/v1/monitors": whole([]),
        "/api/v1/users/listids": whole([{"id": "admin", "privileges": "a"}]),
        "/api/v1/home/health": whole({}),
        "/api/v1/nodes": whole([{"status": "running", "cpucount": 2, "cpucores": 4, "memfree": 1048576,
                                  "memtotal": 4194304}]),
    })


@pytest.mark.parametrize("declared", [True, False], ids=["declared", "undeclared"])
def test_huge_lists_are_counted_in_little_memory(list_engine, vorn_env, config_dir, tmp_path, declared):
    """Each answer is counted as it arrives and let go of: 200 MB of lists
    are counted by a vorn that may not take a sixth of that."""
    limit = LITTLE_MEMORY
    if not starts_within(resource.RLIMIT_DATA, limit, vorn_env):
        pytest.skip("this build cannot start with its data limited (a sanitized build)")
    engine = big_engine(list_engine, declared=declared)
    signed_in(config_dir, engine.url)
    out_path, err_path = tmp_path / "out", tmp_path / "err"
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen([str(VORN_BIN), "status"], env=vorn_env, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_DATA, (limit, limit)))
        proc.wait()
    stdout, stderr = out_path.read_text(), err_path.read_text()
    # The data limit is the bound: the peak resident size the kernel keeps
    # for a child also counts this test process, which it starts as a copy of.
    assert proc.returncode == 0, stderr[-2000:]
    lines = stdout.splitlines()
    assert lines[:7] == BIG_STATUS
    assert "  Updates     Restart needed  200000 updates waiting, 0 of them security fixes, on 200000 VMs" \
        " that have been scanned" in lines
    assert "Restart needed: vm-000007, vm-100007" in stdout
    assert "  Backups     3 missing       99997 backed up in the last 24 hours, 3 not" in lines
    assert "Never backed up: img-000003, img-040003, img-080003" in stdout


def test_ctrl_c_while_a_list_is_being_counted(list_engine, vorn_env, config_dir):
    sent = threading.Event()
    release = threading.Event()

    def slow_vms():
        def pieces():
            yield b"[" + b",".join(big_vm(i).encode() for i in range(1000))
            sent.set()
            release.wait(30)  # then the rest never comes
        return None, pieces()

    engine = big_engine(list_engine, images=10)
    engine.answers["/api/v1/servers"] = slow_vms
    signed_in(config_dir, engine.url)
    p = subprocess.Popen([str(VORN_BIN), "status"], env=vorn_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True)
    try:
        assert sent.wait(20)
        time.sleep(0.3)  # what was sent is read, and let go of
        started = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
    finally:
        release.set()
        if p.poll() is None:
            p.kill()
    assert time.monotonic() - started < 2
    assert (p.returncode, out) == (1, "")
    assert err == f"error: cannot reach {engine.url}: interrupted\n"


def varied_state():
    """Lists of every shape the dashboard counts, most long enough that their
    answers are let go of as they are read: stacks running or not, VMs alone
    or in a stack, scanned or not, waiting for fixes or a restart, images of
    every backup finding (and one listed twice), shared images and networks,
    and monitors on, off, failing and acknowledged."""
    day = 86400
    now = int(time.time())
    st = json.loads(json.dumps(BASE))
    st["systems"] = [
        {"uuid": "5a000000-0000-4000-8000-%012d" % i, "name": "stack-%03d" % i, "user": "alice",
         "status": ("running", "inactive", "running", "crashed")[i % 4], "notes": "n" * 200,
         "children": [{"uuid": "7e000001-0000-4000-8000-%012d" % i, "name": "member-%03d" % i,
                       "status": "running", "vcpu": 1, "memory": 512}]}
        for i in range(250)]
    st["servers"] = []
    for i in range(400):
        vm = {"uuid": "7e000000-0000-4000-8000-%012d" % i, "name": "vm-%03d" % i, "user": "alice",
              "status": ("running", "shutoff", "paused", "running", "crashed")[i % 5],
              "vcpu": (1, 2, "4", 0.5, "x")[i % 5], "memory": (512, "2048", 1024.5, "--", 4096)[i % 5],
              "notes": "n" * 80}
        if i % 3 == 0:
            vm["updates"] = str(i % 7)
            vm["secupdates"] = "1" if i % 60 == 0 else "0"
        if i % 45 == 4:
            vm["needrestart"] = "1"
        st["servers"].append(vm)
    st["images"] = []
    for i in range(300):
        master = i % 97 == 5
        img = {"uuid": "1a000000-0000-4000-8000-%012d" % (i if i != 299 else 5), "name": "img-%03d.qcow2" % i,
               "user": "common" if i % 7 == 6 else "alice", "realsize": 1048576 * (1 + i % 5),
               "virtualsize": "%d" % (10485760 * (1 + i % 3)), "type": "iso" if i % 50 == 1 else "qcow2",
               "domains": "" if i % 11 == 10 else "vm-%03d" % i, "lvm": "1" if i % 23 == 2 else "0",
               "bschedule": "manually" if i % 46 == 2 else "daily",
               "created": str(now - (3600 if i % 31 == 0 else 40 * day)),
               "btime": "" if i % 37 == 0 or master else str(now - (3 * day if i % 13 == 0 else 3600)),
               "path": "/mnt/images/%s/img-%03d%s" % ("common" if master else "alice", i,
                                                      ".master.qcow2" if master else ".qcow2"),
               "notes": "n" * 80}
        st["images"].append(img)
    st["networks"] = [
        {"name": "net-%03d" % i, "user": "common" if i % 9 == 0 else "alice",
         "status": "up" if i % 4 else "down", "externalip": "192.0.2.%d" % i if i % 6 == 1 else "",
         "notes": "n" * 300}
        for i in range(200)]
    st["monitors"] = [
        {"vm": "" if i % 8 == 0 else "vm-%03d" % i, "where": "10.0.0.%d" % i, "label": "" if i % 5 == 0 else "check",
         "service": "ping", "enabled": "false" if i % 6 == 0 else "true",
         "state": ("up", "down", "up", "up", "unknown")[i % 5] if i % 17 else "down",
         "acked": "alice" if i % 3 == 0 else "", "user": "alice", "notes": "n" * 300}
        for i in range(200)]
    st["nodes"] = [
        {"mac": "00:%02x" % i, "name": "node-%d" % i, "status": "running" if i % 3 else "maintenance",
         "cpucores": 4 + i % 3, "cpucount": 2, "memfree": 1048576 * (i + 1), "memtotal": 4194304 * (i + 1)}
        for i in range(12)]
    return st


GOLDEN = pathlib.Path(__file__).parent / "golden"


@pytest.mark.parametrize("who", ["alice", "admin"])
def test_counts_over_lists_of_every_shape(sim, sign_in, run_vorn, who):
    """The dashboard, to the byte, as it was when each list was read whole
    (the golden files were written so), now that most lists are long enough
    to be counted as they arrive."""
    sim.reset(varied_state())
    sign_in(sim, who)
    text = (GOLDEN / f"status-varied-{who}.txt").read_text()
    status, out, err = run_vorn("status")
    assert (status, err) == (0, "")
    assert out == text
    status, out, err = run_vorn("status", "-o", "json")
    assert (status, err) == (0, "")
    assert out == (GOLDEN / f"status-varied-{who}.json").read_text()
    status, out, err = run_vorn("status", "--check")
    assert (status, out) == (1, text)
    assert err == "error: vms: 80 crashed; monitoring: 34 failing\n"
