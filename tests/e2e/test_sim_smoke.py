"""The engine stand-in itself, spoken to over plain HTTP clients."""

import hashlib
import json
import socket
import ssl
import subprocess
import time

import pytest

from conftest import VORN_BIN

VM_ID = "7e000000-0000-4000-8000-000000000001"
STACK_ID = "5a000000-0000-4000-8000-000000000001"

STATE = {
    "users": [
        {"username": "admin", "privileges": "a", "fullname": "Ada Admin"},
        {"username": "alice", "privileges": "", "fullname": "Alice", "accounts": "bob"},
        {"username": "bob", "privileges": ""},
        {"username": "tess", "privileges": ""},
    ],
    "passwords": {"tess": "tess-pw"},
    "totp": {"tess": "123456"},
    "systems": [
        {"uuid": STACK_ID, "name": "shop", "user": "alice", "status": "shutoff",
         "children": [{"uuid": VM_ID, "name": "web", "status": "shutoff", "user": "alice"}]},
    ],
    "images": [
        {"uuid": "i-1", "name": "base", "user": "common", "type": "qcow2", "status": "unused"},
        {"uuid": "i-2", "name": "bobs", "user": "bob", "type": "qcow2", "status": "unused"},
    ],
}


def wait_for(fn, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    return fn()


def items(body):
    return body["items"] if isinstance(body, dict) else body


@pytest.mark.sim_state(STATE)
def test_sign_in_two_factor_and_session(any_sim):
    status, body, _ = any_sim.api("POST", "/auth/token", {"username": "alice", "password": "wrong"})
    assert status == 401 and body["detail"]

    status, body, _ = any_sim.api("POST", "/auth/token", {"username": "tess", "password": "tess-pw"})
    assert (status, body) == (200, {"status": "2fa_required"})
    status, body, _ = any_sim.api("POST", "/auth/token",
                                  {"username": "tess", "password": "tess-pw", "totp": "000000"})
    assert body == {"status": "2fa_required"}
    status, body, _ = any_sim.api("POST", "/auth/token",
                                  {"username": "tess", "password": "tess-pw", "totp": "123456"})
    assert status == 200 and body["status"] == "ok" and body["username"] == "tess"
    assert body["expires_in"] > 0 and body["access_token"]

    token = any_sim.login("alice")
    status, body, _ = any_sim.api("GET", "/auth/session", token=token)
    assert status == 200 and body["started"] <= time.time() < body["ends"]

    status, body, _ = any_sim.api("GET", "/users/listids", token=token)
    assert body[0]["id"] == "alice" and body[0]["tktuser"] == "alice" and "engine" not in body[0]

    any_sim.expire()
    status, body, _ = any_sim.api("GET", "/servers", token=token)
    assert status == 401 and "detail" in body


@pytest.mark.sim_state(STATE)
def test_acting_for_another_account(sim):
    alice = sim.session("alice")
    status, body, _ = sim.api("GET", "/images", token=alice, account="bob")
    assert status == 200 and {i["name"] for i in items(body)} == {"base", "bobs"}
    status, body, _ = sim.api("GET", "/users/listids", token=alice, account="bob")
    assert (body[0]["id"], body[0]["tktuser"]) == ("bob", "alice")
    status, body, _ = sim.api("GET", "/images", token=alice, account="tess")
    assert status == 403 and body["detail"]
    status, body, _ = sim.api("GET", "/users/listaccounts", token=alice)
    assert {a["id"] for a in body} == {"alice", "bob"}


def test_token_renewal_when_half_the_session_is_gone(sim):
    token = sim.session("admin", expires_in=3600)
    _, _, headers = sim.api("GET", "/servers", token=token)
    assert "x-vorn-token" not in headers
    sim.config(renew="always")
    _, _, headers = sim.api("GET", "/servers", token=token)
    renewed = headers["x-vorn-token"]
    assert renewed != token
    assert sim.api("GET", "/servers", token=renewed)[0] == 200


@pytest.mark.sim_state(STATE)
def test_verb_settles_and_the_stream_tells(sim):
    token = sim.session("alice")
    host, port = sim.host_port
    stream = socket.create_connection((host, port), timeout=5)
    stream.sendall(f"GET /api/v1/events/stream HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
                   f"Authorization: Bearer {token}\r\n\r\n".encode())
    received = b""
    while b"event: ready" not in received:
        received += stream.recv(65536)
    assert received.startswith(b"HTTP/1.1 200")

    status, body, _ = sim.api("POST", f"/servers/{VM_ID}/start", token=token)
    assert status == 200 and body["message"] == "Starting web"
    status, body, _ = sim.api("POST", f"/servers/{VM_ID}/start", token=token)
    assert status == 409 and body["detail"]

    def vm_status():
        _, body, _ = sim.api("GET", "/systems", token=token)
        return items(body)[0]["children"][0]["status"]
    assert wait_for(lambda: vm_status() == "running")

    while received.count(b"event: job.servers.start") < 2:
        received += stream.recv(65536)
    stream.close()
    datas = [json.loads(line[5:]) for line in received.decode().splitlines()
             if line.startswith("data:") and '"topic"' in line]
    assert [d["status"] for d in datas] == ["starting", "running"]
    assert all(d["uuid"] == VM_ID and d["name"] == "web" for d in datas)


@pytest.mark.parametrize("method,path,body,expect", [
    ("GET", "/nowhere", None, 404),
    ("GET", "/api/v1/servers", None, 401),
    ("POST", "/api/v1/auth/token", "{not json", 422),
    ("POST", "/api/v1/auth/token", {"username": 3}, 422),
])
def test_junk_gets_a_4xx(sim, method, path, body, expect):
    status, _, data = sim.request(method, path, body)
    assert status == expect, data


def test_bad_bodies_and_ids_with_a_session(sim):
    token = sim.session()
    status, body, _ = sim.api("GET", "/servers/no-such-id", token=token)
    assert status == 404 and body["detail"]
    status, body, _ = sim.api("PUT", "/networks/nothing", "{", token=token)
    assert status == 404
    sim.reset({"servers": [{"uuid": "v1", "name": "v", "status": "running", "user": "admin"}]})
    token = sim.session()
    status, body, _ = sim.api("PUT", "/servers/v1", {"vcpu": "many", "colour": "red"}, token=token)
    assert status == 422 and {tuple(d["loc"])[-1] for d in body["detail"]} == {"vcpu", "colour"}
    status, body, _ = sim.api("PUT", "/servers/v1", {"vcpu": "2"}, token=token)
    assert status == 409 and body["detail"]["message"]


def test_faults_and_request_log(sim):
    token = sim.session()
    sim.fault(path="/api/v1/images", status=502, body="<html>bad gateway</html>", content_type="text/html",
              times=1)
    status, body, headers = sim.api("GET", "/images", token=token)
    assert status == 502 and body == "<html>bad gateway</html>" and headers["content-type"] == "text/html"
    assert sim.api("GET", "/images", token=token)[0] == 200
    log = sim.requests()
    assert [r["path"] for r in log] == ["/api/v1/images", "/api/v1/images"]
    assert log[0]["headers"]["authorization"] == "Bearer " + token

    sim.fault(path="/api/v1/nodes*", drop=True)
    with pytest.raises(Exception):
        sim.api("GET", "/nodes", token=token)


def test_blob_and_sink_stream(any_sim):
    size = 3 * 1024 * 1024 + 7
    status, _, data = any_sim.request("GET", f"/_sim/blob?size={size}")
    assert status == 200 and len(data) == size and data[:3] == b"\x00\x01\x02" and data[251] == 0
    payload = bytes(range(256)) * 40000
    status, _, data = any_sim.request("PUT", "/_sim/sink", payload)
    assert json.loads(data) == {"bytes": len(payload), "sha256": hashlib.sha256(payload).hexdigest()}


def test_https_certificate_pins(sim_tls):
    host, port = sim_tls.host_port
    with socket.create_connection((host, port)) as raw:
        with sim_tls.ssl_context().wrap_socket(raw, server_hostname="localhost") as tls:
            assert tls.version()
    plain = ssl.create_default_context()
    with pytest.raises(ssl.SSLError):
        with socket.create_connection((host, port)) as raw:
            plain.wrap_socket(raw, server_hostname="localhost")


def test_cli_version_text(sim):
    status, _, data = sim.request("GET", "/static/cli/version.txt")
    assert status == 200 and data.strip()
    sim.reset({"cli_version": ""})
    assert sim.request("GET", "/static/cli/version.txt")[0] == 404


@pytest.mark.skipif(not VORN_BIN.exists(), reason="vorn is not built")
def test_vorn_help_runs(run_vorn):
    status, out, _ = run_vorn("--help")
    assert status == 0 and "vorn" in out


ENGINE = {
    "servers": [
        {"uuid": "vm-run", "name": "run", "status": "running", "image": "img-used", "user": "admin"},
        {"uuid": "vm-off", "name": "off", "status": "shutoff", "user": "admin"},
    ],
    "images": [
        {"uuid": "img-used", "name": "used", "type": "qcow2", "lvm": "0", "domains": "vm-run",
         "domainnames": "run", "path": "/img/used.qcow2", "user": "admin"},
        {"uuid": "img-free", "name": "free", "type": "qcow2", "path": "/img/free.qcow2", "user": "admin"},
    ],
    "networks": [
        {"uuid": "net-0", "name": "builtin", "id": 0, "status": "nat", "type": "gateway"},
        {"uuid": "net-2", "name": "lan", "id": 2, "status": "up", "type": "internalip"},
    ],
    "nodes": [{"mac": "aa", "name": "engine", "status": "running", "identity": "local_kvm", "vms": 0}],
    "users": [{"username": "admin", "privileges": "a"}, {"username": "alice", "status": "active"}],
}


@pytest.mark.sim_state(ENGINE)
@pytest.mark.parametrize("method,path,expect", [
    ("POST", "/servers/vm-run/start", 409),          # already running
    ("POST", "/servers/vm-off/shutdown", 409),       # not running
    ("POST", "/servers/vm-off/abort", 409),          # not on its way anywhere
    ("POST", "/servers/vm-off/fly", 404),            # no such verb
    ("DELETE", "/servers/vm-run", 409),              # must be off first
    ("POST", "/images/img-used/backup", 409),        # running VM, no LVM, no pause
    ("POST", "/images/img-used/backup?pause=true", 200),
    ("DELETE", "/images/img-used", 409),             # in use
    ("POST", "/networks/net-0/stop", 403),           # built-in network
    ("POST", "/networks/net-2/deactivate", 200),
    ("POST", "/nodes/aa/reboot", 409),               # the engine's own machine
    ("POST", "/users/alice/enable", 409),            # not disabled
    ("DELETE", "/users/alice", 409),                 # only a disabled account goes
])
def test_verbs_follow_the_state(sim, method, path, expect):
    status, body, _ = sim.api(method, path, token=sim.session())
    assert status == expect, body
    assert ("detail" in body) if status >= 400 else body["message"]


@pytest.mark.sim_state(ENGINE)
def test_removal_and_changes(sim):
    sim.config(transition_ms=0)
    token = sim.session()
    assert sim.api("DELETE", "/servers/vm-off", token=token)[0] == 200
    _, body, _ = sim.api("GET", "/servers", token=token)
    assert [v["uuid"] for v in items(body)] == ["vm-run"]

    # A VM's own fields under /servers, its contact fields under /systems.
    assert sim.api("PUT", "/servers/vm-run", {"notes": "n", "name": "runner"}, token=token)[0] == 200
    assert sim.api("PUT", "/systems/vm-run", {"email": "ops@example.test", "autostart": "1"}, token=token)[0] == 200
    _, vm, _ = sim.api("GET", "/servers/vm-run", token=token)
    assert (vm["name"], vm["notes"], vm["email"], vm["autostart"]) == ("runner", "n", "ops@example.test", "1")
    status, body, _ = sim.api("PUT", "/servers/vm-run", {"email": "x"}, token=token)
    assert status == 422 and body["detail"][0]["loc"][-1] == "email"


def test_a_plain_user_sees_only_their_own(sim):
    sim.reset({"servers": [{"uuid": "a1", "name": "mine", "user": "alice", "status": "shutoff"},
                           {"uuid": "b1", "name": "theirs", "user": "admin", "status": "shutoff"}]})
    alice = sim.session("alice")
    _, body, _ = sim.api("GET", "/servers", token=alice)
    assert [v["name"] for v in items(body)] == ["mine"]
    assert sim.api("POST", "/servers/b1/start", token=alice)[0] == 404
    assert sim.api("GET", "/nodes", token=alice)[0] == 403
