"""vorn engine install and uninstall over a real ssh connection, and here.

The release's installer is a small script that notes its arguments and user,
asks a question when it has a terminal, starts a vorn-sim over HTTPS as the
"engine" and leaves the credentials file. The downloads are served on
loopback and signed with the build's throw-away release key, which only
vorn-test-release (vorn built with that key) trusts.
"""

import io
import json
import os
import signal
import subprocess
import tarfile
import time
from pathlib import Path

import pexpect
import pytest

from conftest import SIM_BIN, VORN_BIN
from sshd import HOST_ALIAS, downloads, sign_release, ssh_server  # noqa: F401 (fixtures)

TEST_BIN = VORN_BIN.parent / "tests" / "vorn-test-release"
TEST_KEY = VORN_BIN.parent / "tests" / "release-test-key.pem"

pytestmark = pytest.mark.skipif(not TEST_BIN.exists() or not TEST_KEY.exists(),
                                reason=f"{TEST_BIN} is not built")

INSTALLER = r"""#!/bin/bash
state=@STATE@
printf '%s\n' "$@" > "$state/args"
printf '%s\n' "${VORN_VERSION-unset}" "${VORN_DOWNLOADS-unset}" > "$state/env"
id -u > "$state/uid"
creds=""; check=0; admin=admin
while [ $# -gt 0 ]; do
  case "$1" in
    --credentials) creds="$2"; shift ;;
    --admin) admin="$2"; shift ;;
    --check) check=1 ;;
  esac
  shift
done
if [ -t 0 ]; then
  printf 'Installer question: which colour? '
  read -r answer
  printf '%s\n' "$answer" > "$state/answer"
fi
if [ "$check" = 1 ]; then echo "The server is fit for Vorn."; exit 0; fi
pw="pw-$RANDOM$RANDOM"
setsid @SIM@ --listen 127.0.0.1:0 --tls --cert-out "$state/cert.pem" --admin-password "$pw" \
  > "$state/sim.out" 2> "$state/sim.err" < /dev/null &
echo $! > "$state/sim.pid"
for _ in $(seq 200); do grep -q '^listening on ' "$state/sim.out" && break; sleep 0.05; done
url="$(sed -n 's/^listening on //p' "$state/sim.out")"
plan=default
[ -f "$state/plan" ] && plan="$(cat "$state/plan")"
if [ "$plan" = late ]; then
  echo $$ > "$state/installer.pid"
  echo "Waiting for the engine."
  for _ in $(seq 600); do [ -f "$state/go" ] && break; sleep 0.05; done
fi
umask 077
/usr/bin/python3 - "$creds" "$url" "$pw" "$admin" "$state/cert.pem" "$plan" <<'PY'
import json, sys
creds, url, pw, admin, cert, plan = sys.argv[1:]
c = {"url": url, "address": "", "direct": "", "username": admin, "password": pw,
     "certificate": open(cert).read(), "unknown": 1}
if plan == "only-direct":
    c.update(url="https://127.0.0.1:1", address="127.0.0.1:2", direct=url + "/api/v1/")
if plan == "no-password":
    c["password"] = ""
with open(creds, "w") as f:
    json.dump(c, f)
PY
if [ "$plan" = fail ]; then echo "The installer gave up." >&2; exit 1; fi
if [ "$plan" = slow ]; then
  echo "Waiting for the engine."
  for _ in $(seq 600); do [ -f "$state/go" ] && break; sleep 0.05; done
fi
: > "$state/finished"
echo "Vorn is installed."
"""


def make_tarball(path, installer):
    data = installer.encode()
    with tarfile.open(path, "w:gz") as tar:
        for d in ("vorn", "vorn/support"):
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        info = tarfile.TarInfo("vorn/support/vorn-install")
        info.size = len(data)
        info.mode = 0o755
        tar.addfile(info, io.BytesIO(data))


