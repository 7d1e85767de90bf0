#!/usr/bin/env bash
# Renders the main dialog and the About box offscreen into docs/main-dialog.png and
# docs/about-box.png (the README shows the first).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KORVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvane_screenshot
QT_QPA_PLATFORM=offscreen "$build/tests/ui/korvane_screenshot" docs
