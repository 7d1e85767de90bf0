#!/usr/bin/env bash
# Renders the main dialog, the About box, the traffic monitor with its list and its chart,
# and the register window reading the simulated meter, into docs/main-dialog.png,
# docs/about-box.png, docs/traffic-monitor.png, docs/traffic-chart.png and
# docs/register-window.png (the README shows all but the About box), in Chinese, and the same
# in English with names ending in "-en". On a virtual X display (Xvfb) when there is one,
# else offscreen. The Chinese main dialog and About box must come out as the committed
# ones, byte for byte: the script fails when they differ.
set -euo pipefail
cd "$(dirname "$0")/.."

# The screenshot program is built with the tests.
bash scripts/install-deps.sh --test --screenshots

build=${KORVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvane_screenshot korvane-meter-sim
draw() {
  if command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
      env KORVANE_LANG="$1" QT_QPA_PLATFORM=xcb "$build/tests/ui/korvane_screenshot" docs
  else
    KORVANE_LANG="$1" QT_QPA_PLATFORM=offscreen "$build/tests/ui/korvane_screenshot" docs
  fi
}
draw zh
draw en

# The pictures without times in them show exactly what the Chinese window showed before.
changed=0
for picture in docs/main-dialog.png docs/about-box.png; do
  if git cat-file -e "HEAD:$picture" 2>/dev/null &&
    ! git show "HEAD:$picture" | cmp -s - "$picture"; then
    echo "screenshot.sh: $picture differs from the committed one" >&2
    changed=1
  fi
done
exit "$changed"
