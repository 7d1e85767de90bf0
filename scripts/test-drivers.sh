#!/usr/bin/env bash
# Runs the serial tests against real kernel drivers, without hardware: a QEMU guest (TCG,
# no KVM) with Debian's own kernel, an emulated FTDI USB serial adapter on xHCI and 16550
# UARTs. The simulated meter runs on the host ends of two of them; two more are joined by
# a cable on the host, so that a test in the guest can play the far end of the other.
#
#   guest device  what              host end
#   ttyS0         console           this script (results, and the guest's requests)
#   ttyS1         16550             korvane-meter-sim --line 9600,N (meter 1, 123.45 kWh)
#   ttyS2         16550             cable to ttyUSB1
#   ttyS3         empty 8250 slot   -
#   ttyUSB0       FTDI, "METER123"  korvane-meter-sim --line 9600,N (unplugged, replugged)
#   ttyUSB1       FTDI, "CABLE1"    cable to ttyS2
#
# Usage: scripts/test-drivers.sh [build dir]   (default build/, built already)
# KORVANE_GUEST_PARTS=suites,dialog runs only those parts of the guest's tests (cli, suites,
# dialog), to try one alone.
# The unpacked kernel is cached in /var/cache/korvane-guest (as root) or
# $XDG_CACHE_HOME/korvane-guest; KORVANE_GUEST_CACHE overrides both.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$(realpath "${1:-build}")

