"""What a hostile engine, an odd settings directory or a careless user can give
vorn: it ends with an error line and status 1, never crashes, hangs, leaks a
secret or loses a setting.

Answers vorn-sim cannot give (deep nesting, a huge body, a huge header) come
from a tiny raw server of this module."""
import fcntl
import json
import os
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import VORN_BIN, starts_within
from raw_http import read_head


class RawServer:
    """Answers every connection with the bytes `reply()` gives, after the
    request's head; keeps the heads it received."""

    def __init__(self, reply):
        self.reply = reply
        self.heads = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                head = read_head(conn)
                if head is None:
                    continue
                self.heads.append(head.decode(errors="replace"))
                try:
                    for part in self.reply():
                        conn.sendall(part)
                except OSError:
                    pass  # the client gave up, as it should

    def close(self):
        self.sock.close()


@pytest.fixture
def raw_server():
    servers = []

    def start(reply):
        server = RawServer(reply)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def answer(body, status="200 OK", headers=()):
    def reply():
        head = [f"HTTP/1.1 {status}", "Content-Type: application/json",
                f"Content-Length: {len(body)}", "Connection: close", *headers]
        yield ("\r\n".join(head) + "\r\n\r\n").encode() + body
    return reply


def signed_in(config_dir, url, **extra):
    path = config_dir / "config.json"
    ctx = {"url": url, "token": "tok-123", "username": "admin", **extra}
    path.write_text(json.dumps({"current_context": "default", "contexts": {"default": ctx}}))
    os.chmod(path, 0o600)


def only_error(status, out, err):
    """One error line and status 1; returns the message."""
    assert status == 1, err
    assert err.startswith("error: ") and err.count("\n") == 1, err[:500]
    return err[len("error: "):-1]


# ---- 1. nesting -----------------------------------------------------------------

DEEP = b'[{"id": "vm-1", "name": "web", "x": ' + b"[" * 60000 + b"]" * 60000 + b"}]"


@pytest.mark.parametrize("args", [["vms", "ls", "-o", "json"], ["vms", "ls"], ["vms", "get", "web"],
                                  ["api", "get", "/servers"]])
def test_deep_nesting_is_refused(raw_server, run_vorn, config_dir, args):
    server = raw_server(answer(DEEP))
    signed_in(config_dir, server.url)
    status, out, err = run_vorn(*args)
    assert only_error(status, out, err) == "the engine's answer is nested too deeply (more than 256 levels)"
    assert out == ""


