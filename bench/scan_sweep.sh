#!/usr/bin/env bash
# korvane-cli scan of an unknown bus: three meters (3, 7 and 200) at 2400 EVEN, silent at
# every other setting, swept over the 9 default settings and addresses 1 to 247 with a
# 100 ms time-out:
#  - the sweep with the probe and waits that follow the meters (the default), RUNS times;
#  - the exhaustive sweep of before (--no-probe: every address at every setting, each
#    waiting the whole time-out), once, in the same run;
#  - the line-time bound of the sweep: its 9 probes at 100 ms, plus the 247 addresses of
#    the live setting at the wait it chose there.
# Goals: at least 5 times faster than the exhaustive sweep, within 1.2 times the bound.
# Usage: bench/scan_sweep.sh [BUILD_DIR] [RUNS]   (default build, 3; about 4 minutes)
set -euo pipefail

build=${1:-build}
runs=${2:-3}
source "$(dirname "$0")/sim.sh"

start_sim --address 3,7,200 --line 2400,E --mismatch silent
sweep=(scan --all --addresses 1:247 --timeout 100)
expected=$'2400 EVEN  meter number 3.\n2400 EVEN  meter number 7.\n2400 EVEN  meter number 200.'

# Runs a scan; prints its time in ms, and leaves its stderr in $work/scan.err.
timed_scan() {
  local start found
  start=$(date +%s%N)
  found=$("$cli" --port "$port" "$@" 2>"$work/scan.err")
  echo $((($(date +%s%N) - start) / 1000000))
  [ "$found" = "$expected" ] || { echo "the scan found: $found" >&2; exit 1; }
}

echo "== 3 meters at 2400 EVEN, 9 settings x addresses 1-247, --timeout 100"
times=()
for _ in $(seq "$runs"); do times+=("$(timed_scan "${sweep[@]}")"); done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
summary=$(grep 'meters found' "$work/scan.err")
wait_ms=$(grep -o 'the last waited [0-9]* ms' <<<"$summary" | grep -o '[0-9]*')
line_ms=$(grep -o '[0-9]* ms of waits and replies' <<<"$summary" | grep -o '^[0-9]*')
bound=$((9 * 100 + 247 * wait_ms))
echo "probe sweep: ${times[*]} ms (median $median ms); wait chosen at 2400 EVEN: $wait_ms ms"
echo "  $summary"

exhaustive=$(timed_scan "${sweep[@]}" --no-probe)
echo "exhaustive sweep (--no-probe): $exhaustive ms for $((9 * 247)) questions"

awk -v m="$median" -v e="$exhaustive" -v b="$bound" -v l="$line_ms" 'BEGIN {
  printf "line-time bound: 9 probes x 100 ms + 247 x %d ms = %d ms (waits and replies as counted: %d ms)\n", ('"$wait_ms"'), b, l
  printf "exhaustive / probe sweep: %.1f (goal 5 or more: %s)\n", e / m, (e / m >= 5 ? "met" : "missed")
  printf "probe sweep / bound:      %.3f (goal 1.2 or less: %s)\n", m / b, (m / b <= 1.2 ? "met" : "missed")
}'

echo
echo "== the same sweep without --timeout (probes wait the reply's own time-out)"
default=$(timed_scan scan --all --addresses 1:247)
echo "probe sweep, default time-outs: $default ms"
echo "  $(grep 'meters found' "$work/scan.err")"
