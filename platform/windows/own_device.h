// Ports of our own on Windows: a name that is not a COM port (a network port) opens a device
// of ours, and the comm calls on its handle come here instead of to kernel32. Each handle is
// a value kernel32 never gives (its two low bits set), so a handle of ours can never be
// taken for one of the system's, nor the other way round.
#pragma once

#include <memory>
#include <string>

#include "platform/windows/comm_route.h"

namespace korvane::platform::detail {

// The comm calls on one handle of ours, with the Win32 contract of each.
class OwnDevice {
public:
    virtual ~OwnDevice() = default;
    virtual BOOL Read(LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) = 0;
    virtual BOOL Write(LPCVOID data, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) = 0;
    virtual BOOL Result(LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) = 0;
    virtual BOOL Flush() = 0;
    virtual BOOL GetState(LPDCB dcb) = 0;
    virtual BOOL SetState(LPDCB dcb) = 0;
    virtual BOOL Setup(DWORD inQueue, DWORD outQueue) = 0;
    virtual BOOL GetTimeouts(LPCOMMTIMEOUTS timeouts) = 0;
    virtual BOOL SetTimeouts(LPCOMMTIMEOUTS timeouts) = 0;
    virtual BOOL SetMask(DWORD mask) = 0;
    virtual BOOL GetMask(LPDWORD mask) = 0;
    virtual BOOL WaitEvent(LPDWORD mask, LPOVERLAPPED overlapped) = 0;
    virtual BOOL ClearError(LPDWORD errors, LPCOMSTAT stat) = 0;
    virtual BOOL Purge(DWORD flags) = 0;
    virtual BOOL ModemStatus(LPDWORD status) = 0;
    virtual BOOL SetBreak() = 0;
    virtual BOOL ClearBreak() = 0;
    // The handle has been closed: end what is pending, as CloseHandle does.
    virtual void Close() = 0;
};

// Makes the device for a name that is not a COM port: null, with the last error set to
// ERROR_FILE_NOT_FOUND, when the name is nobody's.
using OwnDeviceOpener = std::shared_ptr<OwnDevice> (*)(const std::string& name, DWORD access,
                                                       DWORD flags);
// Makes opener the one CreateFileA asks (null: OpenDeviceHandle) and returns the one it
// replaces.
OwnDeviceOpener SetOwnDeviceOpener(OwnDeviceOpener opener);
// The default opener (device_handle.cpp): the device that the SerialDeviceFactory
// (platform/comm/serial_device.h) makes of the name, network ports among them, behind a
// handle of ours.
std::shared_ptr<OwnDevice> OpenDeviceHandle(const std::string& name, DWORD access, DWORD flags);

// CreateFileA's side: a handle of ours, INVALID_HANDLE_VALUE when the opener claimed the
// name but failed (the last error says why), null when no opener claims it.
HANDLE OpenOwnDevice(const std::string& name, DWORD access, DWORD flags);
// True when the handle was ours (it is closed now).
bool CloseOwnDevice(HANDLE handle);
std::shared_ptr<OwnDevice> FindOwnDevice(HANDLE handle);

}  // namespace korvane::platform::detail
