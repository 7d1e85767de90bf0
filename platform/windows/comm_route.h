// The comm calls on Windows, between the engine and kernel32.
//
// A COM port is the system's own: CreateFileA opens it with kernel32 (COM10 and above as
// \\.\COM10, which is how Windows reaches them) and every call on its handle is kernel32's,
// except that the errors with which Windows drivers report a device that has gone (an
// unplugged USB adapter) read as ERROR_BAD_COMMAND, the one the engine watches for, as on
// POSIX. Any other name is a port of our own (a network port): own_device.h runs it behind
// a handle of its own, and the calls on that handle go there.
//
// win32_api.h maps the Win32 names onto these for everything that includes
// platform/win32/win32.h; the system's functions keep their own names here.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

#include <string>

HANDLE KvCreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                     DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL KvCloseHandle(HANDLE handle);
BOOL KvReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL KvWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                 LPOVERLAPPED overlapped);
BOOL KvGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
BOOL KvFlushFileBuffers(HANDLE file);
BOOL KvGetCommState(HANDLE file, LPDCB dcb);
BOOL KvSetCommState(HANDLE file, LPDCB dcb);
BOOL KvSetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL KvGetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL KvSetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL KvSetCommMask(HANDLE file, DWORD mask);
BOOL KvGetCommMask(HANDLE file, LPDWORD mask);
BOOL KvWaitCommEvent(HANDLE file, LPDWORD mask, LPOVERLAPPED overlapped);
BOOL KvClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat);
BOOL KvPurgeComm(HANDLE file, DWORD flags);
BOOL KvGetCommModemStatus(HANDLE file, LPDWORD modemStatus);
BOOL KvSetCommBreak(HANDLE file);
BOOL KvClearCommBreak(HANDLE file);

namespace korvane::platform {

// "COM5", "com12", "\\.\COM12": the number, else 0.
unsigned ComPortNumber(const std::string& name);
// What kernel32 opens for a COM port's name: "\\.\COM12".
std::string ComPortPath(unsigned number);

}  // namespace korvane::platform
