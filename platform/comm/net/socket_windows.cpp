// The socket shim on Winsock.
#include <ws2tcpip.h>
// After Winsock, whose types it uses.
#include <mstcpip.h>

#include <algorithm>
#include <mutex>

#include "platform/comm/net/resolve.h"
#include "platform/comm/net/socket.h"

namespace korvane::platform::net {
namespace {

// Winsock must be started before the first socket is made, so Connect and PollFlag::Create ask
// here first. The static runs WSAStartup once, even with several threads arriving together, and
// keeps its answer: a failed start is not tried again.
bool Started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// Without these a silent link is noticed late or never: data is retransmitted for half a
// minute, and an idle connection hears nothing at all. Probes start after half the limit
// of silence, one a second (Windows sends ten); data unacknowledged for the limit ends the
// connection. A system that refuses one of them keeps its own ways.
void KeepWatch(SOCKET s) {
    constexpr int kMaxRetransmitTime = 5;  // TCP_MAXRT, which the headers may lack
    tcp_keepalive watch{};
    watch.onoff = 1;
    // In milliseconds, and halved after the conversion, so an odd limit keeps its half second: 5 s
    // gives 5000 / 2 = 2500 ms.
    watch.keepalivetime = static_cast<ULONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kLinkSilenceLimit).count() / 2);
    watch.keepaliveinterval = 1000;
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &watch, sizeof watch, nullptr, 0, &returned, nullptr, nullptr);
    // This option counts in seconds, unlike the two keep-alive times above.
    const DWORD seconds = static_cast<DWORD>(kLinkSilenceLimit.count());
    setsockopt(s, IPPROTO_TCP, kMaxRetransmitTime, reinterpret_cast<const char*>(&seconds),
               sizeof seconds);
}

// Waits for one address's connect to end; the socket's own error says how it ended.
Connection Finish(SOCKET s, std::chrono::steady_clock::time_point deadline) {
    // Waits in slices of at most kGiveUpSlice, so that a cancel and the deadline are noticed while
    // the socket is silent.
    for (;;) {
        // Tested before the deadline, so when both hold at once the result is a cancel.
        if (GivenUp(true))
            return {Connection::Status::kCancelled, kNoSocket, WSAECONNABORTED};
        // Rounded up, so that a rest below one millisecond still waits 1 ms and does not spin with
        // 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {Connection::Status::kTimedOut, kNoSocket, WSAETIMEDOUT};
        std::vector<pollfd> fds{{s, POLLOUT, 0}};
        WatchGiveUp(fds, true);
        const int ready = Poll(fds, std::min(left, kGiveUpSlice));
        if (ready < 0)
            return {Connection::Status::kFailed, kNoSocket, WSAGetLastError()};
        // The first entry is the connecting socket; the others only serve to wake the wait, and
        // the loop then tests GivenUp again.
        const WSAPOLLFD fd = fds[0];
        if (fd.revents == 0)
            continue;
        int error = 0;
        int length = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
            error = WSAGetLastError();
        // Both are asked for: no pending error and a writable socket. The handle goes back open,
        // while after other results Connect closes it.
        if (error == 0 && (fd.revents & POLLOUT))
            return {Connection::Status::kConnected, static_cast<SocketHandle>(s), 0};
        // The poll reported something other than writable, such as POLLERR or POLLHUP, yet no
        // error is stored. That is taken as a refusal, so the caller does not get a failure with
        // error 0.
        if (error == 0)
            error = WSAECONNREFUSED;
        return {
            error == WSAECONNREFUSED ? Connection::Status::kRefused : Connection::Status::kFailed,
            kNoSocket, error};
    }
}

}  // namespace

