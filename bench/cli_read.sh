#!/usr/bin/env bash
# korvane-cli as a whole process against the simulated meter:
#  1. one `read energy`, against mbpoll reading the same register of the same simulator
#     (interleaved pairs timed by hyperfine: minimum, median, maximum, and the ratio of
#     the medians);
#  2. `scan` over the 9 default settings with no meter answering, against the lower bound
#     of 9 reply time-outs; and with a meter at the last setting, whose wrong-setting
#     tries end on garbage instead of a time-out.
# Usage: bench/cli_read.sh [BUILD_DIR] [RUNS]   (default build, 30)
set -euo pipefail

build=${1:-build}
runs=${2:-30}
for program in hyperfine mbpoll jq; do
  command -v "$program" >/dev/null || { echo "$program is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done

source "$(dirname "$0")/sim.sh"

start_sim
echo "== one read of the energy register (0x0100, input registers), $runs interleaved pairs"
# Pairs alternate which program goes first, so a drift in the machine's load falls on
# both alike; hyperfine times each run without a shell in between.
cli_cmd="$cli --port $port read energy"
mbpoll_cmd="mbpoll -m rtu -a 1 -b 9600 -P none -B -0 -1 -o 5 -t 3:float -r 256 $port"
for _ in 1 2 3; do $cli_cmd >/dev/null; $mbpoll_cmd >/dev/null; done
: >"$work/times"
for i in $(seq "$runs"); do
  if ((i % 2)); then
    set -- -n korvane-cli "$cli_cmd" -n mbpoll "$mbpoll_cmd"
  else
    set -- -n mbpoll "$mbpoll_cmd" -n korvane-cli "$cli_cmd"
  fi
  hyperfine -N --runs 1 --style none --export-json "$work/pair.json" "$@" >/dev/null
  jq -r '.results[] | "\(.command) \(.times[0] * 1000)"' "$work/pair.json" >>"$work/times"
done
# Each program's times, sorted, and their median.
summary() {
  jq -R -s "$1" '
    split("\n") | map(select(length > 0) | split(" ") | {p: .[0], ms: (.[1] | tonumber)})
    | group_by(.p) | map({p: .[0].p, t: (map(.ms) | sort)})
    | map(. + {median: (.t | if length % 2 == 1 then .[length / 2 | floor]
                             else (.[length / 2 - 1] + .[length / 2]) / 2 end)})' "$work/times"
}
printf '%-12s %8s %8s %8s  (ms)\n' program min median max
summary -c | jq -r '.[] | [.p, (.t[0], .median, .t[-1] | . * 10 | round / 10)] | @tsv' |
  while IFS=$'\t' read -r name min median max; do
    printf '%-12s %8s %8s %8s\n' "$name" "$min" "$median" "$max"
  done
summary -c | jq -r '(map({key: .p, value: .median}) | from_entries) as $m
  | "korvane-cli / mbpoll, medians: \($m["korvane-cli"] / $m["mbpoll"] * 100 | round / 100) (goal 1.0 or less: \(if $m["korvane-cli"] <= $m["mbpoll"] then "met" else "missed" end))"'

# The time from the send to the reply being taken, as korvane-cli reports it.
for _ in $(seq 10); do "$cli" --port "$port" --json read energy; done >"$work/elapsed.jsonl"
jq -s -r '(map(.elapsed_ms) | sort | .[length / 2 | floor]) as $e |
  "send to reply (median of 10): \($e) ms"' "$work/elapsed.jsonl"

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