@pytest.fixture(scope="module")
def release(ssh_server, downloads):
    """The state directory the installer writes to, and the releases.

    v0.7.0 is served signed; v0.7.1 is served with a tarball changed after
    signing; v0.7.2 is served with a list changed after signing.
    """
    state = ssh_server.dir / "state"
    state.mkdir()
    os.chmod(state, 0o777)
    installer = INSTALLER.replace("@STATE@", str(state)).replace("@SIM@", str(SIM_BIN))
    for version in ("v0.7.0", "v0.7.1", "v0.7.2"):
        d = downloads.dir(version)
        name = f"vorn-{version}.tar.gz"
        make_tarball(d / name, installer)
        sign_release(d, TEST_KEY, [name])
    with open(downloads.dir("v0.7.1") / "vorn-v0.7.1.tar.gz", "ab") as f:
        f.write(b"\0")
    sums = downloads.dir("v0.7.2") / "SHA256SUMS"
    sums.write_text(sums.read_text() + "\n")
    # A tarball on this machine, in a directory of its own.
    local = ssh_server.dir / "local"
    local.mkdir()
    make_tarball(local / "vorn-v0.7.0.tar.gz", installer)
    return state


def _release_dirs():
    return {p for p in Path("/tmp").glob("vorn-release.*")}


@pytest.fixture
def state(release):
    """The installer's state directory, emptied for this test; the engines
    started by its installs are stopped afterwards."""
    for p in release.iterdir():
        p.unlink()
    before = _release_dirs()
    yield release
    pid = release / "sim.pid"
    if pid.exists():
        try:
            os.kill(int(pid.read_text()), signal.SIGTERM)
        except (ProcessLookupError, ValueError):
            pass
    # A run that was interrupted leaves the server's script to finish and
    # clean up by itself.
    deadline = time.monotonic() + 10
    while _release_dirs() != before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _release_dirs() == before, "an upload directory was left behind"


@pytest.fixture
def install_env(vorn_env, ssh_server, downloads):
    env = dict(vorn_env)
    env["PATH"] = ssh_server.env_path()
    env["VORN_DOWNLOADS"] = downloads.base
    return env


@pytest.fixture
def vorn(install_env, request):
    """Runs vorn-test-release without a terminal: (status, stdout, stderr)."""

    def run(*args, timeout=60, binary=TEST_BIN):
        cmd = [str(binary), *map(str, args)]
        proc = subprocess.run(cmd, input="", capture_output=True, text=True, env=install_env, timeout=timeout)
        runs = getattr(request.node, "_vorn_runs", [])
        request.node._vorn_runs = runs + [(cmd, proc.returncode, proc.stdout, proc.stderr)]
        return proc.returncode, proc.stdout, proc.stderr

    return run


def contexts(config_dir):
    path = config_dir / "config.json"
    return json.loads(path.read_text()) if path.exists() else None


def installer_args(state):
    path = state / "args"
    return path.read_text().split("\n")[:-1] if path.exists() else None


def user_host(ssh_server):
    return f"{ssh_server.user}@{HOST_ALIAS}"


def test_check_fetches_on_the_server_and_keeps_a_quote_whole(vorn, state, config_dir):
    status, out, err = vorn("engine", "install", "--check", "--version", "v0.7.0", "--admin", "o'brien",
                            f"root@{HOST_ALIAS}")
    assert status == 0, err
    assert f"Installing Vorn v0.7.0 on root@{HOST_ALIAS}, from " in err
    assert "The server is fit for Vorn." in out
    assert installer_args(state) == ["--check", "--admin", "o'brien"]
    downloads = err.split(", from ", 1)[1].splitlines()[0]
    assert (state / "env").read_text() == f"v0.7.0\n{downloads}\n"
    assert (state / "uid").read_text() == "0\n"
    assert not (state / "answer").exists()
    assert contexts(config_dir) is None


def test_check_here_and_a_version_that_is_none(vorn, state, config_dir):
    status, _, err = vorn("engine", "install", "--check", "--version", "v0.7.0")
    assert status == 0, err
    assert "Installing Vorn v0.7.0 on this machine, from " in err
    assert installer_args(state) == ["--check"]

    (state / "args").unlink()
    status, _, err = vorn("engine", "install", "--version", "0.7.0", f"root@{HOST_ALIAS}")
    assert status == 1
    assert err == "error: not a release version: 0.7.0\n"
    assert installer_args(state) is None


