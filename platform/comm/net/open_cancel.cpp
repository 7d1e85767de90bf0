// Giving up opens of network ports: one open at a time (NetworkOpenCancel) or every connect
// of the process (CancelConnects), both as flags that a wait polls beside its socket.
#include <algorithm>

#include "platform/comm/net/network_port.h"
#include "platform/comm/net/socket.h"

namespace korvane::platform {
namespace {

thread_local const NetworkOpenCancel* t_openCancel = nullptr;

// Never destroyed: a connect on another thread may still be watching it as the process ends.
NetworkOpenCancel& EveryConnect() {
    static NetworkOpenCancel* const cancel = new NetworkOpenCancel;
    return *cancel;
}

}  // namespace

NetworkOpenCancel::NetworkOpenCancel() : m_signal(net::PollFlag::Create()) {}

NetworkOpenCancel::~NetworkOpenCancel() = default;

void NetworkOpenCancel::Cancel() {
    m_cancelled = true;
    if (m_signal)
        m_signal->Set(true);
}

void NetworkOpenCancel::Reset() {
    if (m_signal)
        m_signal->Set(false);
    m_cancelled = false;
}

bool NetworkOpenCancel::Cancelled() const {
    return m_cancelled;
}

const net::PollFlag* NetworkOpenCancel::Signal() const {
    return m_signal.get();
}

NetworkOpenCancel::Scope::Scope(const NetworkOpenCancel& cancel) : m_previous(t_openCancel) {
    t_openCancel = &cancel;
}

NetworkOpenCancel::Scope::~Scope() {
    t_openCancel = m_previous;
}

bool NetworkConnectsCancelled() {
    return EveryConnect().Cancelled();
}

namespace net {

void CancelConnects() {
    EveryConnect().Cancel();
}

void WatchGiveUp(std::vector<pollfd>& fds, bool connect) {
    const NetworkOpenCancel* const cancels[] = {t_openCancel, connect ? &EveryConnect() : nullptr};
    for (const NetworkOpenCancel* cancel : cancels) {
        if (cancel && cancel->Signal())
            fds.push_back(cancel->Signal()->Watch());
    }
}

bool GivenUp(bool connect) {
    return (t_openCancel && t_openCancel->Cancelled()) || (connect && EveryConnect().Cancelled());
}

bool WaitInput(SocketHandle socket, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A program's stop ends a server's answer awaited at the open as it ends the connect.
        if (GivenUp(true))
            return false;
        std::vector<pollfd> fds{SocketPollFd(socket, true, false)};
        WatchGiveUp(fds, true);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto slice =
            t_openCancel && !t_openCancel->Signal() ? std::min(left, kGiveUpSlice) : left;
        const int ready = Poll(fds, std::max(slice, std::chrono::milliseconds(0)));
        if (ready < 0)
            return false;
        if (fds[0].revents != 0)
            return true;
        if (left.count() <= 0)
            return false;
    }
}

}  // namespace net
}  // namespace korvane::platform