fail() {
  echo "test-drivers: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# The whole guest run, boot to power-off; past it the guest is killed and the stage fails.
guest_limit=${KORVANE_GUEST_LIMIT:-480}

for program in cli/korvane-cli tools/korvane-meter-sim; do
  [ -x "$build/$program" ] || fail "$build/$program is missing: build the tree first"
done

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
  cache=${KORVANE_GUEST_CACHE:-/var/cache/korvane-guest}
else
  sudo=(sudo)
  cache=${KORVANE_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane-guest}
fi

bash scripts/install-deps.sh --test
for tool in qemu-system-x86_64 socat cpio gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing after installing the packages"
done
busybox=/bin/busybox
file "$busybox" | grep -q 'statically linked' || fail "$busybox is not the static build (busybox-static)"

# --- the kernel: Debian's standard one (the cloud kernel has no USB), never installed ---
step "kernel"
image_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
package=$(image_package)
if [ -z "$package" ]; then
  "${sudo[@]}" apt-get update -q >/dev/null
  package=$(image_package)
fi
[ -n "$package" ] || fail "apt knows no linux-image-amd64: check the package sources"
kernel_root=$cache/$package
if [ ! -d "$kernel_root/boot" ]; then
  mkdir -p "$cache"
  download=$(mktemp -d "$cache/download.XXXXXX")
  (cd "$download" && apt-get download -q "$package" >/dev/null 2>&1) ||
    { rm -rf "$download"; fail "could not download $package"; }
  dpkg-deb -x "$download"/"$package"_*.deb "$download/root" ||
    { rm -rf "$download"; fail "could not unpack $package"; }
  rm -rf "$kernel_root"
  mv "$download/root" "$kernel_root"
  rm -rf "$download"
fi
vmlinuz=$(ls "$kernel_root"/boot/vmlinuz-* 2>/dev/null | head -n1)
[ -n "$vmlinuz" ] || fail "no kernel image in $kernel_root/boot"
modules_dir=$(ls -d "$kernel_root"/lib/modules/* | head -n1)

# --- the initramfs: busybox, the USB serial modules, the programs under test and their
# libraries, Qt's offscreen platform plugin and one font ---
step "initramfs"
work=$build/drivers-guest
rm -rf "$work"
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,korvane,modules}
cp "$busybox" "$root/bin/busybox"

# Loaded in this order by the guest; the list file keeps the order.
: >"$root/modules/order"
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  found=$(find "$modules_dir" \( -name "$module.ko" -o -name "$module.ko.xz" -o -name "$module.ko.zst" \) | head -n1)
  [ -n "$found" ] || fail "module $module not found under $modules_dir"
  case $found in
    *.xz) xz -dc "$found" >"$root/modules/$module.ko" ;;
    *.zst) zstd -qdc "$found" >"$root/modules/$module.ko" ;;
    *) cp "$found" "$root/modules/$module.ko" ;;
  esac
  echo "$module" >>"$root/modules/order"
done

# Every program the guest runs, from the build tree; missing optional ones are left out.
programs=(cli/korvane-cli)
optional=(bench/engine_bench_paced tests/e2e/e2e_tests)
programs+=(tests/engine/engine_pty_tests tests/platform/platform_comm_tests)
for program in "${programs[@]}"; do
  [ -x "$build/$program" ] || fail "$build/$program is missing: build the tree first"
  cp "$build/$program" "$root/korvane/"
done
# The benchmarks and the dialog are built only when asked for (KORVANE_WITH_BENCH, _UI).
for program in "${optional[@]}"; do
  if [ -x "$build/$program" ]; then
    cp "$build/$program" "$root/korvane/"
  fi
done
cp "$repo/tests/drivers/guest-init.sh" "$root/init"
cp "$repo/tests/drivers/adapter.sh" "$root/bin/kvt-adapter"
chmod 755 "$root/init" "$root/bin/kvt-adapter"

# Libraries as ldd lists them, at the same paths; the Qt plugin and its own libraries too.
qt_plugins=$(ls -d /usr/lib/*/qt6/plugins 2>/dev/null | head -n1)
libraries() {
  ldd "$@" 2>/dev/null | awk '/=> \// {print $3} /^\t\/[^ ]+ \(/ {print $1}' | sort -u
}
binaries=("$root"/korvane/*)
if [ -x "$root/korvane/e2e_tests" ] && [ -f "$qt_plugins/platforms/libqoffscreen.so" ]; then
  mkdir -p "$root$qt_plugins/platforms"
  cp "$qt_plugins/platforms/libqoffscreen.so" "$root$qt_plugins/platforms/"
  binaries+=("$qt_plugins/platforms/libqoffscreen.so")
fi
for lib in $(libraries "${binaries[@]}"); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# One font for the dialog's text, and fontconfig's settings to find it.
font=$(fc-match -f '%{file}' 'AR PL UMing CN' 2>/dev/null || true)
if [ -x "$root/korvane/e2e_tests" ] && [ -n "$font" ] && [ -f "$font" ]; then
  mkdir -p "$root$(dirname "$font")"
  cp -L "$font" "$root$font"
  cp -a /etc/fonts "$root/etc/"
fi

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
echo "initramfs: $(du -h "$work/initramfs.gz" | cut -f1)"

# --- the host ends ---
step "host ends"
run=$work/run
mkdir -p "$run"
pids=()
qemu_pid=
cleanup() {
  local pid
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}" $qemu_pid; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# Starts a simulated meter and prints the path of its terminal.
start_meter() {
  local name=$1
  shift
  "$build/tools/korvane-meter-sim" --no-link "$@" >"$run/$name.out" 2>"$run/$name.log" &
  # Called in a command substitution: the caller learns the process from the file.
  echo $! >"$run/$name.pid"
  local i
  for i in $(seq 100); do
    if [ -s "$run/$name.out" ]; then
      head -n1 "$run/$name.out"
      return
    fi
    sleep 0.1
  done
  fail "the simulated meter $name printed no terminal (see $run/$name.log)"
}
# An emulated UART may pause inside a request on a busy machine; the meters allow for it.
meter=(--line 9600,N --gap 100 --energy 123.45 --rate 0)
uart_meter=$(start_meter uart-meter "${meter[@]}")
ftdi_meter=$(start_meter ftdi-meter "${meter[@]}")
pids+=("$(cat "$run/uart-meter.pid")" "$(cat "$run/ftdi-meter.pid")")

qmp_socket=$run/qmp.sock
cable_usb=$run/cable-usb.sock
cable_uart=$run/cable-uart.sock
console=$run/console.log

# --- the guest ---
step "guest (at most ${guest_limit} s)"
ftdi_device='usb-serial,bus=xhci.0,chardev=ftdi,id=ftdi0,serial=METER123'
exec {console_fd}< <(
  exec timeout --kill-after=10 "$guest_limit" qemu-system-x86_64 \
    -M pc -accel tcg -m 1024 -smp 1 -display none -vga none -nic none -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1${KORVANE_GUEST_PARTS:+ kvt.parts=$KORVANE_GUEST_PARTS}" \
    -qmp "unix:$qmp_socket,server=on,wait=off" \
    -serial stdio \
    -chardev "serial,id=uart1,path=$uart_meter" -serial chardev:uart1 \
    -chardev "socket,id=uart2,path=$cable_uart,server=on,wait=off" -serial chardev:uart2 \
    -device qemu-xhci,id=xhci \
    -chardev "serial,id=ftdi,path=$ftdi_meter" -device "$ftdi_device" \
    -chardev "socket,id=cable,path=$cable_usb,server=on,wait=off" \
    -device usb-serial,bus=xhci.0,chardev=cable,id=ftdi1,serial=CABLE1 \
    </dev/null 2>"$run/qemu.log"
)
qemu_pid=$!
started=$(date +%s)

# The cable between ttyUSB1 and ttyS2, once QEMU listens on both ends.
for i in $(seq 100); do
  [ -S "$cable_usb" ] && [ -S "$cable_uart" ] && break
  sleep 0.1
done
[ -S "$cable_usb" ] && [ -S "$cable_uart" ] || fail "QEMU did not start (see $run/qemu.log)"
socat "UNIX-CONNECT:$cable_usb" "UNIX-CONNECT:$cable_uart" 2>"$run/cable.log" &
pids+=($!)

# One QMP command; its answer on stdout. Fails on an error answer.
qmp() {
  local answer
  answer=$(printf '{"execute":"qmp_capabilities"}\n%s\n' "$1" |
    socat -t 2 - "UNIX-CONNECT:$qmp_socket" 2>&1) || true
  echo "$answer" >>"$run/qmp.log"
  ! echo "$answer" | grep -q '"error"'
}
# The adapters the guest may pull and plug: QEMU device id -> chardev and serial number.
adapter() {
  case $1 in
    ftdi0) echo "ftdi METER123" ;;
    ftdi1) echo "cable CABLE1" ;;
    *) return 1 ;;
  esac
}
unplug() {
  adapter "$1" >/dev/null && qmp "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"$1\"}}"
}
replug() {
  local chardev serial i
  read -r chardev serial < <(adapter "$1") || return 1
  # QEMU may still be letting the old device go; try for a few seconds.
  for i in $(seq 20); do
    if qmp "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"bus\":\"xhci.0\",\"chardev\":\"$chardev\",\"id\":\"$1\",\"serial\":\"$serial\"}}"; then
      return 0
    fi
    sleep 0.25
  done
  return 1
}

# The console: results and requests from the guest, one a line.
passed=0
failed=0
ended=0
: >"$console"
while IFS= read -r line <&"$console_fd"; do
  line=${line%$'\r'}
  echo "$line" >>"$console"
  case $line in
    "KVT PASS "*)
      passed=$((passed + 1))
      echo "$line"
      ;;
    "KVT FAIL "*)
      failed=$((failed + 1))
      echo "$line"
      ;;
    "KVT STEP unplug "*)
      unplug "${line#KVT STEP unplug }" || echo "test-drivers: device_del failed (see $run/qmp.log)"
      ;;
    "KVT STEP replug "*)
      replug "${line#KVT STEP replug }" || echo "test-drivers: device_add failed (see $run/qmp.log)"
      ;;
    "KVT END")
      ended=1
      ;;
    "KVT "* | "    "*)
      echo "$line"
      ;;
  esac
done
wait "$qemu_pid" && status=0 || status=$?
qemu_pid=
elapsed=$(($(date +%s) - started))

# What reached the host terminals: the line settings the guest set, as the meters saw them.
step "line settings seen by the host"
# A pseudo-terminal always reports parity disabled, so even parity looks like none there
# (odd parity keeps its PARODD flag); a setting that looks like the meter's own is answered
# rather than logged.
check_lines() {
  local device=$1 log=$2 expected seen
  expected=$(sed -n "s/^KVT LINE $device \(.*\)$/\1/p" "$console" | sed 's/,E$/,N/' | grep -vx '9600,N' || true)
  seen=$(sed -n 's/.*(line set to \([^,]*,[NEO]\), .*/\1/p' "$log")
  if [ -z "$expected" ]; then
    echo "KVT FAIL line $device: the guest set no line"
    failed=$((failed + 1))
  elif awk -v want="$expected" 'BEGIN { n = split(want, w, " "); i = 1 }
      i <= n && $0 == w[i] { i++ } END { exit !(i > n) }' <<<"$seen"; then
    echo "KVT PASS line $device: $(echo $expected) reached the host terminal"
    passed=$((passed + 1))
  else
    echo "KVT FAIL line $device: wanted $(echo $expected) in order, the host saw $(echo $seen)"
    failed=$((failed + 1))
  fi
}
case ,${KORVANE_GUEST_PARTS:-cli}, in
  *,cli,*)
    check_lines ttyS1 "$run/uart-meter.log"
    check_lines ttyUSB0 "$run/ftdi-meter.log"
    ;;
esac

echo "guest run: ${elapsed} s (limit ${guest_limit} s), QEMU status $status"
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  fail "the guest did not power off within ${guest_limit} s (console: $console)"
fi
[ "$ended" = 1 ] || fail "the guest ended before its last test (console: $console)"
echo "drivers: $passed passed, $failed failed"
[ "$failed" = 0 ] || fail "$failed failed (console: $console, host ends: $run)"
