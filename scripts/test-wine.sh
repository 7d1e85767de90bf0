#!/usr/bin/env bash
# The Windows build and its tests: cross-built with mingw-w64 into build-win64/ and run
# under Wine (scripts/with-wine.sh: one prefix, a virtual display when there is none), the
# serial tests on COM ports that are pseudo-terminals with Linux programs at their far
# ends (tests/windows/with-com-ports.sh, which takes the simulated meter and korvane-cli's
# Linux suites from the Linux build); then the installer and the portable zip.
#
#   scripts/test-wine.sh [LINUX-BUILD]    (default build/, as scripts/test.sh builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}

jobs=${KORVANE_JOBS:-$(nproc)}
start=$SECONDS
cmake -S . -B build-win64 -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKORVANE_WITH_TESTS=ON -DKORVANE_WITH_BENCH=OFF
cmake --build build-win64 -j"$jobs"
built=$SECONDS
# The serial tests' COM ports and simulated meters (tests/windows/with-com-ports.sh); the
# dialog's tests pull a port of their own (tests/windows_ui/with-dialog-port.sh).
bash scripts/with-wine.sh build-win64/wineprefix \
  bash tests/windows/with-com-ports.sh "$linux_build" \
  bash tests/windows_ui/with-dialog-port.sh \
  ctest --test-dir build-win64 --output-on-failure -j"$jobs" -L wine

# The installer: made from the programs the tree has, installed and uninstalled silently.
bash scripts/installer-windows.sh build-win64
programs=()
for program in ui/korvane.exe cli/korvane-cli.exe tools/korvane-meter-sim.exe; do
  [ -f "build-win64/$program" ] && programs+=("$(basename "$program")")
done
version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
bash scripts/with-wine.sh build-win64/wineprefix \
  bash tests/windows_ui/installer_test.sh "build-win64/korvane-$version-setup.exe" "${programs[@]}"

# The portable zip.
bash scripts/package-windows.sh build-win64
echo "test-wine.sh: cross-build $((built - start)) s, Wine tests, zip and installer $((SECONDS - built)) s"
