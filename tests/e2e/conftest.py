"""End-to-end harness: the built vorn against vorn-sim on loopback.

One vorn-sim runs over plain HTTP and one over HTTPS for the whole session,
each with its control interface. Before every test the one the test uses is
reset, to the state the test gives (`@pytest.mark.sim_state({...})`, or a
`sim_state` fixture of its own) or else to an empty engine with the accounts
"admin" and "alice".

Fixtures and helpers:
  sim, sim_tls        the HTTP / HTTPS engine, reset for this test
  any_sim             both, one after the other (parametrised)
  vorn_env            a clean environment with the test's own VORN_CONFIG_DIR
  config_dir          that directory (a pathlib.Path)
  run_vorn(*args, input=None, env=None, timeout=60) -> (status, stdout, stderr)
  spawn_vorn(*args, env=None, timeout=20) -> pexpect.spawn, for terminal tests
  sign_in(engine, username="admin", context="default", account=None)
                      writes config.json with a session from the control
                      interface (and the pinned certificate over https)
  Sim.requests()      what the engine received since the reset
On failure, the runs of vorn made by the test and the end of the engine's
standard error are printed with the report.
"""

import http.client
import json
import os
import resource
import secrets
import select
import shutil
import ssl
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _find_binary(env_name, *candidates):
    value = os.environ.get(env_name)
    if value:
        return Path(value)
    for candidate in candidates:
        path = ROOT / candidate
        if path.exists():
            return path
    return ROOT / candidates[0]


SIM_BIN = _find_binary("VORN_SIM", "build/sim/vorn-sim", "build-sim/sim/vorn-sim")
VORN_BIN = _find_binary("VORN_BIN", "build/vorn")


