"""Moving image data: upload, download, fetch, convert, backups, restore, and
the images' own change of size and pool, against vorn-sim."""

import hashlib
import json
import os
import signal
import subprocess
import time

import pexpect
import pytest

from conftest import VORN_BIN

DISK = "1a000000-0000-4000-8000-000000000001"
RAW = "1a000000-0000-4000-8000-000000000002"
WIN = "1a000000-0000-4000-8000-000000000003"
NOPATH = "1a000000-0000-4000-8000-000000000004"
DOTS = "1a000000-0000-4000-8000-000000000005"
CTRL = "1a000000-0000-4000-8000-000000000006"
HIDDEN = "1a000000-0000-4000-8000-000000000007"

DISK_SIZE = 3 * 1024 * 1024 + 17

STATE = {
    "users": [{"username": "admin", "privileges": "a"}, {"username": "alice"}],
    "images": [
        {"uuid": DISK, "name": "disk1", "type": "qcow2", "status": "unused",
         "path": "/mnt/vorn/images/admin/disk1.qcow2", "realsize": DISK_SIZE,
         "virtualsize": 10 * 2**30, "backup": "disk1.1700000000.bak", "btime": 1700000000},
        {"uuid": RAW, "name": "raw1", "type": "raw", "status": "unused",
         "path": "/mnt/vorn/images/admin/raw1.img", "realsize": 1000},
        {"uuid": WIN, "name": "win", "type": "vhd", "status": "unused",
         "path": "C:\\images\\win.vhd", "realsize": 10},
        {"uuid": NOPATH, "name": "nopath", "type": "qcow2", "status": "unused", "realsize": 10},
        {"uuid": DOTS, "name": "dots", "type": "qcow2", "status": "unused",
         "path": "/mnt/vorn/images/..", "realsize": 10},
        {"uuid": CTRL, "name": "ctrl", "type": "qcow2", "status": "unused",
         "path": "/mnt/vorn/images/evil\x1b[2J.qcow2", "realsize": 10},
        {"uuid": HIDDEN, "name": "hidden", "type": "raw", "status": "unused",
         "path": "/mnt/vorn/images/.bashrc", "realsize": 10},
    ],
    "image_backups": {
        RAW: [{"name": "current", "time": 1700000000}, {"name": "older", "time": "yesterday"}],
    },
}

pytestmark = pytest.mark.sim_state(STATE)

NO_NAME = "no file name to write to - say one with --to"


def pattern(size):
    """The bytes vorn-sim serves for an image it holds no upload of."""
    block = bytes(range(251))
    whole, part = divmod(size, 251)
    return block * whole + block[:part]


def api_requests(engine, method=None):
    return [r for r in engine.requests() if method is None or r["method"] == method]


def transfer(engine, **settings):
    return engine.control("POST", "transfer", settings)


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir())


# ---- upload ------------------------------------------------------------------

def test_upload_streams_the_file_and_the_engine_hashes_it(sim, sign_in, run_vorn, tmp_path):
    sign_in(sim)
    src = tmp_path / "big disk.qcow2"
    chunk = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(src, "wb") as f:
        for i in range(200):
            piece = chunk[i:] + chunk[:i]
            f.write(piece)
            digest.update(piece)
    size = src.stat().st_size

    status, out, err = run_vorn("images", "upload", src, "--pool", "1", timeout=120)
    assert status == 0, err
    assert err == ""  # no counter without a terminal
    up = sim.control("GET", "transfer")["uploads"]
    assert up[0]["bytes"] == size and up[0]["sha256"] == digest.hexdigest()
    assert out == f"Created image big disk.qcow2 ({up[0]['uuid']})\n"
    post = api_requests(sim, "POST")[0]
    assert post["path"] == "/api/v1/images/upload"
    assert post["query"] == "filename=big+disk.qcow2&storagepool=1"
    assert post["headers"]["content-length"] == str(size)
    assert post["headers"]["content-type"] == "application/octet-stream"
    assert "transfer-encoding" not in post["headers"]

    # And back again, byte for byte.
    status, out, err = run_vorn("images", "download", "big disk.qcow2", "--to", tmp_path / "back", timeout=120)
    assert status == 0, err
    back = hashlib.sha256((tmp_path / "back").read_bytes()).hexdigest()
    assert back == digest.hexdigest()