def test_deep_body_of_api_is_refused_before_sending(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("api", "post", "/networks", "-d", "[" * 300 + "]" * 300)
    assert only_error(status, out, err) == "the body is nested too deeply (more than 256 levels)"
    assert sim.requests() == []


def test_deep_contexts_file_reads_as_damaged(run_vorn, config_dir):
    text = '{"contexts": {"a": {"url": "https://a", "x": ' + "[" * 5000 + "]" * 5000 + "}}}"
    (config_dir / "config.json").write_text(text)
    status, out, err = run_vorn("context", "ls")
    assert status == 0, err
    assert "default" in out
    status, out, err = run_vorn("context", "add", "b", "https://b")
    assert "does not hold valid settings" in only_error(status, out, err)
    assert (config_dir / "config.json").read_text() == text


# ---- 2. and 11. durations -------------------------------------------------------

@pytest.mark.parametrize("value, message", [
    ("1" + "0" * 400 + "s", 'invalid argument "1' + "0" * 400 + 's" for "--timeout" flag: time: invalid duration'),
    ("0." + "0" * 400 + "1s", "--timeout must be more than 0s"),
    ("-5s", "--timeout must be more than 0s"),
    ("0", "--timeout must be more than 0s"),
])
@pytest.mark.parametrize("extra", [[], ["--help"]])
def test_timeout_out_of_range_or_not_positive(sim, sign_in, run_vorn, value, message, extra):
    sign_in(sim)
    status, out, err = run_vorn("vms", "start", "web-01", "--follow", f"--timeout={value}", *extra)
    assert only_error(status, out, err).startswith(message)
    assert sim.requests() == []


# ---- 3. huge answers ------------------------------------------------------------

def test_answer_that_says_it_is_too_large(raw_server, run_vorn, config_dir):
    def reply():
        yield (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
               b"Content-Length: 300000000\r\n\r\n[")
    server = raw_server(reply)
    signed_in(config_dir, server.url)
    status, out, err = run_vorn("vms", "ls", timeout=30)
    assert only_error(status, out, err) == "the engine's answer is larger than 256 MiB"


def test_answer_that_grows_too_large(raw_server, run_vorn, config_dir):
    block = b" " * (1 << 20)

    def reply():
        yield b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n["
        for _ in range(300):
            yield block
    server = raw_server(reply)
    signed_in(config_dir, server.url)
    status, out, err = run_vorn("vms", "ls", timeout=120)
    assert only_error(status, out, err) == "the engine's answer is larger than 256 MiB"


def test_a_listing_makes_no_room_for_the_answer_it_lets_go(raw_server, vorn_env, config_dir, tmp_path):
    """A listing read as it comes holds only what it has not read yet, not
    the whole declared length: 150 MB of VMs are listed in less address
    space than that (making room for it once ended the program from inside
    the transfer)."""
    import resource

    limit = 100 << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    if not starts_within(resource.RLIMIT_AS, limit, vorn_env):
        pytest.skip("this build cannot start in a limited address space (a sanitized build)")
    count, per_block = 200_000, 2_000
    blocks = []
    for start in range(0, count, per_block):
        blocks.append(b",".join(
            b'{"uuid":"7e000000-0000-4000-8000-%012d","name":"vm-%07d","status":"running","notes":"%s"}'
            % (i, i, b"n" * 640) for i in range(start, start + per_block)))
    body_length = 2 + sum(len(b) for b in blocks) + len(blocks) - 1

    def reply():
        # The head and the first records come together, as an engine sends them.
        yield (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
               b"Content-Length: %d\r\n\r\n[" % body_length) + blocks[0]
        for block in blocks[1:]:
            yield b"," + block
        yield b"]"
    server = raw_server(reply)
    signed_in(config_dir, server.url)
    out_path = tmp_path / "out"
    with open(out_path, "w") as out:
        proc = subprocess.run([str(VORN_BIN), "vms", "ls", "--plain"], env=vorn_env, stdout=out,
                              stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, preexec_fn=limited,
                              timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    with open(out_path) as out:
        assert sum(1 for _ in out) == count + 1


def test_huge_header_is_an_error_not_a_crash(sim, sign_in, run_vorn, config_dir):
    sign_in(sim)
    before = (config_dir / "config.json").read_text()
    sim.fault(path="/api/v1/servers", headers={"X-Vorn-Token": "t" * 1_000_000})
    status, out, err = run_vorn("vms", "ls")
    assert only_error(status, out, err) == f"{sim.url} answered with headers too large to read"
    assert (config_dir / "config.json").read_text() == before


# ---- 4. credentials in an address ------------------------------------------------

CREDENTIALS = "an engine address holds no user name or password - sign in with 'vorn login'"


@pytest.mark.parametrize("how", ["login", "url", "env", "context-add", "context-init"])
def test_credentials_in_an_address_are_refused(sim, run_vorn, config_dir, how):
    host = sim.url.split("://", 1)[1]
    address = f"http://bob:S3cretPW@{host}"
    runs = {
        "login": (["login", "--url", address, "-u", "admin"], None),
        "url": (["vms", "ls", "--url", address], None),
        "env": (["vms", "ls"], {"VORN_URL": address}),
        "context-add": (["context", "add", "prod", address], None),
        "context-init": (["context", "init", address], None),
    }
    args, env = runs[how]
    status, out, err = run_vorn(*args, input=sim.admin_password + "\n", env=env)
    assert only_error(status, out, err) == CREDENTIALS
    assert "S3cretPW" not in out + err
    assert not (config_dir / "config.json").exists()
    assert sim.requests() == []


def test_stored_address_with_credentials_is_never_sent(sim, run_vorn, config_dir):
    host = sim.url.split("://", 1)[1]
    signed_in(config_dir, f"http://bob:S3cretPW@{host}")
    status, out, err = run_vorn("vms", "ls")
    assert only_error(status, out, err) == CREDENTIALS
    assert sim.requests() == []


# ---- 5. a password that is not UTF-8 ----------------------------------------------

def test_password_not_utf8_is_refused_unseen(sim, vorn_env, config_dir):
    proc = subprocess.run([str(VORN_BIN), "login", "--url", sim.url, "-u", "admin"], input=b"pa\xffss\n",
                          capture_output=True, env=vorn_env, timeout=30)
    assert proc.returncode == 1
    assert proc.stdout == b""
    assert proc.stderr == b"error: the password is not valid UTF-8\n"
    assert sim.requests() == []


# ---- 6. the contexts file is not a regular file ------------------------------------

@pytest.mark.parametrize("kind", ["fifo", "dev-zero", "too-large"])
def test_contexts_file_that_is_not_a_regular_file(run_vorn, config_dir, kind):
    path = config_dir / "config.json"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "dev-zero":
        path.symlink_to("/dev/zero")
    else:
        path.write_text('{"contexts": {"a": {"url": "' + "x" * (17 << 20) + '"}}}')
    status, out, err = run_vorn("context", "ls", "-o", "json", timeout=20)
    assert status == 0, err
    assert [row["name"] for row in json.loads(out)] == ["default"]
    status, out, err = run_vorn("context", "add", "prod", "https://prod", timeout=20)
    assert only_error(status, out, err) == (
        f"{path} does not hold valid settings - fix or move it; it was left as it is")
    if kind == "fifo":
        assert stat.S_ISFIFO(os.lstat(path).st_mode)
    elif kind == "dev-zero":
        assert os.readlink(path) == "/dev/zero"


# ---- 7. the save lock ----------------------------------------------------------------

@pytest.fixture
def held_lock(config_dir):
    """The lock of the contexts file, held as another vorn's save would."""
    fd = os.open(config_dir / "config.json.lock", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    yield
    os.close(fd)


def test_lock_wait_gives_up_after_ten_seconds(run_vorn, config_dir, held_lock):
    start = time.monotonic()
    status, out, err = run_vorn("context", "add", "prod", "https://prod", timeout=30)
    took = time.monotonic() - start
    path = config_dir / "config.json"
    assert only_error(status, out, err) == f"another vorn is saving {path} - try again"
    assert 9 <= took < 15
    assert not path.exists()


def test_lock_wait_ends_with_ctrl_c(vorn_env, config_dir, held_lock):
    proc = subprocess.Popen([str(VORN_BIN), "context", "add", "prod", "https://prod"], env=vorn_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    time.sleep(2)  # well inside the 10-second wait, also for a slow (sanitized) start
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=5)
    assert time.monotonic() - start < 2
    assert proc.returncode == 1
    assert err.decode() == f"error: stopped waiting to save {config_dir / 'config.json'}\n"


# ---- 8., 9. and 10. saving ---------------------------------------------------------

def test_save_through_a_link_keeps_the_link(sim, run_vorn, config_dir, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    target = real / "contexts.json"
    target.write_text(json.dumps({"current_context": "default",
                                  "contexts": {"default": {"url": sim.url, "token": "old-token"}}}))
    os.chmod(target, 0o644)
    (config_dir / "config.json").symlink_to(target)
    status, out, err = run_vorn("login", "-u", "admin", input=sim.admin_password + "\n")
    assert status == 0, err
    assert os.readlink(config_dir / "config.json") == str(target)
    saved = json.loads(target.read_text())
    assert saved["contexts"]["default"]["token"] not in ("", "old-token")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert [p.name for p in config_dir.iterdir() if ".tmp-" in p.name] == []
    assert [p.name for p in real.iterdir()] == ["contexts.json"]


def test_stale_temporary_files_are_removed(run_vorn, config_dir):
    stale = config_dir / "config.json.tmp-Ab12Cd"
    fresh = config_dir / "config.json.tmp-Ef34Gh"
    for path in (stale, fresh):
        path.write_text('{"contexts": {"default": {"token": "leaked"}}}')
    an_hour_ago = time.time() - 3600
    os.utime(stale, (an_hour_ago, an_hour_ago))
    status, out, err = run_vorn("context", "add", "prod", "https://prod")
    assert status == 0, err
    assert not stale.exists()
    assert fresh.exists()  # a save of another vorn may be writing it


def test_unknown_keys_survive_a_save(run_vorn, config_dir):
    path = config_dir / "config.json"
    path.write_text(json.dumps({
        "current_context": "a",
        "contexts": {"a": {"url": "https://a", "colour": "blue", "proxy": {"host": "p", "port": 3128}}},
        "telemetry": False,
    }))
    status, out, err = run_vorn("context", "add", "b", "https://b")
    assert status == 0, err
    saved = json.loads(path.read_text())
    assert saved["telemetry"] is False
    assert saved["contexts"]["a"]["colour"] == "blue"
    assert saved["contexts"]["a"]["proxy"] == {"host": "p", "port": 3128}
    assert saved["contexts"]["b"] == {"url": "https://b"}


# ---- 13. what the engine's faults can do -------------------------------------------

def test_fault_headers_without_a_status_reach_the_ordinary_answer(sim, sign_in, run_vorn, config_dir):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", headers={"X-Vorn-Token": "renewed-token"})
    status, out, err = run_vorn("vms", "ls")
    assert status == 0, err
    assert json.loads((config_dir / "config.json").read_text())["contexts"]["default"]["token"] == "renewed-token"


def test_fault_headers_up_to_a_mebibyte_are_answered(sim, sign_in):
    token = sim.session()
    sim.fault(path="/api/v1/servers", status=200, body="[]", headers={"X-Big": "b" * 1_000_000})
    # Read by hand: Python's own client stops at 64 KiB a line.
    with socket.create_connection(sim.host_port, timeout=30) as conn:
        conn.sendall(f"GET /api/v1/servers HTTP/1.1\r\nHost: sim\r\nAuthorization: Bearer {token}\r\n"
                     "Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := conn.recv(1 << 16):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 200 OK"
    assert "X-Big: " + "b" * 1_000_000 in lines
    assert body == b"[]"
    with pytest.raises(Exception, match="at most 1 MiB"):
        sim.fault(path="/api/v1/servers", headers={"X-Big": "b" * (1 << 20)})


# ---- 12. error answers -------------------------------------------------------------

def test_error_answer_text_is_cut(sim, sign_in, run_vorn):
    sign_in(sim)
    page = "Ooops " * 350_000
    sim.fault(path="/api/v1/servers", status=500, body=page, content_type="text/plain")
    status, out, err = run_vorn("vms", "ls")
    assert only_error(status, out, err) == page[:1000] + "..."
