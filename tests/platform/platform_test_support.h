// Helpers for the platform tests: pseudo-terminal pairs, ports, time and processor time.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/win32/win32.h"
#include "tests/common/child_process.h"
#include "tests/common/pty_pair.h"

namespace korvane::platform::test {

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Processor time of the whole process (every thread), in milliseconds.
inline long long ProcessCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// A pseudo-terminal pair whose terminal side, with the settings a new terminal has, is
// the port's alone; the test plays the far end.
class Pty : public testsupport::PtyPair {
public:
    Pty() : PtyPair(Settings::AsNew, Terminal::Released) {}
};

inline HANDLE OpenRaw(const std::string& name, bool overlapped) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | (overlapped ? FILE_FLAG_OVERLAPPED : 0), nullptr);
}

// Opens a port as the engine does and sets it to raw 9600 8N1.
inline HANDLE OpenPort(const std::string& name, bool overlapped) {
    HANDLE port = OpenRaw(name, overlapped);
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << name << ": error " << GetLastError();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_EQ(GetCommState(port, &dcb), 1);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    EXPECT_EQ(SetCommState(port, &dcb), 1);
    return port;
}

inline void SetTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant,
                        DWORD writeMultiplier = 0, DWORD writeConstant = 0) {
    COMMTIMEOUTS timeouts{interval, multiplier, constant, writeMultiplier, writeConstant};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
}

inline DWORD InQueue(HANDLE port) {
    COMSTAT stat{};
    DWORD errors = 0;
    EXPECT_TRUE(ClearCommError(port, &errors, &stat));
    return stat.cbInQue;
}

// The pty delivers the master's bytes through a kernel work queue, a moment later.
inline bool WaitForInQueue(HANDLE port, DWORD count, int timeoutMs = 2000) {
    const auto start = Clock::now();
    while (InQueue(port) < count) {
        if (MsSince(start) > timeoutMs)
            return false;
        Sleep(1);
    }
    return true;
}

// Closes a handle at the end of a scope.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr) : m_handle(handle) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE Get() const { return m_handle; }
    operator HANDLE() const { return m_handle; }
    void Reset(HANDLE handle = nullptr) {
        if (m_handle && m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
        m_handle = handle;
    }
    HANDLE Release() { return std::exchange(m_handle, nullptr); }

private:
    HANDLE m_handle;
};

// An OVERLAPPED record with its own manual-reset event.
struct Overlapped {
    Overlapped() { record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(record.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    OVERLAPPED* Get() { return &record; }
    bool Signalled(DWORD timeoutMs = 0) {
        return WaitForSingleObject(record.hEvent, timeoutMs) == WAIT_OBJECT_0;
    }
    OVERLAPPED record{};
};

// Runs another program to its end: its exit code, or -1.
inline int RunProgram(const char* path, const std::string& argument) {
    return testsupport::ChildProcess({path, argument}).Wait();
}

}  // namespace korvane::platform::test
