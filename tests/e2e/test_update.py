"""vorn update, run on a copy of the built program in a directory of its own,
against vorn-sim's CLI directory (over HTTPS, its certificate pinned) and a
signed downloads tree on loopback."""

import hashlib
import io
import os
import signal
import stat
import subprocess
import tarfile
import time

import pexpect
import pytest

from conftest import VORN_BIN
from selfcopy import NO_DOWNLOADS, listing, own_version, program_copy, stranger  # noqa: F401 (fixture)
from sshd import downloads, sign_release  # noqa: F401 (fixture)

ARCHIVE = "vorn_linux_amd64.tar.gz"
TEST_BIN = VORN_BIN.parent / "tests" / "vorn-test-release"
TEST_KEY = VORN_BIN.parent / "tests" / "release-test-key.pem"
NOT_VERIFIED = ("{} is not reached over a verified connection - not installing a program from it; "
                "'vorn update --latest' installs a signed release")


def new_build(version):
    return f'#!/bin/sh\necho "vorn {version} (the new build)"\n'.encode()


def tar_gz(files):
    """A gzip-compressed tar of {path: bytes}, each an executable file."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for path, data in files.items():
            info = tarfile.TarInfo(path)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def put(sim, name, data):
    status, _, body = sim.request("PUT", "/_sim/cli/" + name, data if isinstance(data, bytes) else data.encode())
    assert status == 200, body


def publish(sim, version, sums=None):
    """Puts a build of `version` in the engine's CLI directory; gives the archive."""
    archive = tar_gz({"vorn_linux_amd64/vorn": new_build(version)})
    put(sim, "version.txt", version + "\n")
    put(sim, ARCHIVE, archive)
    put(sim, "checksums.txt", sums if sums is not None else f"{sha256(archive)}  {ARCHIVE}\n")
    return archive


@pytest.fixture
def program(tmp_path):
    return program_copy(tmp_path / "bin")


@pytest.fixture
def run_copy(vorn_env):
    import subprocess

    def run(program, *args, env=None):
        full = dict(vorn_env, VORN_DOWNLOADS=NO_DOWNLOADS)
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        proc = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True, env=full, timeout=60)
        return proc.returncode, proc.stdout, proc.stderr
    return run


def unchanged(program, original):
    assert program.read_bytes() == original
    assert listing(program.parent) == ["vorn"]


@pytest.mark.parametrize("version", ["v9.9.9", "v0.0.1"], ids=["newer", "older"])
def test_update_from_the_engine(sim_tls, sign_in, program, run_copy, version):
    sign_in(sim_tls)
    original = program.read_bytes()
    own = own_version(program)
    publish(sim_tls, version)
    base = sim_tls.url + "/static/cli"

    status, out, err = run_copy(program, "update", "--check")
    assert (status, out) == (0, f"{base} has {version}; this is {own}. 'vorn update' installs it.\n"), err
    assert program.read_bytes() == original

    status, out, err = run_copy(program, "update")
    assert status == 0, err
    assert f"Updating {own} to {version} from {base}\n" in err
    assert "Downloading" not in err  # no counter without a terminal
    assert out == f"Updated: vorn {version} (the new build)\n"
    assert program.read_bytes() == new_build(version)
    assert stat.S_IMODE(program.stat().st_mode) == 0o755
    assert (program.parent / "vorn.old").read_bytes() == original
    assert listing(program.parent) == ["vorn", "vorn.old"]


def test_up_to_date_and_force(sim_tls, sign_in, program, run_copy):
    sign_in(sim_tls)
    own = own_version(program)
    publish(sim_tls, own)
    assert run_copy(program, "update")[:2] == (0, f"Up to date with the engine ({own}).\n")
    status, out, err = run_copy(program, "update", "--force")
    assert status == 0, err
    assert out == f"Updated: vorn {own} (the new build)\n"


@pytest.mark.parametrize("sums, message", [
    ("0" * 64 + f"  {ARCHIVE}\n", f"{ARCHIVE} does not match its checksum - not installing it"),
    (f"{'0' * 64}  {ARCHIVE}\n{{good}}  {ARCHIVE}\n", f"{ARCHIVE} does not match its checksum - not installing it"),
    (f"{{good}}  vorn_windows_amd64.zip\n", f"there is no checksum for {ARCHIVE} - not installing it"),
], ids=["bad", "first-line-decides", "missing"])
def test_a_bad_checksum_changes_nothing(sim_tls, sign_in, program, run_copy, sums, message):
    sign_in(sim_tls)
    original = program.read_bytes()
    archive = tar_gz({"vorn_linux_amd64/vorn": new_build("v9.9.9")})
    publish(sim_tls, "v9.9.9")
    put(sim_tls, ARCHIVE, archive)
    put(sim_tls, "checksums.txt", sums.replace("{good}", sha256(archive)))
    status, out, err = run_copy(program, "update")
    assert (status, out) == (1, "")
    assert err.endswith(f"error: {message}\n"), err
    unchanged(program, original)


