#!/usr/bin/env bash
# Listing cost against the bare fetch of the same list from vorn-sim (curl
# alone), first as the answer grows: `vorn vms ls` and `vorn vms ls -o json`
# at 10,000, 100,000 and 300,000 VMs, as the median ratio of paired runs,
# with each one's peak memory beside the answer's size, and the fetch's own time.
# Then, over 10,000 VMs: Tab on a VM name and a lookup by name, against
# `curl | jq '.items | sort_by(.name)'` (the engine answers {"items": [...]}),
# and the peak memory of each; `vorn vms ls` at a terminal (a pty of 100
# columns, through script(1)), fitted to its width against --wide (never
# cut), and --jq against `vorn vms ls -o json | jq -r` with the same
# expression.
#
#   bench/ls_bench.sh [BUILD_DIR]          (default: build)
#   SIZES="10000 50000" PAIRS=9 bench/ls_bench.sh
#                                          (other counts of VMs, pairs per count)
#   SIZES_ONLY=1 bench/ls_bench.sh         (the growth alone)
#   VMS=100000 bench/ls_bench.sh           (another count for the rest)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
case $BUILD in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
COUNT=${VMS:-10000}
SIZES=${SIZES:-10000 100000 300000}
PAIRS=${PAIRS:-15}
[ -n "${NO_BUILD:-}" ] || cmake --build "$BUILD" -j2 --target vorn vorn-sim >/dev/null
VORN="$BUILD/vorn"
SIM="$BUILD/sim/vorn-sim"

WORK=$(mktemp -d)
SIM_PID=
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export VORN_CONFIG_DIR="$WORK/config"
mkdir -p "$VORN_CONFIG_DIR"

# The engine, on a free port, with its control interface, started afresh
# with the state in $WORK/fixture.json (a state this large is more than the
# control interface takes in one request).
start_sim() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  : >"$WORK/sim.out"
  VORN_SIM_ADMIN_PASSWORD=bench-admin VORN_SIM_USER_PASSWORD=bench-user \
    "$SIM" --control --fixture "$WORK/fixture.json" --listen 127.0.0.1:0 >"$WORK/sim.out" 2>"$WORK/sim.err" &
  SIM_PID=$!
  for _ in $(seq 1200); do grep -q '^listening on ' "$WORK/sim.out" 2>/dev/null && break; sleep 0.05; done
  URL=$(sed -n 's/^listening on //p' "$WORK/sim.out")
  [ -n "$URL" ] || { echo "vorn-sim did not start" >&2; cat "$WORK/sim.err" >&2; exit 1; }
}

# N VMs in a shuffled order, given to a new engine, with a
# session for vorn (its contexts file) and for curl (a config file, so that
# the token stays out of the command lines hyperfine prints).
load() {
  /usr/bin/python3 - "$1" >"$WORK/fixture.json" <<'PY'
import json, random, sys
n = int(sys.argv[1])
rnd = random.Random(7)
order = list(range(n))
rnd.shuffle(order)
statuses = ["running", "shutoff", "paused", "crashed"]
servers = [{
    "uuid": f"7e{i:06x}-0000-4000-8000-{i:012x}", "name": f"vm-{i:05d}",
    "status": statuses[i % 4], "vcpu": 1 + i % 8, "memory": 512 * (1 + i % 16),
    "internalip": f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}", "macname": f"node-{i % 12}",
    "os": "debian-12", "user": "admin" if i % 3 else "alice",
    "notes": "a VM made for the listing benchmark",
} for i in order]
print(json.dumps({"users": [{"username": "admin", "privileges": "a"}, {"username": "alice"}],
                  "servers": servers}))
PY
  start_sim
  rm -f "$WORK/fixture.json"
  TOKEN=$(curl -sf -X POST -d '{"username":"admin","expires_in":36000}' "$URL/_sim/session" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  /usr/bin/python3 - "$URL" "$TOKEN" "$VORN_CONFIG_DIR/config.json" <<'PY'
import json, sys, time
url, token, path = sys.argv[1:]
json.dump({"current_context": "bench", "contexts": {"bench": {
    "url": url, "token": token, "token_expires": int(time.time()) + 36000, "username": "admin"}}},
    open(path, "w"))
PY
  chmod 600 "$VORN_CONFIG_DIR/config.json"
  printf 'header = "Authorization: Bearer %s"\n' "$TOKEN" >"$WORK/curlrc"
  chmod 600 "$WORK/curlrc"
  "$VORN" vms ls >/dev/null  # warm up and check it works
}

# How the cost grows with the answer: `vms ls` and `vms ls -o json` against
# the bare fetch, in pairs run one after the other (fetch, vorn, fetch,
# vorn...), so that whatever else the machine does weighs on both alike.
# The ratio is the median over the pairs; peak RSS is the largest of three
# runs of their own, beside the answer's size and the bound of the answer plus 16 MiB.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%8s %10s %9s %9s %11s %11s %11s %9s\n' VMs answer "ls/fetch" "json/fetch" "RSS ls" "RSS json" bound "fetch ms"
for N in $SIZES; do
  load "$N"
  /usr/bin/python3 - "$PAIRS" "$N" "$WORK/curlrc" "$URL/api/v1/servers" "$VORN" <<'PY'
import statistics, subprocess, sys, time
pairs, n, curlrc, url, vorn = int(sys.argv[1]), int(sys.argv[2]), *sys.argv[3:]
fetch = ["curl", "-s", "-o", "/dev/null", "-K", curlrc, url]
lists = {"ls": [vorn, "vms", "ls"], "json": [vorn, "vms", "ls", "-o", "json"]}

