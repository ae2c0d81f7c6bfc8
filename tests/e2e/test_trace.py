"""When something goes wrong: the request trace (--debug, VORN_DEBUG), readable
failures, the notice of a slow engine and the retries of safe requests,
against vorn-sim."""

import json
import re
import signal
import subprocess
import time

import pexpect
import pytest

from conftest import VORN_BIN

CODE = "482913"  # the two-factor code of the signed-in account


def debug_lines(err):
    return [line for line in err.splitlines() if line.startswith("debug: ")]


def requests_to(engine, path, method=None):
    return [r for r in engine.requests() if r["path"] == path and (method is None or r["method"] == method)]


# ---- tracing -------------------------------------------------------------------

@pytest.mark.sim_state({"totp": {"admin": CODE}})
@pytest.mark.parametrize("switch", [{"VORN_DEBUG": "1"}, {"VORN_DEBUG": "api"}, "--debug"])
def test_trace_shows_every_request_and_no_secret(sim, run_vorn, config_dir, tmp_path, switch):
    env = switch if isinstance(switch, dict) else {}
    flags = [switch] if isinstance(switch, str) else []
    detailed = env.get("VORN_DEBUG") == "api"
    secrets = [sim.admin_password, CODE]

    def both(*args, **kw):
        """The run traced, and the same run without the trace: the same outcome."""
        plain = run_vorn(*args, **kw)
        traced = run_vorn(*args, *flags, **{**kw, "env": {**kw.get("env", {}), **env}})
        assert traced[:2] == plain[:2], traced[2]
        assert not any(s in traced[2] for s in secrets), traced[2]
        # Without the trace, nothing of it.
        assert debug_lines(plain[2]) == []
        return traced

    sign = {"VORN_USER": "admin", "VORN_PASSWORD": sim.admin_password, "VORN_TOTP": CODE}
    # Signing in twice makes the same output; the second session is the one kept.
    status, out, err = both("login", "--url", sim.url, env=sign)
    assert status == 0, err
    token = json.loads((config_dir / "config.json").read_text())["contexts"]["default"]["token"]
    secrets.append(token)
    assert f"debug: POST {sim.url}/api/v1/auth/token -> 200 OK, first byte " in err
    assert re.search(r"-> 200 OK, first byte \d+ ms, total \d+ ms, sent \d+ B, received \d+ B", err), err
    if detailed:
        assert 'debug: > {"password":"***","totp":"***","username":"admin"}' in err
        assert '"access_token":"***"' in err
        assert "debug: > Content-Type: application/json" in err
        assert "debug: < HTTP/1.1 200 OK" in err

    # A list: the same records on standard output, the request on standard error.
    status, out, err = both("vms", "ls", "-o", "json")
    assert status == 0 and json.loads(out) == []
    assert f"debug: GET {sim.url}/api/v1/servers -> 200 OK" in err
    assert ("Authorization: Bearer ***" + token[-4:] in err) == detailed

    # A failed request, whose answer holds a secret of its own.
    sim.fault(path="/api/v1/networks", status=409, body='{"detail": "in use", "token": "sekrit-0123456789"}')
    status, out, err = both("networks", "ls")
    assert status == 1 and out == ""
    assert err.endswith("error: in use\n")
    assert f"debug: GET {sim.url}/api/v1/networks -> 409 Conflict" in err
    assert "sekrit" not in err
    if detailed:
        assert 'debug: < {"detail": "in use", "token": "***"}' in err

    # An upload: its size, but never its bytes.
    image = tmp_path / "small.img"
    image.write_bytes(b"\x00\x01secret-bytes!!" * 256)
    status, out, err = run_vorn("images", "upload", image, "--pool", "1", *flags, env=env)
    assert status == 0, err
    assert out.startswith("Created image small.img")
    assert re.search(rf"debug: POST {re.escape(sim.url)}/api/v1/images/upload\?filename=small\.img&storagepool=1 "
                     r"-> 20\d [A-Za-z ]+, first byte \d+ ms, total \d+ ms, sent 4\.0 KiB, received", err), err
    assert "secret-bytes" not in err
    if detailed:
        assert "debug: > (a streamed body of 4.0 KiB)" in err


