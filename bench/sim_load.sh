#!/usr/bin/env bash
# How fast vorn-sim answers a list of 10,000 VMs, and 100 connections at once.
# Usage: bench/sim_load.sh [path to vorn-sim] [number of VMs]
set -eu
cd "$(dirname "$0")/.."
SIM=${1:-${VORN_SIM:-build/sim/vorn-sim}}
N=${2:-10000}
WORK=$(mktemp -d)
PID=""
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$WORK"' EXIT

/usr/bin/python3 bench/gen_vms.py "$N" >"$WORK/state.json"
mkfifo "$WORK/out"
"$SIM" --control --fixture "$WORK/state.json" --admin-password bench >"$WORK/out" 2>"$WORK/err" &
PID=$!
read -r LINE <"$WORK/out"
URL=${LINE#listening on }
TOKEN=$(curl -s -X POST -d '{"username":"admin"}' "$URL/_sim/session" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
H="Authorization: Bearer $TOKEN"

echo "list of $N VMs (first answer builds the cached list):"
curl -s -o /dev/null -H "$H" -w '  first: %{size_download} bytes in %{time_total}s\n' "$URL/api/v1/servers"
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 3 "curl -s -o /dev/null -H '$H' $URL/api/v1/servers"
else
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -H "$H" -w '  again: %{time_total}s\n' "$URL/api/v1/servers"
  done
fi
# A change makes the next list serialise afresh.
curl -s -o /dev/null -X POST -H "$H" "$URL/api/v1/servers/7e000000-0000-4000-8000-000000000001/start"
curl -s -o /dev/null -H "$H" -w '  after a change: %{time_total}s\n' "$URL/api/v1/servers"

echo "100 concurrent connections, 10 lists each:"
START=$(date +%s.%N)
PIDS=()
for _ in $(seq 100); do
  # shellcheck disable=SC2046  # ten "-o /dev/null URL" pairs, split on purpose
  curl -s -H "$H" $(for _ in $(seq 10); do printf -- '-o /dev/null %s ' "$URL/api/v1/servers"; done) &
  PIDS+=($!)
done
wait "${PIDS[@]}"
END=$(date +%s.%N)
/usr/bin/python3 -c "print(f'  1000 lists in {float($END) - float($START):.2f}s')"
echo "memory of vorn-sim: $(ps -o rss= -p $PID) KiB"
