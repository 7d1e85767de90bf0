// The registry, read only, as far as the port list needs it.
//
// HKEY_LOCAL_MACHINE "Hardware\DeviceMap\SerialComm" lists this machine's serial ports,
// one value per port whose data is the device path:
// - first the pseudo-terminals linked into the per-user virtual port directory
//   (platform/comm/port_directory.h), ordered by link name; the value's data is the terminal
//   the link points to, and links to anything but a character device are left out;
// - then the devices under /sys/class/tty that are bound to a driver (USB and ACM
//   adapters, on-board UARTs), in natural name order; legacy ttyS ports whose UART type
//   is unknown (no hardware behind them) are left out.
// The key exists when either source can be read. KORVANE_SYSFS_ROOT, when set, replaces
// /sys (tests point it at a fixture tree). The key's values are read once, when it is
// opened.
#pragma once

#include "platform/dialog/types.h"

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result);
// nameLength in characters and dataLength in bytes: in, the buffer sizes; out, the lengths
// (the name's without, the data's with its terminating zero). ERROR_MORE_DATA when either
// does not fit (the buffers then hold empty texts), ERROR_NO_MORE_ITEMS past the last value.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* dataLength);
LONG RegCloseKey(HKEY key);
