"""The built binary on its own: help, exit statuses, the output check and contexts."""
import json
import signal
import time
import os
import subprocess

import pytest

VORN = os.environ.get("VORN_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "vorn"))


def run(args, env_extra=None, config_dir=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    env.pop("NO_COLOR", None)
    env["VORN_CONFIG_DIR"] = str(config_dir)
    env.update(env_extra or {})
    p = subprocess.run([VORN, *args], env=env, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture
def cfg(tmp_path):
    return tmp_path / "settings"


def write_contexts(cfg, contexts, current):
    cfg.mkdir(parents=True, exist_ok=True)
    (cfg / "config.json").write_text(json.dumps({"current_context": current, "contexts": contexts}))


def test_no_arguments_prints_help(cfg):
    code, out, err = run([], config_dir=cfg)
    assert code == 0, err
    assert out.startswith("vorn manages a Vorn engine from the terminal.")
    assert "Available Commands:" in out and "version" in out
    assert err == ""


@pytest.mark.parametrize("args", [["version", "-o", "yaml"], ["-o", "yaml", "version"], ["--output=yaml", "version"]])
def test_output_format_is_checked(cfg, args):
    code, out, err = run(args, config_dir=cfg)
    assert (code, out, err) == (1, "", 'error: -o is table or json, not "yaml"\n')


def test_version_forms(cfg):
    code, out, _ = run(["version"], config_dir=cfg)
    assert code == 0 and out.startswith("vorn v") and "(commit " in out and ", built " in out
    code, out, _ = run(["version", "-o", "json"], config_dir=cfg)
    assert code == 0
    assert sorted(json.loads(out)) == ["built", "commit", "version"]


@pytest.mark.parametrize("how", ["flag", "env"])
def test_unknown_context_stops_every_command(cfg, how):
    write_contexts(cfg, {"b": {"url": "https://b"}, "a": {"url": "https://a"}}, "a")
    before = (cfg / "config.json").read_text()
    args, env = (["--context", "nosuch", "version"], None) if how == "flag" else (["version"], {"VORN_CONTEXT": "nosuch"})
    code, out, err = run(args, env_extra=env, config_dir=cfg)
    assert (code, out) == (1, "")
    assert err == "error: no context named \"nosuch\" (have: a, b) - see 'vorn context add'\n"
    assert (cfg / "config.json").read_text() == before


def test_context_flag_wins_over_env(cfg):
    write_contexts(cfg, {"a": {"url": "https://a"}}, "a")
    code, _, err = run(["--context", "a", "version"], env_extra={"VORN_CONTEXT": "nosuch"}, config_dir=cfg)
    assert code == 0, err


def test_help_flag_skips_the_context_check(cfg):
    code, out, _ = run(["--context", "nosuch", "version", "--help"], config_dir=cfg)
    assert code == 0 and "Show this CLI's version" in out


@pytest.mark.parametrize("args,message", [
    (["nosuch"], 'error: unknown command "nosuch" for "vorn"\n'),
    (["version", "extra"], 'error: unknown command "extra" for "vorn version"\n'),
    (["version", "--nope"], "error: unknown flag: --nope\n"),
    # Within two edits of a real one: suggested.
    (["vsm", "ls"], 'error: unknown command "vsm" for "vorn" - did you mean vms?\n'),
    (["vms", "strat", "web"], 'error: unknown command "strat" for "vorn vms" - did you mean start?\n'),
    (["vms", "ls", "--wdie"], "error: unknown flag: --wdie - did you mean --wide?\n"),
    # A wrong number of arguments: the usage line after the error.
    (["vms", "start"], "error: requires at least 1 arg(s), only received 0\nUsage: vorn vms start NAME... [flags]\n"),
    (["context", "add", "lab"], "error: accepts 2 arg(s), received 1\nUsage: vorn context add NAME URL [flags]\n"),
])
def test_parser_errors_take_the_error_line(cfg, args, message):
    code, out, err = run(args, config_dir=cfg)
    assert (code, out, err) == (1, "", message)


def test_help_command_and_completion(cfg):
    code, out, _ = run(["help", "version"], config_dir=cfg)
    assert code == 0 and "Show this CLI's version" in out
    code, out, _ = run(["__complete", "ver"], config_dir=cfg)
    assert code == 0 and out.splitlines()[0].startswith("version\t") and out.endswith(":4\n")
    code, out, _ = run(["completion", "bash"], config_dir=cfg)
    assert code == 0 and "complete -F _vorn vorn" in out


# ---- against the substitute engine -------------------------------------------

def test_ctrl_c_abandons_a_request_in_flight(sim, sign_in, vorn_env):
    sign_in(sim)
    sim.fault(path="/api/v1/servers", stall=True)
    p = subprocess.Popen([VORN, "vms", "ls"], env=vorn_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True)
    # Interrupted once the request is in flight, however long vorn took to start.
    deadline = time.monotonic() + 20
    while not any(r["path"] == "/api/v1/servers" for r in sim.requests()):
        assert time.monotonic() < deadline and p.poll() is None
        time.sleep(0.05)
    started = time.monotonic()
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=10)
    assert time.monotonic() - started < 2
    assert (p.returncode, out) == (1, "")
    assert err == f"error: cannot reach {sim.url}: interrupted\n"


def test_url_overrides_are_used_but_not_saved(sim, sign_in, vorn_env, config_dir):
    sign_in(sim)
    before = (config_dir / "config.json").read_text()
    env = dict(vorn_env, VORN_URL="http://127.0.0.1:9")
    # --url wins over VORN_URL, which wins over the stored address.
    p = subprocess.run([VORN, "--url", sim.url, "vms", "ls"], env=env, capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    p = subprocess.run([VORN, "vms", "ls"], env=env, capture_output=True, text=True, timeout=30)
    assert p.returncode == 1 and "cannot reach http://127.0.0.1:9" in p.stderr
    assert json.loads((config_dir / "config.json").read_text())["contexts"] == json.loads(before)["contexts"]


def test_renewed_token_is_saved_without_adding_an_expiry(sim, sign_in, vorn_env, config_dir):
    sign_in(sim)
    path = config_dir / "config.json"
    data = json.loads(path.read_text())
    ctx = data["contexts"][data["current_context"]]
    ctx.pop("token_expires", None)
    path.write_text(json.dumps(data))
    sim.fault(path="/api/v1/servers", status=200, body='{"items":[]}', headers={"X-Vorn-Token": "renewed-token"})
    p = subprocess.run([VORN, "vms", "ls"], env=vorn_env, capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    saved = json.loads(path.read_text())["contexts"][data["current_context"]]
    assert saved["token"] == "renewed-token"
    assert "token_expires" not in saved


def test_set_keys_complete_without_a_space(cfg):
    code, out, _ = run(["__complete", "vms", "set", "web-01", "no"], config_dir=cfg)
    assert code == 0
    assert "notes=" in out.splitlines() and out.endswith(":6\n")
    code, out, _ = run(["__complete", "vms", "st"], config_dir=cfg)
    assert code == 0 and out.endswith(":4\n")