@pytest.mark.parametrize("account", ["sudo", "root"])
def test_install_at_a_terminal(install_env, state, ssh_server, config_dir, request, account):
    host = user_host(ssh_server) if account == "sudo" else f"root@{HOST_ALIAS}"
    child = pexpect.spawn(str(TEST_BIN), ["engine", "install", "--release",
                                          str(ssh_server.dir / "local" / "vorn-v0.7.0.tar.gz"), host],
                          env=install_env, encoding="utf-8", timeout=60)
    transcript = io.StringIO()
    child.logfile_read = transcript
    request.node._vorn_runs = [(["vorn-test-release", "engine", "install"], "terminal", transcript.getvalue(), "")]
    # No SHA256SUMS beside it: sent unchecked, after the note.
    child.expect("so it is sent unchecked")
    child.expect(f"Sending Vorn v0.7.0 to {host}")
    child.expect("Installer question: which colour\\? ")
    child.sendline("blue")
    child.expect(pexpect.EOF)
    child.close()
    text = transcript.getvalue()
    assert child.exitstatus == 0, text
    assert "Note: no SHA256SUMS and SHA256SUMS.sig beside " in text
    assert (state / "answer").read_text() == "blue\n"
    assert (state / "uid").read_text() == "0\n"

    args = installer_args(state)
    creds = args[args.index("--credentials") + 1]
    assert not Path(creds).exists()
    cert = (state / "cert.pem").read_text()
    url = (state / "sim.out").read_text().split()[-1]
    assert f"Vorn is at {url}. vorn is signed in to it as admin, in the context 127.0.0.1, which is now current." \
        in text.replace("\r\n", " ").replace("\n", " ")
    data = contexts(config_dir)
    assert list(data["contexts"]) == ["127.0.0.1"], "the empty default is gone"
    assert data["current_context"] == "127.0.0.1"
    ctx = data["contexts"]["127.0.0.1"]
    assert ctx["url"] == url and ctx["certificate"] == cert and ctx["username"] == "admin" and ctx["token"]
    # The saved context works on its own.
    proc = subprocess.run([str(TEST_BIN), "vms", "ls"], capture_output=True, text=True, env=install_env,
                          timeout=30)
    assert proc.returncode == 0, proc.stderr


def test_checked_upload_as_root_where_only_direct_answers(vorn, state, ssh_server, downloads, config_dir):
    (config_dir / "config.json").write_text(json.dumps(
        {"current_context": "other", "contexts": {"other": {"url": "https://other.example"}}}))
    (state / "plan").write_text("only-direct")
    status, _, err = vorn("engine", "install", "--upload", "--version", "v0.7.0", "--name", "lab",
                          f"root@{HOST_ALIAS}")
    assert status == 0, err
    assert f"Fetching Vorn v0.7.0 from {downloads.base}\nSignature and checksum check out\n" \
           f"Sending Vorn v0.7.0 to root@{HOST_ALIAS}\n" in err
    assert "Pseudo-terminal" not in err  # the address probe asks for no terminal
    url = (state / "sim.out").read_text().split()[-1]
    data = contexts(config_dir)
    assert data["current_context"] == "lab"
    assert data["contexts"]["lab"]["url"] == url
    assert data["contexts"]["other"] == {"url": "https://other.example"}


def test_an_install_is_traced_without_its_secrets(install_env, state, downloads, config_dir, request):
    cmd = [str(TEST_BIN), "engine", "install", "--version", "v0.7.0", "--name", "lab", f"root@{HOST_ALIAS}"]
    proc = subprocess.run(cmd, input="", capture_output=True, text=True, timeout=60,
                          env={**install_env, "VORN_DEBUG": "api"})
    request.node._vorn_runs = [(cmd, proc.returncode, proc.stdout, proc.stderr)]
    assert proc.returncode == 0, proc.stderr
    err = proc.stderr
    # The administrator's password the installer made, and the session signed in with it.
    sim_args = Path(f"/proc/{(state / 'sim.pid').read_text().strip()}/cmdline").read_bytes().split(b"\0")
    password = sim_args[sim_args.index(b"--admin-password") + 1].decode()
    token = contexts(config_dir)["contexts"]["lab"]["token"]
    assert password not in err and token not in err
    # The release's downloads, each remote step, and the requests of the adoption.
    assert f"debug: GET {downloads.base}/v0.7.0/SHA256SUMS -> 200 OK, first byte " in err
    assert f"debug: GET {downloads.base}/v0.7.0/SHA256SUMS.sig -> 200 OK, first byte " in err
    steps = [line for line in err.splitlines() if line.startswith(f"debug: ssh root@{HOST_ALIAS} -> ")]
    assert len(steps) == 2 and all(" -> exit 0, first byte " in line for line in steps), steps
    assert "received" in steps[1] and "received" not in steps[0]  # the run at the terminal is not counted
    assert '"password": "***"' in err  # the credentials collected, masked
    assert "/api/v1/auth/token -> 200 OK" in err


