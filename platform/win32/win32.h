// The Win32 serial, thread, event and messaging calls that the engine and the programs make.
//
// On Windows they are the system's own (platform/windows/win32_api.h): kernel32 and user32,
// with the comm calls passing through platform/windows/comm_route.h on their way, so that a
// name that is not a COM port reaches a device of our own. Elsewhere they are Win32-shaped
// services on POSIX, declared below and implemented in platform/win32/ and platform/comm/
// (termios, poll, eventfd, pthreads). Only what the engine, the tool and their tests use is
// declared here.
#pragma once

#if defined(_WIN32)
#include "platform/windows/win32_api.h"
#else

#include <cstddef>
#include <cstdint>
#include <mutex>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
using LONG = std::int32_t;
using UINT = unsigned int;
using ULONG_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
struct HWND__;
using HWND = HWND__*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
inline constexpr DWORD MAXDWORD = 0xFFFFFFFFu;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// CreateFileA
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Threads
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
inline constexpr DWORD STILL_ACTIVE = 259;

// Error codes (GetLastError)
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

// Waits
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Comm events
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;

// PurgeComm
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

// ClearCommError
inline constexpr DWORD CE_RXOVER = 0x0001;
inline constexpr DWORD CE_OVERRUN = 0x0002;
inline constexpr DWORD CE_RXPARITY = 0x0004;
inline constexpr DWORD CE_FRAME = 0x0008;
inline constexpr DWORD CE_BREAK = 0x0010;

// GetCommModemStatus
inline constexpr DWORD MS_CTS_ON = 0x0010;
inline constexpr DWORD MS_DSR_ON = 0x0020;
inline constexpr DWORD MS_RING_ON = 0x0040;
inline constexpr DWORD MS_RLSD_ON = 0x0080;

// DCB values
inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;
inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// Window messages
inline constexpr UINT WM_USER = 0x0400;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};

// Internal holds the operation's state and InternalHigh its byte count, as on Windows;
// the layer keeps whatever else a pending operation needs on the device object.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

// A recursive lock. Initialise and delete exist for the engine's sake; the mutex itself
// lives in the record, so a thread unwound by TerminateThread releases it through its
// scoped guards.
struct CRITICAL_SECTION {
    std::recursive_mutex mutex;
};

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

// Files and devices
//
// CreateFileA opens a path (or what the device factory of platform/comm/serial_device.h makes
// of the name); only OPEN_EXISTING is accepted. The open is always exclusive (flock, and TIOCEXCL
// on a terminal): a second open from this or another process fails with
// ERROR_ACCESS_DENIED (ERROR_SHARING_VIOLATION for a plain file). A terminal is put in raw
// mode without flow control when opened, keeping its rate and framing. A plain file opens
// and reads, but every comm call on it fails with ERROR_INVALID_FUNCTION; directories, FIFOs,
// sockets and character devices that are not serial ports are refused without being opened
// (LastPortOpenFailure in platform/comm/port_open.h tells why an open failed).
//
// CloseHandle on a device ends the calls pending or blocked on it with
// ERROR_OPERATION_ABORTED (their OVERLAPPED events are set); the descriptor is closed once
// the last of them has returned, so its number is never reused under a running call.
//
// A device that has vanished (hang-up, unplugged adapter) fails every later call with
// ERROR_BAD_COMMAND, ClearCommError included; pending calls end the same way.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError();
void SetLastError(DWORD error);

// Reads and writes follow the handle's COMMTIMEOUTS as on Windows, timed on a monotonic
// clock; a time-out is success with the bytes moved so far. On a handle opened with
// FILE_FLAG_OVERLAPPED an OVERLAPPED record is required; a call that cannot finish at once
// fails with ERROR_IO_PENDING and goes on in the background, and its event is set when it
// ends. PurgeComm's abort flags end such calls with ERROR_OPERATION_ABORTED.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD transferred, BOOL wait);
// Waits in the driver (tcdrain) until the output has been sent; neither CloseHandle nor
// TerminateThread can end that wait early.
BOOL FlushFileBuffers(HANDLE file);

