"""Commands that make no request start without the HTTP and TLS libraries."""
import subprocess

import pytest

from conftest import VORN_BIN

NET_LIBRARIES = ("libcurl", "libssl", "libcrypto")


def test_the_program_is_not_linked_with_them():
    listed = subprocess.run(["ldd", str(VORN_BIN)], capture_output=True, text=True, check=True).stdout
    for lib in NET_LIBRARIES:
        assert lib not in listed


@pytest.mark.parametrize("args", [
    ["version"],
    ["--help"],
    ["context", "ls"],
    ["__complete", "v"],
    ["vms", "nosuchverb"],
])
def test_a_command_without_requests_does_not_load_them(run_vorn, args):
    # The dynamic loader says on standard error each library it loads.
    code, out, err = run_vorn(*args, env={"LD_DEBUG": "libs"})
    loaded = [line for line in err.splitlines() if "calling init:" in line]
    assert loaded, "the loader reported nothing"
    for lib in NET_LIBRARIES:
        assert not [line for line in loaded if lib in line], f"{args} loaded {lib}"


def test_a_request_loads_them(sim, sign_in, run_vorn):
    sign_in(sim)
    code, out, err = run_vorn("vms", "ls", env={"LD_DEBUG": "libs"})
    assert code == 0, err
    assert [line for line in err.splitlines() if "calling init:" in line and "libcurl" in line]


# `help PATH` builds the whole command tree; `PATH --help` only the branch the
# line names, and `--help` alone only the top-level entries. Both show the
# same page.
@pytest.mark.parametrize("path", [
    [],
    ["vms", "ls"],
    ["vm", "create"],
    ["stacks", "snapshot"],
    ["images", "set"],
    ["users", "set"],
    ["passwd"],
    ["engine", "backups"],
    ["nodes", "ssh"],
    ["context"],
    ["version"],
])
def test_help_of_a_branch_is_that_of_the_whole_tree(run_vorn, path):
    whole = run_vorn("help", *path)
    branch = run_vorn(*path, "--help")
    assert whole[0] == branch[0] == 0, (whole[2], branch[2])
    assert whole[1] == branch[1]


@pytest.mark.parametrize("args, status, err", [
    # A value of a global flag before the command is not taken for it.
    (["--context", "vms", "version", "extra"], 1,
     'error: unknown command "extra" for "vorn version"\n'),
    (["-o", "json", "vm", "strat"], 1, 'error: unknown command "strat" for "vorn vms" - did you mean start?\n'),
    (["user", "passwd", "a", "b"], 1,
     "error: accepts at most 1 arg(s), received 2\nUsage: vorn users passwd [USERNAME] [flags]\n"),
])
def test_errors_of_a_branch_built_alone(run_vorn, args, status, err):
    code, out, stderr = run_vorn(*args)
    assert (code, stderr) == (status, err)
