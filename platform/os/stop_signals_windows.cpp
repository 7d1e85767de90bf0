#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/comm/net/network_port.h"
#include "platform/os/stop_signals.h"

namespace korvane::platform {
namespace {

struct Watch {
    const StopSignalWatcher* owner;
    HWND window;
    UINT message;
    HANDLE stop;
};

// The console calls its handler on a thread of its own; it tells every watcher there is
// (on POSIX one of them takes the signal, and each hands the stop on to the others).
std::mutex g_mutex;
std::vector<Watch> g_watches;

BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            break;
        default:
            return FALSE;
    }
    std::lock_guard lock(g_mutex);
    if (g_watches.empty())
        return FALSE;
    // The signal numbers of POSIX, so the message reads the same: Ctrl+C is SIGINT, Break
    // and the console's close stand for SIGTERM.
    const WPARAM sig = type == CTRL_C_EVENT ? 2 : 15;
    // A connect in progress ends at once rather than at its time-out.
    CancelNetworkConnects();
    for (const Watch& watch : g_watches) {
        PostMessageA(watch.window, watch.message, sig, 0);
        if (watch.stop != nullptr)
            SetEvent(watch.stop);
    }
    return TRUE;
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(HWND window, UINT message) {
    const HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop != nullptr)
        m_stopFd = static_cast<int>(reinterpret_cast<std::intptr_t>(stop));
    std::lock_guard lock(g_mutex);
    if (g_watches.empty())
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    g_watches.push_back(Watch{this, window, message, stop});
}

StopSignalWatcher::~StopSignalWatcher() {
    HANDLE stop = nullptr;
    {
        std::lock_guard lock(g_mutex);
        const auto mine = std::find_if(g_watches.begin(), g_watches.end(),
                                       [this](const Watch& watch) { return watch.owner == this; });
        if (mine != g_watches.end()) {
            stop = mine->stop;
            g_watches.erase(mine);
        }
        if (g_watches.empty())
            SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    }
    if (stop != nullptr)
        CloseHandle(stop);
}

}  // namespace korvane::platform