def starts_within(kind, limit, env):
    """Whether vorn starts at all with the resource `kind` limited to `limit`
    bytes: a sanitized build needs far more address space than any such
    limit leaves. The sanitizer's complaint then goes to the output caught
    here, not to a report file of the run."""
    probe = {k: v for k, v in env.items() if k not in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
    return subprocess.run([str(VORN_BIN), "version"], env=probe, capture_output=True, stdin=subprocess.DEVNULL,
                          preexec_fn=lambda: resource.setrlimit(kind, (limit, limit))).returncode == 0

# How long a record of the test engine stays in its transitional status.
TEST_TRANSITION_MS = 200


class SimError(Exception):
    pass


class Sim:
    """A running vorn-sim and its control interface."""

    def __init__(self, tls, workdir):
        self.tls = tls
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.admin_password = "admin-" + secrets.token_hex(6)
        self.user_password = "alice-" + secrets.token_hex(6)
        self.cert_path = self.workdir / "cert.pem"
        self.stderr_path = self.workdir / "stderr.log"
        self.proc = None
        self.url = None
        self.cert = ""
        self.state = None

    # -- process ---------------------------------------------------------
    def start(self, *extra, listen="127.0.0.1:0"):
        if not SIM_BIN.exists():
            raise SimError(f"vorn-sim is not built: {SIM_BIN} (set VORN_SIM)")
        args = [str(SIM_BIN), "--control", "--listen", listen,
                "--transition-ms", str(TEST_TRANSITION_MS),
                "--admin-password", self.admin_password,
                "--user-password", self.user_password, *extra]
        if self.tls:
            args += ["--tls", "--cert-out", str(self.cert_path)]
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._stderr,
                                     stdin=subprocess.DEVNULL)
        line = b""
        deadline = time.monotonic() + 20
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise SimError(f"vorn-sim did not start: {self.stderr_tail()}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 1)
                if not chunk:
                    continue
                line += chunk
        text = line.decode().strip()
        prefix = "listening on "
        if not text.startswith(prefix):
            self.stop()
            raise SimError(f"unexpected first line from vorn-sim: {text!r}")
        self.url = text[len(prefix):]
        if self.tls:
            self.cert = self.cert_path.read_text()
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_stderr", None):
            self._stderr.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stderr_tail(self, limit=4000):
        try:
            data = self.stderr_path.read_bytes()
        except OSError:
            return ""
        return data[-limit:].decode(errors="replace")

    # -- HTTP ------------------------------------------------------------
    @property
    def host_port(self):
        parsed = urllib.parse.urlsplit(self.url)
        return parsed.hostname, parsed.port

    def ssl_context(self):
        ctx = ssl.create_default_context(cadata=self.cert)
        return ctx

    def connection(self, timeout=30):
        host, port = self.host_port
        if self.tls:
            return http.client.HTTPSConnection(host, port, timeout=timeout, context=self.ssl_context())
        return http.client.HTTPConnection(host, port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """One request; returns (status, headers as a dict of lower-case names, body bytes)."""
        conn = self.connection(timeout)
        try:
            hdrs = dict(headers or {})
            if body is not None and not isinstance(body, (bytes, str)):
                body = json.dumps(body)
                hdrs.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def api(self, method, path, body=None, token=None, account=None, headers=None):
        """A request to /api/v1 + path; returns (status, decoded JSON or text, headers)."""
        hdrs = dict(headers or {})
        if token:
            hdrs["Authorization"] = "Bearer " + token
            if account:
                hdrs["X-Vorn-Account"] = account
        if not path.startswith("/api/v1"):
            path = "/api/v1" + (path if path.startswith("/") else "/" + path)
        status, rhdrs, data = self.request(method, path, body, hdrs)
        try:
            value = json.loads(data) if data.strip() else None
        except ValueError:
            value = data.decode(errors="replace")
        return status, value, rhdrs

    def control(self, method, what, body=None):
        status, _, data = self.request(method, "/_sim/" + what, body)
        if status >= 300:
            raise SimError(f"control {method} {what}: {status} {data[:500]!r}")
        return json.loads(data) if data.strip() else None

    # -- control interface -----------------------------------------------
    def reset(self, state=None):
        self.state = state
        return self.control("POST", "reset", state if state is not None else b"")

    def requests(self):
        return self.control("GET", "requests")

    def clear_requests(self):
        return self.control("DELETE", "requests")

    def fault(self, **fault):
        return self.control("POST", "faults", fault)

    def clear_faults(self):
        return self.control("DELETE", "faults")

    def config(self, **values):
        return self.control("POST", "config", values)

    def expire(self):
        return self.control("POST", "expire", {})

    def session(self, username="admin", expires_in=3600):
        return self.control("POST", "session", {"username": username, "expires_in": expires_in})["token"]

    def login(self, username="admin", password=None):
        password = password if password is not None else (
            self.admin_password if username == "admin" else self.user_password)
        status, body, _ = self.api("POST", "/auth/token", {"username": username, "password": password})
        if status != 200 or not isinstance(body, dict) or "access_token" not in body:
            raise SimError(f"signing in as {username}: {status} {body}")
        return body["access_token"]


# ---- session-wide engines ----------------------------------------------------

@pytest.fixture(scope="session")
def sim_http(tmp_path_factory):
    engine = Sim(False, tmp_path_factory.mktemp("sim-http")).start()
    yield engine
    engine.stop()


@pytest.fixture(scope="session")
def sim_https(tmp_path_factory):
    engine = Sim(True, tmp_path_factory.mktemp("sim-https")).start()
    yield engine
    engine.stop()


@pytest.fixture
def sim_state(request):
    """The state the engine is reset to; a test module may override this."""
    marker = request.node.get_closest_marker("sim_state")
    if marker is None:
        return None
    return marker.args[0] if marker.args else marker.kwargs


def _fresh(engine, state, request):
    if not engine.alive():
        pytest.fail(f"vorn-sim ({engine.url}) has died:\n{engine.stderr_tail()}")
    engine.reset(state)
    request.node._vorn_sims = getattr(request.node, "_vorn_sims", []) + [engine]
    return engine


@pytest.fixture
def sim(sim_http, sim_state, request):
    return _fresh(sim_http, sim_state, request)


@pytest.fixture
def sim_tls(sim_https, sim_state, request):
    return _fresh(sim_https, sim_state, request)


@pytest.fixture(params=["http", "https"])
def any_sim(request, sim_state):
    engine = request.getfixturevalue("sim_http" if request.param == "http" else "sim_https")
    return _fresh(engine, sim_state, request)


# ---- running vorn ------------------------------------------------------------

@pytest.fixture
def config_dir(tmp_path):
    path = tmp_path / "vorn-config"
    path.mkdir()
    return path


@pytest.fixture
def vorn_env(config_dir, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_") and k != "NO_COLOR"}
    env["VORN_CONFIG_DIR"] = str(config_dir)
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env["HOME"] = str(home)
    env["XDG_CONFIG_HOME"] = str(home / ".config")
    env.setdefault("LANG", "C.UTF-8")
    return env


def _runs(request):
    if not hasattr(request.node, "_vorn_runs"):
        request.node._vorn_runs = []
    return request.node._vorn_runs


@pytest.fixture
def run_vorn(vorn_env, request):
    def run(*args, input=None, env=None, timeout=60):
        full_env = dict(vorn_env)
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = str(v)
        cmd = [str(VORN_BIN), *map(str, args)]
        try:
            proc = subprocess.run(cmd, input=input, capture_output=True, text=True,
                                  env=full_env, timeout=timeout)
            result = (proc.returncode, proc.stdout, proc.stderr)
        except subprocess.TimeoutExpired as exc:
            out = exc.stdout.decode(errors="replace") if isinstance(exc.stdout, bytes) else (exc.stdout or "")
            err = exc.stderr.decode(errors="replace") if isinstance(exc.stderr, bytes) else (exc.stderr or "")
            _runs(request).append((cmd, "timeout", out, err))
            raise
        _runs(request).append((cmd, *result))
        return result
    return run


class _Tee:
    """Keeps what a spawned vorn wrote, for the failure report."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    def text(self):
        return "".join(self.parts)


@pytest.fixture
def spawn_vorn(vorn_env, request):
    import pexpect

    children = []

    def spawn(*args, env=None, timeout=20, dimensions=(24, 100)):
        full_env = dict(vorn_env)
        full_env.setdefault("TERM", "xterm-256color")
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = str(v)
        child = pexpect.spawn(str(VORN_BIN), [str(a) for a in args], env=full_env, encoding="utf-8",
                              timeout=timeout, dimensions=dimensions)
        tee = _Tee()
        child.logfile_read = tee
        children.append(child)
        _runs(request).append(([str(VORN_BIN), *map(str, args)], "terminal", tee, ""))
        return child

    yield spawn
    for child in children:
        if child.isalive():
            child.terminate(force=True)


@pytest.fixture
def sign_in(config_dir):
    """Writes a signed-in context straight into config.json; returns the token."""

    def write(engine, username="admin", context="default", account=None, expires_in=3600, token=None):
        token = token or engine.session(username, expires_in)
        path = config_dir / "config.json"
        data = {"current_context": context, "contexts": {}}
        if path.exists():
            data = json.loads(path.read_text() or "{}") or data
            data.setdefault("contexts", {})
            data["current_context"] = context
        entry = {"url": engine.url, "token": token, "token_expires": int(time.time()) + expires_in,
                 "username": username}
        if account:
            entry["account"] = account
        if engine.tls:
            entry["certificate"] = engine.cert
        data["contexts"][context] = entry
        path.write_text(json.dumps(data, indent=2) + "\n")
        os.chmod(path, 0o600)
        return token

    return write


# ---- reporting ----------------------------------------------------------------

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    lines = []
    for cmd, status, out, err in getattr(item, "_vorn_runs", []):
        if isinstance(out, _Tee):
            out = out.text()
        lines.append(f"$ {' '.join(cmd)}  -> {status}")
        if out:
            lines.append("--- stdout ---\n" + out.rstrip())
        if err:
            lines.append("--- stderr ---\n" + err.rstrip())
    if lines:
        report.sections.append(("vorn runs", "\n".join(lines)))
    for engine in getattr(item, "_vorn_sims", []):
        tail = engine.stderr_tail(2000)
        if tail or not engine.alive():
            report.sections.append((f"vorn-sim {engine.url}",
                                    ("(died) " if not engine.alive() else "") + tail))


def pytest_configure(config):
    config.addinivalue_line("markers", "sim_state(state): the state vorn-sim is reset to for this test")