@pytest.mark.parametrize("engine, env", [("sim", {}), ("sim_tls", {"VORN_INSECURE": "1"})],
                         ids=["plain-http", "insecure"])
def test_an_unverified_engine_is_refused(request, sign_in, program, run_copy, engine, env):
    sim = request.getfixturevalue(engine)
    sign_in(sim)
    original = program.read_bytes()
    publish(sim, "v9.9.9")
    base = sim.url + "/static/cli"
    status, out, err = run_copy(program, "update", env=env)
    assert (status, out, err) == (1, "", f"error: {NOT_VERIFIED.format(base)}\n")
    unchanged(program, original)
    assert not [r for r in sim.requests() if r["path"].endswith(ARCHIVE)]
    # Saying what there is still works, and says that it would be refused.
    status, out, err = run_copy(program, "update", "--check", env=env)
    assert status == 0, err
    assert out == (f"{base} has v9.9.9; this is {own_version(program)}. It is not reached over a verified "
                   "connection, so 'vorn update' would not install it; 'vorn update --latest' installs a signed "
                   "release.\n")


@pytest.mark.parametrize("how", ["flag", "env"])
def test_a_named_base_without_version_has_no_fallback(sim_tls, sign_in, program, run_copy, how):
    sign_in(sim_tls)
    base = sim_tls.url + "/nothing/here"
    args, env = (["--from", base + "/"], {}) if how == "flag" else ([], {"VORN_CLI_BASE_URL": base})
    status, out, err = run_copy(program, "update", *args, env=env)
    assert (status, out) == (1, "")
    assert err == f"error: {base} does not say which version it has - is the CLI published there?\n"


def test_an_html_version_is_no_version(sim_tls, sign_in, program, run_copy):
    sign_in(sim_tls)
    put(sim_tls, "version.txt", "<html><body>Welcome</body></html>\n")
    status, out, err = run_copy(program, "update", "--check")
    base = sim_tls.url + "/static/cli"
    assert (status, out) == (1, "")
    assert err.startswith(f"error: {base} does not say which version it has - is the CLI published there?; "
                          "and the published releases: asking which release is the latest: "), err


def test_no_engine_and_no_release(program, run_copy):
    status, out, err = run_copy(program, "update")
    assert (status, out) == (1, "")
    assert err.startswith("error: no engine to fetch from - sign in first, or say where with --from; "
                          "and the published releases: "), err


def test_an_unwritable_directory(sim_tls, sign_in, config_dir, run_copy, stranger):
    sign_in(sim_tls)
    publish(sim_tls, "v9.9.9")
    settings = stranger.dir()
    (settings / "config.json").write_bytes((config_dir / "config.json").read_bytes())
    os.chown(settings / "config.json", stranger.uid, stranger.gid)
    program = program_copy(stranger.root_dir())
    original = program.read_bytes()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": str(settings),
           "VORN_CONFIG_DIR": str(settings), "VORN_DOWNLOADS": NO_DOWNLOADS}
    status, out, err = stranger.run([program, "update"], env)
    assert (status, out) == (1, ""), err
    assert err.endswith(f"error: may not write {program} - run this again with the rights to (sudo), "
                        "or install again with install.sh\n"), err
    unchanged(program, original)


def test_the_interactive_session_ends_after_it(sim_tls, sign_in, program, vorn_env):
    sign_in(sim_tls)
    publish(sim_tls, "v9.9.9")
    own = own_version(program)
    env = dict(vorn_env, TERM="xterm-256color", VORN_DOWNLOADS=NO_DOWNLOADS)
    child = pexpect.spawn(str(program), ["-i"], env=env, encoding="utf-8", timeout=60, dimensions=(24, 120))
    try:
        child.expect_exact("vorn> ")
        child.send("update\r")
        child.expect_exact(f"Installed v9.9.9. This session is still {own} - start vorn again to use it.")
        child.expect(pexpect.EOF)
        assert "error" not in child.before
    finally:
        child.close(force=True)
    assert child.exitstatus == 0
    assert program.read_bytes() == new_build("v9.9.9")


# ---- the published releases --------------------------------------------------

