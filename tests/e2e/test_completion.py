"""Completion: what `vorn __complete` offers, and each shell's script driven in
that shell through a real terminal, against vorn-sim."""

import json
import os
import shutil
import subprocess

import pexpect
import pytest

from conftest import VORN_BIN

DISK_A = "1a000000-0000-4000-8000-00000000000a"
DATA_B = "1a000000-0000-4000-8000-00000000000b"
USED_C = "1a000000-0000-4000-8000-00000000000c"
SOLO = "1a000000-0000-4000-8000-00000000005e"
FREE_NET = "6e700000-0000-4000-8000-000000000002"
BUSY_NET = "6e700000-0000-4000-8000-000000000003"
SHOP = "5a000000-0000-4000-8000-000000000001"
WEB = "7e000000-0000-4000-8000-000000000001"
CACHE = "7e000000-0000-4000-8000-000000000002"
LONE = "7e000000-0000-4000-8000-000000000003"


def image(uuid, name, user, path, type_="qcow2", status="unused"):
    return {"uuid": uuid, "name": name, "user": user, "path": path, "type": type_, "status": status}


STATE = {
    "users": [
        {"username": "admin", "privileges": "a"},
        {"username": "alice", "privileges": "", "fullname": "Alice Example", "accounts": "bob"},
        {"username": "bob", "privileges": "", "fullname": "Bob Example"},
    ],
    "nodes": [{"mac": "52:54:00:00:00:01", "name": "node-1", "status": "running", "ip": "10.0.0.1"}],
    "images": [
        image(DISK_A, "disk-a", "alice", "/mnt/alice/disk-a.qcow2"),
        image(DATA_B, "data-b", "alice", "/mnt/alice/data-b.qcow2"),
        image(USED_C, "used-c", "alice", "/mnt/alice/used-c.qcow2", status="used"),
        image(SOLO, "solo", "bob", "/mnt/bob/solo.qcow2"),
        image("1a000000-0000-4000-8000-0000000000e2", "tools", "common", "/mnt/common/tools.iso", "iso"),
    ],
    "networks": [
        {"uuid": FREE_NET, "name": "free-net", "user": "alice", "type": "internalip", "id": 8},
        {"uuid": BUSY_NET, "name": "busy-net", "user": "alice", "type": "internalip", "id": 9,
         "domains": WEB, "domainnames": "web"},
    ],
    "systems": [{"uuid": SHOP, "name": "shop", "user": "alice",
                 "children": [{"uuid": WEB, "name": "web", "status": "running", "user": "alice"},
                              {"uuid": CACHE, "name": "cache", "status": "shutoff", "user": "alice"}]}],
    "servers": [
        {"uuid": WEB, "name": "web", "user": "alice", "status": "running", "system": SHOP,
         "image": USED_C, "networkid1": BUSY_NET},
        {"uuid": CACHE, "name": "cache", "user": "alice", "status": "shutoff", "system": SHOP},
        {"uuid": LONE, "name": "lone", "user": "alice", "status": "shutoff", "system": ""},
    ],
}

pytestmark = pytest.mark.sim_state(STATE)

NO_FILES = 4
NO_SPACE = 2


def complete(run_vorn, *words, env=None):
    """The values offered (descriptions cut off) and the directive."""
    status, out, err = run_vorn("__complete", *words, env=env)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[-1].startswith(":")
    return [line.split("\t")[0] for line in lines[:-1]], int(lines[-1][1:])


# ---- what __complete offers ------------------------------------------------------

