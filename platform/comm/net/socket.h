// The few socket calls the network transports make, one file per system behind them
// (socket_posix.cpp here; a Winsock file beside it on Windows). The transports include
// nothing of the system's own, so they build unchanged on either.
//
// Every socket is non-blocking and has Nagle's delay off: a request is a few bytes that
// must leave at once. A connection whose server has gone without closing it (a cable
// pulled, the power cut) ends once the link has been silent for kLinkSilenceLimit: what was
// sent stays unacknowledged, or an idle link's keepalive probes go unanswered (on Windows,
// which always sends ten probes, a few seconds later). A wait for a connection ends at its
// time-out, or at once when CancelConnects is called or the calling thread's open is given
// up (NetworkOpenCancel), so a window or a Ctrl-C never waits on a dead address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm/serial_device.h"

namespace korvane::platform::net {

// A POSIX descriptor, or a Winsock SOCKET, as an integer wide enough for either.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

struct Connection {
    enum class Status {
        kConnected,
        kNotFound,        // the host name does not resolve
        kRefused,         // nothing listens at the port
        kTimedOut,        // no answer within the time-out
        kLookupTimedOut,  // the name service did not answer within the time-out
        kCancelled,       // CancelConnects was called, or the open was given up
        kFailed,          // anything else: error holds the system's code
    };
    Status status = Status::kFailed;
    SocketHandle socket = kNoSocket;
    int error = 0;
};

inline constexpr std::chrono::seconds kLinkSilenceLimit{10};

// Resolves host (a name, an IPv4 address, or an IPv6 address without brackets) and
// connects to the first of its addresses that answers, the two within the time-out.
Connection Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// Ends every connect in progress in this process, now and from now on; the stop of a
// program that is going away.
void CancelConnects();

struct SocketIo {
    enum class Status { kDone, kWouldBlock, kClosed, kFailed };
    Status status = Status::kDone;
    std::size_t bytes = 0;
    int error = 0;
};

SocketIo Send(SocketHandle socket, const void* data, std::size_t size);
SocketIo Receive(SocketHandle socket, void* buffer, std::size_t size);

// Waits until the socket has something to read (input), room to write (output), has
// closed, or the time-out passes; false on the time-out.
bool WaitSocket(SocketHandle socket, bool input, bool output, std::chrono::milliseconds timeout);

// Waits as WaitSocket does for input, and ends at once, false, when the calling thread's
// open is given up (NetworkOpenCancel) or CancelConnects is called: a transport's wait for
// its server during the open.
bool WaitInput(SocketHandle socket, std::chrono::milliseconds timeout);

// What poll() watches for the socket.
pollfd SocketPollFd(SocketHandle socket, bool input, bool output);

// poll() or WSAPoll on fds: how many are ready, 0 at the time-out, -1 on a failure.
int Poll(std::vector<pollfd>& fds, std::chrono::milliseconds timeout);

// What ends a wait of an open early, each readable once given up: the calling thread's
// NetworkOpenCancel and, for a connect, CancelConnects's signal. Without descriptors for
// them, GivenUp tells between slices of at most kGiveUpSlice.
void WatchGiveUp(std::vector<pollfd>& fds, bool connect);
bool GivenUp(bool connect);
inline constexpr std::chrono::milliseconds kGiveUpSlice{50};

void CloseSocket(SocketHandle socket);

// A flag that poll() can watch beside a socket, readable exactly while it is set: a
// transport sets it while it holds bytes it has already taken from the socket, so a wait
// that began before they came is woken all the same.
class PollFlag {
public:
    // Null when the system has no descriptor left.
    static std::unique_ptr<PollFlag> Create();
    virtual ~PollFlag() = default;
    virtual void Set(bool set) = 0;
    virtual pollfd Watch() const = 0;
};

// The system's text for an error code of this file.
std::string SocketErrorText(int error);

}  // namespace korvane::platform::net
