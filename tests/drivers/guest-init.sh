#!/bin/busybox sh
# /init of the guest that scripts/test-drivers.sh boots. Talks to the host on the console,
# one line each, all starting with "KVT ":
#   KVT PASS name / KVT FAIL name: why   a result
#   KVT STEP unplug / KVT STEP replug      asks the host to pull or plug the FTDI adapter
#   KVT LINE device baud,parity            a line setting the host end should have seen
#   KVT INFO text, KVT BENCH text          for the log
#   KVT END                                the last line before power-off
/bin/busybox --install -s /bin
export PATH=/bin:/korvane HOME=/tmp LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /dev/shm
exec </dev/null

say() { echo "KVT $*"; }
pass() { say "PASS $1"; }
# fail NAME WHY [FILE]: the file's last lines follow, for the log.
fail() {
  say "FAIL $1: $2"
  [ -n "$3" ] && [ -f "$3" ] && tail -n 30 "$3" | sed 's/^/    /'
}
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }
finish() {
  say END
  sync
  poweroff -f
}

for m in $(cat /modules/order); do
  insmod "/modules/$m.ko" || { fail "module $m" "insmod failed"; finish; }
done
# Each node appears once its driver has bound to it.
wait_for() {
  local i=0
  while [ ! -e "$1" ] && [ $i -lt 200 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  [ -e "$1" ]
}
for node in /dev/ttyUSB0 /dev/ttyUSB1 /dev/ttyS1 /dev/ttyS2; do
  wait_for $node || { fail "devices" "$node did not appear"; finish; }
done
say "INFO up after $(cut -d' ' -f1 /proc/uptime) s"
# ttyUSB0 must be the meter's adapter, whatever order the bus enumerated them in.
# The tty's port sits in the adapter's interface, whose parent is the USB device.
serial_of() { cat "/sys/class/tty/$1/device/../../serial" 2>/dev/null; }
[ "$(serial_of ttyUSB0)" = METER123 ] || fail "devices" "ttyUSB0 is $(serial_of ttyUSB0), not METER123"

cd /tmp
cli() { korvane-cli "$@" >out.txt 2>err.txt; }

# gtest NAME PROGRAM FILTER: one result line for each test that ran; a skipped one fails,
# since the guest names every device the tests ask for.
gtest() {
  local name=$1 program=$2 filter=$3
  if [ ! -x /korvane/$program ]; then
    fail "$name" "/korvane/$program is not in the guest"
    return
  fi
  # A hung test must not take the rest of the run with it.
  timeout -s KILL 240 $program --gtest_filter="$filter" --gtest_color=no >gtest.txt 2>&1
  status=$?
  [ $status = 137 ] && fail "$name" "killed after 240 s" gtest.txt
  # "[       OK ] Suite.Name (12 ms)", typed and value tests with ", where ..." between.
  awk '/ ms\)$/ && /^\[ *(OK|FAILED|SKIPPED) *\] / {
      name = $0; sub(/^\[[^]]*\] /, "", name); sub(/[ ,].*/, "", name)
      print ($0 ~ /^\[ *OK/ ? "pass" : "fail"), name }' gtest.txt >results.txt
  while read -r verdict test; do
    if [ $verdict = pass ]; then
      pass "$name $test"
    else
      fail "$name $test" "see below"
      awk -v t="$test" '$0 == "[ RUN      ] " t { p = 1 } p { print } p && index($0, "] " t) > 0 && / ms\)$/ { exit }' \
        gtest.txt | tail -n 25 | sed 's/^/    /'
    fi
  done <results.txt
  [ -s results.txt ] || fail "$name" "no test ran" gtest.txt
  [ $status = 0 ] || grep -q '^\[  FAILED  \]' gtest.txt || fail "$name" "status $status" gtest.txt
}