def test_upload_of_an_empty_file(sim, sign_in, run_vorn, tmp_path):
    sign_in(sim)
    (tmp_path / "empty.img").write_bytes(b"")
    status, out, err = run_vorn("images", "upload", tmp_path / "empty.img", "--name", "blank", "-o", "json")
    assert status == 0, err
    answer = json.loads(out)
    assert answer["name"] == "blank" and answer["uuid"]
    assert sim.control("GET", "transfer")["uploads"][0]["bytes"] == 0
    assert api_requests(sim, "POST")[0]["headers"]["content-length"] == "0"


def test_upload_takes_only_regular_files(sim, sign_in, run_vorn, tmp_path):
    sign_in(sim)
    (tmp_path / "dir").mkdir()
    os.mkfifo(tmp_path / "fifo")
    cases = [
        (tmp_path / "dir", f"error: {tmp_path / 'dir'} is a directory\n"),
        (tmp_path / "fifo", f"error: {tmp_path / 'fifo'} is not a regular file\n"),
        (tmp_path / "missing", f"error: open {tmp_path / 'missing'}: No such file or directory\n"),
    ]
    for path, message in cases:
        status, out, err = run_vorn("images", "upload", path, timeout=10)
        assert (status, out, err) == (1, "", message)
    assert api_requests(sim) == []


def test_engine_refusing_an_upload(sim, sign_in, run_vorn, tmp_path):
    sign_in(sim)
    (tmp_path / "a.iso").write_bytes(b"x" * 1000)
    sim.fault(method="POST", path="/api/v1/images/upload", status=507, body='{"detail": "the pool is full"}')
    status, out, err = run_vorn("images", "upload", tmp_path / "a.iso")
    assert (status, out, err) == (1, "", "error: the pool is full\n")


# ---- download ----------------------------------------------------------------

@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
def test_download_into_a_directory_twice(sim, sign_in, run_vorn, tmp_path, chunked):
    sign_in(sim)
    transfer(sim, chunked=chunked)
    into = tmp_path / "into"
    into.mkdir()
    status, out, err = run_vorn("images", "download", "disk1", "--to", into)
    assert status == 0, err
    target = into / "disk1.qcow2"
    assert out == f"Saved disk1 to {target}\n"
    assert err == ""
    assert target.read_bytes() == pattern(DISK_SIZE)
    assert oct(target.stat().st_mode & 0o777) == "0o644"
    before = target.stat().st_mtime_ns

    status, out, err = run_vorn("images", "download", "disk1", "--to", into)
    assert (status, out) == (1, "")
    assert err == f"error: {target} is already there - move it, or say another with --to\n"
    assert target.stat().st_mtime_ns == before
    assert leftovers(into) == ["disk1.qcow2"]


def test_download_names_the_file_safely(sim, sign_in, run_vorn, tmp_path):
    sign_in(sim)
    cases = [("win", "win.vhd"), ("nopath", None), ("dots", None), ("ctrl", None)]
    for name, file in cases:
        status, out, err = run_vorn("images", "download", name, "--to", tmp_path)
        if file is None:
            assert (status, err) == (1, f"error: {NO_NAME}\n"), name
        else:
            assert status == 0, err
            assert (tmp_path / file).read_bytes() == pattern(10)
    assert leftovers(tmp_path) == ["home", "vorn-config", "win.vhd"]
    # Without --to it lands in the current directory; an explicit file name
    # is taken as it is.
    status, _, err = run_vorn("images", "download", "nopath", "--to", tmp_path / "mine.qcow2")
    assert status == 0, err
    status, _, err = run_vorn("images", "download", "nopath", "--to", "")
    assert (status, err) == (1, f"error: {NO_NAME}\n")


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
def test_a_body_cut_midway_leaves_no_file(sim, sign_in, run_vorn, tmp_path, chunked):
    sign_in(sim)
    transfer(sim, chunked=chunked, cut_after=1 << 20)
    status, out, err = run_vorn("images", "download", "disk1", "--to", tmp_path / "d.qcow2")
    assert (status, out) == (1, "")
    assert err.startswith("error: the download did not finish: "), err
    assert "Saved" not in err
    assert leftovers(tmp_path) == ["home", "vorn-config"]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["int", "term", "hup"])
