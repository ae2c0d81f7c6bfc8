#!/usr/bin/env bash
# Start-up cost of the commands that make no request, side by side in one
# run with /bin/true (the floor) and `curl --version` (a program that loads
# the HTTP and TLS stack vorn uses), then the time to build the command tree.
# The target: each vorn command at most 0.3 times `curl --version`.
#
#   bench/startup.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" -j2 --target vorn tree_bench >/dev/null
VORN="$BUILD/vorn"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export VORN_CONFIG_DIR="$WORK/config"
mkdir -p "$VORN_CONFIG_DIR"
hyperfine -N --warmup 20 --runs 300 --export-json "$WORK/startup.json" \
  '/bin/true' 'curl --version' "$VORN version" "$VORN --help" "$VORN context ls" "$VORN __complete v" >/dev/null
/usr/bin/python3 - "$WORK/startup.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: r["median"] for r in results}
floor, curl = median["/bin/true"], median["curl --version"]
print(f"{'command':<28}{'median ms':>10}{'/ curl':>8}{'/ true':>8}")
for r in results:
    m = r["median"]
    print(f"{r['command'].split('/')[-1]:<28}{m * 1000:>10.2f}{m / curl:>8.2f}{m / floor:>8.2f}")
worst = max(m for c, m in median.items() if "vorn" in c)
print(f"slowest vorn command: {worst / curl:.2f} times curl --version (target: at most 0.30)")
PY
"$BUILD/bench/tree_bench"