# The parts of the run; the kernel command line may name a few (kvt.parts=suites,dialog)
# to try them alone.
part_cli() {
  # --- every meter command through each driver ---
  for dev in ttyS1 ttyUSB0; do
    port=/dev/$dev
    say "INFO $dev at $(cut -d' ' -f1 /proc/uptime) s"
    bad=
    for cmd in "read energy" "read number" "read baud" "read parity" "read cycle" \
      "set number 1" "set baud 9600" "set parity NONE" "set cycle 3" \
      "clear-energy --yes" "relay trip --yes" "relay close --yes" "init-meter --yes" \
      "send 01 03 00 0A 00 02 E4 09"; do
      # shellcheck disable=SC2086
      cli --port $port $cmd
      status=$?
      if [ $status != 0 ] || [ ! -s out.txt ]; then
        bad="$bad; $cmd: status $status, $(cat err.txt)"
      fi
    done
    if [ -z "$bad" ]; then pass "meter commands on $dev"; else fail "meter commands on $dev" "${bad#; }"; fi

    if cli --port $port --bauds 2400,9600 --parities ODD,NONE scan && grep -q '9600 NONE' out.txt; then
      pass "scan on $dev"
    else
      fail "scan on $dev" "did not find the meter at 9600 NONE" out.txt
    fi

    # The line settings the dialog offers and a few more of the CLI's, each parity; the meter
    # listens at 9600 NONE and answers only there, the host checks the rest reached it.
    bad=
    for setting in 1200,NONE 1200,EVEN 1200,ODD 2400,NONE 2400,EVEN 2400,ODD \
      9600,NONE 9600,EVEN 9600,ODD 300,ODD 4800,NONE 19200,EVEN 38400,ODD 115200,NONE; do
      baud=${setting%,*}
      parity=${setting#*,}
      say "LINE $dev $baud,$(echo $parity | cut -c1)"
      cli --port $port --baud $baud --parity $parity --timeout 400 read energy
      status=$?
      # A pseudo-terminal at the host end cannot show even parity, so 9600 EVEN is answered.
      if [ $baud = 9600 ] && [ $parity != ODD ]; then want=0; else want=nonzero; fi
      if [ $want = 0 ] && [ $status != 0 ]; then bad="$bad $baud,$parity:$status"; fi
      if [ $want != 0 ] && [ $status = 0 ]; then bad="$bad $baud,$parity:answered"; fi
    done
    if [ -z "$bad" ]; then pass "line settings on $dev"; else fail "line settings on $dev" "$bad"; fi
  done

  say "INFO port list at $(cut -d' ' -f1 /proc/uptime) s"
  # --- the port list ---
  korvane-cli --json ports >ports.txt 2>&1
  if grep '/dev/ttyUSB0' ports.txt | grep 'METER123' | grep 'QEMU USB SERIAL' | grep -q 'QEMU' &&
    grep -q '/dev/ttyS1' ports.txt && grep -q '/dev/ttyUSB1' ports.txt &&
    ! grep -q '/dev/ttyS3' ports.txt; then
    pass "ports"
  else
    fail "ports" "wanted ttyUSB0 with QEMU, QEMU USB SERIAL, METER123, ttyS1 and no ttyS3" ports.txt
  fi

  # --- unplug and replug under a running command ---
  # unplugged NAME ID NODE PID PATTERN: pulls adapter ID (NODE) while PID runs; passes when PID
  # ends within a second of the node going, with the device-gone status 1, having printed
  # PATTERN (what came before) on out.txt.
  unplugged() {
    local name=$1 id=$2 node=$3 pid=$4 pattern=$5 gone ended status i=0
    if ! kvt-adapter unplug $id $node; then
      fail "$name" "$node stayed after the unplug"
      kill $pid 2>/dev/null
      return
    fi
    gone=$(now_ms)
    while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; do
      sleep 0.02
      i=$((i + 1))
    done
    ended=$(now_ms)
    if kill -0 $pid 2>/dev/null; then
      kill $pid
      fail "$name" "still running seconds after the unplug" err.txt
      return
    fi
    wait $pid
    status=$?
    say "INFO $name: ended $((ended - gone)) ms after $node went"
    if [ $status != 1 ]; then
      fail "$name" "status $status, not the device-gone status 1" err.txt
    elif [ $((ended - gone)) -gt 1000 ]; then
      fail "$name" "ended $((ended - gone)) ms after $node went"
    elif ! grep -q "$pattern" out.txt; then
      fail "$name" "what came before the unplug is missing" out.txt
    else
      pass "$name"
    fi
  }
  # replugged NAME ID NODE: plugs adapter ID back; the same name must work again.
  replugged() {
    if kvt-adapter replug $2 $3; then
      pass "$1: $3 is back"
    else
      fail "$1: $3 is back" "no $3 after the replug"
    fi
  }

  korvane-cli --port /dev/ttyUSB0 --repeat 0 --interval 200 read energy >out.txt 2>err.txt &
  pid=$!
  sleep 2
  unplugged "repeat through an unplug" ftdi0 /dev/ttyUSB0 $pid '^[0-9]'
  replugged "repeat" ftdi0 /dev/ttyUSB0
  if cli --port /dev/ttyUSB0 read energy; then
    pass "read energy on the replugged ttyUSB0"
  else
    fail "read energy on the replugged ttyUSB0" "status $?" err.txt
  fi

  # listen on the cable's adapter, with bytes sent from the 16550 end before the unplug.
  stty -F /dev/ttyS2 raw -echo 9600
  korvane-cli --port /dev/ttyUSB1 listen >out.txt 2>err.txt &
  pid=$!
  sleep 1
  printf '\001\002\003\004' >/dev/ttyS2
  sleep 1
  unplugged "listen through an unplug" ftdi1 /dev/ttyUSB1 $pid '01 02 03 04'
  replugged "listen" ftdi1 /dev/ttyUSB1
  korvane-cli --port /dev/ttyUSB1 listen >out.txt 2>err.txt &
  pid=$!
  sleep 1
  printf '\005\006' >/dev/ttyS2
  sleep 1
  kill -INT $pid
  wait $pid
  if grep -q '05 06' out.txt; then
    pass "listen on the replugged ttyUSB1"
  else
    fail "listen on the replugged ttyUSB1" "the bytes sent did not arrive" out.txt
  fi

}

part_suites() {
  # --- the engine and comm suites on the real drivers, each device played through the cable ---
  say "INFO suites at $(cut -d' ' -f1 /proc/uptime) s"
  export KORVANE_TEST_DEVICE=/dev/ttyUSB1 KORVANE_TEST_FAR_DEVICE=/dev/ttyS2
  export KORVANE_TEST_UNPLUG="kvt-adapter unplug ftdi1 /dev/ttyUSB1"
  export KORVANE_TEST_REPLUG="kvt-adapter replug ftdi1 /dev/ttyUSB1"
  # Not the write cut short by an unplug: a megabyte into the cable fills the host's
  # sockets while QEMU's USB serial model waits for room in its main loop, which then never
  # drains the UART end, and the whole guest stops. Nor the flood that fills the receive
  # queue: more than a megabyte takes minutes at a real line's pace.
  gtest "ttyUSB1:" engine_pty_tests 'OnLine/Device.*:-*AWriteCutShort*:*AFloodingLine*'
  gtest "ttyUSB1:" platform_comm_tests 'Device/ReadTimeoutsOnDevice.*:CommClose.PutsADevicesSettingsBack'
  if [ -x /korvane/engine_bench_paced ]; then
    engine_bench_paced close 20 device >bench.txt 2>&1
    sed 's/^/KVT BENCH /' bench.txt
  fi
  # The UART as the device under test; it cannot be pulled.
  export KORVANE_TEST_DEVICE=/dev/ttyS2 KORVANE_TEST_FAR_DEVICE=/dev/ttyUSB1
  unset KORVANE_TEST_UNPLUG KORVANE_TEST_REPLUG
  # The UART cannot be pulled; and a long stream from the adapter's end would stop the guest
  # as above, nor would the flood.
  gtest "ttyS2:" engine_pty_tests 'OnLine/Device.*:-*HangUp*:*LongStream*:*AFloodingLine*'
  gtest "ttyS2:" platform_comm_tests 'Device/ReadTimeoutsOnDevice.*:CommClose.PutsADevicesSettingsBack'

}

part_dialog() {
  # --- the dialog, offscreen, on the meter's adapter ---
  export KORVANE_TEST_METER_DEVICE=/dev/ttyUSB0
  export KORVANE_TEST_METER_UNPLUG="kvt-adapter unplug ftdi0 /dev/ttyUSB0"
  export KORVANE_TEST_METER_REPLUG="kvt-adapter replug ftdi0 /dev/ttyUSB0"
  if [ -x /korvane/e2e_tests ]; then
    say "INFO dialog at $(cut -d' ' -f1 /proc/uptime) s"
    gtest "dialog on ttyUSB0:" e2e_tests 'OnAdapter.*'
  else
    say "INFO the dialog's tests are not built (KORVANE_WITH_UI=OFF): left out"
  fi

}

parts=$(sed -n 's/.*kvt\.parts=\([a-z,]*\).*/\1/p' /proc/cmdline)
for part in $(echo "${parts:-cli,suites,dialog}" | tr , ' '); do
  part_$part
done
finish