def test_a_stalled_body_interrupted(sim, sign_in, vorn_env, tmp_path, sig):
    sign_in(sim)
    transfer(sim, cut_after=1 << 20, stall_at_cut=True)
    into = tmp_path / "into"
    into.mkdir()
    proc = subprocess.Popen([str(VORN_BIN), "images", "download", "disk1", "--to", str(into)], env=vorn_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:  # until the first MB is written
            parts = list(into.iterdir())
            if parts and parts[0].stat().st_size >= 1 << 20:
                break
            time.sleep(0.05)
        assert [p.name for p in parts][0].startswith("disk1.qcow2.")
        assert proc.poll() is None
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert (proc.returncode, out) == (1, "")
    assert err.startswith("error: the download did not finish: "), err
    assert leftovers(into) == []


def test_a_file_size_limit_fails_the_download_and_leaves_no_file(sim, sign_in, vorn_env, tmp_path):
    import resource

    sign_in(sim)
    into = tmp_path / "into"
    into.mkdir()
    proc = subprocess.run([str(VORN_BIN), "images", "download", "disk1", "--to", str(into)], env=vorn_env,
                          capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20)))
    assert (proc.returncode, proc.stdout) == (1, ""), proc.stderr
    assert proc.stderr.startswith("error: the download did not finish: "), proc.stderr
    assert "File too large" in proc.stderr
    assert leftovers(into) == []


def test_a_hidden_file_name_is_written_only_when_named(sim, sign_in, run_vorn, tmp_path, monkeypatch):
    sign_in(sim)
    refused = "error: the engine names the file .bashrc - a hidden file is written only when --to names it\n"
    monkeypatch.chdir(tmp_path)
    for args in (["--to", tmp_path], []):
        status, _, err = run_vorn("images", "download", "hidden", *args)
        assert (status, err) == (1, refused)
    assert not (tmp_path / ".bashrc").exists()
    status, _, err = run_vorn("images", "download", "hidden", "--to", tmp_path / ".bashrc")
    assert status == 0, err
    assert (tmp_path / ".bashrc").read_bytes() == pattern(10)


def test_engine_refusing_a_download(sim, sign_in, run_vorn, tmp_path):
    sign_in(sim)
    sim.fault(method="GET", path=f"/api/v1/images/{DISK}/download", status=403,
              body='{"detail": "downloads are switched off"}')
    status, out, err = run_vorn("images", "download", "disk1", "--to", tmp_path)
    assert (status, out, err) == (1, "", "error: downloads are switched off\n")
    assert leftovers(tmp_path) == ["home", "vorn-config"]


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
def test_counter_at_a_terminal(sim, sign_in, spawn_vorn, tmp_path, chunked):
    sign_in(sim)
    transfer(sim, chunked=chunked)
    child = spawn_vorn("images", "download", "disk1", "--to", tmp_path)
    total = "3.0 MB of 3.0 MB (100%)" if not chunked else "Downloading disk1: 3.0 MB, "
    child.expect_exact(total)
    child.expect_exact(f"Saved disk1 to {tmp_path / 'disk1.qcow2'}")
    child.expect(pexpect.EOF)
    text = child.logfile_read.text()
    assert "\rDownloading disk1: " in text
    assert (" of " in text) == (not chunked)


