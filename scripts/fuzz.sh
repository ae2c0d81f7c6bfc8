#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang and libFuzzer in
# build-fuzz/ and runs each for SECONDS (default 60) over its seed corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 600 records sums
#
# New inputs that the fuzzer finds go to a temporary directory, so the seed
# corpus in the repository is left as it is (FUZZ_CORPUS_OUT=DIR keeps them).
# A failing input is saved in build-fuzz/artifacts/; replay it with
# build-fuzz/tests/fuzz/TARGET_fuzz FILE. Exits non-zero when any target fails.
# FUZZ_BUILD=DIR uses a build directory configured already with VORN_FUZZ
# (the test command's sanitized build) instead of build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=()
for f in tests/fuzz/*_fuzz.cpp; do
  n=$(basename "$f" .cpp)
  all+=("${n%_fuzz}")
done
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

dir=${FUZZ_BUILD:-build-fuzz}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_WERROR=ON >/dev/null
fi
build=()
for t in "${targets[@]}"; do build+=("${t}_fuzz"); done
nice cmake --build "$dir" -j2 --target "${build[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for t in "${targets[@]}"; do
  out=${FUZZ_CORPUS_OUT:+$FUZZ_CORPUS_OUT/$t}
  out=${out:-$work/$t}
  mkdir -p "$out"
  log=$work/$t.log
  if nice -n 19 "$dir/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/${t}-" "$out" "tests/fuzz/corpus/$t" \
      >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $t: ok, ${seconds}s, ${execs:-?} runs"
  else
    echo "fuzz $t: FAILED" >&2
    tail -n 40 "$log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