def test_release_fetched_and_sent_with_counters_at_a_terminal(install_env, state, request):
    child = pexpect.spawn(str(TEST_BIN), ["engine", "install", "--check", "--upload", "--version", "v0.7.0",
                                          f"root@{HOST_ALIAS}"],
                          env=install_env, encoding="utf-8", timeout=60, dimensions=(24, 160))
    transcript = io.StringIO()
    child.logfile_read = transcript
    request.node._vorn_runs = [(["vorn-test-release", "engine", "install"], "terminal", transcript.getvalue(), "")]
    finished = r"[0-9.]+ [KM]?B of [0-9.]+ [KM]?B \(100%\), [0-9.]+ [KM]?B/s, took [^\r\n]+   \r\n"
    child.expect(r"\rDownloading vorn-v0\.7\.0\.tar\.gz: " + finished)
    child.expect_exact("Signature and checksum check out")
    child.expect_exact(f"Sending Vorn v0.7.0 to root@{HOST_ALIAS}")
    child.expect(r"\rUploading vorn-v0\.7\.0\.tar\.gz: " + finished)
    child.expect("Installer question: which colour\\? ")
    child.sendline("red")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, transcript.getvalue()
    assert installer_args(state) == ["--check"]


def test_release_file_checked_beside_its_list(vorn, state, ssh_server, tmp_path, config_dir):
    d = tmp_path / "rel"
    d.mkdir()
    tarball = d / "vorn-v0.7.0.tar.gz"
    tarball.write_bytes((ssh_server.dir / "local" / "vorn-v0.7.0.tar.gz").read_bytes())
    sign_release(d, TEST_KEY, [tarball.name])
    (state / "plan").write_text("no-password")
    status, _, err = vorn("engine", "install", "--release", tarball, "--name", "here", f"root@{HOST_ALIAS}")
    assert status == 0, err
    assert "unchecked" not in err
    assert "in the context here, which is now current. Its administrator was there already: vorn login." in err
    ctx = contexts(config_dir)["contexts"]["here"]
    assert "token" not in ctx and ctx["certificate"]


@pytest.mark.parametrize("breakage,message", [
    ("signature", "the release's signature does not check out"),
    ("no-signature", "SHA256SUMS.sig is missing"),
    ("unlisted", "vorn-v0.7.0.tar.gz is not in the release's checksums"),
])
def test_a_release_file_that_does_not_check_out_is_not_sent(vorn, state, ssh_server, tmp_path, breakage, message):
    d = tmp_path / "rel"
    d.mkdir()
    tarball = d / "vorn-v0.7.0.tar.gz"
    tarball.write_bytes((ssh_server.dir / "local" / "vorn-v0.7.0.tar.gz").read_bytes())
    sign_release(d, TEST_KEY, [tarball.name])
    if breakage == "unlisted":
        sign_release(d, TEST_KEY, [], sums_text=(d / "SHA256SUMS").read_text().replace("vorn-v0.7.0", "vorn-v0.6.0"))
    elif breakage == "signature":
        (d / "SHA256SUMS.sig").write_bytes(b"\0" * 64)
    else:
        (d / "SHA256SUMS.sig").unlink()
    status, _, err = vorn("engine", "install", "--release", tarball, f"root@{HOST_ALIAS}")
    assert status == 1
    assert err.startswith(f"error: {tarball}: ") and message in err and err.endswith(" - not sending it\n"), err
    assert "Sending" not in err
    assert installer_args(state) is None


