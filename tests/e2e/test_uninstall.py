"""vorn uninstall, run on a copy of the built program in a directory of its own."""

import os
import subprocess

import pexpect
import pytest

from selfcopy import listing, program_copy, stranger  # noqa: F401 (fixture)

WINDOWS_LINE = "Windows will not let a running program delete itself"
SETTINGS = ["config.json", "config.json.lock", "config.json.tmp", "config.json.tmp-Ab12Cd", "history",
            "history.tmp-x9Y8z7"]


@pytest.fixture
def program(tmp_path):
    path = program_copy(tmp_path / "bin")
    (path.parent / "vorn.old").write_bytes(b"the build before")
    return path


@pytest.fixture
def run_copy(vorn_env):
    def run(program, *args, env=None, input=None):
        full = dict(vorn_env, **(env or {}))
        proc = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True, env=full,
                              input=input, timeout=60)
        return proc.returncode, proc.stdout, proc.stderr
    return run


def fill(config_dir, names):
    for name in names:
        (config_dir / name).write_text("{}\n" if name == "config.json" else "x\n")


def test_declining_removes_nothing(program, config_dir, vorn_env):
    fill(config_dir, SETTINGS)
    child = pexpect.spawn(str(program), ["uninstall"], env=vorn_env, encoding="utf-8", timeout=60)
    child.expect_exact(f"Remove {program} and its settings in {config_dir}? [y/N] ")
    child.send("n\r")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert "error: left alone" in child.before
    assert listing(config_dir) == sorted(SETTINGS)
    assert listing(program.parent) == ["vorn", "vorn.old"]


def test_without_a_terminal_or_yes_nothing_goes(program, config_dir, run_copy):
    fill(config_dir, SETTINGS)
    status, _, err = run_copy(program, "uninstall", input="y\n")
    assert status == 1
    assert err == (f"error: Remove {program} and its settings in {config_dir}? - not asking without a terminal; "
                   "pass -y to go ahead\n")
    assert listing(config_dir) == sorted(SETTINGS)
    assert listing(program.parent) == ["vorn", "vorn.old"]


def test_keep_settings(program, config_dir, run_copy):
    fill(config_dir, SETTINGS)
    status, out, err = run_copy(program, "uninstall", "--keep-settings", "-y")
    assert (status, out, err) == (0, "", f"Removed {program}\n")
    assert listing(config_dir) == sorted(SETTINGS)
    assert listing(program.parent) == []


def test_everything_of_its_own_goes(program, config_dir, run_copy):
    fill(config_dir, SETTINGS + ["notes.txt", "config.json.bak"])
    status, out, err = run_copy(program, "uninstall", "-y")
    assert (status, out) == (0, ""), err
    order = ["config.json", "config.json.tmp", "config.json.tmp-Ab12Cd", "history", "history.tmp-x9Y8z7",
             "config.json.lock"]
    assert err == "".join(f"Removed {config_dir / n}\n" for n in order) + f"Removed {program}\n"
    assert WINDOWS_LINE not in err
    assert listing(config_dir) == ["config.json.bak", "notes.txt"]
    assert listing(program.parent) == []


def test_an_emptied_settings_directory_goes(program, config_dir, run_copy):
    fill(config_dir, ["config.json"])
    status, _, err = run_copy(program, "uninstall", "-y")
    assert (status, err) == (0, f"Removed {config_dir / 'config.json'}\nRemoved {config_dir}\nRemoved {program}\n")
    assert not config_dir.exists()


def test_a_system_folder_needs_sudo(stranger):
    settings = stranger.dir()
    fill(settings, ["config.json", "history"])
    for name in ("config.json", "history"):
        os.chown(settings / name, stranger.uid, stranger.gid)
    program = program_copy(stranger.root_dir("vorn's bin"))
    (program.parent / "vorn.old").write_bytes(b"old")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": str(settings),
           "VORN_CONFIG_DIR": str(settings)}
    status, out, err = stranger.run([program, "uninstall", "-y"], env)
    quoted = str(program).replace("'", "'\\''")
    assert (status, out) == (1, "")
    # The settings directory stays: its parent is not the account's to change.
    assert err == (f"Removed {settings}/config.json\nRemoved {settings}/history\n"
                   f"error: may not remove {program} - remove it with: sudo rm -f -- '{quoted}' '{quoted}.old'\n")
    assert listing(program.parent) == ["vorn", "vorn.old"]
    # What it says to run does it.
    subprocess.run(["sh", "-c", f"rm -f -- '{quoted}' '{quoted}.old'"], check=True)
    assert listing(program.parent) == []