// Serial communication
BOOL GetCommState(HANDLE file, DCB* dcb);
BOOL SetCommState(HANDLE file, DCB* dcb);
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
// A new mask ends a pending WaitCommEvent at once with an empty mask, and forgets the
// events that happened but were not yet reported.
BOOL SetCommMask(HANDLE file, DWORD mask);
BOOL GetCommMask(HANDLE file, LPDWORD mask);
// Sleeps in poll() until an event of the mask happens. EV_RXCHAR is reported while the
// input queue holds bytes (a wait armed with unread bytes ends at once); EV_TXEMPTY once
// after each write, when the output queue has drained; modem line, break and line error
// events when the driver counts them (a pseudo-terminal never reports them). Events that
// happen between waits are reported by the next wait. Without a mask, or with a wait already
// pending, it fails with ERROR_INVALID_PARAMETER.
BOOL WaitCommEvent(HANDLE file, LPDWORD mask, OVERLAPPED* overlapped);
// The error bits are the driver's error counts that changed since the last call (none on
// a driver without counts); cbInQue and cbOutQue are the driver's queue counts.
BOOL ClearCommError(HANDLE file, LPDWORD errors, COMSTAT* stat);
BOOL PurgeComm(HANDLE file, DWORD flags);
BOOL GetCommModemStatus(HANDLE file, LPDWORD modemStatus);
BOOL SetCommBreak(HANDLE file);
BOOL ClearCommBreak(HANDLE file);

// Events and waits
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);

// Critical sections: the mutex is built and destroyed with its record.
inline void InitializeCriticalSection(CRITICAL_SECTION*) {}
inline void EnterCriticalSection(CRITICAL_SECTION* section) {
    section->mutex.lock();
}
inline void LeaveCriticalSection(CRITICAL_SECTION* section) {
    section->mutex.unlock();
}
inline void DeleteCriticalSection(CRITICAL_SECTION*) {}

// Threads, in the run-time library's form
//
// TerminateThread does not stop a thread where it stands. A suspended thread ends without
// ever running. A running thread ends at its next blocking call into this layer (Sleep,
// WaitForSingleObject, ReadFile, WriteFile, WaitCommEvent, GetOverlappedResult,
// SendMessageA; one blocked there already is woken at once): the call throws an exception
// of a private type, not derived from std::exception, that unwinds the thread's stack to its
// start routine. Destructors run on the way, so locks held through scoped guards
// (std::lock_guard on a CRITICAL_SECTION's mutex, the block buffer's guard) are released
// and no lock is left held by a terminated thread; a lock taken by hand with
// EnterCriticalSection without a guard stays held. The thread must not swallow the
// exception (catch (...) without rethrow), and a blocking call made from a noexcept
// function of a thread being terminated ends the process; during the unwinding itself,
// blocking calls return failure at once instead. The exit code is the one given to
// TerminateThread; the handle is signalled when the thread has really ended.
// _endthreadex unwinds the same way. Thread ids are never reused.
// Overlapped operations that a thread issued and that are still pending belong to it: when
// it is terminated (wherever it stands) or calls _endthreadex, they end with
// ERROR_OPERATION_ABORTED, and let go of its buffers and records, before its stack unwinds;
// those still pending when its start routine returns end so before the thread counts as
// ended.
using ThreadStartRoutine = unsigned (*)(void* argument);
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadStartRoutine start,
                              void* argument, unsigned flags, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);
DWORD ResumeThread(HANDLE thread);
// Levels map to nice values (level x -5, within -20 to 19). Raising a running thread above
// normal needs the privilege to lower nice values, else it fails with ERROR_ACCESS_DENIED;
// a thread that has not begun to run takes its level when it does, if the system lets it.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The level that the thread's nice value stands for.
int GetThreadPriority(HANDLE thread);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();

// Window and thread messages
BOOL IsWindow(HWND window);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// From the receiver's own thread the message is handled at once; from another thread the
// sender blocks until the receiver's thread has handled it, or gets 0 if the window goes
// away first. A thread blocked here handles nothing sent to its own windows meanwhile.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A thread gets its message queue when it first calls PeekMessageA (or WaitThreadMessage,
// platform/win32/messaging.h); posting to a thread without one fails with ERROR_INVALID_THREAD_ID.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg);

#endif  // _WIN32
