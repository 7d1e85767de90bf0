// A Linux program started from a Windows test: Wine starts one as it is, by its command
// line.
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace korvane::wintest {

// Starts command, and waits at most wait_ms for it to end; false when it cannot start.
// Wine may give no handle that ends with such a process: a caller that must know it has
// done its work waits for what it does.
inline bool StartLinux(const char* command, DWORD wait_ms = 0) {
    std::string line = command;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    if (wait_ms != 0)
        WaitForSingleObject(process.hProcess, wait_ms);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace korvane::wintest