// Looks the host up and tries its addresses in turn until one connects. A kConnected result hands
// an open socket to the caller, who ends it with CloseSocket; other results carry kNoSocket.
Connection Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    if (!Started())
        return {Connection::Status::kFailed, kNoSocket, WSASYSNOTREADY};
    // Shared by the lookup and all the attempts, so more addresses do not mean a longer wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const Resolution resolved = Resolve(host, port, hints, deadline);
    if (resolved.status == Resolution::Status::kTimedOut)
        return {Connection::Status::kLookupTimedOut, kNoSocket, WSAETIMEDOUT};
    if (resolved.status == Resolution::Status::kCancelled)
        return {Connection::Status::kCancelled, kNoSocket, WSAECONNABORTED};
    if (const int rc = resolved.rc; rc != 0) {
        // These codes count as a host that is not there. The lookup's code is itself a Winsock
        // error, so it is passed on as it is for SocketErrorText.
        const bool missing = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == EAI_NONAME;
        return {missing ? Connection::Status::kNotFound : Connection::Status::kFailed, kNoSocket,
                rc};
    }
    // Stands if there is no address to try; otherwise the outcome of the last attempt replaces it.
    Connection last{Connection::Status::kRefused, kNoSocket, WSAECONNREFUSED};
    for (addrinfo* a = resolved.addresses.get(); a; a = a->ai_next) {
        const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            last = {Connection::Status::kFailed, kNoSocket, WSAGetLastError()};
            continue;
        }
        // Keeps child processes from inheriting the handle. A child's copy would hold the
        // connection open after this process has closed its own.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        // Makes connect return at once with WSAEWOULDBLOCK, so that Finish can keep to the
        // deadline. Send, Receive and their kWouldBlock result rest on it too.
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        const BOOL one = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        KeepWatch(s);
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            last = {Connection::Status::kConnected, static_cast<SocketHandle>(s), 0};
        } else if (const int error = WSAGetLastError(); error == WSAEWOULDBLOCK) {
            // The connect has only begun; the wait decides its outcome.
            last = Finish(s, deadline);
        } else {
            last = {error == WSAECONNREFUSED ? Connection::Status::kRefused
                                             : Connection::Status::kFailed,
                    kNoSocket, error};
        }
        // Success leaves before closesocket, because the socket now belongs to the caller.
        if (last.status == Connection::Status::kConnected)
            break;
        closesocket(s);
        // The deadline and a cancel hold for the whole call, so the remaining addresses are not
        // tried. After a refusal or another failure they are.
        if (last.status == Connection::Status::kTimedOut ||
            last.status == Connection::Status::kCancelled)
            break;
    }
    return last;
}

// Winsock takes the length as an int, so one call offers at most 1 MiB; a larger size could turn
// negative in the cast. Of 3 MiB at most 1048576 bytes go out, and the caller goes on from the
// count returned.
SocketIo Send(SocketHandle socket, const void* data, std::size_t size) {
    const int n = send(Native(socket), static_cast<const char*>(data),
                       static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n >= 0)
        return {SocketIo::Status::kDone, static_cast<std::size_t>(n), 0};
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        return {SocketIo::Status::kWouldBlock, 0, 0};
    const bool closed = error == WSAECONNRESET || error == WSAECONNABORTED ||
                        error == WSAENOTCONN || error == WSAESHUTDOWN;
    return {closed ? SocketIo::Status::kClosed : SocketIo::Status::kFailed, 0, error};
}

// Reads at most 1 MiB a call, for the same reason as Send. The buffer may be filled only in part.
SocketIo Receive(SocketHandle socket, void* buffer, std::size_t size) {
    const int n = recv(Native(socket), static_cast<char*>(buffer),
                       static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n > 0)
        return {SocketIo::Status::kDone, static_cast<std::size_t>(n), 0};
    // The peer ended its side in order. An empty buffer can give 0 as well, so size must be above
    // 0.
    if (n == 0)
        return {SocketIo::Status::kClosed, 0, 0};
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        return {SocketIo::Status::kWouldBlock, 0, 0};
    // WSAETIMEDOUT means that the link fell silent and the system gave it up, so it counts as
    // closed and not as a failure.
    const bool closed = error == WSAECONNRESET || error == WSAECONNABORTED ||
                        error == WSAETIMEDOUT || error == WSAENOTCONN;
    return {closed ? SocketIo::Status::kClosed : SocketIo::Status::kFailed, 0, error};
}