def test_a_release_that_does_not_unpack_leaves_no_directory(vorn, state, tmp_path):
    # The state fixture checks that no upload directory is left behind.
    tarball = tmp_path / "vorn-v0.7.0.tar.gz"
    tarball.write_bytes(b"not a tarball")
    status, _, err = vorn("engine", "install", "--release", tarball, f"root@{HOST_ALIAS}")
    assert status == 1
    assert err.endswith(f"error: sending the release to root@{HOST_ALIAS}: ssh: exit status 1\n"), err
    assert installer_args(state) is None


def test_fetched_lists_and_tarballs_that_do_not_check_out(vorn, state):
    # A list changed after signing: refused here, before anything is sent.
    for how in (["--upload"], []):
        status, _, err = vorn("engine", "install", *how, "--version", "v0.7.2", f"root@{HOST_ALIAS}")
        assert status == 1
        assert err.endswith("error: the release's signature does not check out\n"), err
    # A tarball changed after signing: the server refuses to run it.
    status, _, err = vorn("engine", "install", "--version", "v0.7.1", f"root@{HOST_ALIAS}")
    assert status == 1
    assert "vorn-v0.7.1.tar.gz does not match its checksum - not installing it\n" in err
    assert err.endswith(f"error: the install on root@{HOST_ALIAS} did not finish - what it said is above; "
                        "running it again carries on\n"), err
    assert installer_args(state) is None


def test_vorn_as_shipped_does_not_trust_the_test_key(vorn, state):
    status, _, err = vorn("engine", "install", "--upload", "--version", "v0.7.0", f"root@{HOST_ALIAS}",
                          binary=VORN_BIN)
    assert status == 1
    assert err.endswith("error: the release's signature does not check out\n"), err
    assert installer_args(state) is None


def test_a_context_of_another_engine_is_left_alone(vorn, state, config_dir):
    before = json.dumps({"current_context": "prod",
                         "contexts": {"prod": {"url": "https://prod.example", "token": "t"}}}, indent=2)
    (config_dir / "config.json").write_text(before)
    status, _, err = vorn("engine", "install", "--version", "v0.7.0", "--name", "prod", f"root@{HOST_ALIAS}")
    assert status == 1
    url = (state / "sim.out").read_text().split()[-1]
    assert err.endswith(f"error: Vorn is installed at {url}, but the context prod is another engine's "
                        f"(https://prod.example) - vorn context add NAME {url}, then vorn login\n"), err
    assert (config_dir / "config.json").read_text() == before
    args = installer_args(state)
    assert not Path(args[args.index("--credentials") + 1]).exists()


def test_a_failed_install_removes_the_root_owned_credentials(vorn, state, ssh_server, config_dir):
    (state / "plan").write_text("fail")
    status, _, err = vorn("engine", "install", "--version", "v0.7.0", user_host(ssh_server))
    assert status == 1
    assert "The installer gave up." in err
    assert err.endswith(f"error: the install on {user_host(ssh_server)} did not finish - what it said is above; "
                        "running it again carries on\n"), err
    args = installer_args(state)
    creds = Path(args[args.index("--credentials") + 1])
    assert (state / "uid").read_text() == "0\n"
    assert not creds.exists()
    assert contexts(config_dir) is None


def test_an_interrupted_install_removes_the_credentials(install_env, state, ssh_server, request):
    (state / "plan").write_text("slow")
    code, err, took = _interrupt_when_waiting(
        install_env, ["engine", "install", "--version", "v0.7.0", user_host(ssh_server)], signal.SIGINT)
    (state / "go").write_text("")  # the installer there may finish now
    request.node._vorn_runs = [(["vorn-test-release", "engine", "install"], code, "", err)]
    assert code == 1
    assert took < 20, "the run waited for the installer"
    assert err.endswith(f"error: the install on {user_host(ssh_server)} did not finish - what it said is above; "
                        "running it again carries on\n"), err
    args = installer_args(state)
    assert not Path(args[args.index("--credentials") + 1]).exists()


