#!/usr/bin/env bash
# korvane-meter-sim.exe and korvane-cli.exe at the two ends of a null-modem pair (two
# pseudo-terminals that socat joins, tests/windows/with-com-ports.sh), as a pair of virtual
# ports gives one on Windows. The simulator answers on the far port through kernel32's
# comm calls, the tool asks on the near one: its energy is read, a setting written is read
# back, Ctrl+C ends it, and the options Windows has no use for are refused with a reason.
#
#   sim_wine_tests.sh KORVANE-METER-SIM.EXE KORVANE-CLI.EXE
set -uo pipefail
: "${WINEPREFIX:?}" "${KORVANE_TEST_PAIR_COM:?}" "${KORVANE_TEST_PAIR_FAR_COM:?}"
sim=$(realpath "$1")
cli=$(realpath "$2")
source "$(dirname "$0")/check.sh"

work=$(mktemp -d)
wine "$sim" --port "$KORVANE_TEST_PAIR_FAR_COM" --energy 345.67 --rate 0 \
  >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
# Its first line names the port once it answers there.
for _ in $(seq 200); do
  [ -s "$work/sim.out" ] && break
  sleep 0.05
done
check "the simulator names its port first" "$KORVANE_TEST_PAIR_FAR_COM" \
  "$(head -1 "$work/sim.out" | tr -d '\r')"

run() { wine "$cli" --port "$KORVANE_TEST_PAIR_COM" "$@" 2>&1 | tr -d '\r'; }
check "read energy through the pair" "345.67" "$(run read energy)"
check "set cycle" "ok" "$(run set cycle 7)"
check "the cycle time read back" "7." "$(run read cycle)"
check "the simulator logged the write it took" "*rx 01 10 00 0A 00 02 04 40 E0 00 00 67 E6 *" \
  "$(tr -d '\r' <"$work/sim.log")"

# Ctrl+C (Wine turns SIGINT into the console's): the simulator ends, saying why.
kill -INT "$sim_pid"
wait "$sim_pid"
status=$?
check "Ctrl+C ends the simulator: status 0 and why" "0 *stopping on Ctrl+C*" \
  "$status $(tr -d '\r' <"$work/sim.log")"

out=$(wine "$sim" --name meter 2>&1 | tr -d '\r')
status=$?
check "--name: status 2 and why" "2 *--name: Windows has no port directory*" "$status $out"
out=$(wine "$sim" 2>&1 | tr -d '\r')
status=$?
check "no --port: status 2 and why" "2 *--port COMn is needed*" "$status $out"

[ "$failed" -eq 0 ] || { echo "--- the simulator's log"; cat "$work/sim.log"; }
end_checks
