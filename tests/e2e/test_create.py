"""Making networks, images and VMs against vorn-sim, checking what was sent."""

import json
import re

import pytest

from sent_requests import api_requests, body_of, writes

DISK_A = "1a000000-0000-4000-8000-00000000000a"
DATA_B = "1a000000-0000-4000-8000-00000000000b"
USED_C = "1a000000-0000-4000-8000-00000000000c"
SOLO = "1a000000-0000-4000-8000-00000000005e"
ADM = "1a000000-0000-4000-8000-0000000000ad"
GW = "6e700000-0000-4000-8000-000000000001"
FREE_NET = "6e700000-0000-4000-8000-000000000002"
BUSY_NET = "6e700000-0000-4000-8000-000000000003"
WEB = "7e000000-0000-4000-8000-000000000001"


def image(uuid, name, user, path, type_="qcow2", status="unused"):
    return {"uuid": uuid, "name": name, "user": user, "path": path, "type": type_, "status": status}


STATE = {
    "users": [
        {"username": "admin", "privileges": "a"},
        {"username": "alice", "privileges": ""},
        {"username": "bob", "privileges": "", "memoryquota": 4096},
        {"username": "carol", "privileges": ""},
    ],
    "nodes": [{"mac": "52:54:00:00:00:01", "name": "node-1", "status": "running", "ip": "10.0.0.1"}],
    "images": [
        image(DISK_A, "disk-a", "alice", "/mnt/alice/disk-a.qcow2"),
        image(DATA_B, "data-b", "alice", "/mnt/alice/data-b.qcow2"),
        image(USED_C, "used-c", "alice", "/mnt/alice/used-c.qcow2", status="used"),
        image(SOLO, "solo", "bob", "/mnt/bob/solo.qcow2"),
        image(ADM, "adm-disk", "admin", "/mnt/admin/adm-disk.qcow2"),
        image("1a000000-0000-4000-8000-0000000000e1", "Debian-12.iso", "common", "/mnt/common/debian-12.iso", "iso"),
        image("1a000000-0000-4000-8000-0000000000e2", "tools", "common", "/mnt/common/tools.iso", "iso"),
    ],
    "networks": [
        {"uuid": GW, "name": "gw", "user": "alice", "type": "gateway", "id": 7},
        {"uuid": FREE_NET, "name": "free-net", "user": "alice", "type": "internalip", "id": 8},
        {"uuid": BUSY_NET, "name": "busy-net", "user": "alice", "type": "internalip", "id": 9,
         "domains": WEB, "domainnames": "web"},
    ],
    "servers": [
        {"uuid": WEB, "name": "web", "user": "alice", "status": "shutoff", "memory": 1024, "vcpu": 1,
         "image": USED_C, "networkid1": BUSY_NET},
    ],
}

pytestmark = pytest.mark.sim_state(STATE)

CREATED = re.compile(r"^Created (\S+) (.+) \(([0-9a-f-]{36})\)\n$")


def created_uuid(out, kind, name):
    m = CREATED.match(out)
    assert m, out
    assert (m.group(1), m.group(2)) == (kind, name)
    return m.group(3)


# ---- networks create ---------------------------------------------------------

@pytest.mark.parametrize("args,body,error", [
    (["pub", "--type", "Public"], {"name": "pub", "type": "externalip"}, None),
    (["--type", "mapped", "--ports", "80"], {"name": "New network", "type": "ipmapping", "ports": "80"}, None),
    (["lan"], {"name": "lan", "type": "internalip"}, None),
    (["lan", "--type", " REMOTE "], {"name": "lan", "type": "remoteip"}, None),
    (["lan", "--type", "private", "--ports", "80"], None,
     "only a network with a public address has ports to open"),
    (["lan", "--type", "gateway", "--ports", "80"], None,
     "only a network with a public address has ports to open"),
    (["lan", "--type", "Bridge"], None,
     '"Bridge" is not a kind of network - private, mapped, public or remote'),
])
def test_networks_create(sim, sign_in, run_vorn, args, body, error):
    sign_in(sim, "alice")
    status, out, err = run_vorn("networks", "create", *args)
    if error:
        assert (status, out, err) == (1, "", f"error: {error}\n")
        assert api_requests(sim) == []
        return
    assert status == 0, err
    uuid = created_uuid(out, "network", body["name"])
    assert body_of(sim, "POST", "/api/v1/networks") == body
    status, out, _ = run_vorn("networks", "get", uuid, "-o", "json")
    assert json.loads(out)["type"] == body["type"]


