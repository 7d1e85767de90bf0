#!/usr/bin/env bash
# Installs what is needed, builds Korvane and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Say so at once rather than after the build: the tool is a window.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Korvane needs a desktop session: start it from a graphical desktop, or over ssh" \
    "with X forwarding (ssh -X)." >&2
  exit 1
fi

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target korvane
exec build/ui/korvane "$@"
