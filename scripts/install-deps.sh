#!/usr/bin/env bash
# Installs from Debian 12 what Korvane needs, by need (why each: README.md, "Dependencies"):
#
#   scripts/install-deps.sh                building and running the tool (scripts/run.sh)
#   scripts/install-deps.sh --package      and packing the Debian package (scripts/package.sh)
#   scripts/install-deps.sh --test         and the tests, the benchmarks, the fuzz targets, the
#                                          package check and the de_DE and zh_CN locales
#                                          (scripts/test.sh)
#   scripts/install-deps.sh --screenshots  and the virtual display of the screenshot scripts
#
# Flags combine. Idempotent: safe to run again; works as root or, through sudo, as a normal
# user.
set -euo pipefail

run=(
  build-essential cmake ninja-build
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-arphic-uming fonts-wqy-zenhei qt6-translations-l10n
)
package=(file)
test=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev pkg-config
  locales socat libmodbus-dev mbpoll jq hyperfine ser2net python3-pymodbus iproute2
  clang libclang-rt-14-dev
  lintian desktop-file-utils appstream python3
  qemu-system-x86 busybox-static cpio
  g++-mingw-w64-x86-64-posix wine wine64 fonts-wine xvfb nsis
)
screenshots=(xvfb rofi x11-apps netpbm openbox xdotool)

packages=("${run[@]}")
locale=0
for flag in "$@"; do
  case "$flag" in
    --package) packages+=("${package[@]}") ;;
    # The test command builds and checks the package too.
    --test) packages+=("${package[@]}" "${test[@]}"); locale=1 ;;
    --screenshots) packages+=("${screenshots[@]}") ;;
    *) echo "install-deps.sh: unknown option $flag (--package, --test, --screenshots)" >&2; exit 2 ;;
  esac
done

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

# A decimal-comma locale, so the tests can prove numbers never follow it; and a Chinese
# one, from which Wine gives the Windows window's tests a Chinese user interface language.
if [ "$locale" = 1 ]; then
  generate=0
  for name in de_DE zh_CN; do
    if ! locale -a 2>/dev/null | grep -qi "^$name\.utf-\?8$"; then
      if ! grep -q "^$name.UTF-8 UTF-8" /etc/locale.gen 2>/dev/null; then
        echo "$name.UTF-8 UTF-8" | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
      fi
      generate=1
    fi
  done
  if [ "$generate" = 1 ]; then
    "${sudo[@]}" locale-gen >/dev/null
  fi
fi