def test_uninstall_with_an_odd_directory(vorn, ssh_server, tmp_path):
    base = ssh_server.dir / 'odd "dir" $HOME'
    (base / "support").mkdir(parents=True)
    record = ssh_server.dir / "uninstall-args"
    script = base / "support" / "vorn-install"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}'\nid -u >> '{record}'\n")
    os.chmod(script, 0o755)
    try:
        # vorn as shipped: nothing here depends on the release key.
        status, _, err = vorn("engine", "uninstall", "--dir", f"{base}/", "--keep-data", "-y",
                              user_host(ssh_server), binary=VORN_BIN)
        assert status == 0, err
        assert record.read_text() == "--uninstall\n--keep-data\n--yes\n0\n"

        missing = f'{ssh_server.dir}/not "there" $PATH'
        status, _, err = vorn("engine", "uninstall", "--dir", missing, f"root@{HOST_ALIAS}")
        assert status == 1
        assert err == (f"Vorn is not installed in {missing} there (--dir).\n"
                       f"error: the uninstall on root@{HOST_ALIAS} did not finish - what it said is above\n")
    finally:
        record.unlink(missing_ok=True)


def test_a_host_that_looks_like_an_option_is_refused(vorn, tmp_path):
    marker = tmp_path / "touched"
    host = f"-oProxyCommand=touch {marker}"
    for cmd in (["install", "--check", "--version", "v0.7.0"], ["uninstall"]):
        status, _, err = vorn("engine", *cmd, "--", host, binary=VORN_BIN)
        assert status == 1
        assert err == f"error: {host} is not a host name\n"
    assert not marker.exists()


def test_flags_that_exclude_each_other(vorn, state):
    for pair in (["--nginx", "--no-apache"], ["--link", "--no-link"]):
        status, _, err = vorn("engine", "install", *pair, "--check", f"root@{HOST_ALIAS}")
        assert status == 1
        assert "cannot be given together" in err
    assert installer_args(state) is None


def _interrupt_when_waiting(install_env, args, sig):
    """Runs vorn-test-release without a terminal until the installer waits,
    then sends it `sig`: (status, stderr, seconds it took to end)."""
    proc = subprocess.Popen([str(TEST_BIN), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=install_env, text=True)
    try:
        line = ""
        while "Waiting for the engine." not in line:
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
        started = time.monotonic()
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, err, time.monotonic() - started


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return Path(f"/proc/{pid}").exists() and "zombie" not in Path(f"/proc/{pid}/status").read_text()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["int", "term", "hup"])
def test_credentials_written_after_vorn_gave_up_are_removed(install_env, state, ssh_server, request, sig):
    """The installer there outlives the ssh connection and writes its
    credentials file only afterwards: the script's own cleanup removes it."""
    (state / "plan").write_text("late")
    args = ["engine", "install", "--version", "v0.7.0", user_host(ssh_server)]
    status, err, took = _interrupt_when_waiting(install_env, args, sig)
    request.node._vorn_runs = [(["vorn-test-release", *args], status, "", err)]
    assert status == 1, err
    assert took < 20, "the run waited for the installer"
    assert err.endswith(f"error: the install on {user_host(ssh_server)} did not finish - what it said is above; "
                        "running it again carries on\n"), err
    installer = installer_args(state)
    creds = Path(installer[installer.index("--credentials") + 1])
    (state / "go").write_text("")  # the installer there may finish now
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not (state / "finished").exists() and _alive(
            int((state / "installer.pid").read_text())):
        time.sleep(0.05)
    while time.monotonic() < deadline and creds.exists():
        time.sleep(0.05)
    assert not creds.exists(), "the administrator's password was left on the server"
    assert not Path(str(creds) + ".run").exists()


def test_a_local_install_ends_with_everything_it_started(install_env, state, request):
    (state / "plan").write_text("late")
    args = ["engine", "install", "--version", "v0.7.0"]
    status, err, took = _interrupt_when_waiting(install_env, args, signal.SIGTERM)
    request.node._vorn_runs = [(["vorn-test-release", *args], status, "", err)]
    assert status == 1, err
    assert err.endswith("error: the install on this machine did not finish - what it said is above; "
                        "running it again carries on\n"), err
    # The installer itself was ended, not only the shell that started it.
    assert not _alive(int((state / "installer.pid").read_text()))
    installer = installer_args(state)
    creds = Path(installer[installer.index("--credentials") + 1])
    assert not creds.exists()
    assert not Path(str(creds) + ".run").exists()
