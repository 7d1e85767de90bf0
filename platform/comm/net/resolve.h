// Name resolution that a connect can give up. getaddrinfo cannot be interrupted, and a
// resolver that does not answer holds it for as long as the system lets it: a name is
// therefore looked up on a thread of its own, which the connect waits for only until its
// deadline or until it is given up (WatchGiveUp); a lookup left behind frees its answer
// itself when it ends. A numeric address is taken at once, without a thread.
#pragma once

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace korvane::platform::net {

struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

struct Resolution {
    enum class Status { kDone, kTimedOut, kCancelled };
    Status status = Status::kDone;
    int rc = 0;     // getaddrinfo's answer, for kDone
    int error = 0;  // errno, where rc says the system failed
    AddressList addresses;
};

// On Windows, after WSAStartup.
Resolution Resolve(const std::string& host, std::uint16_t port, const addrinfo& hints,
                   std::chrono::steady_clock::time_point deadline);

// What looks a name up: getaddrinfo, or a test's resolver that answers when the test lets
// it. Returns the one before.
using NameLookup = int (*)(const char* host, const char* service, const addrinfo* hints,
                           addrinfo** found);
NameLookup SetNameLookup(NameLookup lookup);

}  // namespace korvane::platform::net
