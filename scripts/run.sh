#!/usr/bin/env bash
# Installs what is needed, builds Korvane, starts the simulated meter and opens the tool.
#
#   scripts/run.sh            the tool, with the simulated meter first in the port list
#   scripts/run.sh --no-sim   the tool alone, for a real adapter
#
# The simulated meter's log (every request and reply) goes to build/meter-sim.log.
set -euo pipefail
cd "$(dirname "$0")/.."

# Say so at once rather than after the build: the tool is a window.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Korvane needs a desktop session: start it from a graphical desktop, or over ssh" \
    "with X forwarding (ssh -X)." >&2
  exit 1
fi

with_sim=1
if [ "${1:-}" = "--no-sim" ]; then
  with_sim=0
  shift
fi

# Only what building and running need; scripts/test.sh adds the test tools.
bash scripts/install-deps.sh

# The tests and benchmarks stay in the tree where what configuring them needs is there.
extras=OFF
needs=(libgtest-dev libgmock-dev libbenchmark-dev pkg-config libmodbus-dev)
installed=$(dpkg-query -W -f='${Status}\n' "${needs[@]}" 2>/dev/null || true)
if [ "$(grep -c 'install ok installed' <<<"$installed")" = "${#needs[@]}" ]; then
  extras=ON
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_WITH_TESTS="$extras" -DKORVANE_WITH_BENCH="$extras"
cmake --build build -j"$(nproc)" --target korvane korvane-meter-sim

if [ "$with_sim" = 1 ]; then
  ready=$(mktemp)
  build/tools/korvane-meter-sim >"$ready" 2>build/meter-sim.log &
  sim=$!
  trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$ready"' EXIT
  # The simulator prints its terminal's path once it is listed.
  for _ in $(seq 50); do
    [ -s "$ready" ] && break
    kill -0 "$sim" 2>/dev/null || { cat build/meter-sim.log >&2; exit 1; }
    sleep 0.1
  done
  echo "Simulated meter (address 1) on $(head -n 1 "$ready"), first in the port list." >&2
fi

build/ui/korvane "$@"
