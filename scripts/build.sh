#!/usr/bin/env bash
# Configures and builds vorn (and vorn-sim) in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
# Optimised, with the light debug information that backtraces need: full
# debug information nearly doubles the time of the heaviest files.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DVORN_WERROR=ON >/dev/null
cmake --build build -j2
