#!/usr/bin/env bash
# The Windows build and its tests: cross-built with mingw-w64 into build-win64/ and run
# under Wine (scripts/with-wine.sh: one prefix, a virtual display when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KORVANE_JOBS:-$(nproc)}
cmake -S . -B build-win64 -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKORVANE_WITH_TESTS=ON -DKORVANE_WITH_BENCH=OFF
cmake --build build-win64 -j"$jobs"
bash scripts/with-wine.sh build-win64/wineprefix \
  ctest --test-dir build-win64 --output-on-failure -j"$jobs" -L wine
