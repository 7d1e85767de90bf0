// The socket shim on POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/comm/net/resolve.h"
#include "platform/comm/net/socket.h"
#include "platform/win32/level_signal.h"

namespace korvane::platform::net {
namespace {

// Narrows the handle back to the int that Connect stored in it.
int Descriptor(SocketHandle socket) {
    return static_cast<int>(socket);
}

// Waits for one address's connect to end; the socket's own error says how.
Connection Finish(int fd, std::chrono::steady_clock::time_point deadline) {
    // Each round waits one slice of at most kGiveUpSlice, so the deadline and GivenUp are looked
    // at again even while the socket stays silent.
    for (;;) {
        // Rounded up, 0.4 ms left becomes 1 ms, so the last round still sleeps instead of spinning
        // on a wait of 0. The count reaches 0 only once the deadline has passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Tested before GivenUp, so when both hold at once the result is a time-out.
        if (left.count() <= 0)
            return {Connection::Status::kTimedOut, kNoSocket, ETIMEDOUT};
        if (GivenUp(true))
            return {Connection::Status::kCancelled, kNoSocket, ECANCELED};
        std::vector<pollfd> fds{{fd, POLLOUT, 0}};
        WatchGiveUp(fds, true);
        const int ready = Poll(fds, std::min(left, kGiveUpSlice));
        if (ready < 0)
            return {Connection::Status::kFailed, kNoSocket, errno};
        // Only the first entry is the connecting socket. A slice that ran out, or a wake-up from
        // another entry, leaves its revents at 0 and leads back to the tests above.
        if (fds[0].revents == 0)
            continue;
        // A failed connect wakes poll just as a finished one does, so readiness proves nothing by
        // itself. SO_ERROR holds the outcome, 0 meaning connected.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        // The descriptor goes back open. After the other results Connect closes it, so nothing is
        // closed here.
        if (error == 0)
            return {Connection::Status::kConnected, fd, 0};
        return {error == ECONNREFUSED ? Connection::Status::kRefused : Connection::Status::kFailed,
                kNoSocket, error};
    }
}

// Without these a silent link is never noticed: the kernel retransmits for a quarter of
// an hour, and an idle connection hears nothing at all. Probes start after half the limit
// of silence, one a second; the user time-out ends the connection at the limit, for data
// or probes alike.
void KeepWatch(int fd) {
    const int on = 1;
    // In seconds. With a limit of 10 s, probes start after 5 s, and ten of them at one a second
    // would run to 15 s, so the user time-out of 10000 ms comes first.
    const int idle = static_cast<int>(kLinkSilenceLimit.count() / 2);
    const int interval = 1;
    const int count = static_cast<int>(kLinkSilenceLimit.count());
    // TCP_USER_TIMEOUT takes milliseconds, unlike the keep-alive options above, which take
    // seconds.
    const unsigned limit = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kLinkSilenceLimit).count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
}

}  // namespace

// Looks the host up, then tries its addresses in the order given until one connects. The caller
// owns the socket of a kConnected result and ends it with CloseSocket; other results carry
// kNoSocket.
Connection Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    // One deadline covers the lookup and all the addresses, so a host with many addresses does not
    // multiply the time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG leaves out address families this machine has no address for. AI_NUMERICSERV
    // says the port is a number, which spares a look into the service names.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    const Resolution resolved = Resolve(host, port, hints, deadline);
    if (resolved.status == Resolution::Status::kTimedOut)
        return {Connection::Status::kLookupTimedOut, kNoSocket, ETIMEDOUT};
    if (resolved.status == Resolution::Status::kCancelled)
        return {Connection::Status::kCancelled, kNoSocket, ECANCELED};
    if (const int rc = resolved.rc; rc != 0) {
        // These three codes count as a host that is not there; the rest are failures of the lookup
        // itself. The system error has a meaning only with EAI_SYSTEM, so otherwise 0 is given.
        const bool missing = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL;
        return {missing ? Connection::Status::kNotFound : Connection::Status::kFailed, kNoSocket,
                rc == EAI_SYSTEM ? resolved.error : 0};
    }
    // Stands if the list is empty. Otherwise each attempt overwrites it, so the caller sees the
    // last address's failure: one refused, then one unreachable, gives kFailed with ENETUNREACH.
    Connection last{Connection::Status::kRefused, kNoSocket, ECONNREFUSED};
    for (addrinfo* a = resolved.addresses.get(); a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and Finish can keep to
        // the deadline. Close-on-exec keeps the connection out of programs started later.
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = {Connection::Status::kFailed, kNoSocket, errno};
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Set before connect, so that the watch covers the connection from its start.
        KeepWatch(fd);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            last = {Connection::Status::kConnected, fd, 0};
        } else if (errno == EINPROGRESS) {
            last = Finish(fd, deadline);
        } else {
            last = {
                errno == ECONNREFUSED ? Connection::Status::kRefused : Connection::Status::kFailed,
                kNoSocket, errno};
        }
        // Leaves before the close below, since the connected descriptor now belongs to the caller.
        // Every failed attempt falls through and is closed.
        if (last.status == Connection::Status::kConnected)
            break;
        ::close(fd);
        // A time-out has used up the shared deadline and a cancel is meant for the whole call, so
        // neither goes on to the next address. A refusal or another failure does.
        if (last.status == Connection::Status::kTimedOut ||
            last.status == Connection::Status::kCancelled)
            break;
    }
    return last;
}

