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