bool WaitSocket(SocketHandle socket, bool input, bool output, std::chrono::milliseconds timeout) {
    pollfd fd = SocketPollFd(socket, input, output);
    // A negative time-out would wait without end, so it is held at 0. SOCKET_ERROR is below 0, so
    // a failed poll reads as not ready; an error on the socket itself reads as ready.
    return WSAPoll(&fd, 1, static_cast<INT>(std::max<long long>(timeout.count(), 0))) > 0;
}

int Poll(std::vector<pollfd>& fds, std::chrono::milliseconds timeout) {
    const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                              static_cast<INT>(std::max<long long>(timeout.count(), 0)));
    // Gives -1 for failure, as on POSIX; the reason stays in WSAGetLastError, where Finish reads
    // it.
    return ready == SOCKET_ERROR ? -1 : ready;
}

pollfd SocketPollFd(SocketHandle socket, bool input, bool output) {
    return pollfd{Native(socket), static_cast<SHORT>((input ? POLLIN : 0) | (output ? POLLOUT : 0)),
                  0};
}

void CloseSocket(SocketHandle socket) {
    if (socket != kNoSocket)
        closesocket(Native(socket));
}

namespace {

// WSAPoll watches sockets only: a loopback datagram socket connected to itself, readable
// while a byte waits in it.
class LoopbackPollFlag : public PollFlag {
public:
    // Takes over the socket, which must already be connected to itself and non-blocking, as
    // PollFlag::Create makes it.
    explicit LoopbackPollFlag(SOCKET s) : m_socket(s) {}
    ~LoopbackPollFlag() override { closesocket(m_socket); }

    void Set(bool set) override {
        // Holds the test of m_set and the send or drain together. Two threads setting the flag at
        // once could otherwise leave m_set at odds with what the socket holds.
        std::lock_guard lock(m_mutex);
        // Setting a set flag again would queue one more byte each time.
        if (set == m_set)
            return;
        if (set) {
            const char byte = 1;
            // If the send fails m_set stays false, so the next Set(true) tries again instead of
            // returning early.
            m_set = send(m_socket, &byte, 1, 0) == 1;
        } else {
            char byte;
            // Reads until nothing is left, which the non-blocking socket reports as an error. On a
            // blocking one this would hang with the mutex held.
            while (recv(m_socket, &byte, 1, 0) == 1) {
            }
            m_set = false;
        }
    }
    // Needs no lock, since m_socket never changes. The socket closes with the flag, so the flag
    // must outlive a poll on it.
    pollfd Watch() const override { return pollfd{m_socket, POLLIN, 0}; }

private:
    std::mutex m_mutex;
    const SOCKET m_socket;
    // True while a byte waits in the socket; guarded by m_mutex.
    bool m_set = false;
};

}  // namespace

std::unique_ptr<PollFlag> PollFlag::Create() {
    if (!Started())
        return nullptr;
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return nullptr;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return nullptr;
    }
    return std::make_unique<LoopbackPollFlag>(s);
}

std::string SocketErrorText(int error) {
    char text[256];
    // No arguments are passed, so IGNORE_INSERTS leaves marks such as %1 in the text as they are.
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       text, sizeof text, nullptr);
    // System messages end in a full stop and a line break, which would break up a longer sentence:
    // "Access is denied.\r\n" becomes "Access is denied".
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' '))
        --length;
    // With no text for the code the length is 0, and the number is shown instead, as in "error
    // 10061".
    return length > 0 ? std::string(text, length) : "error " + std::to_string(error);
}

}  // namespace korvane::platform::net
