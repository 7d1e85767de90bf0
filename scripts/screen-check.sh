#!/usr/bin/env bash
# Shows the real program on a virtual screen of a technician's laptop (1366x768 unless
# given, under the openbox window manager, so that windows have frames and captions) in
# Chinese and in English, and saves what the screen shows at each step into OUTPUT_DIR:
#
#   NN-LANG-monitor.png   the monitor just opened with Ctrl+M, where it was placed
#   NN-LANG-raised.png    the main dialog clicked: raised above the monitor
#   NN-LANG-ports.png     the port list dropped down, with a long port name in it
#   NN-LANG-box.png       a message box of the dialog ("请先打开串口！"), with its caption
#   NN-LANG-file.png      the monitor's save dialog, Qt's own, in the window's language
#
#   scripts/screen-check.sh OUTPUT_DIR [WIDTHxHEIGHT]
#
# For looking at, not a test: what a window manager draws cannot be checked offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: scripts/screen-check.sh OUTPUT_DIR [WIDTHxHEIGHT]}
size=${2:-1366x768}
mkdir -p "$out"

bash scripts/install-deps.sh --screenshots
build=${KORVANE_BUILD_DIR:-build}
[ -x "$build/ui/korvane" ] && [ -x "$build/tools/korvane-meter-sim" ] ||
  { echo "screen-check.sh: build the tool first (scripts/run.sh or cmake)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 50); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(cat "$tmp/display") HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/r
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
openbox >"$tmp/wm.log" 2>&1 &
pids+=($!)
sleep 1

# A meter whose port name is longer than the closed list shows.
"$build/tools/korvane-meter-sim" --name korvane-meter-sim-2 >"$tmp/sim.log" 2>&1 &
pids+=($!)
sleep 0.5

# The screen into NAME.png, and the window given (a modal one, which a picture of the
# whole screen may show unpainted) into NAME-window.png.
shoot() {
  sleep 2
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$out/$1.png"
  echo "$out/$1.png"
  if [ -n "${2:-}" ]; then
    xwd -id "$2" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$out/$1-window.png"
    echo "$out/$1-window.png"
  fi
}
# The newest window of the program that is not one of those given.
other_window() {
  local app=$1
  shift
  xdotool search --onlyvisible --pid "$app" --name . | grep -vxF "$(printf '%s\n' "$@")" | tail -1
}
# A click at dialog units x, y of a window's client area, which is cx x cy units.
click_at() {
  local window=$1 x=$2 y=$3 cx=$4 cy=$5
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove --window "$window" "$((x * WIDTH / cx))" "$((y * HEIGHT / cy))" click 1
}

n=0
for lang in zh en; do
  KORVANE_LANG=$lang "$build/ui/korvane" >"$tmp/korvane-$lang.log" 2>&1 &
  app=$!
  pids+=("$app")
  main=$(xdotool search --sync --onlyvisible --pid "$app" --name . | head -1)
  sleep 1
  xdotool windowactivate --sync "$main" key ctrl+m
  shoot "$((n += 1))-$lang-monitor"
  xdotool windowactivate --sync "$main"
  shoot "$((n += 1))-$lang-raised"
  monitor=$(other_window "$app" "$main")
  click_at "$main" 84 23 389 325  # the port list
  sleep 1
  shoot "$((n += 1))-$lang-ports" "$(other_window "$app" "$main" "$monitor")"
  xdotool key Escape
  click_at "$main" 41 138 389 325  # 读电量, with the port closed
  sleep 1
  shoot "$((n += 1))-$lang-box" "$(other_window "$app" "$main" "$monitor")"
  xdotool key Return
  sleep 0.5
  xdotool windowactivate --sync "$monitor"
  click_at "$monitor" 115 14 480 280  # 保存...
  sleep 1
  shoot "$((n += 1))-$lang-file" "$(other_window "$app" "$main" "$monitor")"
  xdotool key Escape
  sleep 0.5
  kill "$app"
  wait "$app" 2>/dev/null || true
done
