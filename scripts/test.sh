#!/usr/bin/env bash
# Installs what is needed, builds Korvane and runs every test: a normal build with all
# tests, then the libraries below the user interface under AddressSanitizer and
# ThreadSanitizer, and last the fuzz targets for 30 seconds each when clang is there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

# Given on every run: scripts/run.sh may have configured build/ without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_WITH_TESTS=ON -DKORVANE_WITH_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

for san in address thread; do
  cmake -S . -B "build-$san" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKORVANE_SANITIZER="$san" -DKORVANE_WITH_UI=OFF -DKORVANE_WITH_BENCH=OFF
  cmake --build "build-$san" -j"$jobs"
  # ThreadSanitizer cannot map its shadow memory under the kernel's widest address
  # randomisation; running without randomisation is the documented remedy.
  if [ "$san" = thread ]; then
    setarch "$(uname -m)" -R ctest --test-dir "build-$san" --output-on-failure -j"$jobs"
  else
    ctest --test-dir "build-$san" --output-on-failure -j"$jobs"
  fi
done

if command -v clang++ >/dev/null; then
  bash scripts/fuzz.sh 30
fi

# The Windows build, cross-compiled and tested under Wine.
bash scripts/test-wine.sh

# The same programs and tests on real serial drivers: a guest with an FTDI adapter and UARTs.
bash scripts/test-drivers.sh build

# The Debian package, from its own release tree: built, installed, run and purged.
bash scripts/test-package.sh