def test_networks_create_vlan_is_for_administrators(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, _, err = run_vorn("networks", "create", "lan", "--vlan", "42")
    assert (status, err) == (1, "error: Only administrators may choose the VLAN\n")
    sign_in(sim, "admin")
    status, out, err = run_vorn("networks", "create", "lan", "--vlan", "42")
    assert status == 0, err
    assert api_requests(sim, "POST")[-1][2] == {"name": "lan", "type": "internalip", "id": 42}


# ---- images create, images pools -------------------------------------------

@pytest.mark.parametrize("args,body,error", [
    (["--size", "0"], None, "the size must be at least 1 GB"),
    (["--size", "-3"], None, "the size must be at least 1 GB"),
    (["--size", "8388608"], None, "the size is too large"),
    (["--size", "9223372036854775807"], None, "the size is too large"),
    (["--size", "1"], {"name": "New image", "virtualsize": 1073741824, "type": "qcow2", "storagepool": "0"}, None),
    (["big", "--size", "8388607", "--type", "raw", "--pool", "1"],
     {"name": "big", "virtualsize": 8388607 * 2**30, "type": "raw", "storagepool": "1"}, None),
])
def test_images_create(sim, sign_in, run_vorn, args, body, error):
    sign_in(sim, "alice")
    status, out, err = run_vorn("images", "create", *args)
    if error:
        assert (status, out, err) == (1, "", f"error: {error}\n")
        assert api_requests(sim) == []
        return
    assert status == 0, err
    created_uuid(out, "image", body["name"])
    assert body_of(sim, "POST", "/api/v1/images") == body


def test_images_create_json_and_engine_refusal(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("images", "create", "disk-a", "--size", "2", "-o", "json")
    assert (status, out) == (1, "")
    assert err == "error: you have an image named disk-a already\n"
    status, out, err = run_vorn("images", "create", "spare", "--size", "2", "-o", "json")
    assert status == 0, err
    answer = json.loads(out)
    assert answer["name"] == "spare" and len(answer["uuid"]) == 36


def test_images_pools(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("images", "pools")
    assert status == 0, err
    assert out.splitlines() == [
        "ID  NAME     PATH",
        "0   default  /mnt/vorn/images",
        "1   fast     /mnt/fast/images",
        "2   archive  /mnt/archive/images",
    ]
    status, out, _ = run_vorn("images", "pools", "-o", "json")
    assert [p["name"] for p in json.loads(out)] == ["default", "fast", "archive"]


@pytest.mark.sim_state({**STATE, "storagepools": [{"id": 3, "name": "", "hostpath": ""}]})
def test_images_pools_blank_cells(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, _ = run_vorn("images", "pools")
    assert out.splitlines() == ["ID  NAME  PATH", "3   -     -"]


# ---- vms create --------------------------------------------------------------

def test_vms_create_from_the_one_free_image(sim, sign_in, run_vorn):
    sign_in(sim, "bob")
    status, out, err = run_vorn("vms", "create")
    assert status == 0, err
    created_uuid(out, "VM", "solo")
    assert body_of(sim, "POST", "/api/v1/servers") == {
        "status": "new", "name": "solo", "image": "/mnt/bob/solo.qcow2", "memory": 2048, "vcpu": 1,
        "boot": "hd", "loader": "bios", "diskbus": "virtio", "nicmodel1": "virtio", "cdrom": "--",
        "autostart": "false", "networktype1": "internalip"}  # no free network: a private one is made
    assert [(m, p) for m, p, _ in api_requests(sim)] == [
        ("GET", "/api/v1/images/available"), ("GET", "/api/v1/networks/available"), ("POST", "/api/v1/servers")]


@pytest.mark.parametrize("args,expected", [
    (["--image", "disk-a"], {"name": "disk-a", "image": "/mnt/alice/disk-a.qcow2", "networkuuid1": FREE_NET}),
    (["vm1", "--image", "/mnt/alice/data-b.qcow2", "--image2", "DISK-A"],
     {"name": "vm1", "image": "/mnt/alice/data-b.qcow2", "image2": "/mnt/alice/disk-a.qcow2"}),
    (["--image", "disk-a", "--memory", "128", "--vcpu", "2", "--autostart"],
     {"memory": 128, "vcpu": 2, "autostart": "true"}),
    (["--image", "disk-a", "--cdrom", "debian-12.ISO", "--boot", "cdrom", "--loader", "uefi"],
     {"cdrom": "/mnt/common/debian-12.iso", "boot": "cdrom", "loader": "uefi"}),
    (["--image", "disk-a", "--cdrom", "/mnt/common/tools.iso", "--diskbus", "scsi", "--nic", "e1000"],
     {"cdrom": "/mnt/common/tools.iso", "diskbus": "scsi", "nicmodel1": "e1000"}),
    (["--image", "disk-a", "--new-network", "Mapped"], {"networktype1": "ipmapping"}),
    (["--image", "disk-a", "--network", "gw"], {"networkuuid1": GW}),
    (["--image", "disk-a", "--vgpu", "1", "--gpu-memory", "512"], {"vgpu": 1, "vmemory": 512}),
])
def test_vms_create_flags(sim, sign_in, run_vorn, args, expected):
    sign_in(sim, "alice")
    status, out, err = run_vorn("vms", "create", *args)
    assert status == 0, err
    body = body_of(sim, "POST", "/api/v1/servers")
    assert {k: body.get(k) for k in expected} == expected
    if "networktype1" in expected:
        assert "networkuuid1" not in body
    if "vgpu" not in expected:
        assert "vgpu" not in body and "vmemory" not in body


def test_vms_create_on_a_node(sim, sign_in, run_vorn):
    sign_in(sim, "admin")
    status, out, err = run_vorn("vms", "create", "--node", "NODE-1", "--keep-on-node")
    assert status == 0, err
    body = body_of(sim, "POST", "/api/v1/servers")
    assert (body["mac"], body["locktonode"]) == ("52:54:00:00:00:01", "true")


@pytest.mark.parametrize("user,args,error", [
    ("alice", ["--memory", "127"], "a VM needs at least 128 MB"),
    ("alice", ["--vcpu", "0"], "a VM needs at least one vCPU"),
    ("alice", [], "which image? --image is one of: disk-a, data-b"),
    ("carol", [], "you have no free image to boot from - clone a master ('vorn images clone') "
                  "or make one ('vorn images create')"),
    ("alice", ["--image", "used-c"], "no image named \"used-c\" - see 'vorn images ls' "
                                     "(only an image nothing else is using can be booted from)"),
    ("alice", ["--image", "disk-a", "--image2", "/mnt/alice/disk-a.qcow2"],
     "the second disk cannot be the boot image"),
    ("bob", ["--image2", "solo"], "the second disk cannot be the boot image"),
    ("alice", ["--image", "disk-a", "--network", "free-net", "--new-network", "private"],
     "--network and --new-network are one or the other"),
    ("alice", ["--image", "disk-a", "--network", "busy-net"],
     "no network named \"busy-net\" - see 'vorn networks ls' "
     "(only a network that is free can be joined - or make one with --new-network)"),
    ("alice", ["--image", "disk-a", "--cdrom", "nope"], 'no CD image named "nope"'),
    ("alice", ["--image", "disk-a", "--new-network", "bridge"],
     '"bridge" is not a kind of network - private, mapped, public or remote'),
    # the engine's own refusals
    ("alice", ["web", "--image", "disk-a"], "you have a VM named web already"),
    ("bob", ["--memory", "8192"], "that would take 8192 MB of memory; the quota of bob is 4096 MB"),
])
def test_vms_create_refused(sim, sign_in, run_vorn, user, args, error):
    sign_in(sim, user)
    status, out, err = run_vorn("vms", "create", *args)
    assert (status, out, err) == (1, "", f"error: {error}\n")
    if error.startswith("a VM needs"):
        assert api_requests(sim) == []
    if error.startswith("--network and"):
        assert [p for _, p, _ in api_requests(sim)] == ["/api/v1/images/available"]
    status, out, _ = run_vorn("vms", "ls", "-o", "json")
    assert [v["name"] for v in json.loads(out)] == (["web"] if user == "alice" else [])


def test_vms_create_json_start(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("vms", "create", "-o", "json", "--start", "--image", "disk-a")
    assert status == 0, err
    answer = json.loads(out)  # the engine's answer alone
    assert answer["name"] == "disk-a"
    assert err == "Starting disk-a\n"
    assert writes(sim)[-1][:2] == ("POST", f"/api/v1/servers/{answer['uuid']}/start")


@pytest.mark.parametrize("json_output", [False, True])
def test_vms_create_start_follow(sim, sign_in, run_vorn, json_output):
    sign_in(sim, "bob")
    extra = ["-o", "json"] if json_output else []
    status, out, err = run_vorn("vms", "create", "--start", "--follow", "--timeout", "20s", *extra)
    assert status == 0, err
    if json_output:
        assert json.loads(out)["name"] == "solo"
        follow = err
    else:
        assert out.startswith("Created VM solo (")
        follow = out
    assert follow.rstrip().endswith("solo: running")
    assert "Starting solo\n" in err


def test_vms_create_made_but_not_started(sim, sign_in, run_vorn):
    sign_in(sim, "bob")
    sim.fault(method="POST", path="/api/v1/servers/*", status=409, body='{"detail": "no room on any node"}')
    status, out, err = run_vorn("vms", "create", "--start")
    assert status == 1
    assert out.startswith("Created VM solo (")
    assert err == "error: made, but not started: no room on any node\n"
    status, out, _ = run_vorn("vms", "ls", "-o", "json")
    assert [v["name"] for v in json.loads(out)] == ["solo"]
