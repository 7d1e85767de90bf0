#!/usr/bin/env bash
# korvane-cli through the network against the same meter on its terminal:
#  1. one `read energy`, directly on the simulator's terminal and through a server of that
#     terminal on the loopback interface: ser2net in raw mode (tcp://) and as an RFC 2217
#     server (rfc2217://), each as installed and with `chardelay: false`, and socat as the
#     least a forwarder can do (tcp://). Each server takes turns with the direct read in
#     interleaved pairs timed by hyperfine (whole process each); per server the minimum,
#     median and maximum, and what it adds to the median of its own pairs' direct reads;
#  2. batch over N ports (one simulated meter each, a row per port that writes the display
#     cycle and reads it back) against the same row on one port, in pairs: the speed-up,
#     against the goal of 0.9 x N, with every port through one ser2net, through a ser2net
#     of its own, and on the meters' terminals directly (batch's own part).
# Usage: bench/net_read.sh [BUILD_DIR] [RUNS] [PORTS...]   (default build, 30, 16 64)
set -euo pipefail

build=${1:-build}
runs=${2:-30}
shift $(( $# > 2 ? 2 : $# ))
counts=("$@")
[ $# -gt 0 ] || counts=(16 64)
for program in hyperfine jq ser2net socat; do
  command -v "$program" >/dev/null || { echo "$program is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done

source "$(dirname "$0")/sim.sh"
servers=()
stop_servers() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  servers=()
}
trap 'stop_servers; stop_sims; rm -rf "$work"' EXIT

# $1 free ports, all different: every socket is held until all are chosen.
free_ports() {
  python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}

# Waits until something listens on every port of $served.
await_listening() {
  local listening
  for _ in $(seq 100); do
    listening=0
    for p in "${served[@]}"; do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && listening=$((listening + 1)); done
    [ "$listening" -eq "${#served[@]}" ] && return
    sleep 0.05
  done
  echo "$1 did not start on every port" >&2; exit 1
}

# ser2net serving each terminal of $@ in the mode $mode, each on a free port of its own
# (in $served, in order), with the yaml lines of $options (none when unset) under each
# connection's options; waits until every one listens.
serve() {
  local config=$work/ser2net$RANDOM.yaml n=0 accepter
  [ "$mode" = raw ] && accepter=tcp || accepter='telnet(rfc2217),tcp'
  : >"$config"
  read -ra served <<<"$(free_ports $#)"
  for terminal in "$@"; do
    printf 'connection: &c%d\n  accepter: %s,127.0.0.1,%d\n  connector: serialdev,%s,9600n81,local\n' \
      "$n" "$accepter" "${served[n]}" "$terminal" >>"$config"
    [ -z "${options:-}" ] || printf '  options:\n%s\n' "$options" >>"$config"
    n=$((n + 1))
  done
  ser2net -n -d -c "$config" 2>>"$work/ser2net.log" &
  servers+=($!)
  await_listening ser2net
}

# socat passing one free port's connections to the terminal $1 and back (in $served): it
# opens the terminal for each connection, as ser2net does, and closes it at the client's
# end (-t 0), with nothing in between.
forward() {
  served=("$(free_ports 1)")
  socat -t 0 "TCP-LISTEN:${served[0]},bind=127.0.0.1,reuseaddr,fork,nodelay" \
    "FILE:$1,raw,echo=0" 2>>"$work/socat.log" &
  servers+=($!)
  await_listening socat
}

echo "== one read of the energy, $runs interleaved pairs with each server"
start_sim
terminal=$port
direct="$cli --port $terminal read energy"
: >"$work/times"
# Every server holds the terminal only while a client is connected, so each takes turns
# with the direct read on one meter, each side going first as often. ser2net closes the
# terminal 10 ms after its client leaves: a pause before each run (not timed) keeps one
# run's close out of the next one's way.
order=0
pairs() {
  local name=$1 url=$2 network
  order=$((order + 1))
  network="$cli --port $url read energy"
  for i in $(seq "$runs"); do
    if ((i % 2)); then set -- -n direct "$direct" -n "$name" "$network"
    else set -- -n "$name" "$network" -n direct "$direct"; fi
    hyperfine -N -i --prepare 'sleep 0.02' --runs 1 --style none --export-json "$work/one.json" \
      "$@" >/dev/null
    jq -r --arg s "$order $name" '.results[] | "\($s) \(.command) \(.times[0] * 1000) \(.exit_codes[0])"' \
      "$work/one.json" >>"$work/times"
  done
}
options=
mode=raw; serve "$terminal"; pairs tcp "tcp://127.0.0.1:${served[0]}"; stop_servers
mode=rfc2217; serve "$terminal"; pairs rfc2217 "rfc2217://127.0.0.1:${served[0]}"; stop_servers
# ser2net holds what it reads from the terminal until the line has been quiet for two
# characters' time (at least 1 ms): 2.1 ms at 9600 baud, which its timer rounds up to 3.
options='    chardelay: false'
mode=raw; serve "$terminal"; pairs tcp/nochardelay "tcp://127.0.0.1:${served[0]}"; stop_servers
mode=rfc2217; serve "$terminal"; pairs rfc2217/nochardelay "rfc2217://127.0.0.1:${served[0]}"
stop_servers
options=
forward "$terminal"; pairs tcp/socat "tcp://127.0.0.1:${served[0]}"; stop_servers
jq -R -s -r '
  def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def r(d): . * d | round / d;
  split("\n") | map(select(length > 0) | split(" ")
                    | {n: (.[0] | tonumber), s: .[1], p: .[2], ms: (.[3] | tonumber), ok: (.[4] == "0")})
  | (map(select(.ok | not)) | length) as $failed
  | map(select(.ok)) | group_by(.n)
  | map({s: .[0].s, net: (map(select(.p != "direct") | .ms) | sort),
         direct: (map(select(.p == "direct") | .ms) | median)})
  | (.[] | "\(.s)\t\(.net[0] | r(10))\t\(.net | median | r(10))\t\(.net[-1] | r(10))\t\(.direct | r(10))\t\((.net | median) - .direct | r(100) | if . >= 0 then "+\(.)" else "\(.)" end)\t\((.net | median) / .direct | r(100))"),
    (if $failed > 0 then "\($failed) runs failed and are left out" else empty end)
' "$work/times" |
  sed '1i server\tmin\tmedian\tmax\tdirect\tadded\tratio  (ms; direct: the median of its pairs; goal: at most 1 ms added)'
stop_sims

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# A batch of one row per port over the first $1 of the ports named in $names; prints its
# wall time in ms.
batch_over() {
  local count=$1 plan=$work/plan$1.csv report=$work/report$1.csv start took
  rm -f "$report"
  echo "port,address,cycle" >"$plan"
  for name in "${names[@]:0:count}"; do echo "$name,1,5"; done >>"$plan"
  start=$(now_ms)
  "$cli" batch "$plan" --report "$report" 2>"$work/batch.err" || { tail -3 "$work/batch.err" >&2; exit 1; }
  took=$(( $(now_ms) - start ))
  [ "$(grep -c ',ok,' "$report")" -eq "$count" ] || { echo "not every row ok" >&2; cat "$report" >&2; exit 1; }
  echo "$took"
}
# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# $runs pairs of a batch on one port and on all of $names (taking turns, each first as
# often); one line: the medians of the two and of the pairs' speed-ups (N x one / all).
batch_pairs() {
  local setup=$1 count=${#names[@]} one many
  batch_over 1 >/dev/null  # a first run, not counted, brings the program into memory
  : >"$work/pairs"
  for i in $(seq "$runs"); do
    if ((i % 2)); then one=$(batch_over 1); many=$(batch_over "$count")
    else many=$(batch_over "$count"); one=$(batch_over 1); fi
    echo "$one $many" >>"$work/pairs"
  done
  local s
  s=$(awk -v n="$count" '{ print n * $1 / $2 }' "$work/pairs" | median)
  awk -v n="$count" -v setup="$setup" -v one="$(cut -d' ' -f1 "$work/pairs" | median)" \
    -v many="$(cut -d' ' -f2 "$work/pairs" | median)" -v s="$s" 'BEGIN {
    printf "%-5d %-17s %6.1f %8.1f %9.1f  %5.1f %s\n", n, setup, one, many, s, 0.9 * n,
      (s >= 0.9 * n) ? "met" : "missed" }'
}
echo
echo "== batch: one row a port (write the display cycle, read it back) over N ports against"
echo "   one, $runs pairs each; medians of the wall times (ms) and of the pairs' speed-ups"
echo "ports set-up              one  N ports  speed-up  goal"
for count in "${counts[@]}"; do
  terminals=()
  for _ in $(seq "$count"); do start_sim; terminals+=("$port"); done
  # Every port through one ser2net, as one device server with many lines would be.
  mode=raw; serve "${terminals[@]}"
  names=(); for p in "${served[@]}"; do names+=("tcp://127.0.0.1:$p"); done
  batch_pairs "one ser2net"
  stop_servers
  # A ser2net a port: what one server process costs when it serves them all.
  names=()
  for terminal in "${terminals[@]}"; do serve "$terminal"; names+=("tcp://127.0.0.1:${served[0]}"); done
  batch_pairs "a ser2net a port"
  stop_servers
  # The meters' terminals, no network: what batch itself does with N ports.
  names=("${terminals[@]}")
  batch_pairs "terminals"
  stop_sims
done
