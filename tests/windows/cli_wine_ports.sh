#!/usr/bin/env bash
# korvane-cli.exe on the ports that tests/windows/with-com-ports.sh set up: the port list
# from the registry, a name above COM9, a network port, local time stamps with their
# offset, a batch with its report and resume, and Ctrl+C.
#
#   cli_wine_ports.sh KORVANE-CLI.EXE
set -uo pipefail
: "${WINEPREFIX:?}" "${KORVANE_TEST_COM:?}" "${KORVANE_TEST_CLI_COM:?}" "${KORVANE_TEST_SILENT_COM:?}"
: "${KORVANE_TEST_TCP:?}"
cli=$(realpath "$1")
source "$(dirname "$0")/check.sh"
run() { wine "$cli" "$@" 2>&1; }

listed=$(run ports | tr -d '\r')
check "ports lists the SERIALCOMM ports in number order" \
  "*$KORVANE_TEST_COM*$KORVANE_TEST_SILENT_COM*$KORVANE_TEST_CLI_COM*" "$(echo $listed)"

check "a port above COM9 is opened (as \\\\.\\COMn)" "123.45" \
  "$(run --port "$KORVANE_TEST_CLI_COM" read energy)"
check "the name in lower case and in the device form" "123.45 123.45" \
  "$(run --port "${KORVANE_TEST_CLI_COM,,}" read energy) $(run --port "\\\\.\\$KORVANE_TEST_CLI_COM" read energy)"
# A network port: the transports of POSIX, on Winsock, behind the same handle calls.
check "a tcp:// port" "123.45" "$(run --port "$KORVANE_TEST_TCP" read energy)"
out=$(run --port "${KORVANE_TEST_TCP%:*}:1" read energy); status=$?
check "a network port nobody serves: status 3 and why" "3 *refused the connection*" "$status $out"

# Network ports named in the user's file (here a folder of the test's own): listed after the
# COM ports, and opened by name; a line that names no usable port is left out.
named=$(mktemp -d)
printf '# the panel\r\npanel-9 %s\r\nbroken tcp://\r\n' "$KORVANE_TEST_TCP" >"$named/network-ports"
named_win=$(winepath -w "$named" 2>/dev/null)
listed=$(KORVANE_PORT_DIR=$named_win run ports | tr -d '\r')
check "ports lists a named network port after the COM ports" \
  "*$KORVANE_TEST_CLI_COM*panel-9*$KORVANE_TEST_TCP*" "$(echo $listed)"
check "a line without a usable port is not listed" "" "$(echo "$listed" | grep broken)"
check "--port NAME opens the network port the file names" "123.45" \
  "$(KORVANE_PORT_DIR=$named_win run --port panel-9 read energy)"
rm -rf "$named"

out=$(run --port COM250 read energy); status=$?
check "a missing port: status 3 and why" "3 *COM250: does not exist*" "$status $out"

# Local time stamps carry the zone's offset, however far from UTC (the C run-time's zones,
# as TZ gives them to a Windows program).
for zone in 'IST-5:30=+05:30' 'NST+3:30=-03:30' 'UTC0=+00:00'; do
  line=$(TZ=${zone%%=*} run --port "$KORVANE_TEST_CLI_COM" --json read energy)
  check "JSON time in ${zone%%=*}" "{\"time\":\"20??-??-??T??:??:??.???${zone#*=}\"*" "$line"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A batch with its report, and the same command again: what was reported ok is skipped.
printf 'port,address,number,baud,parity,cycle,energy_min,energy_max\r\n%s,1,1,,,,0,1000\r\n%s,1,1,,,,0,1000\r\n' \
  "$KORVANE_TEST_CLI_COM" "$KORVANE_TEST_SILENT_COM" >"$tmp/plan.csv"
out=$(cd "$tmp" && wine "$cli" batch plan.csv --report report.csv --timeout 300 2>&1); status=$?
check "batch: one row ok, one failed, status 1" "1 *1 ok, 1 failed*" "$status $(echo $out)"
check "batch report rows" "*$KORVANE_TEST_CLI_COM,1,1,,,,0,1000,2,ok,,123.45,*$KORVANE_TEST_SILENT_COM,1,1,,,,0,1000,3,failed,*" \
  "$(tr '\r\n' '  ' <"$tmp/report.csv")"
out=$(cd "$tmp" && wine "$cli" batch plan.csv --report report.csv --timeout 300 2>&1); status=$?
check "batch resumed: only the failed row again" "1 *1 of 2 rows reported ok before*0 ok, 1 failed*" \
  "$status $(echo $out)"
check "the report grew by that row" "4" "$(grep -c . "$tmp/report.csv")"

# Ctrl+C (Wine turns SIGINT into the console's Ctrl+C): a wait for a reply is cut short
# with 130, listen and an endless repeat end as their normal end, 0.
interrupt() {
  local out=$1
  shift
  wine "$cli" "$@" >"$out" 2>&1 &
  local child=$!
  sleep 2
  kill -INT "$child"
  wait "$child"
}
interrupt "$tmp/wait" --port "$KORVANE_TEST_SILENT_COM" read energy --timeout 600000
status=$?
check "Ctrl+C during a wait for a reply" "130 *interrupted*" "$status $(cat "$tmp/wait")"
interrupt "$tmp/repeat" --port "$KORVANE_TEST_CLI_COM" --repeat 0 --interval 100 read energy
status=$?
check "Ctrl+C ends --repeat 0 as its normal end" "0 123.45*123.45*" "$status $(tr '\n' ' ' <"$tmp/repeat")"
interrupt "$tmp/listen" --port "$KORVANE_TEST_SILENT_COM" listen
check "Ctrl+C ends listen as its normal end" "0" "$?"

end_checks
