"""The soak of bench/soak.sh: python3 bench/soak.py MINUTES VORN VORN_SIM."""
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

MINUTES = float(sys.argv[1])
VORN, SIM = sys.argv[2], sys.argv[3]
WORKERS = 4
LIMIT = 90          # seconds any one run may take
SETTLE = 20         # seconds a run may take after its Ctrl-C

work = Path(tempfile.mkdtemp(prefix="vorn-soak."))
config = work / "config"
config.mkdir()
downloads = work / "downloads"
downloads.mkdir()
upload = work / "upload.img"
upload.write_bytes(os.urandom(3 << 20))

sim_out = open(work / "sim.out", "w+")
sim = subprocess.Popen([SIM, "--demo", "--control", "--listen", "127.0.0.1:0", "--transition-ms", "300"],
                       stdout=sim_out, stderr=open(work / "sim.err", "w"))
for _ in range(200):
    sim_out.seek(0)
    line = sim_out.readline()
    if line.startswith("listening on "):
        break
    time.sleep(0.05)
URL = line.split()[-1]


def control(method, what, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(URL + "/_sim/" + what, data=data, method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


token = control("POST", "session", {"username": "admin", "expires_in": 360000})["token"]
(config / "config.json").write_text(json.dumps({"current_context": "soak", "contexts": {"soak": {
    "url": URL, "token": token, "token_expires": int(time.time()) + 360000, "username": "admin"}}}))
# Each request may take 15 seconds (a stalled answer ends there); `context
# add` makes its context current, so the workload names its own.
env = dict(os.environ, VORN_CONFIG_DIR=str(config), NO_COLOR="1", LANG="C.UTF-8", VORN_TIMEOUT="15s",
           VORN_CONTEXT="soak")
env.pop("VORN_DEBUG", None)

stop = threading.Event()
lock = threading.Lock()
runs = []          # (kind, status, maxrss KiB, seconds, interrupted)
problems = []
config_reads = [0, 0]  # read, invalid
faults_made = [0]
uploaded = []      # images this soak made, to download again
first_failure = {}  # kind: the first error a run of it ended with, for the report


def note(problem):
    with lock:
        problems.append(problem)


def vms():
    try:
        with urllib.request.urlopen(urllib.request.Request(
                URL + "/api/v1/servers", headers={"Authorization": "Bearer " + token}), timeout=10) as r:
            got = json.loads(r.read())
            items = got.get("items", []) if isinstance(got, dict) else got
            return [v["name"] for v in items if isinstance(v, dict) and v.get("name")] or ["web-01"]
    except Exception:
        return ["web-01"]


NAMES = vms()


def command(worker):
    name = random.choice(NAMES)
    pick = random.random()
    if pick < 0.2:
        return "ls", ["vms", "ls"]
    if pick < 0.3:
        return "ls-json", ["vms", "ls", "-o", "json"]
    if pick < 0.4:
        return "get", ["vms", "get", name]
    if pick < 0.5:
        return "verb", ["vms", random.choice(["start", "stop", "restart"]), name, "--follow", "-y"]
    if pick < 0.58:
        return "events", ["events", "-o", "json"]
    if pick < 0.74:
        return "upload", ["images", "upload", str(upload), "--name", f"soak-{worker}-{random.randrange(1000)}"]
    if pick < 0.74 and uploaded:
        target = downloads / f"w{worker}-{random.randrange(10**6)}.img"
        return "download", ["images", "download", random.choice(uploaded), "--to", str(target)]
    if pick < 0.82:
        return "context", ["context", "add", f"soak-{worker}-{random.randrange(50)}", URL]
    if pick < 0.9:
        return "status", ["status"]
    return "terminal", ["nodes", "ssh", "engine"]


def run_one(worker):
    kind, args = command(worker)
    interrupt = kind == "events" or random.random() < 0.3
    start = time.monotonic()
    if kind == "terminal":
        return run_terminal(start)
    proc = subprocess.Popen([VORN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    at = start + random.uniform(0.05, 3.0) if interrupt else None
    sent = False
    result = None
    while result is None:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            result = (status, usage)
            break
        now = time.monotonic()
        if at and not sent and now >= at:
            proc.send_signal(signal.SIGINT)
            sent = True
            at = now
        if now - start > LIMIT or (sent and now - at > SETTLE):
            note(f"{kind}: {' '.join(args)} hung ({now - start:.0f}s)")
            proc.kill()
            _, status, usage = os.wait4(proc.pid, 0)
            result = (status, usage)
            break
        time.sleep(0.02)
    status, usage = result
    err = proc.stderr.read().decode(errors="replace")
    if kind == "upload" and os.waitstatus_to_exitcode(status) == 0:
        with lock:
            uploaded.append(args[args.index("--name") + 1])
    if kind == "download":
        Path(args[-1]).unlink(missing_ok=True)
    proc.returncode = os.waitstatus_to_exitcode(status)
    code = proc.returncode
    # Ctrl-C before vorn has set itself up ends it as it ends any program.
    if code not in (0, 1, 130) and not (sent and code == -signal.SIGINT):
        note(f"{kind}: {' '.join(args)} ended with {code}: {err[-300:]}")
    with lock:
        runs.append((kind, code, usage.ru_maxrss, time.monotonic() - start, sent))
        if code != 0 and not sent and kind not in first_failure:
            first_failure[kind] = err.strip().splitlines()[-1] if err.strip() else f"status {code}"


def run_terminal(start):
    import pexpect
    child = pexpect.spawn(VORN, ["nodes", "ssh", "engine"], env=env, timeout=15)
    try:
        i = child.expect([b"engine\\$ ", pexpect.EOF, pexpect.TIMEOUT])
        if i == 0:
            child.send(b"echo soak\r")
            time.sleep(random.uniform(0, 0.5))
            child.send(random.choice([b"\r~.", b"\x03\r~."]))
        child.expect([pexpect.EOF, pexpect.TIMEOUT], timeout=15)
    finally:
        child.close(force=True)
    code = child.exitstatus if child.exitstatus is not None else -(child.signalstatus or 0)
    if child.signalstatus or code not in (0, 1):
        note(f"terminal ended with {code}")
    with lock:
        runs.append(("terminal", code, 0, time.monotonic() - start, False))


def worker(n):
    while not stop.is_set():
        try:
            run_one(n)
        except Exception as e:  # the harness's own trouble is a finding too
            note(f"worker {n}: {e!r}")


FAULTS = [
    # A stall holds a request until vorn's own time limit for it (VORN_TIMEOUT);
    # an upload has none, its length being the file's, so only reads stall.
    {"drop": True}, {"stall": True, "method": "GET"}, {"status": 500, "body": "oops"},
    {"status": 503, "body": "{\"detail\": \"busy\"}"}, {"status": 200, "body": "{\"items\": [{\"id\": \"cut"},
    {"delay_ms": 1500},
]
PATHS = ["/api/v1/servers*", "/api/v1/images*", "/api/v1/events/stream*", "/api/v1/stacks*", "/api/v1/nodes*",
         "/api/v1/networks*"]


def injector():
    while not stop.is_set():
        time.sleep(random.uniform(0.3, 1.5))
        try:
            if random.random() < 0.15:
                control("POST", "events", {"close": True})
            else:
                f = dict(random.choice(FAULTS), path=random.choice(PATHS), times=random.randint(1, 3))
                control("POST", "faults", f)
            faults_made[0] += 1
        except Exception as e:
            note(f"fault injector: {e!r}")


def watch_config():
    path = config / "config.json"
    while not stop.is_set():
        try:
            text = path.read_text()
            config_reads[0] += 1
            json.loads(text)
        except FileNotFoundError:
            config_reads[1] += 1
            note("the contexts file was missing")
        except ValueError:
            config_reads[1] += 1
            note("the contexts file did not read as JSON")
        time.sleep(0.02)


threads = [threading.Thread(target=worker, args=(i,)) for i in range(WORKERS)]
threads += [threading.Thread(target=injector), threading.Thread(target=watch_config)]
began = time.monotonic()
for t in threads:
    t.start()
try:
    time.sleep(MINUTES * 60)
finally:
    stop.set()
    for t in threads:
        t.join()
    control("DELETE", "faults")

leftovers = [str(p) for d in (config, downloads, work) for p in d.iterdir()
             if p.name.endswith(".part") or ".tmp" in p.name or p.name.startswith(".vorn-")]
for p in leftovers:
    note(f"left behind: {p}")

sim.terminate()
sim.wait()

took = time.monotonic() - began
print(f"soak: {took / 60:.1f} minutes, {len(runs)} vorn runs by {WORKERS} workers, {faults_made[0]} faults injected")
kinds = sorted({r[0] for r in runs})
for k in kinds:
    rs = [r for r in runs if r[0] == k]
    ok = sum(1 for r in rs if r[1] == 0)
    intr = sum(1 for r in rs if r[4])
    times = sorted(r[3] for r in rs)
    print(f"  {k:9} {len(rs):5} runs, {ok:5} ok, {len(rs) - ok:4} failed ({intr} interrupted), "
          f"median {statistics.median(times):.2f}s, slowest {times[-1]:.1f}s")
    if k in first_failure:
        print(f"            e.g. {first_failure[k][:110]}")
print(f"contexts file: read {config_reads[0]} times, {config_reads[1]} times not valid")
flat = True
for k in kinds:
    rss = [r[2] for r in runs if r[0] == k and r[2] > 0]
    if len(rss) < 8:
        continue
    q = len(rss) // 4
    first, last = statistics.median(rss[:q]), statistics.median(rss[-q:])
    peak = max(rss)
    grew = last > first * 1.2 + 1024
    flat = flat and not grew
    print(f"  peak memory {k:9}: first quarter {first / 1024:.1f} MiB, last quarter {last / 1024:.1f} MiB, "
          f"highest {peak / 1024:.1f} MiB{'  GREW' if grew else ''}")
if not flat:
    note("vorn's peak memory grew over the run")
print(f"temporary files left: {len(leftovers)}")
if problems:
    print(f"PROBLEMS ({len(problems)}):")
    for p in problems[:50]:
        print("  " + p)
    sys.exit(1)
print("nothing lost: no crash, no hang, the contexts file always valid, no temporary file left, memory flat")
subprocess.run(["rm", "-rf", str(work)])
