#!/usr/bin/env bash
# Runs a command with COM ports in the Wine prefix, as a serial driver would give them:
# each is a pseudo-terminal (dosdevices/comN -> /dev/pts/M) entered under
# HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, and Linux programs play the far ends:
#   COM5, COM6  the two ends of one socat pair: KORVANE_TEST_COM, KORVANE_TEST_FAR_COM,
#               and KORVANE_TEST_UNPLUG, which cuts it (tests/windows/com_port.h)
#   COM3, COM4  the two ends of another, for korvane-meter-sim.exe (on COM4) and
#               korvane-cli.exe: KORVANE_TEST_PAIR_COM, KORVANE_TEST_PAIR_FAR_COM
#   COM12       the simulated meter: KORVANE_TEST_SIM_COM (the window's tests)
#   COM14       a simulated meter of korvane-cli's checks alone: KORVANE_TEST_CLI_COM
#   COM13       a simulated meter that never replies: KORVANE_TEST_SILENT_COM
# and a network port, a simulated meter behind a raw TCP server (socat), as a serial
# device server gives one: KORVANE_TEST_TCP (tcp://127.0.0.1:PORT).
# Run inside scripts/with-wine.sh (WINEPREFIX set).
#
#   with-com-ports.sh LINUX-BUILD COMMAND [ARGS...]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 LINUX-BUILD COMMAND [ARGS...]" >&2; exit 2; }
: "${WINEPREFIX:?}"
export KORVANE_LINUX_BUILD=$(realpath "$1")
shift
sim=$KORVANE_LINUX_BUILD/tools/korvane-meter-sim
[ -x "$sim" ] || { echo "no $sim: build the Linux tree first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One server for every program of the run. It reports a terminal's hang-up on its stderr
# at length, which belongs in a log.
wineserver -p >"$work/wineserver.log" 2>&1

link_com() {  # COM number, terminal
  ln -sfn "$2" "$WINEPREFIX/dosdevices/com$1"
  wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\Serial$1" /d "COM$1" /f \
    >/dev/null
}
wait_link() {
  for _ in $(seq 100); do
    [ -L "$1" ] && [ -e "$1" ] && return 0
    sleep 0.05
  done
  echo "$1 did not appear" >&2
  exit 1
}

socat pty,raw,echo=0,link="$work/near" pty,raw,echo=0,link="$work/far" 2>"$work/socat.log" &
pids+=($!)
export KORVANE_TEST_UNPLUG="/bin/kill $!"
wait_link "$work/near"
wait_link "$work/far"
link_com 5 "$(readlink "$work/near")"
link_com 6 "$(readlink "$work/far")"
export KORVANE_TEST_COM=COM5 KORVANE_TEST_FAR_COM=COM6

# A second pair, for korvane-meter-sim.exe at one end and korvane-cli.exe at the other:
# COM4 and COM3, not in SERIALCOMM, so the port list stays as the tests above know it.
socat pty,raw,echo=0,link="$work/sim-near" pty,raw,echo=0,link="$work/sim-far" \
  2>"$work/socat-sim.log" &
pids+=($!)
wait_link "$work/sim-near"
wait_link "$work/sim-far"
ln -sfn "$(readlink "$work/sim-near")" "$WINEPREFIX/dosdevices/com3"
ln -sfn "$(readlink "$work/sim-far")" "$WINEPREFIX/dosdevices/com4"
export KORVANE_TEST_PAIR_COM=COM3 KORVANE_TEST_PAIR_FAR_COM=COM4


export KORVANE_PORT_DIR=$work/ports
mkdir -m 700 "$KORVANE_PORT_DIR"
"$sim" --name meter --energy 123.45 --rate 0 >"$work/meter.log" 2>&1 &
pids+=($!)
"$sim" --name cli --energy 123.45 --rate 0 >"$work/cli.log" 2>&1 &
pids+=($!)
"$sim" --name silent --silent >"$work/silent.log" 2>&1 &
pids+=($!)
wait_link "$KORVANE_PORT_DIR/meter"
wait_link "$KORVANE_PORT_DIR/silent"
wait_link "$KORVANE_PORT_DIR/cli"
link_com 14 "$(readlink "$KORVANE_PORT_DIR/cli")"
link_com 12 "$(readlink "$KORVANE_PORT_DIR/meter")"
link_com 13 "$(readlink "$KORVANE_PORT_DIR/silent")"
export KORVANE_TEST_SIM_COM=COM12 KORVANE_TEST_SILENT_COM=COM13 KORVANE_TEST_CLI_COM=COM14

"$sim" --name network --energy 123.45 --rate 0 >"$work/network.log" 2>&1 &
pids+=($!)
wait_link "$KORVANE_PORT_DIR/network"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# -t 0: the child of a connection that ended lets the terminal go at once, rather than
# read (and drop) the reply meant for the next connection for half a second.
socat -t 0 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork \
  FILE:"$(readlink "$KORVANE_PORT_DIR/network")",raw,echo=0 2>"$work/socat-tcp.log" &
pids+=($!)
# Listening, as the kernel shows it: a trial connection would take the terminal for a
# moment, and a reply with it.
for _ in $(seq 100); do
  grep -qi "^ *[0-9]*: 0100007F:$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp && break
  sleep 0.05
done
export KORVANE_TEST_TCP=tcp://127.0.0.1:$port

status=0
"$@" || status=$?
exit "$status"