@pytest.fixture(scope="module")
def releases(downloads):
    """v9.9.9 signed with the test key; v9.9.8 with its list changed after signing."""
    for version in ("v9.9.9", "v9.9.8"):
        d = downloads.dir(version)
        (d / ARCHIVE).write_bytes(tar_gz({"dist/vorn": new_build(version)}))
        sign_release(d, TEST_KEY, [ARCHIVE])
    sums = downloads.dir("v9.9.8") / "SHA256SUMS"
    sums.write_text(sums.read_text() + "\n")
    return downloads


def set_latest(releases, version):
    (releases.root / "downloads" / "latest").write_text(version + "\n")


needs_test_release = pytest.mark.skipif(not TEST_BIN.exists() or not TEST_KEY.exists(),
                                        reason=f"{TEST_BIN} is not built")


@needs_test_release
@pytest.mark.parametrize("how", ["latest", "no-engine", "html-engine"])
def test_update_from_the_releases(request, releases, tmp_path, run_copy, how):
    set_latest(releases, "v9.9.9")
    program = program_copy(tmp_path / "bin", TEST_BIN)
    original = program.read_bytes()
    args = ["--latest"] if how == "latest" else []
    if how == "html-engine":
        sim = request.getfixturevalue("sim_tls")
        request.getfixturevalue("sign_in")(sim)
        put(sim, "version.txt", "<html>no</html>")
    status, out, err = run_copy(program, "update", *args, env={"VORN_DOWNLOADS": releases.base})
    assert status == 0, err
    assert out == "Updated: vorn v9.9.9 (the new build)\n"
    assert f" to v9.9.9 from {releases.base}/v9.9.9\n" in err
    if how == "no-engine":
        assert err.startswith("No engine to take the CLI from, so from the published releases.\n")
    if how == "html-engine":
        assert err.startswith(f"{sim.url}/static/cli does not say which version it has - is the CLI published "
                              "there? - so from the published releases instead.\n")
    assert (program.parent / "vorn.old").read_bytes() == original


@needs_test_release
def test_a_release_whose_signature_fails(releases, tmp_path, run_copy):
    set_latest(releases, "v9.9.8")
    program = program_copy(tmp_path / "bin", TEST_BIN)
    original = program.read_bytes()
    status, out, err = run_copy(program, "update", "--latest", env={"VORN_DOWNLOADS": releases.base})
    assert (status, out) == (1, "")
    assert err.endswith("error: the release's signature does not check out\n"), err
    unchanged(program, original)


def test_a_newer_release_is_mentioned(sim_tls, sign_in, releases, program, run_copy):
    set_latest(releases, "v9.9.9")
    sign_in(sim_tls)
    publish(sim_tls, "v9.9.0")
    status, out, err = run_copy(program, "update", "--check", env={"VORN_DOWNLOADS": releases.base})
    assert status == 0, err
    assert out.startswith(f"{sim_tls.url}/static/cli has v9.9.0; this is ")
    assert err == "v9.9.9 is published - 'vorn update --latest' installs it, though the engine offers v9.9.0.\n"


@pytest.mark.parametrize("source", ["engine", "releases"])
def test_the_download_shows_a_counter_at_a_terminal(request, tmp_path, vorn_env, source):
    env = dict(vorn_env, TERM="xterm-256color", VORN_DOWNLOADS=NO_DOWNLOADS)
    args = ["update"]
    if source == "engine":
        sim = request.getfixturevalue("sim_tls")
        request.getfixturevalue("sign_in")(sim)
        publish(sim, "v9.9.9")
        program = program_copy(tmp_path / "bin")
    else:
        if not TEST_BIN.exists() or not TEST_KEY.exists():
            pytest.skip(f"{TEST_BIN} is not built")
        releases = request.getfixturevalue("releases")
        set_latest(releases, "v9.9.9")
        program = program_copy(tmp_path / "bin", TEST_BIN)
        env["VORN_DOWNLOADS"] = releases.base
        args.append("--latest")
    child = pexpect.spawn(str(program), args, env=env, encoding="utf-8", timeout=60, dimensions=(24, 120))
    try:
        child.expect(r"\rDownloading vorn_linux_amd64\.tar\.gz: [0-9.]+ [KM]?B of [0-9.]+ [KM]?B \(100%\), "
                     r"[0-9.]+ [KM]?B/s, took [^\r\n]+   \r\n")
        child.expect_exact("Updated: vorn v9.9.9 (the new build)")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0


