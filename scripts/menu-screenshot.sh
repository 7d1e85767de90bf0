#!/usr/bin/env bash
# Renders the package's menu entry as a desktop launcher (rofi, under Xvfb) shows it, in
# English and in Chinese, into docs/menu-entry.png. Builds the package first and reads
# the entry, its icon and its names from the package's own files.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --screenshots

bash scripts/package.sh >/dev/null
tmp=$(mktemp -d)
xvfb=
launcher=
cleanup() {
  for pid in $launcher $xvfb; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

dpkg-deb -x build-package/korvane_*.deb "$tmp/root"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 50); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(cat "$tmp/display")
export XDG_DATA_DIRS=$tmp/root/usr/share:/usr/share HOME=$tmp/home
mkdir -p "$HOME"

width=440
height=90
theme="window {location: north west; anchor: north west; width: ${width}px;}
  listview {lines: 1; scrollbar: false;} element-icon {size: 48px;}"
shot=0
for language in en zh_CN; do
  LANG=C.UTF-8 LANGUAGE=$language rofi -show drun -show-icons -filter korvane \
    -theme-str "$theme" 2>"$tmp/rofi.log" &
  launcher=$!
  # rofi has no signal for "drawn"; it draws well within this.
  sleep 2
  kill -0 "$launcher" 2>/dev/null || { cat "$tmp/rofi.log" >&2; exit 1; }
  xwd -root -silent | xwdtopnm 2>/dev/null |
    pnmcut -left 0 -top 0 -width "$width" -height "$height" >"$tmp/shot$shot.pnm"
  kill "$launcher"
  wait "$launcher" 2>/dev/null || true
  launcher=
  shot=$((shot + 1))
done
pnmcat -tb "$tmp/shot0.pnm" "$tmp/shot1.pnm" | pnmtopng -compression 9 >docs/menu-entry.png
echo docs/menu-entry.png
