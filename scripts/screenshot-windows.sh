#!/usr/bin/env bash
# Renders the main dialog and the traffic monitor with its list and its chart as Windows
# draws them (the Win32 side under Wine, scripts/with-wine.sh) into
# docs/main-dialog-windows.png, docs/traffic-monitor-windows.png and
# docs/traffic-chart-windows.png, in Chinese, and the same in English with names ending in
# "-en". The frames are Wine's own, in its default colours.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test

build=${KORVANE_WIN64_BUILD_DIR:-build-win64}
cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKORVANE_WITH_TESTS=ON -DKORVANE_WITH_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvane_screenshot_win32
# A desktop of its own, so that no other window shows through.
unset DISPLAY
for locale in zh_CN.UTF-8 C.UTF-8; do
  LANG=$locale LC_ALL=$locale bash scripts/with-wine.sh "$build/wineprefix" \
    wine "$build/tests/windows_ui/korvane_screenshot_win32.exe" docs
done
ls -l docs/*-windows*.png
