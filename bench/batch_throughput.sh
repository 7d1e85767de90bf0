#!/usr/bin/env bash
# Commissioning throughput: N simulated meters (set the number, the baud rate and the
# display cycle, then read each back) by `korvane-cli batch` over 1, 2 and 4
# pseudo-terminal ports, the meters shared out evenly, several on each line; against the
# same work done by single korvane-cli commands one after another from a shell loop.
# Reports meters per minute and the ratios.
# Usage: bench/batch_throughput.sh [BUILD_DIR] [METERS]   (default build, 16)
set -euo pipefail

build=${1:-build}
meters=${2:-16}
(( meters % 4 == 0 )) || { echo "METERS must be a multiple of 4" >&2; exit 1; }
source "$(dirname "$0")/sim.sh"

# Starts a simulator playing meters 1 to $1 on one line; appends its terminal to $ports.
start_bus() {
  start_sim --line 9600,N --address "1:$1"
  ports+=("$port")
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
per_minute() { awk -v n="$1" -v ms="$2" 'BEGIN { printf "%.1f", n * 60000 / ms }'; }

# The batch over $1 ports.
batch() {
  trap stop_sims EXIT
  local count=$1 each=$((meters / $1)) plan=$work/plan$1.csv
  ports=()
  for _ in $(seq "$count"); do start_bus "$each"; done
  echo "port,address,number,baud,parity,cycle,energy_min,energy_max" >"$plan"
  for port in "${ports[@]}"; do
    for a in $(seq "$each"); do echo "$port,$a,$((a + 100)),19200,,5,,"; done >>"$plan"
  done
  local start took
  start=$(now_ms)
  "$cli" batch "$plan" --report "$work/report$1.csv" 2>"$work/batch$1.err" ||
    { cat "$work/batch$1.err" >&2; exit 1; }
  took=$(( $(now_ms) - start ))
  stop_sims
  local ok
  ok=$(grep -c ',ok,' "$work/report$1.csv" || true)
  [ "$ok" -eq "$meters" ] || { echo "only $ok of $meters rows ok" >&2; exit 1; }
  echo "$took"
}

# The same work as single commands, one port, one after another.
shell_loop() {
  trap stop_sims EXIT
  start_sim --line 9600,N --address "1:$meters"
  local start took
  start=$(now_ms)
  for a in $(seq "$meters"); do
    n=$((a + 100))
    "$cli" --port "$port" --address "$a" set cycle 5 >/dev/null
    "$cli" --port "$port" --address "$a" set number "$n" >/dev/null
    "$cli" --port "$port" --address "$n" set baud 19200 >/dev/null
    for what in number baud cycle; do
      "$cli" --port "$port" --baud 19200 --address "$n" read "$what" >/dev/null
    done
  done
  took=$(( $(now_ms) - start ))
  stop_sims
  echo "$took"
}

echo "== $meters meters: set number, baud and cycle, read each back"
loop=$(shell_loop)
printf '%-26s %8s ms  %8s meters/min\n' "shell loop, 1 port" "$loop" "$(per_minute "$meters" "$loop")"
declare -A took
for count in 1 2 4; do
  took[$count]=$(batch "$count")
  printf '%-26s %8s ms  %8s meters/min\n' "batch, $count port(s)" "${took[$count]}" \
    "$(per_minute "$meters" "${took[$count]}")"
done
awk -v loop="$loop" -v one="${took[1]}" -v two="${took[2]}" -v four="${took[4]}" 'BEGIN {
  printf "batch on 1 port against the shell loop: %.2f x\n", loop / one
  printf "2 ports against 1: %.2f x; 4 ports against 1: %.2f x (goal >= 3): %s\n",
    one / two, one / four, (one / four >= 3) ? "met" : "missed"
}'
