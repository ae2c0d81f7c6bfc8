"""`vorn api` with its bodies, and `vorn about`."""
import hashlib
import json
import subprocess
import time

import pytest

from conftest import VORN_BIN


def sink_answer(body_bytes):
    return {"bytes": len(body_bytes), "sha256": hashlib.sha256(body_bytes).hexdigest()}


# ---- api -----------------------------------------------------------------------

@pytest.mark.parametrize("method", ["get", "GET", "Get"])
def test_api_get_in_any_case(sim, run_vorn, sign_in, method):
    sign_in(sim)
    status, out, err = run_vorn("api", method, "/servers")
    assert status == 0, err
    assert isinstance(json.loads(out), (list, dict))
    (req,) = sim.requests()
    assert (req["method"], req["path"], req["body"]) == ("GET", "/api/v1/servers", "")
    assert req["headers"]["authorization"].startswith("Bearer ")
    assert "content-type" not in req["headers"]


def test_api_body_as_text(sim, run_vorn):
    status, out, err = run_vorn("api", "post", "/_sim/sink", "--url", sim.url, "-d", '{ "b": [1, 2],\n  "a": "x" }')
    assert status == 0, err
    # Parsed and encoded again: keys sorted, no blanks or line breaks.
    assert json.loads(out) == sink_answer(b'{"a":"x","b":[1,2]}')
    assert out.startswith("{\n  ")  # re-indented


def test_api_empty_object(sim, run_vorn):
    status, out, err = run_vorn("api", "put", "/_sim/sink", "--url", sim.url, "-d", "{}")
    assert status == 0, err
    assert json.loads(out) == sink_answer(b"{}")


def test_api_body_from_file(sim, run_vorn, tmp_path):
    body = tmp_path / "body.json"
    body.write_text('{"notes": "rebuilt in May"}\n')
    status, out, err = run_vorn("api", "post", "/_sim/sink", "--url", sim.url, "-d", f"@{body}")
    assert status == 0, err
    assert json.loads(out) == sink_answer(b'{"notes":"rebuilt in May"}')


def test_api_body_from_stdin(sim, run_vorn):
    status, out, err = run_vorn("api", "post", "/_sim/sink", "--url", sim.url, "-d", "-", input='[1,\n 2,\n 3]\n')
    assert status == 0, err
    assert json.loads(out) == sink_answer(b"[1,2,3]")


