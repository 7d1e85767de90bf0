#!/usr/bin/env bash
# Runs a command with a COM port of the dialog's own in the Wine prefix (inside
# scripts/with-wine.sh): COM7, one end of a pseudo-terminal pair, which the dialog's test
# pulls and puts back as an adapter is:
#   KORVANE_TEST_DIALOG_COM     COM7
#   KORVANE_TEST_DIALOG_UNPLUG  a Linux command that cuts the pair
#   KORVANE_TEST_DIALOG_REPLUG  a Linux command that makes a new pair under the same name
#   KORVANE_TEST_DIALOG_UNANSWERED  tcp://127.0.0.1:PORT, where nothing answers a connect
# and, inside tests/windows/with-com-ports.sh (for the Linux simulator), a network port of
# its own: a simulated meter behind a raw TCP server (socat, one connection), which the test
# switches off and on again at the same address as a serial device server can be:
#   KORVANE_TEST_DIALOG_TCP        tcp://127.0.0.1:PORT
#   KORVANE_TEST_DIALOG_TCP_STOP   a Linux command that kills the server, and its connection
#   KORVANE_TEST_DIALOG_TCP_START  a Linux command that starts it again
#
#   with-dialog-port.sh COMMAND [ARGS...]
#   with-dialog-port.sh --unplug DIR | --replug DIR | --tcp-stop DIR | --tcp-start DIR
#     (what the commands run)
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

serve() {  # DIR: the server, at the port and in front of the terminal that DIR names
  socat TCP-LISTEN:"$(cat "$1/tcp.port")",bind=127.0.0.1,reuseaddr \
    FILE:"$(cat "$1/tcp.line")",raw,echo=0 2>>"$1/socat-tcp.log" &
  echo $! >"$1/tcp.pid"
  disown  # killed by another process: no word of it from this shell
  # Listening, as the kernel shows it: a trial connection would be the one it serves.
  local port
  port=$(printf '%04X' "$(cat "$1/tcp.port")")
  for _ in $(seq 100); do
    grep -qi "^ *[0-9]*: 0100007F:$port 00000000:0000 0A" /proc/net/tcp && return 0
    sleep 0.05
  done
  echo "with-dialog-port.sh: the TCP server did not start" >&2
  exit 1
}
stop_serving() {  # DIR
  kill -KILL "$(cat "$1/tcp.pid")" 2>/dev/null || true
}

case "${1:-}" in
  --unplug) unplug "$2"; exit 0 ;;
  # Detached, so that the pair outlives the command that asked for it.
  --replug) plug "$2" </dev/null >/dev/null; exit 0 ;;
  --tcp-stop) stop_serving "$2"; exit 0 ;;
  --tcp-start) serve "$2" </dev/null >/dev/null; exit 0 ;;
esac
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
work=$(mktemp -d)
cleanup() {
  unplug "$work"
  if [ -f "$work/tcp.pid" ]; then stop_serving "$work"; fi
  if [ -f "$work/sim.pid" ]; then kill "$(cat "$work/sim.pid")" 2>/dev/null || true; fi
  if [ -f "$work/unanswered.pid" ]; then kill "$(cat "$work/unanswered.pid")" 2>/dev/null || true; fi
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

# A server that never answers a connect: it listens with no room in its queue, which a
# connection of its own has taken, and never accepts.
python3 -c '
import os, select, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(0)
port = s.getsockname()[1]
fill = []
while len(fill) < 16:
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(("127.0.0.1", port))
    fill.append(c)
    if not select.select([], [c], [], 0.3)[1]:
        break
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(port))
os.rename(sys.argv[1] + ".new", sys.argv[1])
time.sleep(86400)
' "$work/unanswered.port" </dev/null >/dev/null 2>>"$work/unanswered.log" &
echo $! >"$work/unanswered.pid"
for _ in $(seq 100); do
  [ -s "$work/unanswered.port" ] && break
  sleep 0.05
done
if [ -s "$work/unanswered.port" ]; then
  export KORVANE_TEST_DIALOG_UNANSWERED=tcp://127.0.0.1:$(cat "$work/unanswered.port")
fi

if [ -n "${KORVANE_LINUX_BUILD:-}" ] && [ -n "${KORVANE_PORT_DIR:-}" ]; then
  "$KORVANE_LINUX_BUILD/tools/korvane-meter-sim" --name dialog-network --energy 123.45 \
    --rate 0 >"$work/sim.log" 2>&1 &
  echo $! >"$work/sim.pid"
  for _ in $(seq 100); do
    [ -e "$KORVANE_PORT_DIR/dialog-network" ] && break
    sleep 0.05
  done
  readlink "$KORVANE_PORT_DIR/dialog-network" >"$work/tcp.line"
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' \
    >"$work/tcp.port"
  serve "$work"
  export KORVANE_TEST_DIALOG_TCP=tcp://127.0.0.1:$(cat "$work/tcp.port")
  export KORVANE_TEST_DIALOG_TCP_STOP="/bin/bash $self --tcp-stop $work"
  export KORVANE_TEST_DIALOG_TCP_START="/bin/bash $self --tcp-start $work"
fi
status=0
"$@" || status=$?
exit "$status"