def test_counter_of_an_upload_at_a_terminal(sim, sign_in, spawn_vorn, tmp_path):
    sign_in(sim)
    (tmp_path / "u.raw").write_bytes(b"\0" * (5 << 20))
    child = spawn_vorn("images", "upload", tmp_path / "u.raw")
    child.expect(r"Uploading u\.raw: 5\.0 MB of 5\.0 MB \(100%\), [0-9.]+ [KMG]?B/s, took [^\r\n]+   \r\n")
    child.expect_exact("Created image u.raw (")
    child.expect(pexpect.EOF)


def test_counter_shows_the_rate_and_time_left_then_the_whole(sim, sign_in, spawn_vorn, tmp_path):
    sign_in(sim)
    transfer(sim, pace=1 << 20)  # about three seconds for disk1
    child = spawn_vorn("images", "download", "disk1", "--to", tmp_path)
    # Before a second has passed: how much, of how much, nothing more.
    child.expect(r"\rDownloading disk1: [0-9.]+ [KM]?B of 3\.0 MB \(\d+%\)   \r")
    # Then the rate of the last seconds and the time left.
    child.expect(r"\rDownloading disk1: [0-9.]+ [KM]?B of 3\.0 MB \(\d+%\), [0-9.]+ [KM]?B/s, \d+s left   \r")
    # At the end the average rate and the time it all took.
    child.expect(r"\rDownloading disk1: 3\.0 MB of 3\.0 MB \(100%\), [0-9.]+ [KM]?B/s, took \d+s   \r\n")
    child.expect_exact(f"Saved disk1 to {tmp_path / 'disk1.qcow2'}")
    child.expect(pexpect.EOF)


def test_counter_in_a_narrow_terminal_is_cut_to_fit(sim, sign_in, spawn_vorn, tmp_path):
    sign_in(sim)
    transfer(sim, pace=2 << 20)
    child = spawn_vorn("images", "download", "disk1", "--to", tmp_path, dimensions=(24, 40))
    child.expect_exact("Saved disk1 to ")
    child.expect(pexpect.EOF)
    drawn = [part.rstrip("\n") for line in child.logfile_read.text().split("\r\n")
             for part in line.split("\r") if part.startswith("Downloading")]
    assert len(drawn) >= 2, drawn
    assert all(len(part) <= 39 for part in drawn), drawn
    assert drawn[-1].startswith("Downloading disk1: 3.0 MB of 3.0 MB "), drawn


# ---- the engine's own moves ----------------------------------------------------

