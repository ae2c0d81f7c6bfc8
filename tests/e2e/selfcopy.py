"""Copies of the built program that a test may replace or remove, and an
unprivileged account to run them as.

`program_copy(source, directory)` copies a built vorn into a directory of
its own and gives its path. `stranger` (module scope) is a throw-away
account made with useradd and removed afterwards; `stranger.run(...)` runs a
program as that account. `stranger_dir()` makes a directory that account
owns, under a parent everyone may pass through.
"""

import os
import pwd
import re
import secrets
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import VORN_BIN

# A downloads address that refuses at once, so that no test waits on the
# built-in one.
NO_DOWNLOADS = "http://127.0.0.1:9/downloads"


def program_copy(directory, source=VORN_BIN, name="vorn"):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    shutil.copyfile(source, path)
    os.chmod(path, 0o755)
    return path


def own_version(program):
    out = subprocess.run([str(program), "version"], capture_output=True, text=True, check=True).stdout
    match = re.match(r"vorn (\S+) \(", out)
    assert match, out
    return match.group(1)


def listing(directory):
    return sorted(p.name for p in Path(directory).iterdir())


class Stranger:
    def __init__(self):
        self.name = "vornx" + secrets.token_hex(3)
        self.made = []

    def create(self):
        subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", self.name], check=True,
                       capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        return self

    def dir(self, parent_name="vorn-stranger-"):
        """A directory this account owns, in a parent anyone may pass through."""
        parent = Path(tempfile.mkdtemp(prefix=parent_name))
        os.chmod(parent, 0o755)
        self.made.append(parent)
        own = parent / "own"
        own.mkdir()
        os.chown(own, self.uid, self.gid)
        return own

    def root_dir(self, name="bin"):
        """A directory anyone may read but only root may write."""
        parent = Path(tempfile.mkdtemp(prefix="vorn-system-"))
        os.chmod(parent, 0o755)
        self.made.append(parent)
        path = parent / name
        path.mkdir()
        os.chmod(path, 0o755)
        return path

    def run(self, args, env, timeout=60):
        proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, timeout=timeout,
                              user=self.uid, group=self.gid, extra_groups=[])
        return proc.returncode, proc.stdout, proc.stderr

    def remove(self):
        for path in self.made:
            shutil.rmtree(path, ignore_errors=True)
        subprocess.run(["userdel", "-f", self.name], capture_output=True)


@pytest.fixture(scope="module")
def stranger():
    if os.geteuid() != 0 or not shutil.which("useradd"):
        pytest.skip("running as an unprivileged account needs root and useradd to make one")
    account = Stranger().create()
    try:
        yield account
    finally:
        account.remove()
