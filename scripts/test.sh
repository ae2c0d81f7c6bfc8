#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and
# end-to-end tests, then the unit tests and the end-to-end suite again with
# AddressSanitizer and UndefinedBehaviorSanitizer built in, then each fuzz
# target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
phase() {
  printf '== %s (at %dm%02ds)\n' "$1" $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60))
}

phase "installing what the build and tests need"
./scripts/install-deps.sh
phase "building"
./scripts/build.sh
phase "unit and end-to-end tests"
ctest --test-dir build --output-on-failure -j2

phase "building with the sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_WERROR=ON -DVORN_SANITIZE=ON \
  -DVORN_BUILD_SIM=OFF >/dev/null
cmake --build build-asan -j2 --target vorn_unit vorn
# The sanitized tests talk to the ordinary build of vorn-sim.
export VORN_SIM="$PWD/build/sim/vorn-sim"
# Reports go to files of their own, so that none is lost in output a test
# captured; any report fails the run, whatever the tests said.
reports="$PWD/build-asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
check_reports() {
  if [ -n "$(ls -A "$reports")" ]; then
    for f in "$reports"/*; do
      echo "=== $f"
      cat "$f"
    done
    echo "sanitizer reports above ($1)" >&2
    exit 1
  fi
}
status=0
phase "sanitized unit tests"
ctest --test-dir build-asan --output-on-failure -j2 || status=$?
check_reports "unit tests"
[ "$status" -eq 0 ] || exit "$status"

# The end-to-end suite once more, with the sanitized vorn.
phase "sanitized end-to-end tests"
VORN_BIN="$PWD/build-asan/vorn" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || status=$?
check_reports "end-to-end tests"
[ "$status" -eq 0 ] || exit "$status"

# Each fuzz target briefly over its seed corpus (clang and libFuzzer, build-fuzz/).
phase "fuzz targets"
./scripts/fuzz.sh 5
phase "all passed"
