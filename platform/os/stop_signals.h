// A program's stop requests, one side per system: SIGINT, SIGTERM and SIGHUP on POSIX
// (stop_signals_posix.cpp); Ctrl+C, Ctrl+Break and the console's close on Windows
// (stop_signals_windows.cpp, through SetConsoleCtrlHandler).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/win32/win32.h"

namespace korvane::platform {

// Turns each stop request into a message to a window (ending any network connect in
// progress first), and into a stop mark that stays set from the first one on (for a wait
// on something else, such as output: WaitForRoom,
// standard_streams.h). On POSIX it blocks the stop signals in every thread started after
// it, so the engine's workers never take them.
class StopSignalWatcher {
public:
    StopSignalWatcher(HWND window, UINT message);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // The stop mark: an eventfd on POSIX, an event's handle on Windows (whose handles
    // fit in an int); -1 when none could be had.
    int StopFd() const { return m_stopFd; }

private:
    std::atomic<bool> m_stopping{false};
    int m_stopFd = -1;
    std::thread m_thread;  // POSIX: the signal taker
};

}  // namespace korvane::platform