def test_no_trace_inside_shell_completion(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("__complete", "vms", "get", "", env={"VORN_DEBUG": "api"})
    assert status == 0
    assert out.endswith(":4\n")
    assert "debug:" not in out + err
    assert requests_to(sim, "/api/v1/servers")  # it did ask the engine


def test_the_event_stream_is_traced(sim, sign_in, vorn_env):
    sign_in(sim)
    env = {**vorn_env, "VORN_DEBUG": "1"}
    p = subprocess.Popen([str(VORN_BIN), "events"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True)
    first = p.stderr.readline()
    assert first.startswith(f"debug: GET {sim.url}/api/v1/events/stream -> 200 OK, first byte "), first
    assert first.endswith("; the answer streams\n")
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=10)
    assert f"debug: GET {sim.url}/api/v1/events/stream -> 200 OK" in err


@pytest.mark.sim_state({"nodes": [{"mac": "52:54:00:00:00:01", "name": "node1", "status": "running"}]})
def test_the_terminal_handshake_is_traced(sim, sign_in, spawn_vorn):
    token = sign_in(sim)
    child = spawn_vorn("nodes", "ssh", "node1", env={"VORN_DEBUG": "api"})
    child.expect_exact("node1$ ")
    child.send("~.")
    child.expect_exact("Left node1.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    seen = child.logfile_read.text()
    ws = sim.url.replace("http://", "ws://")
    assert f"debug: GET {ws}/api/v1/nodes/52:54:00:00:00:01/terminal/ws?cols=100&rows=24 " \
           f"-> 101 Switching Protocols, first byte " in seen
    assert "debug: > GET /api/v1/nodes/52:54:00:00:00:01/terminal/ws?cols=100&rows=24 HTTP/1.1\r" in seen
    assert "debug: > Authorization: Bearer ***" + token[-4:] in seen
    assert "debug: < HTTP/1.1 101 Switching Protocols" in seen
    # The line of its end reads right although the console is raw then.
    assert re.search(r"debug: WebSocket ws://\S+ (closed with \d+|ended \([^)]*\)) after [0-9.]+ m?s, "
                     r"sent \d+ B, received \d+ B\r\n", seen), seen
    assert token not in seen


# ---- readable failures --------------------------------------------------------

PAGE = ("<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
        "<body><center><h1>502 Bad Gateway</h1></center><hr><center>a proxy</center></body></html>\n")


def test_an_html_error_page_is_named_by_its_title(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(path="/api/v1/networks", method="POST", status=502, body=PAGE, content_type="text/html")
    status, out, err = run_vorn("api", "POST", "/networks", "-d", "{}")
    assert (status, out) == (1, "")
    assert err == "error: 502 Bad Gateway (an HTML page: 502 Bad Gateway)\n"


def test_plain_http_reached_over_https(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls", "--url", sim.url.replace("http://", "https://"))
    assert status == 1
    assert err.startswith("error: cannot reach https://")
    assert err.endswith("wrong version number - is it served over http:// ?\n"), err


def test_a_time_limit_that_is_no_duration_is_refused(sim, sign_in, run_vorn):
    sign_in(sim)
    status, out, err = run_vorn("vms", "ls", env={"VORN_TIMEOUT": "soon"})
    assert (status, out, err) == (1, "", 'error: VORN_TIMEOUT is a duration such as 30s or 5m, not "soon"\n')
    assert not requests_to(sim, "/api/v1/servers")


def test_the_time_limit_covers_the_whole_exchange(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", delay_ms=5000)
    started = time.monotonic()
    status, out, err = run_vorn("vms", "ls", env={"VORN_TIMEOUT": "1500ms"})
    assert time.monotonic() - started < 4
    assert (status, err) == (1, f"error: {sim.url} did not answer in time\n")


# ---- a slow engine -----------------------------------------------------------

def test_a_slow_answer_shows_a_waiting_line_at_a_terminal(sim, sign_in, spawn_vorn, run_vorn):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", delay_ms=3500, times=1)
    child = spawn_vorn("vms", "ls")
    started = time.monotonic()
    child.expect_exact(f"Waiting for {sim.url}...")
    assert time.monotonic() - started >= 1.5
    # Taken away when the answer comes, before anything else is written.
    child.expect_exact("\r\x1b[K")
    child.expect_exact("No VMs.")
    child.expect_exact(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0

    # Without a terminal on standard error, never.
    sim.fault(path="/api/v1/servers", delay_ms=2500, times=1)
    status, out, err = run_vorn("vms", "ls")
    assert (status, out, err) == (0, "", "No VMs.\n")


def test_a_quick_answer_shows_no_waiting_line(sim, sign_in, spawn_vorn):
    sign_in(sim)
    child = spawn_vorn("vms", "ls")
    child.expect_exact(pexpect.EOF)
    assert child.before.strip() == "No VMs."


# ---- retries -------------------------------------------------------------------

@pytest.mark.parametrize("fault", [
    {"status": 503, "body": '{"detail": "busy"}'},
    {"status": 502},
    {"status": 504},
    {"drop": True},  # the connection closed before any answer
], ids=["503", "502", "504", "dropped"])
def test_a_get_is_tried_again(sim, sign_in, run_vorn, fault):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", times=2, **fault)
    started = time.monotonic()
    status, out, err = run_vorn("vms", "ls", "-o", "json", "--debug")
    assert (status, out) == (0, "[]\n"), err
    assert time.monotonic() - started >= 1.5  # 0.5 s, then 1 s
    assert len(requests_to(sim, "/api/v1/servers")) == 3
    again = [line for line in debug_lines(err) if "trying again" in line]
    assert [line.split(": trying again ")[1] for line in again] == ["in 500 ms (try 2 of 3)",
                                                                    "in 1.00 s (try 3 of 3)"]


def test_three_tries_at_most(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", status=503, body='{"detail": "busy"}')
    status, out, err = run_vorn("vms", "ls")
    assert (status, out, err) == (1, "", "error: busy\n")
    assert len(requests_to(sim, "/api/v1/servers")) == 3


@pytest.mark.parametrize("method", ["POST", "PUT", "PATCH", "DELETE"])
def test_other_methods_are_never_tried_again(sim, sign_in, run_vorn, method):
    sign_in(sim)
    sim.fault(path="/api/v1/networks/n1", method=method, status=503, body='{"detail": "busy"}', times=1)
    status, out, err = run_vorn("api", method, "/networks/n1", *(["-d", "{}"] if method != "DELETE" else []))
    assert (status, err) == (1, "error: busy\n")
    assert len(requests_to(sim, "/api/v1/networks/n1", method)) == 1


def test_streams_are_not_tried_again(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(path="/api/v1/events/stream", status=503, body='{"detail": "busy"}', times=1)
    status, out, err = run_vorn("events")
    assert (status, err) == (1, "error: busy\n")
    assert len(requests_to(sim, "/api/v1/events/stream")) == 1


def test_retry_after_is_honoured(sim, sign_in, run_vorn):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", status=503, headers={"Retry-After": "2"}, times=1)
    started = time.monotonic()
    status, out, err = run_vorn("vms", "ls", "--debug")
    assert status == 0, err
    assert time.monotonic() - started >= 2
    assert "-> 503 Service Unavailable: trying again in 2.00 s (try 2 of 3)" in err


def test_a_long_retry_after_is_cut_and_ctrl_c_ends_the_wait(sim, sign_in, vorn_env):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", status=503, headers={"Retry-After": "3600"}, times=1)
    p = subprocess.Popen([str(VORN_BIN), "vms", "ls"], env={**vorn_env, "VORN_DEBUG": "1"},
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    seen = []
    while True:
        line = p.stderr.readline()
        assert line, seen
        seen.append(line)
        if "trying again" in line:
            break
    assert line.endswith("-> 503 Service Unavailable: trying again in 10.00 s (try 2 of 3)\n")
    started = time.monotonic()
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=10)
    assert time.monotonic() - started < 2
    assert (p.returncode, out) == (1, "")
    assert err == f"error: cannot reach {sim.url}: interrupted\n"
    assert len(requests_to(sim, "/api/v1/servers")) == 1


# ---- the environment -----------------------------------------------------------

def test_help_lists_the_environment(run_vorn):
    status, out, err = run_vorn("help", "environment")
    assert status == 0, err
    names = set(re.findall(r"\b[A-Z][A-Z_]{2,}\b", out))
    for name in ["VORN_URL", "VORN_CONTEXT", "VORN_CONFIG_DIR", "VORN_INSECURE", "VORN_TIMEOUT", "VORN_DEBUG",
                 "VORN_USER", "VORN_PASSWORD", "VORN_TOTP", "VORN_NEW_PASSWORD", "VORN_BACKUP_PASSPHRASE",
                 "VORN_REGISTRY_PASSWORD", "VORN_DOWNLOADS", "VORN_CLI_BASE_URL", "NO_COLOR", "COLUMNS",
                 "XDG_CONFIG_HOME", "HOME", "PATH"]:
        assert name in names, name
    status, out, _ = run_vorn("--help")
    assert "'vorn help environment' lists the environment variables it reads." in out
    assert "--debug" in out
    status, out, _ = run_vorn("__complete", "help", "env")
    assert out.startswith("environment\t")
