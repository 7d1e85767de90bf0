#!/usr/bin/env bash
# Runs a command with Windows programs under Wine: the one Wine set-up of the tests, the
# installer check and the Windows screenshots.
#
#   scripts/with-wine.sh PREFIX COMMAND [ARGS...]
#
# PREFIX is made once (64-bit, no Mono or Gecko prompts) and given what the programs need:
# the font substitutes that resolve "宋体" and SimSun to an installed Chinese font, and
# windows that Wine frames itself, so that no window manager is needed and a window shows
# at once. Without a display the command gets a virtual one (Xvfb). Wine's processes end
# with the command.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PREFIX COMMAND [ARGS...]" >&2; exit 2; }
prefix=$(realpath -m "$1")
shift

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
tmp=$(mktemp -d)
xvfb=
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb=$!
  for _ in $(seq 100); do
    [ -s "$tmp/display" ] && break
    sleep 0.1
  done
  [ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; exit 1; }
  export DISPLAY=:$(cat "$tmp/display")
fi

# The first installed Chinese font that fontconfig knows, by Wine's name for it.
chinese_font() {
  for family in "AR PL UMing CN" "WenQuanYi Zen Hei"; do
    if fc-list : family | tr ',' '\n' | grep -qx "$family"; then
      echo "$family"
      return
    fi
  done
  echo "install-deps.sh's Chinese fonts are missing" >&2
  exit 1
}

ready=$WINEPREFIX/.korvane-ready
setup_version=2
if [ "$(cat "$ready" 2>/dev/null)" != "$setup_version" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  font=$(chinese_font)
  substitutes='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
  # reg reads its arguments in the locale's code set: UTF-8 for the Chinese name.
  for face in 宋体 SimSun 新宋体 NSimSun; do
    LC_ALL=C.UTF-8 wine reg add "$substitutes" /v "$face" /d "$font" /f >/dev/null
  done
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
  # Wine's own fonts, which it draws frames with (Marlett's caption buttons), where it
  # looks for them.
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  wineserver -w
  echo "$setup_version" >"$ready"
fi

status=0
"$@" || status=$?
exit "$status"
