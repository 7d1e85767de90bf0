// Idle cost of a pending comm-event wait: opens a pseudo-terminal, arms WaitCommEvent as the
// engine's monitor thread does, leaves the line silent, and reports the processor time that
// the waiting thread and the whole process used meanwhile.
//
//     platform_idle_wait [seconds]     (default 10)
#include <pty.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32/win32.h"

namespace {

// Works for any clock, so main also uses it for wall time through CLOCK_MONOTONIC. A reading of 2
// s and 500,000 ns gives 2000.5 ms. The thread clock measures the calling thread, so MonitorBody
// has to read it itself.
double CpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ProcessCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Shared by main and the monitor thread without a lock; the handles order the accesses. The thread
// writes pending before it sets armed, and threadCpuMs before it ends, and main reads each one
// after the matching wait.
struct Monitor {
    HANDLE port = nullptr;
    HANDLE armed = nullptr;  // set once the wait is pending
    DWORD mask = 0;
    double threadCpuMs = 0;
    bool pending = false;
};

unsigned MonitorBody(void* raw) {
    auto& monitor = *static_cast<Monitor*>(raw);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const double start = CpuMs(CLOCK_THREAD_CPUTIME_ID);
    // A pending wait shows up as a FALSE return with ERROR_IO_PENDING. Immediate success or
    // another error leaves pending false, and main then gives up.
    monitor.pending =
        !WaitCommEvent(monitor.port, &monitor.mask, &ov) && GetLastError() == ERROR_IO_PENDING;
    // Set even if the wait did not go pending, since main waits for this event without a time-out.
    SetEvent(monitor.armed);
    DWORD unused = 0;
    // TRUE blocks until the operation ends. The thread must not return earlier, because the
    // pending operation still uses ov on this stack.
    if (monitor.pending)
        GetOverlappedResult(monitor.port, &ov, &unused, TRUE);
    monitor.threadCpuMs = CpuMs(CLOCK_THREAD_CPUTIME_ID) - start;
    CloseHandle(ov.hEvent);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned seconds = 10;
    if (argc > 1) {
        const std::string arg = argv[1];
        if (std::from_chars(arg.data(), arg.data() + arg.size(), seconds).ec != std::errc{} ||
            seconds == 0) {
            std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
            return 2;
        }
    }
    int master = -1, slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    close(slave);
    Monitor monitor;
    // Without FILE_FLAG_OVERLAPPED, WaitCommEvent would block inside the call instead of going
    // pending.
    monitor.port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (monitor.port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %s: error %u\n", name, GetLastError());
        return 1;
    }
    SetCommMask(monitor.port, 0x1FD);  // the engine's mask
    monitor.armed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned id = 0;
    HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &MonitorBody, &monitor, 0, &id));
    WaitForSingleObject(monitor.armed, INFINITE);
    if (!monitor.pending) {
        std::fprintf(stderr, "the wait did not go pending\n");
        return 1;
    }

    // Sampling starts once the wait is armed, so thread start-up stays out of the process figure.
    // The thread's own figure is wider: it also covers arming and completing the wait.
    const double processStart = ProcessCpuMs();
    const double wallStart = CpuMs(CLOCK_MONOTONIC);
    Sleep(seconds * 1000);
    const double wallMs = CpuMs(CLOCK_MONOTONIC) - wallStart;
    const double processMs = ProcessCpuMs() - processStart;

    // One byte ends the wait, which shows that it was armed all along.
    if (write(master, "x", 1) != 1)
        return 1;
    // The thread's end is what makes threadCpuMs and mask ready to read below.
    if (WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "the wait did not complete on a received byte\n");
        return 1;
    }
    std::printf(
        "pending WaitCommEvent on %s for %.2f s: waiting thread %.3f ms CPU, "
        "whole process %.3f ms CPU; completed with mask 0x%X\n",
        name, wallMs / 1e3, monitor.threadCpuMs, processMs, monitor.mask);
    CloseHandle(thread);
    CloseHandle(monitor.armed);
    CloseHandle(monitor.port);
    close(master);
    // An exact comparison: a further event bit next to EV_RXCHAR also gives exit status 1.
    return monitor.mask == EV_RXCHAR ? 0 : 1;
}
