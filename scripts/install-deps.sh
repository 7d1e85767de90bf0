#!/usr/bin/env bash
# Installs everything Korvane needs to build, run and test on Debian 12.
# Idempotent: safe to run again; works as root or, through sudo, as a normal user.
# With --screenshots, also what scripts/screenshot.sh and scripts/menu-screenshot.sh use.
set -euo pipefail

# Why each is here: README.md, "Dependencies".
packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-arphic-uming fonts-wqy-zenhei
  locales socat libmodbus-dev mbpoll jq hyperfine
  clang libclang-rt-14-dev
  file lintian desktop-file-utils appstream python3
)
# Only the screenshot scripts draw on a virtual display; they ask for these themselves.
if [ "${1:-}" = --screenshots ]; then
  packages+=(xvfb rofi x11-apps netpbm)
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale, so the tests can prove numbers never follow it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if ! grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'de_DE.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo[@]}" locale-gen >/dev/null
fi
