#!/usr/bin/env bash
# Runs vorn against a demo engine (vorn-sim over HTTPS) in a throw-away
# settings directory.
#
# Usage: scripts/demo.sh [--keep] [vorn arguments to run as well]
#
# --keep leaves the demo engine running after the tour, and says how to use it
# from your own shell and how to stop it.
set -u
cd "$(dirname "$0")/.." || exit 1
BUILD=${BUILD:-build}
KEEP=0
if [ "${1:-}" = --keep ]; then
  KEEP=1
  shift
fi

# SKIP_BUILD=1 uses what $BUILD already holds.
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  ./scripts/install-deps.sh || exit 1
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
  cmake --build "$BUILD" -j2 --target vorn vorn-sim || exit 1
fi
[ -x "$BUILD/sim/vorn-sim" ] || { echo "no $BUILD/sim/vorn-sim" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")
SIM_PID=""
KEPT=0
cleanup() {
  [ "$KEPT" = 1 ] && return
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ADMIN_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export VORN_SIM_ADMIN_PASSWORD=$ADMIN_PASSWORD
# In a session of its own, so that it outlives this script with --keep; its
# output goes to a file, which is still there when this script has gone.
setsid "$BUILD/sim/vorn-sim" --demo --tls --transition-ms 3000 --cert-out "$WORK/cert.pem" \
  >"$WORK/out" 2>"$WORK/sim.log" </dev/null &
SIM_PID=$!
unset VORN_SIM_ADMIN_PASSWORD
LINE=""
for _ in $(seq 200); do
  LINE=$(head -n 1 "$WORK/out")
  [ -n "$LINE" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$LINE" ] || { echo "vorn-sim did not start:" >&2; cat "$WORK/sim.log" >&2; exit 1; }
URL=${LINE#listening on }
echo "demo engine at $URL (admin's password is in this shell only)" >&2

# A context for the demo engine that trusts its own certificate, as a user
# would: by the fingerprint the engine shows (here, read off its certificate).
export VORN_CONFIG_DIR="$WORK/config"
FINGERPRINT=$(openssl x509 -in "$WORK/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2)
[ -n "$FINGERPRINT" ] || { echo "cannot read the demo engine's certificate" >&2; exit 1; }
echo
echo "\$ vorn context add demo $URL --accept-certificate SHA256:$FINGERPRINT"
"$BUILD/vorn" context add demo "$URL" --accept-certificate "SHA256:$FINGERPRINT" || exit 1
echo
echo "\$ VORN_USER=admin VORN_PASSWORD=... vorn login"
VORN_USER=admin VORN_PASSWORD=$ADMIN_PASSWORD "$BUILD/vorn" login || exit 1
unset ADMIN_PASSWORD

run() {
  echo
  echo "\$ vorn $*"
  "$BUILD/vorn" "$@" || echo "(exit status $?)"
}
if [ -x "$BUILD/vorn" ]; then
  run version
  run whoami
  run context ls
  run vms ls
  run stacks ls
  run stacks get shop
  run images ls
  run networks ls
  run monitors ls
  run vms start shop-cache --follow --timeout 30s
  run images pools
  run stacks catalog
  run vms create --memory 1024 --start --follow --timeout 30s
  run status
  if [ $# -gt 0 ]; then run "$@"; fi
fi

if [ "$KEEP" = 1 ]; then
  KEPT=1
  VORN_DIR=$(cd "$(dirname "$BUILD/vorn")" && pwd)
  cat <<EOF

The demo engine keeps running at $URL (process $SIM_PID).
Its context, demo, trusts the engine's certificate and is signed in as admin.
To use it from your shell, paste:

  export PATH="$VORN_DIR:\$PATH"
  export VORN_CONFIG_DIR="$VORN_CONFIG_DIR"
  vorn whoami
  vorn -i

To stop it and remove what it kept:

  kill $SIM_PID; rm -rf "$WORK"; unset VORN_CONFIG_DIR
EOF
fi
