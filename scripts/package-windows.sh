#!/usr/bin/env bash
# The portable Windows zip: korvane-windows-x64.zip with the programs, the licence and a
# README in plain text, from a cross-build tree (scripts/test-wine.sh makes one).
#
#   scripts/package-windows.sh [BUILD-WIN64]    (default build-win64/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win64}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKORVANE_WITH_TESTS=OFF -DKORVANE_WITH_BENCH=OFF
fi
cmake --build "$build" -j"${KORVANE_JOBS:-$(nproc)}" --target korvane-cli korvane-meter-sim

version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/korvane-windows-x64
mkdir "$dir"
programs=(cli/korvane-cli.exe tools/korvane-meter-sim.exe ui/korvane.exe)
for program in "${programs[@]}"; do
  [ -f "$build/$program" ] && cp "$build/$program" "$dir/"
done
x86_64-w64-mingw32-strip "$dir"/*.exe
# Windows' own editors want CR LF.
sed 's/$/\r/' packaging/copyright >"$dir/LICENSE.txt"
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' packaging/windows/README.txt >"$dir/README.txt"

out=$build/korvane-windows-x64.zip
rm -f "$out"
(cd "$stage" && python3 -m zipfile -c "$OLDPWD/$out" korvane-windows-x64)
python3 - "$out" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for need in ("korvane-windows-x64/korvane-cli.exe", "korvane-windows-x64/korvane-meter-sim.exe",
             "korvane-windows-x64/LICENSE.txt", "korvane-windows-x64/README.txt"):
    if need not in names:
        sys.exit(f"package-windows.sh: {need} is missing from the zip")
PY
echo "$out: $(du -k "$out" | cut -f1) KiB: $(cd "$stage/korvane-windows-x64" && echo *)"
