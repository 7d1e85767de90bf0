#!/usr/bin/env bash
# Runs a command with a COM port of the dialog's own in the Wine prefix (inside
# scripts/with-wine.sh): COM7, one end of a pseudo-terminal pair, which the dialog's test
# pulls and puts back as an adapter is:
#   KORVANE_TEST_DIALOG_COM     COM7
#   KORVANE_TEST_DIALOG_UNPLUG  a Linux command that cuts the pair
#   KORVANE_TEST_DIALOG_REPLUG  a Linux command that makes a new pair under the same name
#
#   with-dialog-port.sh COMMAND [ARGS...]
#   with-dialog-port.sh --unplug DIR | --replug DIR    (what the two commands run)
set -euo pipefail
: "${WINEPREFIX:?run inside scripts/with-wine.sh}"
com=7

plug() {  # DIR: a new pair; COM7 names its near end
  socat pty,raw,echo=0,link="$1/near" pty,raw,echo=0,link="$1/far" 2>>"$1/socat.log" &
  echo $! >"$1/socat.pid"
  for _ in $(seq 100); do
    [ -e "$1/near" ] && break
    sleep 0.05
  done
  [ -e "$1/near" ] || { echo "with-dialog-port.sh: no pseudo-terminal" >&2; exit 1; }
  ln -sfn "$(readlink "$1/near")" "$WINEPREFIX/dosdevices/com$com"
}
unplug() {  # DIR
  kill "$(cat "$1/socat.pid")" 2>/dev/null || true
  for _ in $(seq 100); do
    [ -e "$1/near" ] || return 0
    sleep 0.05
  done
}

case "${1:-}" in
  --unplug) unplug "$2"; exit 0 ;;
  # Detached, so that the pair outlives the command that asked for it.
  --replug) plug "$2" </dev/null >/dev/null; exit 0 ;;
esac
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
work=$(mktemp -d)
cleanup() {
  unplug "$work"
  rm -rf "$work"
}
trap cleanup EXIT
plug "$work"
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\Serial$com" /d "COM$com" /f \
  >/dev/null
self=$(realpath "$0")
export KORVANE_TEST_DIALOG_COM=COM$com
export KORVANE_TEST_DIALOG_UNPLUG="/bin/bash $self --unplug $work"
export KORVANE_TEST_DIALOG_REPLUG="/bin/bash $self --replug $work"
status=0
"$@" || status=$?
exit "$status"
