#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and
# end-to-end tests, then the unit tests and the end-to-end suite again with
# AddressSanitizer and UndefinedBehaviorSanitizer built in, then each fuzz
# target briefly. The sanitized programs and the fuzz targets come from one
# clang build (build-asan/), so the code is compiled twice, not three times.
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
# The sanitized programs and the fuzz targets: optimised a little (-O1), so
# that the sanitized suite runs at a fair pace; line tables are all that the
# sanitizers' reports need. They compile while the first tests run, at the
# lowest priority, on the time those tests leave idle.
grep -qs '^CMAKE_CXX_COMPILER:FILEPATH=.*clang' build-asan/CMakeCache.txt || rm -rf build-asan
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" -DVORN_WERROR=ON -DVORN_SANITIZE=ON -DVORN_FUZZ=ON >/dev/null
nice -n 19 ninja -C build-asan -j2 vorn_unit vorn fuzz_targets >build-asan/build.log 2>&1 &
sanitized_build=$!
trap 'kill "$sanitized_build" 2>/dev/null || true' EXIT

phase "unit and end-to-end tests (the sanitized build compiles meanwhile)"
ctest --test-dir build --output-on-failure -j2

phase "finishing the sanitized build"
if ! wait "$sanitized_build"; then
  tail -n 60 build-asan/build.log
  echo "the sanitized build failed" >&2
  exit 1
fi
trap - EXIT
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

# Each fuzz target briefly over its seed corpus, from the same build.
phase "fuzz targets"
FUZZ_BUILD=build-asan ./scripts/fuzz.sh 5
phase "all passed"
