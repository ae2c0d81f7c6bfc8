#!/usr/bin/env bash
# Start-up cost: `vorn version` against `curl --version` (the same HTTP stack
# linked), and the time to build the command tree.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j2 --target vorn tree_bench >/dev/null
export VORN_CONFIG_DIR="$(mktemp -d)"
trap 'rm -rf "$VORN_CONFIG_DIR"' EXIT
hyperfine -N --warmup 20 --runs 300 --export-json /tmp/vorn-startup.json \
  'build/vorn version' 'curl --version'
/usr/bin/python3 - <<'PY'
import json
r = json.load(open('/tmp/vorn-startup.json'))['results']
v, c = r[0]['mean'], r[1]['mean']
print(f"vorn version: {v*1000:.2f} ms, curl --version: {c*1000:.2f} ms, ratio {v/c:.2f}")
PY
build/bench/tree_bench