def run(argv):  # wall time in seconds of one run
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t

def peak(argv):  # peak RSS in KiB, through time(1): a child of this process
    # would count this process's own size, which the kernel hands down
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    return int(out.split()[-1])

size = int(subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "-K", curlrc, url],
                          capture_output=True, text=True, check=True).stdout)
ratios = {k: [] for k in lists}
fetches = []
rss = {k: 0 for k in lists}
for _ in range(2):  # warm up
    for argv in lists.values():
        run(fetch), run(argv)
for _ in range(pairs):
    for k, argv in lists.items():
        base = run(fetch)
        fetches.append(base)
        ratios[k].append(run(argv) / base)
for k, argv in lists.items():
    rss[k] = max(peak(argv) for _ in range(3))
mib = lambda kib: f"{kib / 1024:.1f} MiB"
print(f"{n:8d} {size / 2**20:6.1f} MiB {statistics.median(ratios['ls']):9.2f} {statistics.median(ratios['json']):9.2f}"
      f" {mib(rss['ls']):>11s} {mib(rss['json']):>11s} {mib(size / 1024 + 16384):>11s}"
      f" {statistics.median(fetches) * 1000:9.1f}")
PY
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "${SIZES_ONLY:-}" ] || exit 0

load "$COUNT"
echo "rows: $("$VORN" vms ls | wc -l)"

hyperfine -N --warmup 3 --runs 20 --export-json "$WORK/ls.json" \
  -n 'curl (the fetch alone)' "curl -s -o /dev/null -K $WORK/curlrc $URL/api/v1/servers" \
  -n 'vorn vms ls' "$VORN vms ls" \
  -n 'vorn vms ls -o json' "$VORN vms ls -o json" \
  -n 'vorn __complete vms get vm-0' "$VORN __complete vms get vm-0"
hyperfine --warmup 3 --runs 20 --export-json "$WORK/jq.json" \
  -n "curl | jq '.items | sort_by(.name)'" "curl -s -K $WORK/curlrc $URL/api/v1/servers | jq '.items | sort_by(.name)'"

peak() {  # peak resident memory in KB of a shell command line
  /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
/usr/bin/python3 - "$WORK/ls.json" "$WORK/jq.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"] + json.load(open(sys.argv[2]))["results"]
base = r[0]["mean"]
for x in r:
    print(f"{x['command']:36s} {x['mean']*1000:8.1f} ms  ({x['mean']/base:.2f} x curl)")
tab = r[3]["mean"] - base
print(f"Tab on a VM name after the list's arrival: {tab*1000:.1f} ms")
PY
BODY=$(curl -s -K "$WORK/curlrc" "$URL/api/v1/servers" | wc -c)
echo "answer size: $((BODY / 1024)) KB (the memory bound, the answer and 16 MiB: $((BODY / 1024 + 16384)) KB)"
echo "peak RSS curl (the fetch alone):  $(peak "curl -s -o /dev/null -K $WORK/curlrc $URL/api/v1/servers") KB"
echo "peak RSS vorn vms ls:             $(peak "$VORN vms ls") KB"
echo "peak RSS vorn vms ls -o json:     $(peak "$VORN vms ls -o json") KB"
echo "peak RSS vorn __complete:         $(peak "$VORN __complete vms get vm-0") KB"
echo "peak RSS vorn vms get (a lookup): $(peak "$VORN vms get vm-00042") KB"
echo "peak RSS jq (curl piped in):      $(/usr/bin/time -v sh -c "curl -s -K $WORK/curlrc $URL/api/v1/servers >$WORK/body.json" 2>/dev/null; peak "jq '.items | sort_by(.name)' $WORK/body.json") KB"

# At a terminal: fitted to 100 columns (ids shortened, text cut) against
# --wide, which measures and writes the same table without the fitting pass.
at_terminal() {  # a command line run at a pty of 100 columns, its screen thrown away
  printf "script -qec 'stty cols 100 rows 50; %s' /dev/null" "$1"
}
hyperfine --warmup 3 --runs 40 --export-json "$WORK/tty.json" \
  -n 'vorn vms ls (terminal, --wide)' "$(at_terminal "$VORN vms ls --wide")" \
  -n 'vorn vms ls (terminal, fitted)' "$(at_terminal "$VORN vms ls")" >/dev/null
EXPR='.[] | select(.status=="running") | .name'
hyperfine --warmup 3 --runs 20 --export-json "$WORK/jqflag.json" \
  -n "vorn vms ls -o json | jq -r EXPR" "$VORN vms ls -o json | jq -r '$EXPR'" \
  -n "vorn vms ls --jq EXPR" "$VORN vms ls --jq '$EXPR'" >/dev/null
[ "$("$VORN" vms ls --jq "$EXPR")" = "$("$VORN" vms ls -o json | jq -r "$EXPR")" ] ||
  { echo "--jq and jq -r disagree" >&2; exit 1; }
/usr/bin/python3 - "$WORK/tty.json" "$WORK/jqflag.json" <<'PY'
import json, sys
for path, what in ((sys.argv[1], "fitted / --wide"), (sys.argv[2], "--jq / -o json | jq -r")):
    r = json.load(open(path))["results"]
    for x in r:
        print(f"{x['command']:36s} {x['mean']*1000:8.1f} ms  (cpu {(x['user'] + x['system'])*1000:.1f} ms)")
    print(f"{what}: {r[1]['mean'] / r[0]['mean']:.2f} (cpu {(r[1]['user'] + r[1]['system']) / (r[0]['user'] + r[0]['system']):.2f})")
PY
