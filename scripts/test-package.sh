#!/usr/bin/env bash
# Builds the Debian package and tests it as a user would meet it: lintian, installation
# with apt, the installed programs, the desktop entry and AppStream data, and a purge that
# leaves nothing behind. Installs into this machine, so run it as root or with sudo, on a
# machine where korvane is not otherwise installed; no desktop session is needed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

fail() {
  echo "test-package: $*" >&2
  exit 1
}
step() { echo "== $*"; }

if dpkg-query -W -f='${Status}' korvane 2>/dev/null | grep -q 'ok installed'; then
  fail "korvane is installed already; this test installs and purges it, so remove it first"
fi

tmp=$(mktemp -d)
sim=
installed=0
cleanup() {
  if [ -n "$sim" ]; then
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  if [ "$installed" = 1 ]; then
    "${sudo[@]}" apt-get purge -y -q korvane >/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

step "build the package"
bash scripts/package.sh
debs=(build-package/korvane_*.deb)
[ "${#debs[@]}" -eq 1 ] || fail "expected one package in build-package/, found ${debs[*]}"
deb=$PWD/${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
grep -qxF "CMAKE_PROJECT_VERSION:STATIC=$version" build-package/CMakeCache.txt ||
  fail "package version $version is not the project's version"

step "lintian"
# Errors fail; the warnings that are kept are listed, with their reasons, in README.md.
lintian --fail-on error --tag-display-limit 0 "$deb"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 fonts-arphic-uming fonts-wqy-zenhei; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

step "install"
export DEBIAN_FRONTEND=noninteractive
installed=1
# Slim images tell dpkg to leave man pages and documents out; this test wants every file.
"${sudo[@]}" apt-get install -y -q -o 'DPkg::Options::=--path-include=*' "$deb"
dpkg-query -L korvane >"$tmp/files"

step "files in place"
expected=(
  /usr/bin/korvane
  /usr/bin/korvane-meter-sim
  /usr/share/applications/korvane.desktop
  /usr/share/icons/hicolor/16x16/apps/korvane.png
  /usr/share/icons/hicolor/32x32/apps/korvane.png
  /usr/share/icons/hicolor/48x48/apps/korvane.png
  /usr/share/icons/hicolor/256x256/apps/korvane.png
  /usr/share/icons/hicolor/scalable/apps/korvane.svg
  /usr/share/metainfo/io.github.korvane.Korvane.metainfo.xml
  /usr/share/man/man1/korvane.1.gz
  /usr/share/man/man1/korvane-meter-sim.1.gz
  /usr/share/doc/korvane/README.md
  /usr/share/doc/korvane/copyright
  /usr/share/doc/korvane/changelog.gz
)
programs=(korvane korvane-meter-sim)
# The command-line client belongs in the package as soon as the tree has it.
if [ -f cli/CMakeLists.txt ]; then
  expected+=(/usr/bin/korvane-cli /usr/share/man/man1/korvane-cli.1.gz)
  programs+=(korvane-cli)
fi
for f in "${expected[@]}"; do
  grep -qxF "$f" "$tmp/files" || fail "the package does not list $f"
done
while read -r f; do
  [ -e "$f" ] || fail "$f is listed by the package but missing after installation"
done <"$tmp/files"

step "installed programs: --version without a display"
for p in "${programs[@]}"; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "/usr/bin/$p" --version)
  [[ "$out" == *" $version" ]] || fail "/usr/bin/$p --version printed \"$out\", not $version"
  echo "$out"
done
for page in "${programs[@]}"; do
  man -w "$page" >/dev/null || fail "man cannot find the page of $page"
done

step "installed simulator answers"
/usr/bin/korvane-meter-sim --no-link --energy 123.45 --rate 0 >"$tmp/sim.out" 2>"$tmp/sim.log" &
sim=$!
for _ in $(seq 50); do
  [ -s "$tmp/sim.out" ] && break
  kill -0 "$sim" 2>/dev/null || { cat "$tmp/sim.log" >&2; fail "the simulator ended"; }
  sleep 0.1
done
dev=$(head -n 1 "$tmp/sim.out")
[ -c "$dev" ] || { cat "$tmp/sim.log" >&2; fail "the simulator named no terminal: \"$dev\""; }
if [ -x /usr/bin/korvane-cli ]; then
  energy=$(timeout 20 /usr/bin/korvane-cli --port "$dev" read energy) ||
    { cat "$tmp/sim.log" >&2; fail "korvane-cli read energy failed"; }
else
  # Input register 256, two registers, most significant word first.
  polled=$(timeout 20 mbpoll -m rtu -a 1 -b 9600 -P none -B -0 -1 -o 5 -t 3:float -r 256 "$dev")
  energy=$(sed -n 's/^\[256\]:[[:space:]]*//p' <<<"$polled")
fi
[ "$energy" = 123.45 ] || { cat "$tmp/sim.log" >&2; fail "read energy gave \"$energy\""; }
echo "energy $energy"
kill "$sim"
wait "$sim" || fail "the simulator did not stop cleanly on SIGTERM"
sim=

step "desktop entry and AppStream data"
report=$(desktop-file-validate /usr/share/applications/korvane.desktop 2>&1) || true
[ -z "$report" ] || fail "desktop-file-validate: $report"
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/korvane.desktop)
[ -x "/usr/bin/${exec_line%% *}" ] || fail "the desktop entry runs \"$exec_line\", not an installed program"
appstreamcli validate --no-net /usr/share/metainfo/io.github.korvane.Korvane.metainfo.xml

step "purge"
"${sudo[@]}" apt-get purge -y -q korvane
installed=0
if dpkg-query -W -f='${Status}' korvane 2>/dev/null | grep -q 'ok installed'; then
  fail "korvane is still installed after the purge"
fi
while read -r f; do
  if [ -d "$f" ] && [ ! -L "$f" ]; then
    # Directories shared with other packages stay; one of its own must go.
    dpkg-query -S "$f" >/dev/null 2>&1 || fail "directory $f is left after the purge"
  elif [ -e "$f" ] || [ -L "$f" ]; then
    fail "$f is left after the purge"
  fi
done <"$tmp/files"

echo "test-package: the package builds, installs, works and purges cleanly"
