#!/usr/bin/env bash
# The Windows installer under Wine (run inside scripts/with-wine.sh): installed silently
# with a Chinese and then an English user interface language, it puts the programs into
# Program Files, the Start menu entry under the language's name and the uninstall entry
# into the registry; uninstalled silently, it leaves nothing of them.
#
#   installer_test.sh SETUP.EXE PROGRAM...
set -euo pipefail
: "${WINEPREFIX:?run inside scripts/with-wine.sh}"
[ $# -ge 2 ] || { echo "usage: $0 SETUP.EXE PROGRAM..." >&2; exit 2; }
setup=$(realpath "$1")
shift
drive=$WINEPREFIX/drive_c
dir="$drive/Program Files/Korvane"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane'
fail() { echo "installer_test: $*" >&2; exit 1; }

# What the prefix holds outside Wine's own folders and the temporary ones, and the key.
state() {
  (cd "$drive" && find . \( -path ./windows -o -path './users/*/AppData/Local/Temp' -o \
    -path './users/*/Temp' \) -prune -o -print | sort)
  wine reg query "$key" /s 2>/dev/null | tr -d '\r' || true
}

# Waits until condition holds (the uninstaller goes on from a copy of itself).
wait_for() {
  for _ in $(seq 200); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  fail "timed out waiting for: $1"
}

before=$(state)
for language in zh en; do
  if [ "$language" = zh ]; then
    locale=zh_CN.UTF-8 entry=简单上位机通讯工具
  else
    locale=C.UTF-8 entry=Korvane
  fi
  LANG=$locale LC_ALL=$locale wine "$setup" /S
  wait_for '[ -f "$dir/uninstall.exe" ] && [ -f "$menu/$entry.lnk" ]'
  for program in "$@" LICENSE.txt README.txt; do
    [ -f "$dir/$program" ] || fail "$language: $program is not in $dir"
  done
  [ "$(find "$menu" -maxdepth 1 -name '*.lnk' | wc -l)" = 1 ] || fail "$language: not one entry"
  grep -aq 'korvane.exe' "$menu/$entry.lnk" || fail "$language: the entry does not start korvane.exe"
  wine reg query "$key" /v DisplayVersion 2>/dev/null | grep -q "$(sed -n \
    's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")" \
    || fail "$language: the uninstall entry has not the project's version"
  LANG=$locale LC_ALL=$locale wine "$dir/uninstall.exe" /S
  wait_for '[ ! -e "$dir" ] && [ ! -e "$menu/$entry.lnk" ]'
  wait_for '[ "$(state)" = "$before" ]'
done
echo "installer_test: installed and uninstalled cleanly in Chinese and English"