def test_api_body_from_stdin_is_bounded(sim, vorn_env, sign_in, tmp_path):
    sign_in(sim)
    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.truncate(256 * 1024 * 1024 + 1)  # sparse: it takes no room
    with open(big, "rb") as stdin:
        proc = subprocess.run([str(VORN_BIN), "api", "post", "/networks", "-d", "-"], stdin=stdin,
                              capture_output=True, text=True, env=vorn_env, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == \
        (1, "", "error: the body on standard input is larger than 256 MiB\n")
    assert sim.requests() == []


@pytest.mark.parametrize("args, message", [
    (["fetch", "/servers"], "fetch is not a method this sends (get, post, put, patch, delete)"),
    (["post", "/networks", "-d", "plain words"], "the body is not JSON: "),
    (["post", "/networks", "-d", "@/nonexistent/body.json"], "/nonexistent/body.json"),
    (["post", "/networks", "-d", "@/tmp"], "/tmp is not a regular file"),
    (["post", "/networks", "-d", "@/dev/zero"], "/dev/zero is not a regular file"),
])
def test_api_sends_nothing_when_refused(sim, run_vorn, sign_in, args, message):
    sign_in(sim)
    status, out, err = run_vorn("api", *args)
    assert status == 1 and out == ""
    assert err.startswith("error: " + message) or message in err
    assert sim.requests() == []


@pytest.mark.parametrize("args", [[], ["get"], ["get", "/a", "/b"]])
def test_api_argument_count(sim, run_vorn, args):
    status, out, err = run_vorn("api", *args)
    assert status == 1 and err.startswith("error: ")
    assert sim.requests() == []


def test_api_prints_the_engines_error(sim, run_vorn, sign_in):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", status=409, body='{"detail": "busy right now"}')
    status, _, err = run_vorn("api", "get", "/servers")
    assert (status, err) == (1, "error: busy right now\n")


def test_api_answer_that_is_not_json(sim, run_vorn, sign_in):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", status=200, body="just text", content_type="text/plain")
    status, out, _ = run_vorn("api", "get", "/servers", "-o", "table")
    assert (status, out) == (0, "just text\n")


# ---- about ---------------------------------------------------------------------

def build_version(run_vorn):
    status, out, _ = run_vorn("version", "-o", "json")
    assert status == 0
    return json.loads(out)["version"]


def details(out):
    rows = {}
    for line in out.splitlines():
        if ":" in line and not line.startswith(" "):
            k, v = line.split(":", 1)
            rows[k] = v.strip()
    return rows


CREDITS = ("Built with CLI11 (command line), libedit (line editor) and Boost.Beast (WebSocket client), "
           "each licensed on its own terms.")


def test_about_without_engine(run_vorn, config_dir):
    status, out, err = run_vorn("about")
    assert status == 0, err
    assert out.startswith("vorn - the command line for a Vorn engine")
    rows = details(out)
    assert rows["Engine"] == "none yet - vorn login --url https://your-engine"
    assert rows["Settings"] == str(config_dir / "config.json")
    assert rows["Platform"] and rows["Program"].endswith("vorn")
    assert "To install it" not in out
    assert out.endswith("\n" + CREDITS + "\n")


def test_about_engine_offering_this_build(sim, run_vorn, sign_in):
    version = build_version(run_vorn)
    sim.config(cli_version=version, enginename="lab-engine", engineid="id-123")
    sign_in(sim)
    status, out, err = run_vorn("about")
    assert status == 0, err
    rows = details(out)
    assert rows["Engine"] == sim.url
    assert rows["Its name"] == "lab-engine" and rows["Its ID"] == "id-123"
    assert rows["Signed in as"] == "admin"
    assert rows["It offers"] == f"{version} - this one"
    assert f"  curl -fsSL {sim.url}/static/cli/install.sh | sh\n" in out
    assert f"For Windows: {sim.url}/static/cli/vorn_windows_amd64.zip\n" in out
    assert f"The handbook: {sim.url}/docs/cli\n" in out


def test_about_engine_offering_another_build(sim, run_vorn, config_dir):
    sim.config(cli_version="v9.9.9")
    (config_dir / "config.json").write_text(json.dumps(
        {"current_context": "default", "contexts": {"default": {"url": sim.url}}}))
    status, out, err = run_vorn("about")
    assert status == 0, err
    rows = details(out)
    assert rows["It offers"] == "v9.9.9 - 'vorn update' installs it"
    assert rows["Signed in as"] == "nobody - vorn login"
    assert "Its name" not in rows
    # Without a session the engine is asked for its CLI only.
    assert [r["path"] for r in sim.requests()] == ["/static/cli/version.txt"]


@pytest.mark.parametrize("fault", [
    {"status": 404, "body": "<html>gone</html>", "content_type": "text/html"},
    {"status": 200, "body": "<html><body>Welcome</body></html>", "content_type": "text/html"},
    {"status": 200, "body": "v" + "1" * 40},
    {"status": 200, "body": "v1.0 beta"},
])
def test_about_engine_offering_nothing(sim, run_vorn, sign_in, fault):
    sim.fault(path="/static/cli/version.txt", **fault)
    sign_in(sim)
    status, out, err = run_vorn("about")
    assert status == 0, err
    assert details(out)["It offers"] == "no build of this CLI"
    assert "To install it" not in out


def test_about_with_an_expired_session(sim, run_vorn, sign_in):
    sign_in(sim, expires_in=-60, token="vst_gone")
    status, out, err = run_vorn("about")
    assert status == 0, err
    rows = details(out)
    assert rows["Signed in as"] == "nobody - the session has run out; vorn login"
    assert "Its name" not in rows and "Its ID" not in rows
    assert "/api/v1/users/listids" not in [r["path"] for r in sim.requests()]


def test_about_engine_unreachable(run_vorn, config_dir):
    (config_dir / "config.json").write_text(json.dumps({"current_context": "default", "contexts": {
        "default": {"url": "http://127.0.0.1:9", "token": "t", "username": "admin"}}}))
    status, out, err = run_vorn("about")
    assert status == 0, err
    rows = details(out)
    # Said plainly: not that it offers nothing, but that it could not be asked.
    assert rows["It offers"].startswith("not known - cannot reach http://127.0.0.1:9/static/cli/version.txt: ")
    assert rows["Signed in as"] == "admin"
    status, out, err = run_vorn("about", "-o", "json")
    data = json.loads(out)
    assert data["engine_reached"] is False and data["engine_offers"] == ""


def test_about_waits_at_most_five_seconds(sim, run_vorn, config_dir):
    sim.fault(path="/static/cli/version.txt", stall=True)
    (config_dir / "config.json").write_text(json.dumps(
        {"current_context": "default", "contexts": {"default": {"url": sim.url}}}))
    start = time.monotonic()
    status, out, err = run_vorn("about", timeout=20)
    took = time.monotonic() - start
    assert status == 0, err
    assert 4.5 <= took < 9
    assert details(out)["It offers"] == f"not known - {sim.url}/static/cli/version.txt did not answer in time"


def test_about_does_not_wait_long_for_the_account(sim, run_vorn, sign_in):
    sim.config(cli_version="v9.9.9")
    sim.fault(path="/api/v1/users/listids", stall=True)
    sign_in(sim)
    start = time.monotonic()
    status, out, err = run_vorn("about", timeout=30)
    assert status == 0, err
    assert time.monotonic() - start < 9
    rows = details(out)
    assert "Its name" not in rows and rows["It offers"] == "v9.9.9 - 'vorn update' installs it"


def test_about_json(sim, run_vorn, sign_in, config_dir):
    version = build_version(run_vorn)
    sim.config(cli_version=version)
    sign_in(sim)
    status, out, err = run_vorn("about", "-o", "json")
    assert status == 0, err
    data = json.loads(out)
    assert sorted(data) == sorted(["platform", "version", "commit", "built", "program", "config", "context",
                                   "engine", "user", "engine_offers", "engine_name", "engine_id", "engine_reached",
                                   "pinned_certificate"])
    assert data["engine_reached"] is True and data["pinned_certificate"] == ""
    assert data["engine"] == sim.url and data["user"] == "admin" and data["context"] == "default"
    assert data["engine_offers"] == version
    assert data["engine_name"] == "vorn-sim"
    assert data["config"] == str(config_dir / "config.json")


def test_about_over_https_with_pinned_certificate(sim_tls, run_vorn, sign_in):
    sim_tls.config(cli_version="v1.2.3")
    sign_in(sim_tls)
    status, out, err = run_vorn("about")
    assert status == 0, err
    assert details(out)["It offers"] == "v1.2.3 - 'vorn update' installs it"
