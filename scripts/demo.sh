#!/usr/bin/env bash
# Runs vorn against a demo engine (vorn-sim over HTTPS) in a throw-away
# settings directory. Usage: scripts/demo.sh [vorn arguments to run as well]
set -u
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build}

# SKIP_BUILD=1 uses what $BUILD already holds.
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release || exit 1
  fi
  cmake --build "$BUILD" -j2 --target vorn-sim || exit 1
  cmake --build "$BUILD" -j2 --target vorn || echo "(vorn did not build; showing the engine only)" >&2
fi
[ -x "$BUILD/sim/vorn-sim" ] || { echo "no $BUILD/sim/vorn-sim" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

ADMIN_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export VORN_SIM_ADMIN_PASSWORD=$ADMIN_PASSWORD
mkfifo "$WORK/out"
"$BUILD/sim/vorn-sim" --demo --tls --control --cert-out "$WORK/cert.pem" >"$WORK/out" 2>"$WORK/sim.log" &
SIM_PID=$!
unset VORN_SIM_ADMIN_PASSWORD
read -r -t 20 LINE <"$WORK/out" || { echo "vorn-sim did not start:" >&2; cat "$WORK/sim.log" >&2; exit 1; }
URL=${LINE#listening on }
echo "demo engine at $URL (admin's password is in this shell only)" >&2

# A session for admin straight from the control interface.
TOKEN=$(curl -s --cacert "$WORK/cert.pem" -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","expires_in":28800}' "$URL/_sim/session" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])') || exit 1

export VORN_CONFIG_DIR="$WORK/config"
mkdir -p "$VORN_CONFIG_DIR"
(umask 077
 URL="$URL" TOKEN="$TOKEN" CERT="$WORK/cert.pem" OUT="$VORN_CONFIG_DIR/config.json" /usr/bin/python3 - <<'PY'
import json, os, time
ctx = {"url": os.environ["URL"], "token": os.environ["TOKEN"], "token_expires": int(time.time()) + 28800,
       "username": "admin", "certificate": open(os.environ["CERT"]).read()}
with open(os.environ["OUT"], "w") as f:
    json.dump({"current_context": "demo", "contexts": {"demo": ctx}}, f, indent=2)
PY
)
chmod 600 "$VORN_CONFIG_DIR/config.json"
unset TOKEN

run() {
  echo
  echo "\$ vorn $*"
  "$BUILD/vorn" "$@" || echo "(exit status $?)"
}
if [ -x "$BUILD/vorn" ]; then
  run version
  run --help
  run vms ls
  run stacks ls
  run images ls
  if [ $# -gt 0 ]; then run "$@"; fi
fi
