"""Stacks against vorn-sim: making them, moving VMs, the catalogue and building."""

import json
import re

import pytest

from sent_requests import api_requests, body_of, writes

WEB = "7e000000-0000-4000-8000-000000000001"
DB = "7e000000-0000-4000-8000-000000000002"
LONE = "7e000000-0000-4000-8000-000000000003"
SHOP = "5a000000-0000-4000-8000-000000000001"
FREE_NET = "6e700000-0000-4000-8000-000000000002"
BLOG_MASTER = "/mnt/common/blogforge.master.qcow2"

STATE = {
    "users": [{"username": "admin", "privileges": "a"}, {"username": "alice", "privileges": ""}],
    "servers": [
        {"uuid": WEB, "name": "web", "user": "alice", "status": "shutoff", "autostart": "Yes", "system": ""},
        {"uuid": LONE, "name": "lone", "user": "alice", "status": "shutoff", "autostart": "0", "system": ""},
    ],
    "systems": [
        {"uuid": SHOP, "name": "shop", "user": "alice", "status": "running",
         "children": [{"uuid": DB, "name": "db", "status": "running", "autostart": "0"}]},
    ],
    "networks": [{"uuid": FREE_NET, "name": "free-net", "user": "alice", "type": "internalip", "id": 8}],
    "catalog": [
        {"appid": "blogforge", "name": "Blogforge", "version": "6.5", "tags": ["CMS", "linux", " ", 5],
         "path": BLOG_MASTER, "managementlink": "/admin/",
         "settings": {"memory": 1024, "vcpu": "2", "instances": 0, "networktype1": "ipmapping",
                      "ports": "80,443", "bschedule": "daily7", "storagepool": 1, "nicmodel1": "e1000"}},
        {"appid": "wikistore", "name": "Wikistore", "version": "", "tags": ["wiki", "Linux"],
         "path": "/mnt/common/wikistore.master.qcow2"},
        {"appid": "clusterkit", "name": "Clusterkit", "version": "1.30", "tags": "kits", "path": ""},
    ],
}

pytestmark = pytest.mark.sim_state(STATE)


def names(out):
    return [e["name"] for e in json.loads(out)]


# ---- stacks create, vms move -----------------------------------------------------