def publish_program(sim, version, program):
    """Puts `program` (bytes) in the engine's CLI directory as the build of `version`."""
    archive = tar_gz({"vorn_linux_amd64/vorn": program})
    put(sim, "version.txt", version + "\n")
    put(sim, ARCHIVE, archive)
    put(sim, "checksums.txt", f"{sha256(archive)}  {ARCHIVE}\n")


@pytest.mark.parametrize("build, reason", [
    (b"not a program at all, only some text\n", "Exec format error"),
    (b"", "Exec format error"),
    (b"#!/bin/sh\necho 'vorn v9.9.9'\nexit 3\n", "exit status 3"),
    (b"#!/bin/sh\necho 'Welcome to another program'\n", "it answers 'version' with"),
    (b"#!/bin/sh\nexec sleep 60\n", "it did not say its version within 10 seconds"),
], ids=["text", "empty", "fails", "not-vorn", "hangs"])
def test_a_build_that_does_not_run_here_is_not_installed(sim_tls, sign_in, program, run_copy, build, reason):
    sign_in(sim_tls)
    original = program.read_bytes()
    publish_program(sim_tls, "v9.9.9", build)
    status, out, err = run_copy(program, "update")
    assert (status, out) == (1, ""), err
    assert "error: the new build does not run here - not installing it: " in err, err
    assert reason in err.splitlines()[-1], err
    unchanged(program, original)
    assert run_copy(program, "version")[0] == 0


def test_a_program_over_the_limit_is_not_unpacked_whole(sim_tls, sign_in, program, run_copy):
    sign_in(sim_tls)
    original = program.read_bytes()
    buf = io.BytesIO()
    size = (256 << 20) + 1
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        info = tarfile.TarInfo("vorn")
        info.size = size
        info.mode = 0o755

        class Zeros(io.RawIOBase):
            left = size

            def readinto(self, b):
                n = min(len(b), self.left)
                b[:n] = bytes(n)
                self.left -= n
                return n
        tar.addfile(info, Zeros())
    archive = buf.getvalue()
    put(sim_tls, "version.txt", "v9.9.9\n")
    put(sim_tls, ARCHIVE, archive)
    put(sim_tls, "checksums.txt", f"{sha256(archive)}  {ARCHIVE}\n")
    status, out, err = run_copy(program, "update")
    assert (status, out) == (1, "")
    assert err.endswith("error: vorn in the archive is larger than 268435456 bytes\n"), err
    unchanged(program, original)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["int", "term", "hup"])
def test_a_signal_before_the_swap_leaves_the_program_and_no_file(sim_tls, sign_in, program, vorn_env, sig):
    sign_in(sim_tls)
    original = program.read_bytes()
    # The new build is tried before it is put in place: this one takes its
    # time, so the signal comes while the new file is there.
    publish_program(sim_tls, "v9.9.9", b"#!/bin/sh\necho started > \"$0.tried\"\nexec sleep 60\n")
    env = dict(vorn_env, VORN_DOWNLOADS=NO_DOWNLOADS)
    proc = subprocess.Popen([str(program), "update"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True)
    try:
        deadline = time.monotonic() + 30
        while not list(program.parent.glob(".vorn-update-*.tried")) and time.monotonic() < deadline:
            time.sleep(0.05)
        tried = list(program.parent.glob(".vorn-update-*.tried"))
        assert tried, "the new build was never tried"
        for t in tried:
            t.unlink()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out) == (1, ""), err
    unchanged(program, original)
    # Nothing the try started is left running.
    assert subprocess.run(["pgrep", "-f", str(program.parent / ".vorn-update-")], capture_output=True).returncode == 1


@needs_test_release
def test_a_checksum_list_beyond_its_bound_is_not_read(releases, tmp_path, run_copy):
    """A list of checksums is a few lines: one of megabytes is not taken in."""
    d = releases.dir("v9.9.7")
    (d / ARCHIVE).write_bytes(tar_gz({"dist/vorn": new_build("v9.9.7")}))
    (d / "SHA256SUMS").write_bytes(b"0" * ((1 << 20) + 1))
    (d / "SHA256SUMS.sig").write_bytes(b"x")
    set_latest(releases, "v9.9.7")
    program = program_copy(tmp_path / "bin", TEST_BIN)
    original = program.read_bytes()
    status, out, err = run_copy(program, "update", "--latest", env={"VORN_DOWNLOADS": releases.base})
    assert (status, out) == (1, "")
    assert err.endswith(f"error: {releases.base}/v9.9.7/SHA256SUMS: the answer is longer than 1048576 bytes - "
                        "not read\n"), err
    unchanged(program, original)
