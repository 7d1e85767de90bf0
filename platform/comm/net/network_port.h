// Ports on the network. A port name shaped as a URL, SCHEME://HOST[:PORT], is opened by
// the transport registered for its scheme (transports.cpp) instead of as a device path,
// wherever a port is named: the dialog's list, korvane-cli's --port, a batch plan's port
// column. The transports are SerialDevices, so everything above the comm layer works on
// them unchanged; what differs is said by Transport's flags.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32/win32.h"

namespace korvane::platform {

class SerialDevice;

// How long a connect may take before the port counts as not answering.
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
// What a reply through the network may take beyond its time on the serial line: the
// server's own turn-round and the network's.
inline constexpr std::chrono::milliseconds kNetworkReplyAllowance{250};

struct NetworkAddress {
    std::string host;  // a name, or an address (IPv6 without its brackets)
    std::uint16_t port = 0;
    // HOST:PORT, an IPv6 address in brackets.
    std::string Text() const;
};

struct Transport {
    std::string_view scheme;
    std::uint16_t default_port;  // 0: the name must give one
    // Baud rate and parity set on the port reach the server's line; without, the line
    // runs at the server's own settings whatever the port is told.
    bool sets_line;
    // Only whole Modbus RTU frames (address, payload, CRC) pass, as requests: bytes that make
    // none are never sent.
    bool frames_only;
    // The device for one handle, or null with *error set and the cause recorded
    // (port_open.h).
    std::shared_ptr<SerialDevice> (*open)(const NetworkAddress& address, DWORD* error);
};

// A name that starts with SCHEME:// (letters, digits, '+', '-', '.'), known or not.
bool IsNetworkPortName(std::string_view name);

struct NetworkPort {
    const Transport* transport = nullptr;
    NetworkAddress address;
};
// The transport and address of a network port name; nullopt, with the reason in *error,
// for an unknown scheme or a malformed address.
std::optional<NetworkPort> ParseNetworkPort(std::string_view name, std::string* error);

// What a program needs to know of the line behind a port name, a URL or a name from the
// file of network ports: false, true for every other name.
struct PortReach {
    bool network = false;
    bool sets_line = true;
    bool frames_only = false;
};
PortReach ReachOf(std::string_view name);

// Ends every connect to a server in progress at once, and every later one: for a program
// that a stop signal is ending, so that it does not wait out a connect time-out first.
void CancelNetworkConnects();
// Whether CancelNetworkConnects has been called: an open that failed since was given up.
bool NetworkConnectsCancelled();

namespace net {
class PollFlag;
}

// Gives up one open of a network port from another thread: a window's "close" while its
// port still connects. The opening thread runs its open inside a Scope; Cancel then ends
// that open's waits at once (the name's resolution, the connect, the transport's first
// exchange with its server and the line settings), and the open fails as given up. Reset
// makes it ready for the next open, once the last one has returned.
class NetworkOpenCancel {
public:
    NetworkOpenCancel();
    ~NetworkOpenCancel();
    NetworkOpenCancel(const NetworkOpenCancel&) = delete;
    NetworkOpenCancel& operator=(const NetworkOpenCancel&) = delete;

    // From any thread.
    void Cancel();
    void Reset();
    bool Cancelled() const;
    // Readable while cancelled, for a poll() beside a socket; null when the system had no
    // descriptor left, and then Cancelled is looked at between slices of the waits.
    const net::PollFlag* Signal() const;

    // The calling thread's network opens run under cancel while it lives.
    class Scope {
    public:
        explicit Scope(const NetworkOpenCancel& cancel);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const NetworkOpenCancel* m_previous;
    };

private:
    std::unique_ptr<net::PollFlag> m_signal;
    std::atomic<bool> m_cancelled{false};
};

// The device factory's part for network names (IsNetworkPortName).
std::shared_ptr<SerialDevice> OpenNetworkDevice(const std::string& name, DWORD access,
                                                DWORD* error);

namespace detail {
// The table of transports (transports.cpp).
std::span<const Transport> RegisteredTransports();
}  // namespace detail

}  // namespace korvane::platform
