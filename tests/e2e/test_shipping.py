"""vorn as users get it: the release directories made by scripts/release.sh
(installed from by `vorn update`), install.sh, `cmake --install`, the manual
pages and `vorn --version`."""

import gzip
import os
import shutil
import subprocess
import time

import pytest

from conftest import ROOT, VORN_BIN
from selfcopy import NO_DOWNLOADS, own_version, program_copy
from sshd import downloads  # noqa: F401 (fixture)

BUILD = VORN_BIN.parent
TEST_BIN = BUILD / "tests" / "vorn-test-release"
TEST_KEY = BUILD / "tests" / "release-test-key.pem"
DOCS = BUILD / "docs"
ARCHIVE = "vorn_linux_amd64.tar.gz"

needs_docs = pytest.mark.skipif(not (DOCS / "stamp").exists(), reason=f"{BUILD} has no manual pages (a sanitized build)")


def run(args, env=None, **kw):
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, timeout=120, **kw)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    if not TEST_KEY.exists():
        pytest.skip(f"{TEST_KEY} is not made")
    out = tmp_path_factory.mktemp("published") / "release"
    status, stdout, err = run([ROOT / "scripts" / "release.sh", "--key", TEST_KEY, "--program", VORN_BIN,
                               "--out", out, "--base", "http://127.0.0.1:9/static/cli"])
    assert status == 0, err
    return out


def test_release_makes_both_directories(published):
    version = own_version(VORN_BIN)
    cli = published / "cli"
    assert sorted(p.name for p in cli.iterdir()) == [
        "checksums.txt", "install.sh", "version.txt", ARCHIVE]
    assert (cli / "version.txt").read_text() == version + "\n"
    rel = published / "downloads" / version
    assert sorted(p.name for p in rel.iterdir()) == ["SHA256SUMS", "SHA256SUMS.sig", ARCHIVE]
    assert (rel / ARCHIVE).read_bytes() == (cli / ARCHIVE).read_bytes()
    assert len((rel / "SHA256SUMS.sig").read_bytes()) == 64
    assert (published / "downloads" / "latest").read_text().strip() == version
    assert 'default_base="http://127.0.0.1:9/static/cli"' in (cli / "install.sh").read_text()


def test_release_refuses_a_key_it_cannot_sign_with(tmp_path):
    not_a_key = tmp_path / "key.pem"
    not_a_key.write_text("not a key\n")
    status, _, err = run([ROOT / "scripts" / "release.sh", "--key", not_a_key, "--program", VORN_BIN,
                          "--out", tmp_path / "out"])
    assert status == 1
    assert "is not an Ed25519 private key" in err
    assert not (tmp_path / "out").exists()


@pytest.mark.skipif(not TEST_BIN.exists(), reason=f"{TEST_BIN} is not built")
def test_update_latest_installs_a_published_release(published, downloads, tmp_path, vorn_env):  # noqa: F811
    shutil.copytree(published / "downloads", downloads.root / "downloads", dirs_exist_ok=True)
    version = own_version(VORN_BIN)
    program = program_copy(tmp_path / "bin", TEST_BIN)
    env = dict(vorn_env, VORN_DOWNLOADS=downloads.base)
    status, out, err = run([program, "update", "--latest", "--force"], env=env)
    assert status == 0, err
    assert out.startswith(f"Updated: vorn {version} ("), out
    # The stripped build from the archive is in place and runs.
    assert program.stat().st_size < TEST_BIN.stat().st_size
    assert run([program, "version"])[1].startswith(f"vorn {version} (")


def test_update_installs_from_an_engines_cli_directory(published, sim_tls, sign_in, tmp_path, vorn_env):
    for f in (published / "cli").iterdir():
        status, _, body = sim_tls.request("PUT", "/_sim/cli/" + f.name, f.read_bytes())
        assert status == 200, body
    sign_in(sim_tls)
    version = own_version(VORN_BIN)
    program = program_copy(tmp_path / "bin")
    status, out, err = run([program, "update", "--force"], env=dict(vorn_env, VORN_DOWNLOADS=NO_DOWNLOADS))
    assert status == 0, err
    assert f"from {sim_tls.url}/static/cli" in err
    assert out.startswith(f"Updated: vorn {version} ("), out


@pytest.fixture
def served_cli(published, downloads):  # noqa: F811
    """Copies of the CLI directory served over loopback: as made, with its
    archive tampered with, and with a checksum list that names another file.
    Gives the address of each."""
    made = {}
    for name in ("cli", "cli-tampered", "cli-unlisted"):
        shutil.copytree(published / "cli", downloads.dir(name), dirs_exist_ok=True)
        made[name] = downloads.base + "/" + name
    with open(downloads.dir("cli-tampered") / ARCHIVE, "ab") as f:
        f.write(b"\0")
    (downloads.dir("cli-unlisted") / "checksums.txt").write_text("0" * 64 + "  vorn_other.tar.gz\n")
    return made