@pytest.mark.parametrize("words, values", [
    # Flag values that name things, only those the flag can take.
    (["vms", "create", "--image", ""], ["data-b", "disk-a"]),
    (["vms", "create", "--image2=d"], ["--image2=data-b", "--image2=disk-a"]),
    (["vms", "create", "--cdrom", ""], ["tools"]),
    (["vms", "create", "--network", ""], ["free-net"]),
    (["stacks", "build", "x", "--network", ""], ["free-net"]),
    (["vms", "move", "lone", "--stack", ""], ["shop"]),
    (["stacks", "manage", "shop", "--through", ""], ["cache", "web"]),
    (["stacks", "manage", "--through", ""], []),
    (["images", "create", "--pool", ""], ["-1", "0", "1", "2"]),
    (["account", "use", ""], ["alice", "bob"]),
    (["vms", "ls", "--as", ""], ["alice", "bob"]),
    # Flags with a fixed set of values.
    (["vms", "ls", "-o", ""], ["json", "table"]),
    (["networks", "create", "--type", ""], ["mapped", "private", "public", "remote"]),
    (["vms", "create", "--new-network", ""], ["mapped", "private", "public", "remote"]),
    (["vms", "create", "--boot", ""], ["cdrom", "hd", "network"]),
    (["images", "create", "--type", ""], ["qcow2", "raw", "vdi", "vhd", "vmdk"]),
    (["metrics", "shop", "--range", ""], ["1h", "20m", "24h", "30d", "6h", "7d"]),
    # Durations and sizes: nothing, and no file names either.
    (["vms", "create", "--memory", ""], []),
    (["vms", "start", "web", "--timeout", ""], []),
    # A command that takes one name is offered no second.
    (["vms", "get", "web", ""], []),
    (["stacks", "manage", "shop", ""], []),
    (["vms", "start", "lone", ""], ["cache"]),
])
def test_values(sim, sign_in, run_vorn, words, values):
    sign_in(sim, "alice")
    got, directive = complete(run_vorn, *words)
    assert sorted(got) == values
    assert directive & NO_FILES


def test_contexts_come_from_the_file_alone(sim, sign_in, run_vorn):
    sign_in(sim, "alice", context="lab")
    sign_in(sim, "alice", context="home")
    sim.clear_requests()
    got, _ = complete(run_vorn, "vms", "ls", "--context", "")
    assert got == ["home", "lab"]
    assert sim.requests() == []


@pytest.mark.parametrize("words", [
    ["images", "upload", ""],
    ["images", "download", "disk-a", "--to", ""],
    ["engine", "install", "--release", ""],
])
def test_files_where_a_file_is_expected(sim, sign_in, run_vorn, words):
    sign_in(sim, "alice")
    got, directive = complete(run_vorn, *words)
    assert got == []
    assert directive & NO_FILES == 0


def test_a_request_body_from_a_file(vorn_env, tmp_path):
    (tmp_path / "body.json").write_text("{}")
    (tmp_path / "bodies").mkdir()
    (tmp_path / "other").mkdir()

    def offered(word):
        out = subprocess.run([str(VORN_BIN), "__complete", "api", "post", "/networks", "-d", word],
                             capture_output=True, text=True, env=vorn_env, cwd=tmp_path, check=True).stdout
        lines = out.splitlines()
        return lines[:-1], int(lines[-1][1:])

    assert offered("@b") == (["@bodies/", "@body.json"], NO_FILES | NO_SPACE)
    assert offered("@bodies") == (["@bodies/"], NO_FILES | NO_SPACE)
    assert offered("@body") == (["@body.json"], NO_FILES)
    assert offered("{") == ([], NO_FILES)  # the JSON itself: nothing to offer


def test_the_lines_own_options_choose_the_engine(sim, sim_tls, sign_in, run_vorn, config_dir):
    # Two contexts on two engines: the current one, and one named on the line.
    sign_in(sim, "alice", context="plain")
    sign_in(sim_tls, "admin", context="secure")
    data = json.loads((config_dir / "config.json").read_text())
    data["current_context"] = "plain"
    (config_dir / "config.json").write_text(json.dumps(data))

    assert sorted(complete(run_vorn, "vms", "create", "--image", "")[0]) == ["data-b", "disk-a"]
    # --as: the images of the account acted for.
    assert complete(run_vorn, "--as", "bob", "vms", "create", "--image", "")[0] == ["solo"]
    assert complete(run_vorn, "vms", "create", "--as=bob", "--image", "")[0] == ["solo"]
    # --context: the other engine, as its signed-in admin.
    sim_tls.clear_requests()
    assert "lone" in complete(run_vorn, "--context", "secure", "vms", "get", "")[0]
    assert sim_tls.requests()
    # --url: the engine moved, the session stays.
    data["contexts"]["plain"]["url"] = "http://127.0.0.1:9"
    (config_dir / "config.json").write_text(json.dumps(data))
    assert complete(run_vorn, "vms", "get", "")[0] == []
    assert "lone" in complete(run_vorn, "--url", sim.url, "vms", "get", "")[0]

    # --insecure: an engine whose certificate is not pinned is still asked.
    del data["contexts"]["secure"]["certificate"]
    (config_dir / "config.json").write_text(json.dumps(data))
    assert complete(run_vorn, "--context", "secure", "vms", "get", "")[0] == []
    assert "lone" in complete(run_vorn, "--context", "secure", "--insecure", "vms", "get", "")[0]


