#!/usr/bin/env bash
# Image transfer: `vorn images upload` and `vorn images download` of a sparse
# file through vorn-sim on loopback, over HTTP and HTTPS, against `curl -T`
# and `curl -o` of the same endpoints in the same run, with vorn's peak
# memory at two sizes. The engine only counts uploads (no hashing, nothing
# kept), so that it is not what limits the speed; downloads are written to a
# directory on tmpfs, so that neither side waits for a disk (vorn flushes
# its file before naming it).
#
#   bench/transfer.sh [BUILD_DIR]     (default: build)
#   SIZE_MB=4096 SMALL_MB=256 OUT_DIR=/dev/shm  (the defaults)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SIZE_MB=${SIZE_MB:-4096}
SMALL_MB=${SMALL_MB:-256}
[ -n "${NO_BUILD:-}" ] || cmake --build "$BUILD" -j2 --target vorn vorn-sim >/dev/null
VORN="$PWD/$BUILD/vorn"
SIM="$PWD/$BUILD/sim/vorn-sim"

WORK=$(mktemp -d)
OUT=$(mktemp -d "${OUT_DIR:-/dev/shm}/vorn-transfer-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK" "$OUT"
}
trap cleanup EXIT
export VORN_CONFIG_DIR="$WORK/config"
mkdir -p "$VORN_CONFIG_DIR"

# One engine per scheme; URL_http and URL_https.
start_sim() {  # scheme, extra args...
  local scheme=$1
  shift
  VORN_SIM_ADMIN_PASSWORD=bench-admin VORN_SIM_USER_PASSWORD=bench-user \
    "$SIM" --control --listen 127.0.0.1:0 "$@" >"$WORK/sim-$scheme.out" 2>"$WORK/sim-$scheme.err" &
  PIDS+=($!)
  for _ in $(seq 200); do grep -q '^listening on ' "$WORK/sim-$scheme.out" 2>/dev/null && break; sleep 0.05; done
  local url
  url=$(sed -n 's/^listening on //p' "$WORK/sim-$scheme.out")
  [ -n "$url" ] || { echo "vorn-sim did not start" >&2; cat "$WORK/sim-$scheme.err" >&2; exit 1; }
  printf -v "URL_$scheme" '%s' "$url"
}
start_sim http
start_sim https --tls --cert-out "$WORK/cert.pem"

# Both engines: counting uploads, two images of the two sizes to download.
for scheme in http https; do
  url_var="URL_$scheme"
  url=${!url_var}
  curl -sf --cacert "$WORK/cert.pem" -X POST -H 'Content-Type: application/json' --data-binary @- \
    "$url/_sim/reset" >/dev/null <<JSON
{"users": [{"username": "admin", "privileges": "a"}],
 "images": [{"uuid": "b0000000-0000-4000-8000-000000000001", "name": "big", "path": "/x/big.raw",
             "realsize": $((SIZE_MB << 20))},
            {"uuid": "b0000000-0000-4000-8000-000000000002", "name": "small", "path": "/x/small.raw",
             "realsize": $((SMALL_MB << 20))}]}
JSON
  curl -sf --cacert "$WORK/cert.pem" -X POST -d '{"mode": "count", "hash": false}' "$url/_sim/transfer" >/dev/null
  token=$(curl -sf --cacert "$WORK/cert.pem" -X POST -d '{"username":"admin","expires_in":36000}' \
    "$url/_sim/session" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  printf 'header = "Authorization: Bearer %s"\n' "$token" >"$WORK/curlrc-$scheme"
  chmod 600 "$WORK/curlrc-$scheme"
  /usr/bin/python3 - "$scheme" "$url" "$token" "$WORK/cert.pem" "$VORN_CONFIG_DIR/config.json" <<'PY'
import json, os, sys, time
scheme, url, token, cert, path = sys.argv[1:]
data = json.load(open(path)) if os.path.exists(path) else {"contexts": {}}
entry = {"url": url, "token": token, "token_expires": int(time.time()) + 36000, "username": "admin"}
if scheme == "https":
    entry["certificate"] = open(cert).read()
data["contexts"][scheme] = entry
data["current_context"] = "http"
json.dump(data, open(path, "w"))
PY
done
chmod 600 "$VORN_CONFIG_DIR/config.json"

truncate -s "${SIZE_MB}M" "$WORK/big.raw"
truncate -s "${SMALL_MB}M" "$WORK/small.raw"
# Read once, so that neither side pays for filling the page cache.
cat "$WORK/big.raw" "$WORK/small.raw" >/dev/null

# Seconds and peak resident KB of a command.
measure() {
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
  cat "$WORK/time"
}
mbps() { /usr/bin/python3 -c "import sys; print(f'{$1 / float(sys.argv[1]):8.0f}')" "$2"; }

printf '%-6s %-9s %-6s %10s %10s %8s %12s\n' scheme direction size "vorn MB/s" "curl MB/s" ratio "vorn RSS KB"
for scheme in http https; do
  url_var="URL_$scheme"
  url=${!url_var}
  for size in big small; do
    mb=$([ "$size" = big ] && echo "$SIZE_MB" || echo "$SMALL_MB")
    read -r vt vrss < <(measure "$VORN" --context "$scheme" images upload "$WORK/$size.raw" --name "up-$size")
    read -r ct _ < <(measure curl -sf -K "$WORK/curlrc-$scheme" --cacert "$WORK/cert.pem" \
      -H 'Content-Type: application/octet-stream' -X POST -T "$WORK/$size.raw" \
      "$url/api/v1/images/upload?filename=curl-$size.raw&storagepool=0")
    printf '%-6s %-9s %-6s %10s %10s %8.2f %12s\n' "$scheme" upload "${mb}M" "$(mbps "$mb" "$vt")" \
      "$(mbps "$mb" "$ct")" "$(/usr/bin/python3 -c "print($ct / $vt)")" "$vrss"

    read -r vt vrss < <(measure "$VORN" --context "$scheme" images download "$size" --to "$OUT/vorn-$size")
    rm -f "$OUT/vorn-$size"
    id=$([ "$size" = big ] && echo b0000000-0000-4000-8000-000000000001 || echo b0000000-0000-4000-8000-000000000002)
    read -r ct _ < <(measure curl -sf -K "$WORK/curlrc-$scheme" --cacert "$WORK/cert.pem" \
      -o "$OUT/curl-$size" "$url/api/v1/images/$id/download")
    rm -f "$OUT/curl-$size"
    printf '%-6s %-9s %-6s %10s %10s %8.2f %12s\n' "$scheme" download "${mb}M" "$(mbps "$mb" "$vt")" \
      "$(mbps "$mb" "$ct")" "$(/usr/bin/python3 -c "print($ct / $vt)")" "$vrss"
  done
done
echo "(ratio: vorn's throughput over curl's; RSS: vorn's peak resident memory)"
