#!/usr/bin/env bash
# The dashboard's lists go at once: vorn-sim (demo data) holds each of the six
# lists of `vorn status` back by DELAY_MS (500 by default); the whole command
# should take about one delay, not six. Prints the time of each run.
#
#   bench/status_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DELAY=${DELAY_MS:-500}
RUNS=${RUNS:-5}
[ -n "${NO_BUILD:-}" ] || cmake --build "$BUILD" -j2 --target vorn vorn-sim >/dev/null
VORN="$PWD/$BUILD/vorn"
SIM="$PWD/$BUILD/sim/vorn-sim"

WORK=$(mktemp -d)
SIM_PID=
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export VORN_CONFIG_DIR="$WORK/config"
mkdir -p "$VORN_CONFIG_DIR"

"$SIM" --demo --control --listen 127.0.0.1:0 >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 100); do grep -q '^listening on ' "$WORK/sim.out" 2>/dev/null && break; sleep 0.05; done
URL=$(sed -n 's/^listening on //p' "$WORK/sim.out")
[ -n "$URL" ] || { echo "vorn-sim did not start" >&2; cat "$WORK/sim.err" >&2; exit 1; }

TOKEN=$(curl -sf -X POST -d '{"username":"admin","expires_in":36000}' "$URL/_sim/session" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
/usr/bin/python3 - "$URL" "$TOKEN" "$VORN_CONFIG_DIR/config.json" <<'PY'
import json, sys, time
url, token, path = sys.argv[1:]
json.dump({"current_context": "bench", "contexts": {"bench": {
    "url": url, "token": token, "token_expires": int(time.time()) + 36000, "username": "admin"}}},
    open(path, "w"))
PY

for list in systems servers images networks monitors users/listids; do
  curl -sf -X POST -d "{\"method\":\"GET\",\"path\":\"/api/v1/$list\",\"delay_ms\":$DELAY}" "$URL/_sim/faults" >/dev/null
done

echo "vorn status, each of the six lists held back ${DELAY} ms (six in a row would be $((6 * DELAY)) ms):"
for _ in $(seq "$RUNS"); do
  start=$(date +%s%N)
  "$VORN" status >/dev/null
  end=$(date +%s%N)
  echo "  $(((end - start) / 1000000)) ms"
done
