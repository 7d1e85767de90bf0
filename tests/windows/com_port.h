// The Wine COM ports of the Windows tests, which scripts/test-wine.sh sets up:
//   KORVANE_TEST_COM      the port the code under test opens (COM5)
//   KORVANE_TEST_FAR_COM  the port at the other end of a pseudo-terminal pair (COM6),
//                         which the test plays
//   KORVANE_TEST_UNPLUG   a Linux command that cuts the pair, as a pulled adapter does
// Without the first two the tests that take a port skip themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/windows/linux_command.h"

namespace korvane::wintest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

inline bool PortsAvailable() {
    return Env("KORVANE_TEST_COM") != nullptr && Env("KORVANE_TEST_FAR_COM") != nullptr;
}

// The far end, opened through kernel32 like any other program's port.
class FarPort {
public:
    FarPort() {
        const std::string name = Env("KORVANE_TEST_FAR_COM");
        m_handle = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open the far port " + name + ": error " +
                                     std::to_string(GetLastError()));
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        GetCommState(m_handle, &dcb);
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        SetCommState(m_handle, &dcb);
        // What an earlier test left on the line goes.
        while (!Receive(4096, milliseconds(50)).empty()) {
        }
    }
    ~FarPort() { Close(); }
    FarPort(const FarPort&) = delete;
    FarPort& operator=(const FarPort&) = delete;

    void Close() {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

    bool Send(const Bytes& bytes) {
        DWORD written = 0;
        return WriteFile(m_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) &&
               written == bytes.size();
    }

    // Up to count bytes, as many as come in time.
    Bytes Receive(std::size_t count, milliseconds timeout) {
        Bytes bytes;
        const auto deadline = Clock::now() + timeout;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            COMMTIMEOUTS timeouts{};
            timeouts.ReadIntervalTimeout = MAXDWORD;
            timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
            timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(left.count());
            SetCommTimeouts(m_handle, &timeouts);
            std::uint8_t buffer[4096];
            DWORD read = 0;
            const DWORD want =
                static_cast<DWORD>(std::min<std::size_t>(count - bytes.size(), sizeof buffer));
            if (!ReadFile(m_handle, buffer, want, &read, nullptr))
                break;
            bytes.insert(bytes.end(), buffer, buffer + read);
        }
        return bytes;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// Runs KORVANE_TEST_UNPLUG (a Linux program) and waits for it.
inline bool Unplug() {
    const char* command = Env("KORVANE_TEST_UNPLUG");
    return command != nullptr && StartLinux(command, 10000);
}

}  // namespace korvane::wintest
