#!/usr/bin/env bash
# korvane-cli through the network against the same meter on its terminal:
#  1. one `read energy`, directly on the simulator's terminal and through ser2net serving
#     that terminal in raw mode (tcp://) and as an RFC 2217 server (rfc2217://), on the
#     loopback interface: interleaved triples timed by hyperfine (whole process each),
#     minimum, median and maximum, and what the network adds to the median;
#  2. batch over N network ports (one simulated meter and one ser2net connection each, a
#     row per port that writes the display cycle and reads it back) against the same row
#     on one port: the speed-up, against the goal of 0.9 x N.
# Usage: bench/net_read.sh [BUILD_DIR] [RUNS] [PORTS...]   (default build, 30, 16 64)
set -euo pipefail

build=${1:-build}
runs=${2:-30}
shift $(( $# > 2 ? 2 : $# ))
counts=("$@")
[ $# -gt 0 ] || counts=(16 64)
for program in hyperfine jq ser2net; do
  command -v "$program" >/dev/null || { echo "$program is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done

source "$(dirname "$0")/sim.sh"
servers=()
stop_servers() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  servers=()
}
trap 'stop_servers; stop_sims; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# ser2net serving each terminal of $@ in the mode $mode, each on a free port of its own
# (in $served, in order); waits until every one listens.
serve() {
  local config=$work/ser2net$RANDOM.yaml n=0 accepter listening
  [ "$mode" = raw ] && accepter=tcp || accepter='telnet(rfc2217),tcp'
  : >"$config"
  served=()
  for terminal in "$@"; do
    served+=("$(free_port)")
    printf 'connection: &c%d\n  accepter: %s,127.0.0.1,%d\n  connector: serialdev,%s,9600n81,local\n' \
      "$n" "$accepter" "${served[n]}" "$terminal" >>"$config"
    n=$((n + 1))
  done
  ser2net -n -d -c "$config" 2>>"$work/ser2net.log" &
  servers+=($!)
  for _ in $(seq 100); do
    listening=0
    for p in "${served[@]}"; do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && listening=$((listening + 1)); done
    [ "$listening" -eq "$n" ] && return
    sleep 0.05
  done
  echo "ser2net did not start on every port" >&2; exit 1
}

echo "== one read of the energy, $runs interleaved pairs of each"
start_sim
terminal=$port
mode=raw; serve "$terminal"; raw=${served[0]}
direct="$cli --port $terminal read energy"
tcp="$cli --port tcp://127.0.0.1:$raw read energy"
: >"$work/times"
for i in $(seq "$runs"); do
  # ser2net holds the terminal only while a client is connected, so the two take turns on
  # one meter, each going first as often.
  if ((i % 2)); then set -- -n direct "$direct" -n tcp "$tcp"
  else set -- -n tcp "$tcp" -n direct "$direct"; fi
  hyperfine -N --runs 1 --style none --export-json "$work/one.json" "$@" >/dev/null
  jq -r '.results[] | "\(.command) \(.times[0] * 1000)"' "$work/one.json" >>"$work/times"
done
stop_servers
mode=rfc2217; serve "$terminal"; rfc=${served[0]}
rfc2217="$cli --port rfc2217://127.0.0.1:$rfc read energy"
for i in $(seq "$runs"); do
  if ((i % 2)); then set -- -n direct "$direct" -n rfc2217 "$rfc2217"
  else set -- -n rfc2217 "$rfc2217" -n direct "$direct"; fi
  hyperfine -N --runs 1 --style none --export-json "$work/one.json" "$@" >/dev/null
  jq -r '.results[] | "\(.command) \(.times[0] * 1000)"' "$work/one.json" >>"$work/times"
done
stop_servers
jq -R -s -r '
  split("\n") | map(select(length > 0) | split(" ") | {p: .[0], ms: (.[1] | tonumber)})
  | group_by(.p) | map({p: .[0].p, t: (map(.ms) | sort)})
  | map(. + {median: (.t | if length % 2 == 1 then .[length / 2 | floor]
                           else (.[length / 2 - 1] + .[length / 2]) / 2 end)})
  | (map({key: .p, value: .median}) | from_entries) as $m
  | (.[] | "\(.p)\t\(.t[0] * 10 | round / 10)\t\(.median * 10 | round / 10)\t\(.t[-1] * 10 | round / 10)"),
    "tcp - direct, medians: \(($m.tcp - $m.direct) * 100 | round / 100) ms, ratio \($m.tcp / $m.direct * 100 | round / 100) (goal: at most 1 ms more)",
    "rfc2217 - direct, medians: \(($m.rfc2217 - $m.direct) * 100 | round / 100) ms, ratio \($m.rfc2217 / $m.direct * 100 | round / 100) (goal: at most 1 ms more)"
' "$work/times" | sed '1i program\tmin\tmedian\tmax  (ms)'
stop_sims

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# A batch of one row per port over the first $1 of the served ports; prints its time.
batch_over() {
  local count=$1 plan=$work/plan$1.csv report=$work/report$1.csv
  rm -f "$report"
  echo "port,address,cycle" >"$plan"
  for n in $(seq 0 $((count - 1))); do echo "tcp://127.0.0.1:${served[n]},1,5"; done >>"$plan"
  local start took
  start=$(now_ms)
  "$cli" batch "$plan" --report "$report" 2>"$work/batch.err" || { tail -3 "$work/batch.err" >&2; exit 1; }
  took=$(( $(now_ms) - start ))
  [ "$(grep -c ',ok,' "$report")" -eq "$count" ] || { echo "not every row ok" >&2; cat "$report" >&2; exit 1; }
  echo "$took"
}
for count in "${counts[@]}"; do
  echo
  echo "== batch over $count tcp:// ports (ser2net, one meter each) against one"
  terminals=()
  for _ in $(seq "$count"); do start_sim; terminals+=("$port"); done
  mode=raw; serve "${terminals[@]}"
  one=$(batch_over 1); one=$(batch_over 1)
  many=$(batch_over "$count")
  awk -v n="$count" -v one="$one" -v many="$many" 'BEGIN {
    s = n * one / many
    verdict = "missed"; if (s >= 0.9 * n) verdict = "met"
    printf "one port: %d ms a row; %d ports: %d ms; speed-up %.1f (goal %.1f: %s)\n", one, n, many, s, 0.9 * n, verdict }'
  stop_servers
  stop_sims
done