def test_fetch(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("images", "fetch", "https://example.test/cloud/debian.qcow2")
    assert status == 0, err
    assert out == "Fetching debian.qcow2 from https://example.test/cloud/debian.qcow2\n"
    status, out, err = run_vorn("images", "fetch", "https://example.test/x.iso", "--name", "x", "--pool", "2",
                                "-o", "json")
    assert status == 0, err
    assert json.loads(out)["name"] == "x"
    bodies = [json.loads(r["body"]) for r in api_requests(sim, "POST")]
    assert bodies == [{"url": "https://example.test/cloud/debian.qcow2", "storagepool": 0},
                      {"url": "https://example.test/x.iso", "storagepool": 2, "name": "x"}]

    sim.fault(method="POST", path="/api/v1/images/download", status=200, body="{}")
    status, out, _ = run_vorn("images", "fetch", "https://example.test/y.iso")
    assert out == "Fetching it - it appears in 'vorn images ls' when it is done\n"


def test_convert_reports_per_image(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("images", "convert", "raw1", "disk1")
    assert status == 1
    assert out == "Converting raw1\n"
    assert err == "disk1: disk1 is qcow2 already\nerror: 1 of 2 failed\n"
    assert [r["path"] for r in api_requests(sim, "POST")] == [f"/api/v1/images/{RAW}/convert",
                                                               f"/api/v1/images/{DISK}/convert"]


def test_backups(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("images", "backups", "disk1")
    assert status == 0, err
    rows = [line.split("  ")[0] for line in out.splitlines()]
    assert rows[0] == "BACKUP" and rows[1] == "disk1.1700000000.bak"

    status, out, err = run_vorn("images", "backups", "raw1")
    assert (status, out, err) == (0, "", "There are no backups of raw1.\n")
    status, out, err = run_vorn("images", "backups", "raw1", "-o", "json")
    assert status == 0, err
    assert [b["name"] for b in json.loads(out)] == ["current", "older"]


def test_restore(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("images", "restore", "disk1")
    assert (status, out, err) == (1, "", "error: which backup? --backup is one from 'vorn images backups'\n")
    assert api_requests(sim) == []

    status, out, err = run_vorn("images", "restore", "disk1", "--backup", "disk1.1700000000.bak")
    assert status == 0, err
    assert out == "Restoring disk1 from disk1.1700000000.bak\n"
    post = api_requests(sim, "POST")[0]
    assert post["path"] == f"/api/v1/images/{DISK}/restore"
    assert json.loads(post["body"]) == {"backup": "disk1.1700000000.bak"}


# ---- size and pool ----------------------------------------------------------------

def test_set_sends_size_and_pool_last_each_on_its_own(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("images", "set", "disk1", "pool=1", "size=20", "notes=grown")
    assert status == 0, err
    assert out == "Saved disk1\n"
    puts = [json.loads(r["body"]) for r in api_requests(sim, "PUT")]
    assert puts == [{"notes": "grown"}, {"virtualsize": 21474836480}, {"storagepool": 1}]


@pytest.mark.parametrize("change, message", [
    ("size=abc", "size is a whole number of GB"),
    ("size=0", "size is a whole number of GB"),
    ("size=8589934592", "size is a whole number of GB"),  # more bytes than 64 bits hold
    ("pool=one", "pool is a storage pool's number - see 'vorn images pools'"),
    ("pool=99999999999999999999", "pool is a storage pool's number - see 'vorn images pools'"),
])
def test_set_refuses_bad_size_or_pool_before_sending(sim, sign_in, run_vorn, change, message):
    sign_in(sim)
    status, out, err = run_vorn("images", "set", "disk1", "notes=x", change)
    assert (status, out, err) == (1, "", f"error: {message}\n")
    assert api_requests(sim) == []


def test_set_help_lists_size_and_pool(sim, run_vorn):
    status, out, _ = run_vorn("images", "set", "--help")
    assert status == 0
    assert "  size            its size, in GB - an image can only grow" in out
    assert "  pool            which storage pool it is on (see 'vorn images pools') - moves its data" in out


def test_a_file_that_grows_while_it_is_sent_is_not_cut_silently(sim, sign_in, vorn_env, tmp_path):
    sign_in(sim)
    src = tmp_path / "growing.img"
    with open(src, "wb") as f:
        f.truncate(512 << 20)
    proc = subprocess.Popen([str(VORN_BIN), "images", "upload", str(src)], env=vorn_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Once vorn reads the file (it has its size by then), more is written.
        deadline = time.monotonic() + 20
        grown = False
        while not grown and time.monotonic() < deadline and proc.poll() is None:
            for fd in os.listdir(f"/proc/{proc.pid}/fd"):
                try:
                    if os.readlink(f"/proc/{proc.pid}/fd/{fd}") != str(src):
                        continue
                    pos = int(open(f"/proc/{proc.pid}/fdinfo/{fd}").read().split()[1])
                except (OSError, ValueError):
                    continue
                if pos > 0:
                    with open(src, "ab") as f:
                        f.write(b"more" * 1024)
                    grown = True
            time.sleep(0.001)
        assert grown, "the upload was over before the file could grow"
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert (proc.returncode, out) == (1, ""), err
    assert err == f"error: {src} changed while it was sent\n"