def test_stacks_create_with_vms(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("stacks", "create", "grp", "--vm", "web", "--vm", "LONE")
    assert status == 0, err
    m = re.match(r"Created stack grp \(([0-9a-f-]{36})\)\nweb is now in grp\nlone is now in grp\n$", out)
    assert m, out
    uuid = m.group(1)
    assert writes(sim) == [
        ("POST", "/api/v1/systems", {"name": "grp"}),
        ("PUT", f"/api/v1/systems/{WEB}", {"system": uuid, "autostart": "1"}),
        ("PUT", f"/api/v1/systems/{LONE}", {"system": uuid, "autostart": "--"}),
    ]
    status, out, _ = run_vorn("stacks", "get", "grp", "-o", "json")
    assert sorted(c["name"] for c in json.loads(out)["children"]) == ["lone", "web"]


def test_stacks_create_empty_and_unknown_vm(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("stacks", "create", "--vm", "nosuch")
    assert (status, out) == (1, "")
    assert err == "error: no VM named \"nosuch\" - see 'vorn vms ls'\n"
    assert writes(sim) == []
    status, out, err = run_vorn("stacks", "create")
    assert status == 0, err
    assert out.startswith("Created stack New stack (")
    assert writes(sim) == [("POST", "/api/v1/systems", {"name": "New stack"})]


@pytest.mark.parametrize("args,out,sent", [
    (["web", "--stack", "shop"], "web is now in shop\n",
     [("PUT", f"/api/v1/systems/{WEB}", {"system": SHOP, "autostart": "1"})]),
    (["web", "db", "--stack", "SHOP"], "web is now in shop\ndb is in shop already\n",
     [("PUT", f"/api/v1/systems/{WEB}", {"system": SHOP, "autostart": "1"})]),
    (["db", "--stack", "shop"], "db is in shop already\n", []),
    (["db", "--out"], "db is now on its own\n",
     [("PUT", f"/api/v1/systems/{DB}", {"system": "--", "autostart": "--"})]),
    (["lone", "--out"], "lone is on its own already\n", []),
])
def test_vms_move(sim, sign_in, run_vorn, args, out, sent):
    sign_in(sim, "alice")
    status, stdout, err = run_vorn("vms", "move", *args)
    assert (status, stdout) == (0, out), err
    assert writes(sim) == sent
    status, listed, _ = run_vorn("vms", "ls", "-o", "json")
    stack_of = {v["name"]: v.get("system", "") for v in json.loads(listed)}
    if "--out" in args:
        assert stack_of[args[0]] == ""
    else:
        assert stack_of[args[0]] == SHOP


@pytest.mark.parametrize("args", [["web"], ["web", "--stack", "shop", "--out"]])
def test_vms_move_needs_one_place(sim, sign_in, run_vorn, args):
    sign_in(sim, "alice")
    status, out, err = run_vorn("vms", "move", *args)
    assert (status, out, err) == (1, "", "error: say where to: --stack STACK, or --out\n")
    assert api_requests(sim) == []


# ---- stacks catalog ----------------------------------------------------------------

def test_catalog_table(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("stacks", "catalog")
    assert status == 0, err
    assert out.splitlines() == [
        "NAME        VERSION  READY          TAGS         ID",
        "Blogforge   6.5      yes            CMS, linux   blogforge",
        "Wikistore   -        yes            wiki, Linux  wikistore",
        "Clusterkit  1.30     to be fetched  -            clusterkit",
    ]


@pytest.mark.parametrize("args,expected", [
    (["--tag", "LINUX"], ["Blogforge", "Wikistore"]),
    (["--tag", "kits"], []),  # its tags are not a list
    (["clus"], ["Clusterkit"]),
    (["cms"], ["Blogforge"]),   # a tag
    (["6.*"], ["Blogforge"]),   # a pattern over the version
    (["--tag", "linux", "wiki"], ["Wikistore"]),
])
def test_catalog_filters(sim, sign_in, run_vorn, args, expected):
    sign_in(sim, "alice")
    status, out, err = run_vorn("stacks", "catalogue", "-o", "json", *args)
    assert status == 0, err
    assert names(out) == expected


def test_catalog_completions(sim, sign_in, run_vorn):
    status, out, _ = run_vorn("__complete", "stacks", "catalog", "--tag", "")
    assert (status, out) == (0, ":4\n")  # no session: nothing, and nothing asked
    assert api_requests(sim) == []
    sign_in(sim, "alice")
    status, out, _ = run_vorn("__complete", "stacks", "catalog", "--tag", "")
    assert out.splitlines() == ["CMS", "Linux", "linux", "wiki", ":4"]
    status, out, _ = run_vorn("__complete", "stacks", "build", "")
    assert out.splitlines() == ["blogforge\tBlogforge", "wikistore\tWikistore", "clusterkit\tClusterkit", ":4"]
    status, out, _ = run_vorn("__complete", "stacks", "build", "blogforge", "")
    assert out.splitlines() == [":4"]


# ---- stacks build -------------------------------------------------------------------

BUILD_BODY = {
    "master": BLOG_MASTER, "instances": 1, "memory": 1024, "vcpu": 2, "diskbus": "virtio", "nicmodel1": "e1000",
    "boot": "hd", "loader": "bios", "cdrom": "--", "bschedule": "daily7", "monitors": "", "storagepool": "1",
    "storagepool2": "0", "start": 0, "managementlink": "/admin/", "networktype1": "ipmapping",
    "ports": "80,443"}


def test_build_takes_the_applications_settings(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("stacks", "build", "Blogforge")
    assert (status, out) == (0, "Built Blogforge from Blogforge\n"), err
    assert body_of(sim, "POST", "/api/v1/systems/buildsystem") == BUILD_BODY
    assert [(m, p) for m, p, _ in api_requests(sim)] == [
        ("GET", "/api/v1/systems/stacks"), ("GET", "/api/v1/systems/stacks/blogforge"),
        ("GET", "/api/v1/systems"), ("POST", "/api/v1/systems/buildsystem")]


@pytest.mark.parametrize("args,changed,out", [
    (["--memory", "4096", "--vcpu", "1"], {"memory": 4096, "vcpu": 1}, None),
    (["--memory", "2048"], {"memory": 2048}, None),  # typed, though it is the default
    (["--nic", "rtl8139", "--pool", "0", "--backup", "", "--monitors", "ping"],
     {"nicmodel1": "rtl8139", "storagepool": "0", "bschedule": "", "monitors": "ping"}, None),
    (["--new-network", "private", "--ports", ""], {"networktype1": "internalip", "ports": None}, None),
    (["--ports", "22"], {"ports": "22"}, None),
    (["--name", "blog", "--instances", "2", "--start", "--vgpu", "1"],
     {"name": "blog", "instances": 2, "start": 1, "vgpu": 1, "vmemory": 0},
     "Built blog from Blogforge, 2 instances, and starting it\n"),
])
def test_build_flags_win_over_settings(sim, sign_in, run_vorn, args, changed, out):
    sign_in(sim, "alice")
    status, stdout, err = run_vorn("stacks", "build", "blogforge", *args)
    assert status == 0, err
    assert stdout == (out or "Built Blogforge from Blogforge\n")
    expected = {k: v for k, v in {**BUILD_BODY, **changed}.items() if v is not None}
    assert body_of(sim, "POST", "/api/v1/systems/buildsystem") == expected


def test_build_on_a_free_network_drops_the_settings_ports(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    status, out, err = run_vorn("stacks", "build", "blogforge", "--network", "free-net")
    assert status == 0, err
    body = body_of(sim, "POST", "/api/v1/systems/buildsystem")
    expected = {k: v for k, v in BUILD_BODY.items() if k not in ("networktype1", "ports")}
    assert body == {**expected, "networkuuid1": FREE_NET}


def test_build_without_settings_keeps_the_defaults(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    sim.fault(method="GET", path="/api/v1/systems/stacks/blogforge", status=500, body="oops")
    status, out, err = run_vorn("stacks", "build", "blogforge")
    assert status == 0, err
    body = body_of(sim, "POST", "/api/v1/systems/buildsystem")
    assert {k: body[k] for k in ("memory", "vcpu", "nicmodel1", "storagepool", "bschedule", "networktype1")} == {
        "memory": 2048, "vcpu": 1, "nicmodel1": "virtio", "storagepool": "0", "bschedule": "",
        "networktype1": "ipmapping"}
    assert "ports" not in body


@pytest.mark.parametrize("args,error,requests", [
    (["blogforge", "--instances", "0"], "build at least one instance", 0),
    (["blogforge", "--memory", "127"], "a VM needs at least 128 MB", 0),
    (["blogforge", "--vcpu", "0"], "a VM needs at least one vCPU", 0),
    (["nosuch"], "no application named \"nosuch\" - see 'vorn stacks catalog'", 1),
    (["clus"], "Clusterkit has not been fetched to this engine yet - fetch it from the web UI's Stacks tab first",
     1),
    (["blogforge", "--network", "free-net", "--ports", "80"],
     "--ports is for a network made with the stack - an existing one has its own", 3),
    (["blogforge", "--network", "free-net", "--new-network", "public"],
     "--network and --new-network are one or the other", 2),
])
def test_build_refused(sim, sign_in, run_vorn, args, error, requests):
    sign_in(sim, "alice")
    status, out, err = run_vorn("stacks", "build", *args)
    assert (status, out, err) == (1, "", f"error: {error}\n")
    assert len(api_requests(sim)) == requests
    assert writes(sim) == []


def test_build_refused_by_the_engine(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    assert run_vorn("stacks", "build", "blogforge", "--name", "shop")[2] == \
        "error: you have a stack named shop already\n"


@pytest.mark.parametrize("json_output", [False, True])
def test_build_follow(sim, sign_in, run_vorn, json_output):
    sign_in(sim, "alice")
    extra = ["-o", "json"] if json_output else []
    status, out, err = run_vorn("stacks", "build", "blogforge", "--start", "--follow", "--timeout", "20s", *extra)
    assert status == 0, err
    if json_output:
        assert json.loads(out)["name"] == "Blogforge"  # the answer alone
        follow = err
    else:
        # The engine's messages arrive on their own stream, before or after it.
        assert "Built Blogforge from Blogforge, and starting it" in out.splitlines()
        follow = out
    assert follow.rstrip().endswith("Blogforge: running")
    status, listed, _ = run_vorn("stacks", "get", "Blogforge", "-o", "json")
    assert [c["status"] for c in json.loads(listed)["children"]] == ["running"]


def test_build_not_following_without_the_first_listing(sim, sign_in, run_vorn):
    sign_in(sim, "alice")
    sim.fault(method="GET", path="/api/v1/systems", status=500, body='{"detail": "busy"}', times=1)
    status, out, err = run_vorn("stacks", "build", "blogforge", "--follow")
    assert (status, err) == (0, "Built, but not following: busy\n")
    # The engine's messages arrive on their own stream, before or after it.
    assert "Built Blogforge from Blogforge" in out.splitlines()
    assert [p for m, p, _ in api_requests(sim) if p == "/api/v1/systems"] == ["/api/v1/systems"]