// Does not wait for room and may take only part of the data: the caller goes on from the count
// returned, and after kWouldBlock waits and tries again.
SocketIo Send(SocketHandle socket, const void* data, std::size_t size) {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which
        // by default ends the process. With it the same event arrives as EPIPE and becomes
        // kClosed.
        const ssize_t n = ::send(Descriptor(socket), data, size, MSG_NOSIGNAL);
        if (n >= 0)
            return {SocketIo::Status::kDone, static_cast<std::size_t>(n), 0};
        // A signal came before any byte was taken, so repeating the call sends nothing twice.
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {SocketIo::Status::kWouldBlock, 0, 0};
        const bool closed = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN;
        return {closed ? SocketIo::Status::kClosed : SocketIo::Status::kFailed, 0, errno};
    }
}

SocketIo Receive(SocketHandle socket, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(Descriptor(socket), buffer, size, 0);
        if (n > 0) {
            // Acknowledged at once: a server that holds a small answer until its last one
            // is acknowledged (Nagle's rule) would otherwise wait out the delayed
            // acknowledgement, 40 ms, at every open of an RFC 2217 port. The kernel forgets
            // the setting, so it is given after each read.
            const int one = 1;
            ::setsockopt(Descriptor(socket), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            return {SocketIo::Status::kDone, static_cast<std::size_t>(n), 0};
        }
        // The peer ended its side in order, hence error 0. A stream socket also returns 0 for an
        // empty buffer, so size must be above 0.
        if (n == 0)
            return {SocketIo::Status::kClosed, 0, 0};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {SocketIo::Status::kWouldBlock, 0, 0};
        // ETIMEDOUT is how a link ended by the limits of KeepWatch shows up here, so it counts as
        // closed.
        const bool closed = errno == ECONNRESET || errno == ETIMEDOUT || errno == ENOTCONN;
        return {closed ? SocketIo::Status::kClosed : SocketIo::Status::kFailed, 0, errno};
    }
}

// True also when poll reports only an error or a hang-up, which it does unasked; the next Send or
// Receive then finds the reason. A time-out and a failed poll both give false.
bool WaitSocket(SocketHandle socket, bool input, bool output, std::chrono::milliseconds timeout) {
    pollfd fd = SocketPollFd(socket, input, output);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Held at 0 because a negative time-out makes poll wait without end. After a signal the
        // remaining time is worked out anew, so interruptions do not lengthen the wait.
        const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

// Fills in revents in the caller's vector and returns how many entries are ready, 0 on time-out,
// or -1 with errno set, which Finish reads. Signals are handled as in WaitSocket.
int Poll(std::vector<pollfd>& fds, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()),
                                 static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

pollfd SocketPollFd(SocketHandle socket, bool input, bool output) {
    return pollfd{Descriptor(socket),
                  static_cast<short>((input ? POLLIN : 0) | (output ? POLLOUT : 0)), 0};
}

void CloseSocket(SocketHandle socket) {
    // Lets a caller pass on the handle of a failed Connection without testing it.
    if (socket != kNoSocket)
        ::close(Descriptor(socket));
}

namespace {

// Puts a LevelSignal behind the PollFlag interface, so that a poll on sockets can also be woken by
// a flag: the signal's descriptor is watched for input.
class LevelPollFlag : public PollFlag {
public:
    explicit LevelPollFlag(std::unique_ptr<detail::LevelSignal> signal)
        : m_signal(std::move(signal)) {}
    void Set(bool set) override { set ? m_signal->Set() : m_signal->Reset(); }
    // Lends the bare descriptor, so the flag has to outlive a poll that uses it.
    pollfd Watch() const override { return pollfd{m_signal->Fd(), POLLIN, 0}; }

private:
    std::unique_ptr<detail::LevelSignal> m_signal;
};

}  // namespace

// Null when the signal cannot be had, so callers must test the result.
std::unique_ptr<PollFlag> PollFlag::Create() {
    auto signal = detail::LevelSignal::Create();
    if (!signal)
        return nullptr;
    return std::make_unique<LevelPollFlag>(std::move(signal));
}

std::string SocketErrorText(int error) {
    return std::strerror(error);
}

}  // namespace korvane::platform::net