# ---- the shells --------------------------------------------------------------------

def shell_env(vorn_env, tmp_path):
    env = dict(vorn_env)
    env["PATH"] = f"{VORN_BIN.parent}:{env.get('PATH', '/usr/bin:/bin')}"
    env["TERM"] = "xterm"
    env["HOME"] = str(tmp_path / "home")
    return env


def spawn_shell(argv, env, cwd):
    child = pexpect.spawn(argv[0], argv[1:], env=env, cwd=str(cwd), encoding="utf-8", timeout=30,
                          dimensions=(40, 200))
    return child


SHELLS = {
    # How each starts without the user's own set-up, loads vorn's script, and
    # which prompt it is given.
    "bash": (["bash", "--norc", "--noprofile"], "source <(vorn completion bash)",
             "PS1='READY> '"),
    "zsh": (["zsh", "-f"], "source <(vorn completion zsh)", "PROMPT='READY> '"),
    "fish": (["fish", "--no-config"], "vorn completion fish | source",
             "function fish_prompt; echo -n 'READY> '; end"),
}


@pytest.fixture(params=sorted(SHELLS))
def shell(request, vorn_env, tmp_path):
    name = request.param
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not installed (scripts/install-deps.sh installs it)")
    argv, load, prompt = SHELLS[name]
    work = tmp_path / "work"
    work.mkdir()
    (work / "disk.qcow2").write_text("x")
    (work / "notes.txt").write_text("x")
    child = spawn_shell(argv, shell_env(vorn_env, tmp_path), work)
    child.sendline(prompt)
    child.sendline(load)
    child.sendline("echo LOADED")
    child.expect_exact("LOADED\r\n")
    child.expect_exact("READY> ")
    yield name, child
    child.sendline("exit")
    child.expect(pexpect.EOF)


def listed(child, typed):
    """Types `typed` and Tab three times (bash may put in a common start on
    the first and list on the third), returning what was shown."""
    child.send(typed + "\t\t\t")
    child.send("#DONE")
    child.expect_exact("#DONE")
    shown = child.before
    child.send("\x03")
    child.expect_exact("READY> ")
    return shown


def test_a_name_completes(sim, sign_in, shell):
    name, child = shell
    sign_in(sim, "alice")
    shown = listed(child, "vorn vms get lo")
    assert "lone" in shown


def test_flag_values_and_descriptions(sim, sign_in, shell):
    name, child = shell
    sign_in(sim, "alice")
    shown = listed(child, "vorn vms create --image ")
    assert "disk-a" in shown and "data-b" in shown
    assert "used-c" not in shown
    if name in ("zsh", "fish"):
        shown = listed(child, "vorn vms s")
        assert "Start VMs" in shown and "Pause VMs where they are" in shown  # each command's short help
        shown = listed(child, "vorn vms start ")
        assert "shutoff" in shown  # a name's status


def test_files_only_where_a_file_is_expected(sim, sign_in, shell):
    name, child = shell
    sign_in(sim, "alice")
    shown = listed(child, "vorn images upload ")
    assert "disk.qcow2" in shown and "notes.txt" in shown
    shown = listed(child, "vorn vms create --memory ")
    assert "disk.qcow2" not in shown


def test_an_address_on_the_line(sim, sign_in, shell):
    name, child = shell
    sign_in(sim, "alice")
    shown = listed(child, f"vorn --url {sim.url} vms get lo")
    assert f"--url {sim.url} vms get lo" in shown  # the address left as it was typed
    assert "vms get lone" in shown


@pytest.mark.parametrize("shell_name, kept, packaged", [
    ("bash", "~/.local/share/bash-completion/completions/vorn", "/usr/share/bash-completion/completions/vorn"),
    ("zsh", "~/.zfunc/_vorn", "/usr/share/zsh/vendor-completions/_vorn"),
    ("fish", "~/.config/fish/completions/vorn.fish", "/usr/share/fish/vendor_completions.d/vorn.fish"),
    ("powershell", "Add-Content $PROFILE", "No package installs this script"),
])
def test_each_shells_help_says_how_to_keep_it(run_vorn, shell_name, kept, packaged):
    status, out, err = run_vorn("completion", shell_name, "--help")
    assert status == 0, err
    assert "every new session" in out
    assert kept in out and packaged in out
    status, script, _ = run_vorn("completion", shell_name)
    assert status == 0 and "__complete" in script
