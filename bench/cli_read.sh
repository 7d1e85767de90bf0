#!/usr/bin/env bash
# korvane-cli as a whole process against the simulated meter:
#  1. one `read energy`, against mbpoll reading the same register of the same simulator
#     (hyperfine, several runs: minimum, median, maximum);
#  2. `scan` over the 9 default settings with no meter answering, against the lower bound
#     of 9 reply time-outs; and with a meter at the last setting, whose wrong-setting
#     tries end on garbage instead of a time-out.
# Usage: bench/cli_read.sh [BUILD_DIR] [RUNS]   (default build, 30)
set -euo pipefail

build=${1:-build}
runs=${2:-30}
cli=$build/cli/korvane-cli
sim=$build/tools/korvane-meter-sim
for program in "$cli" "$sim"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
done
for program in hyperfine mbpoll jq; do
  command -v "$program" >/dev/null || { echo "$program is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a simulator with the given options; sets $port to its terminal.
start_sim() {
  local out=$work/sim$#.out
  "$sim" --no-link --rate 0 "$@" >"$out" 2>>"$work/sim.log" &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(head -n1 "$out" 2>/dev/null || true)
    [ -n "$port" ] && return
    sleep 0.05
  done
  echo "the simulator did not start" >&2
  exit 1
}

ms() { jq -r "$1 * 1000 | . * 10 | round / 10" "$2"; }

start_sim
echo "== one read of the energy register (0x0100, input registers), $runs runs each"
hyperfine --warmup 3 --runs "$runs" --style none --export-json "$work/read.json" \
  -n korvane-cli "$cli --port $port read energy" \
  -n mbpoll "mbpoll -m rtu -a 1 -b 9600 -P none -B -0 -1 -o 5 -t 3:float -r 256 $port" \
  >/dev/null
printf '%-12s %8s %8s %8s  (ms)\n' program min median max
for i in 0 1; do
  printf '%-12s %8s %8s %8s\n' "$(jq -r ".results[$i].command" "$work/read.json")" \
    "$(ms ".results[$i].min" "$work/read.json")" \
    "$(ms ".results[$i].median" "$work/read.json")" \
    "$(ms ".results[$i].max" "$work/read.json")"
done
cli_median=$(jq '.results[0].median * 1000' "$work/read.json")
mbpoll_median=$(jq '.results[1].median * 1000' "$work/read.json")
jq -nr --argjson c "$cli_median" --argjson m "$mbpoll_median" \
  '"target 1.2 x mbpoll + 100 ms = \(1.2 * $m + 100 | . * 10 | round / 10) ms; korvane-cli median \($c * 10 | round / 10) ms: \(if $c <= 1.2 * $m + 100 then "met" else "missed" end)"'

# The time from the send to the reply being taken, as korvane-cli reports it; the reply
# counts only after 100 ms of silence on the line.
for _ in $(seq 10); do "$cli" --port "$port" --json read energy; done >"$work/elapsed.jsonl"
jq -s -r --argjson c "$cli_median" '
  (map(.elapsed_ms) | sort | .[length / 2 | floor]) as $e |
  "send to reply (median of 10): \($e) ms, of which 100 ms is the end-of-reply silence: \(100 / $c * 100 | round)% of the whole process time"' \
  "$work/elapsed.jsonl"

echo
echo "== scan over the 9 default settings"
start_sim --silent
silent=$port
start=$(date +%s%N)
"$cli" --port "$silent" scan 2>"$work/scan.err" && { echo "a silent meter was found?" >&2; exit 1; } || true
took=$(( ($(date +%s%N) - start) / 1000000 ))
bound=$(grep -o 'no reply within [0-9]* ms' "$work/scan.err" | grep -o '[0-9]*' | awk '{ s += $1 } END { print s }')
tries=$(grep -c 'no reply within' "$work/scan.err")
echo "no meter: $took ms for $tries settings; lower bound ($tries reply time-outs) $bound ms; overhead $((took - bound)) ms"

start_sim --line 9600,O
start=$(date +%s%N)
found=$("$cli" --port "$port" scan 2>/dev/null)
took=$(( ($(date +%s%N) - start) / 1000000 ))
echo "meter at 9600 ODD, the last of 9: found \"$found\" in $took ms"
