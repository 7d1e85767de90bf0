#include "platform/windows/comm_route.h"

#include <cctype>

#include "platform/windows/own_device.h"

namespace korvane::platform {

unsigned ComPortNumber(const std::string& name) {
    std::string rest = name;
    if (rest.rfind("\\\\.\\", 0) == 0)
        rest = rest.substr(4);
    if (rest.size() < 4 || rest.size() > 6)
        return 0;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(rest[i])) != "COM"[i])
            return 0;
    unsigned number = 0;
    for (std::size_t i = 3; i < rest.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i])))
            return 0;
        number = number * 10 + static_cast<unsigned>(rest[i] - '0');
    }
    return number >= 1 && number <= 255 ? number : 0;
}

std::string ComPortPath(unsigned number) {
    return "\\\\.\\COM" + std::to_string(number);
}

}  // namespace korvane::platform

namespace {

using korvane::platform::detail::FindOwnDevice;

// Windows drivers tell of a device that has gone in several ways (usbser and most USB
// adapters' drivers: access denied or a general failure on the open handle; others: not
// connected, removed). The engine knows one.
BOOL Checked(BOOL ok) {
    if (ok)
        return ok;
    switch (GetLastError()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_BROKEN_PIPE:
            SetLastError(ERROR_BAD_COMMAND);
            break;
        default:
            break;
    }
    return FALSE;
}

}  // namespace

HANDLE KvCreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                     DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile) {
    const std::string text = name != nullptr ? name : "";
    if (const unsigned number = korvane::platform::ComPortNumber(text)) {
        const std::string path = korvane::platform::ComPortPath(number);
        return ::CreateFileA(path.c_str(), access, shareMode, security, creation,
                             flagsAndAttributes, templateFile);
    }
    if (HANDLE own = korvane::platform::detail::OpenOwnDevice(text, access, flagsAndAttributes))
        return own;
    // A path or a name nobody claims: the system says what it is.
    return ::CreateFileA(name, access, shareMode, security, creation, flagsAndAttributes,
                         templateFile);
}

BOOL KvCloseHandle(HANDLE handle) {
    if (korvane::platform::detail::CloseOwnDevice(handle))
        return TRUE;
    return ::CloseHandle(handle);
}

// Each call: a handle of ours goes to its device, any other to kernel32.
#define KV_ROUTE(method, call, ...)           \
    if (const auto own = FindOwnDevice(file)) \
        return own->method(__VA_ARGS__);      \
    return Checked(::call(file, ##__VA_ARGS__))

BOOL KvReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    KV_ROUTE(Read, ReadFile, buffer, toRead, read, overlapped);
}
BOOL KvWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                 LPOVERLAPPED overlapped) {
    KV_ROUTE(Write, WriteFile, buffer, toWrite, written, overlapped);
}
BOOL KvGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    KV_ROUTE(Result, GetOverlappedResult, overlapped, transferred, wait);
}
BOOL KvFlushFileBuffers(HANDLE file) {
    KV_ROUTE(Flush, FlushFileBuffers);
}
BOOL KvGetCommState(HANDLE file, LPDCB dcb) {
    KV_ROUTE(GetState, GetCommState, dcb);
}
BOOL KvSetCommState(HANDLE file, LPDCB dcb) {
    KV_ROUTE(SetState, SetCommState, dcb);
}
BOOL KvSetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    KV_ROUTE(Setup, SetupComm, inQueue, outQueue);
}
BOOL KvGetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    KV_ROUTE(GetTimeouts, GetCommTimeouts, timeouts);
}
BOOL KvSetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    KV_ROUTE(SetTimeouts, SetCommTimeouts, timeouts);
}
BOOL KvSetCommMask(HANDLE file, DWORD mask) {
    KV_ROUTE(SetMask, SetCommMask, mask);
}
BOOL KvGetCommMask(HANDLE file, LPDWORD mask) {
    KV_ROUTE(GetMask, GetCommMask, mask);
}
BOOL KvWaitCommEvent(HANDLE file, LPDWORD mask, LPOVERLAPPED overlapped) {
    KV_ROUTE(WaitEvent, WaitCommEvent, mask, overlapped);
}
BOOL KvClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat) {
    KV_ROUTE(ClearError, ClearCommError, errors, stat);
}
BOOL KvPurgeComm(HANDLE file, DWORD flags) {
    KV_ROUTE(Purge, PurgeComm, flags);
}
BOOL KvGetCommModemStatus(HANDLE file, LPDWORD modemStatus) {
    KV_ROUTE(ModemStatus, GetCommModemStatus, modemStatus);
}
BOOL KvSetCommBreak(HANDLE file) {
    KV_ROUTE(SetBreak, SetCommBreak);
}
BOOL KvClearCommBreak(HANDLE file) {
    KV_ROUTE(ClearBreak, ClearCommBreak);
}
