#!/usr/bin/env bash
# Builds the Debian package korvane_<version>_<arch>.deb from a release build in
# build-package/ and prints its path. Install it with
#
#   sudo apt install ./build-package/korvane_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --package

build=build-package
# The flags of a Debian package build, hardening included; given on every run, since
# CMake reads the environment's flags only when it first configures a tree.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKORVANE_WITH_TESTS=OFF -DKORVANE_WITH_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build "$build" -j"$(nproc)"

rm -f "$build"/korvane_*.deb
(cd "$build" && cpack -G DEB)
ls "$PWD/$build"/korvane_*.deb