def install_env(tmp_path, dest):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    return {"PATH": "/usr/bin:/bin", "HOME": str(home), "VORN_INSTALL_DIR": str(dest), "LANG": "C.UTF-8"}


def test_install_sh_installs_the_checked_build(published, served_cli, tmp_path):
    dest = tmp_path / "prefix" / "bin"
    status, out, err = run(["sh", published / "cli" / "install.sh", served_cli["cli"]], env=install_env(tmp_path, dest))
    assert status == 0, err
    assert sorted(p.name for p in dest.iterdir()) == ["vorn"]
    version = own_version(VORN_BIN)
    assert run([dest / "vorn", "version"])[1].startswith(f"vorn {version} (")
    assert f"Installed: vorn {version}" in err
    assert f"{dest} is not on your PATH" in err


@pytest.mark.parametrize("where, says", [
    ("cli-tampered", "does not match its checksum - not installing it"),
    ("cli-unlisted", f"lists no checksum for {ARCHIVE} - not installing it"),
])
def test_install_sh_refuses_an_archive_that_does_not_check_out(published, served_cli, tmp_path, where, says):
    dest = tmp_path / "prefix" / "bin"
    status, out, err = run(["sh", published / "cli" / "install.sh", served_cli[where]], env=install_env(tmp_path, dest))
    assert status == 1
    assert says in err
    assert not dest.exists()


@needs_docs
def test_cmake_install_puts_each_file_where_it_belongs(tmp_path):
    prefix = tmp_path / "prefix"
    status, out, err = run(["cmake", "--install", BUILD, "--prefix", prefix])
    assert status == 0, err
    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    pages = sorted(p.name for p in (DOCS / "man").glob("*.1"))
    assert "vorn.1" in pages and "vorn-vms-ls.1" in pages
    assert installed == sorted([
        "bin/vorn",
        "share/bash-completion/completions/vorn",
        "share/zsh/vendor-completions/_vorn",
        "share/fish/vendor_completions.d/vorn.fish",
        *(f"share/man/man1/{p}.gz" for p in pages),
    ])
    assert gzip.decompress((prefix / "share/man/man1/vorn.1.gz").read_bytes()) == (DOCS / "man/vorn.1").read_bytes()
    assert (prefix / "share/bash-completion/completions/vorn").read_text() == run([VORN_BIN, "completion", "bash"])[1]


@needs_docs
def test_every_manual_page_renders_without_warnings():
    pages = sorted((DOCS / "man").glob("*.1"))
    env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
    status, out, err = run(["man", "--warnings", "-l", *pages], env=env)
    if err:
        # Name the pages that warn.
        bad = [p.name for p in pages if run(["man", "--warnings", "-l", p], env=env)[2]]
        pytest.fail(f"warnings from {bad}:\n{err}")
    assert status == 0


@needs_docs
def test_the_manual_holds_what_help_says():
    root = (DOCS / "man" / "vorn.1").read_text()
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
                    "SEE ALSO"):
        assert f"\n.SH {section}\n" in root, section
    env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
    shown = run(["man", "-l", DOCS / "man" / "vorn-vms-ls.1"], env=env)[1]
    assert "vorn-vms-ls - " in shown
    assert "GLOBAL OPTIONS" in shown and "--output" in shown


def test_version_flag_says_what_version_says():
    assert run([VORN_BIN, "--version"]) == run([VORN_BIN, "version"])


def test_the_demo_can_be_kept_running(tmp_path):
    if not (BUILD / "sim" / "vorn-sim").exists():
        pytest.skip("the demo runs vorn-sim from vorn's own build, and this one has none (the sanitized build)")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    env.update(SKIP_BUILD="1", BUILD=str(BUILD), TMPDIR=str(tmp_path), HOME=str(tmp_path))
    status, out, err = run([ROOT / "scripts" / "demo.sh", "--keep"], env=env, cwd=ROOT)
    assert status == 0, err
    pasted = out[out.index("To use it from your shell, paste:"):]
    lines = [line.strip() for line in pasted.splitlines() if line.startswith("  ")]
    config = next(line for line in lines if line.startswith("export VORN_CONFIG_DIR="))
    config_dir = config.split("=", 1)[1].strip('"')
    stop = next(line for line in lines if line.startswith("kill "))
    pid = int(stop.split()[1].rstrip(";"))
    try:
        # The lines work as they are, in a shell of their own.
        status, said, err = run(["bash", "-c", "\n".join(lines[:3])], env={**env, "PATH": os.environ["PATH"]})
        assert status == 0, err
        assert "admin" in said and "demo" in said
    finally:
        status, _, err = run(["bash", "-c", stop], env=env)
    assert status == 0, err
    assert not os.path.exists(config_dir)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    else:
        pytest.fail("the demo engine is still running")
