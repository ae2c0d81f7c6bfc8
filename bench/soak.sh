#!/usr/bin/env bash
# A soak under faults: vorn-sim (demo data) injects faults at random - dropped
# connections, stalls, 5xx answers, cut bodies, closed event streams - while a
# mixed workload of vorn runs goes on in parallel (lists, shows, verbs with
# --follow, events, uploads and downloads, node terminals, context saves,
# Ctrl-C at random moments). At the end it prints what it saw and whether
#   - no vorn crashed, or ran past its time limit,
#   - the contexts file was valid JSON whenever it was read,
#   - no temporary file was left behind,
#   - vorn's peak memory stayed flat (the last quarter against the first).
# Exit status 0 when nothing was lost.
#
#   bench/soak.sh [MINUTES] [BUILD_DIR]     (default: 10 minutes, build)
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:-10}
BUILD=${2:-build}
[ -n "${NO_BUILD:-}" ] || nice cmake --build "$BUILD" -j2 --target vorn vorn-sim >/dev/null
exec nice /usr/bin/python3 bench/soak.py "$MINUTES" "$PWD/$BUILD/vorn" "$PWD/$BUILD/sim/vorn-sim"
