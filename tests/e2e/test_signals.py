"""Signals that come while vorn has the console in a mode of its own (a
hidden question): every way out puts the console back as it was. And while
it holds a password, nothing else may read its memory."""
import os
import subprocess
import signal
import termios
import time

import pexpect
import pytest

from conftest import VORN_BIN
from selfcopy import stranger  # noqa: F401 (fixture)


def _lflags(child):
    # The master side of a pseudo-terminal reads the same settings as its
    # slave.
    return termios.tcgetattr(child.child_fd)[3]


def _vorn_pid(child):
    """The vorn started by the shell `child`."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for line in os.popen(f"pgrep -P {child.pid}").read().split():
            return int(line)
        time.sleep(0.05)
    raise AssertionError("vorn did not start")


def _at_password(sim, vorn_env):
    env = dict(vorn_env, TERM="xterm")
    script = f'stty -g; echo BEGIN; "{VORN_BIN}" login --url {sim.url}; echo "END $?"; stty -g'
    child = pexpect.spawn("/bin/sh", ["-c", script], env=env, encoding="utf-8", timeout=20)
    before = child.readline().strip()
    child.expect_exact("BEGIN")
    child.expect_exact("Username: ")
    child.sendline("admin")
    child.expect_exact("Password: ")
    time.sleep(0.2)
    assert not _lflags(child) & termios.ECHO
    return child, before


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGINT],
                         ids=["term", "hup", "quit", "int"])
def test_a_signal_at_a_hidden_question_puts_the_console_back(sim, vorn_env, sig):
    child, before = _at_password(sim, vorn_env)
    try:
        os.kill(_vorn_pid(child), sig)
        child.expect(r"END (\d+)\r?\n")
        status = int(child.match.group(1))
        child.expect(pexpect.EOF)
        after = [line.strip() for line in child.before.splitlines() if line.strip()]
    finally:
        child.close(force=True)
    assert after and after[-1] == before, after
    assert status != 0
    if sig == signal.SIGINT:
        # Sent from outside, Ctrl-C ends the question as the key does.
        assert status == 1


def test_a_password_in_memory_is_not_for_other_programs(sim, stranger):
    """Another program of the same account could read the memory of a
    dumpable process through /proc (and a core dump would keep it)."""
    settings = stranger.dir()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": str(settings),
           "VORN_CONFIG_DIR": str(settings)}
    proc = subprocess.Popen([str(VORN_BIN), "login", "--url", sim.url, "--user", "admin"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            user=stranger.uid, group=stranger.gid, extra_groups=[])
    try:
        time.sleep(0.5)  # asking for the password, with stdin open
        assert proc.poll() is None, proc.communicate()
        owner = os.stat(f"/proc/{proc.pid}/mem").st_uid
    finally:
        proc.kill()
        proc.wait()
    assert owner == 0, "the process can be read by its own account"
