#!/usr/bin/env bash
# Renders the main dialog, the About box and the traffic monitor with its list and its chart
# into docs/main-dialog.png, docs/about-box.png, docs/traffic-monitor.png and
# docs/traffic-chart.png (the README shows all but the About box). On a virtual X display
# (Xvfb) when there is one, else offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."

# The screenshot program is built with the tests.
bash scripts/install-deps.sh --test --screenshots

build=${KORVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvane_screenshot
if command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    env QT_QPA_PLATFORM=xcb "$build/tests/ui/korvane_screenshot" docs
else
  QT_QPA_PLATFORM=offscreen "$build/tests/ui/korvane_screenshot" docs
fi
