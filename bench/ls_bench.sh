#!/usr/bin/env bash
# Listing cost: `vorn vms ls` (table and JSON), Tab on a VM name and a
# lookup by name over 10,000 VMs served by vorn-sim, against the bare fetch
# of the same list (curl alone) and `curl | jq '.items | sort_by(.name)'` (the engine answers
# {"items": [...]}), and the peak memory of each.
# Then `vorn vms ls` at a terminal (a pty of 100 columns, through script(1)),
# fitted to its width against --wide (never cut), and --jq against
# `vorn vms ls -o json | jq -r` with the same expression.
#
#   bench/ls_bench.sh [BUILD_DIR]     (default: build)
#   VMS=100000 bench/ls_bench.sh      (another count of VMs)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
case $BUILD in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
COUNT=${VMS:-10000}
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

# The engine, on a free port, with its control interface.
VORN_SIM_ADMIN_PASSWORD=bench-admin VORN_SIM_USER_PASSWORD=bench-user \
  "$SIM" --control --listen 127.0.0.1:0 >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 100); do grep -q '^listening on ' "$WORK/sim.out" 2>/dev/null && break; sleep 0.05; done
URL=$(sed -n 's/^listening on //p' "$WORK/sim.out")
[ -n "$URL" ] || { echo "vorn-sim did not start" >&2; cat "$WORK/sim.err" >&2; exit 1; }

# The VMs in a shuffled order, loaded through the control interface.
/usr/bin/python3 - "$COUNT" >"$WORK/fixture.json" <<'PY'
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
curl -sf -X POST --data-binary @"$WORK/fixture.json" -H 'Content-Type: application/json' "$URL/_sim/reset" >/dev/null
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
# The token stays out of the command lines hyperfine prints.
printf 'header = "Authorization: Bearer %s"\n' "$TOKEN" >"$WORK/curlrc"
chmod 600 "$WORK/curlrc"

"$VORN" vms ls >/dev/null  # warm up and check it works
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
