// The Win32 API on Windows: the system's own headers, with the comm calls routed through
// comm_route.h. Included through platform/win32/win32.h, never directly.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Before windows.h, which would otherwise bring the old winsock.h; it also gives pollfd,
// which the device seam (platform/comm/serial_device.h) names on both systems.
#include <process.h>
#include <windows.h>
#include <winsock2.h>

// excpt.h's short names for the structured-exception intrinsics would take over ordinary
// members of the same names (the meter library's exception_code).
#undef exception_code
#undef exception_info
#undef abnormal_termination

#include <cstdint>

#include "platform/windows/comm_route.h"

// What _beginthreadex starts; on x64 the calling convention makes no difference.
using ThreadStartRoutine = unsigned(__stdcall*)(void* argument);

// The engine's and the programs' comm calls go through the router; the system's own
// functions stay reachable there under their names.
#define CreateFileA KvCreateFileA
#define CloseHandle KvCloseHandle
#define ReadFile KvReadFile
#define WriteFile KvWriteFile
#define GetOverlappedResult KvGetOverlappedResult
#define FlushFileBuffers KvFlushFileBuffers
#define GetCommState KvGetCommState
#define SetCommState KvSetCommState
#define SetupComm KvSetupComm
#define GetCommTimeouts KvGetCommTimeouts
#define SetCommTimeouts KvSetCommTimeouts
#define SetCommMask KvSetCommMask
#define GetCommMask KvGetCommMask
#define WaitCommEvent KvWaitCommEvent
#define ClearCommError KvClearCommError
#define PurgeComm KvPurgeComm
#define GetCommModemStatus KvGetCommModemStatus
#define SetCommBreak KvSetCommBreak
#define ClearCommBreak KvClearCommBreak
