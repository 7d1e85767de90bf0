#!/usr/bin/env bash
# The Windows installer, korvane-<version>-setup.exe, with NSIS (packaging/windows/korvane.nsi)
# from a cross-build tree's programs: korvane.exe, and korvane-cli.exe and
# korvane-meter-sim.exe where the tree has them; the licence and the README beside them.
#
#   scripts/installer-windows.sh [BUILD-WIN64]    (default build-win64/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-win64}")
[ -f "$build/ui/korvane.exe" ] || { echo "no $build/ui/korvane.exe: cross-build first" >&2; exit 1; }

version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
# Windows' version records have four numbers.
while [ "$(tr -cd . <<<"$version" | wc -c)" -lt 3 ]; do version=$version.0; done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for program in ui/korvane.exe cli/korvane-cli.exe tools/korvane-meter-sim.exe; do
  if [ -f "$build/$program" ]; then
    cp "$build/$program" "$stage/"
  fi
done
x86_64-w64-mingw32-strip "$stage"/*.exe
# Windows' own editors want CR LF.
sed 's/$/\r/' packaging/copyright >"$stage/LICENSE.txt"
printf 'Korvane %s\r\n\r\nkorvane.exe is the window; korvane-cli.exe and korvane-meter-sim.exe,\r\nwhere installed, are the command-line client and the simulated meter.\r\n' \
  "$version" >"$stage/README.txt"

: >"$stage/files.nsh"
: >"$stage/files.nsh.uninstall"
for file in "$stage"/*.exe "$stage"/*.txt; do
  name=$(basename "$file")
  echo "File \"$file\"" >>"$stage/files.nsh"
  echo "Delete \"\$INSTDIR\\$name\"" >>"$stage/files.nsh.uninstall"
done

out=$build/korvane-$version-setup.exe
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DFILES="$stage/files.nsh" \
  -DOUTFILE="$out" packaging/windows/korvane.nsi
echo "$out: $(du -k "$out" | cut -f1) KiB: $(cd "$stage" && ls -- *.exe *.txt | tr '\n' ' ')"
