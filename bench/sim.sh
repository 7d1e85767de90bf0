# Sourced by the benchmarks that run korvane-cli against simulated meters, once `build` is
# set: the two programs, a work folder removed at exit, and start_sim.
cli=$build/cli/korvane-cli
sim=$build/tools/korvane-meter-sim
for program in "$cli" "$sim"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
# Stops every simulator this shell started.
stop_sims() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
trap 'stop_sims; rm -rf "$work"' EXIT

# Starts a simulator with the given options; sets $port to its terminal.
start_sim() {
  local out
  out=$(mktemp "$work/sim.XXXXXX")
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
