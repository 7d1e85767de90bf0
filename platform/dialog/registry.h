// The registry, read only, as far as the port list needs it.
//
// HKEY_LOCAL_MACHINE "Hardware\DeviceMap\SerialComm" lists this machine's serial ports
// (platform/comm/port_list.h), read when the key is opened, one value per port in the list's
// order. The value's data is the port as listed (a virtual port's link name, a hardware
// port's device path) and its name is the device's own (the link name, or ttyUSB0 and the
// like). The key exists when either source of the list can be read.
#pragma once

#include "platform/dialog/types.h"

#ifndef _WIN32  // advapi32's own on Windows
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result);
// nameLength in characters and dataLength in bytes: in, the buffer sizes; out, the lengths
// (the name's without, the data's with its terminating zero). ERROR_MORE_DATA when either
// does not fit (the buffers then hold empty texts), ERROR_NO_MORE_ITEMS past the last value.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* dataLength);
LONG RegCloseKey(HKEY key);
#endif
