/*
 * Takes stop signals on one thread with sigwait, so the reaction runs as ordinary code instead of
 * inside a signal handler. SIGUSR1 is in the same set and serves the destructor as a wake-up.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/comm/net/network_port.h"
#include "platform/os/stop_signals.h"

namespace korvane::platform {
namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&set, sig);
    return set;
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(HWND window, UINT message)
    : m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Blocked before the thread starts, because a thread inherits its creator's mask and sigwait
    // needs the signals blocked.
    const sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_thread = std::thread([this, window, message, set] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) != 0 || m_stopping)
                return;
            if (sig == SIGUSR1)
                continue;
            CancelNetworkConnects();
            PostMessageA(window, message, static_cast<WPARAM>(sig), 0);
            if (m_stopFd >= 0)
                ::eventfd_write(m_stopFd, 1);
        }
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    // Set before the wake-up signal, so the thread sees it when sigwait returns and join can
    // finish.
    m_stopping = true;
    ::pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
    if (m_stopFd >= 0)
        ::close(m_stopFd);
}

}  // namespace korvane::platform
