#include "platform/comm/net/resolve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/comm/net/socket.h"

namespace korvane::platform::net {
namespace {

int SystemLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** found) {
    return getaddrinfo(host, service, hints, found);
}

std::atomic<NameLookup> g_lookup{&SystemLookup};

// One lookup, shared by its thread and the connect that waits for it.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    std::unique_ptr<PollFlag> done = PollFlag::Create();
    std::mutex mutex;
    bool finished = false;
    int rc = 0;
    int error = 0;
    AddressList addresses;

    void Run() {
        addrinfo* found = nullptr;
        const int answer = g_lookup.load()(host.c_str(), service.c_str(), &hints, &found);
        const int why = errno;
        {
            std::lock_guard lock(mutex);
            rc = answer;
            error = why;
            addresses.reset(found);
            finished = true;
        }
        done->Set(true);
    }
};

Resolution Answer(int rc, int error, AddressList addresses) {
    return {Resolution::Status::kDone, rc, error, std::move(addresses)};
}

Resolution Unanswered(Resolution::Status status) {
    return {status, 0, 0, nullptr};
}

}  // namespace

Resolution Resolve(const std::string& host, std::uint16_t port, const addrinfo& hints,
                   std::chrono::steady_clock::time_point deadline) {
    const std::string service = std::to_string(port);
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0)
        return Answer(0, 0, AddressList(found));
    if (GivenUp(true))
        return Unanswered(Resolution::Status::kCancelled);

    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints = hints;
    bool started = false;
    if (lookup->done) {
        try {
            std::thread([lookup] { lookup->Run(); }).detach();
            started = true;
        } catch (const std::system_error&) {
        }
    }
    if (!started) {
        // Short of descriptors or threads: looked up here, as it would be without a window.
        lookup->Run();
        return Answer(lookup->rc, lookup->error, std::move(lookup->addresses));
    }
    for (;;) {
        {
            std::lock_guard lock(lookup->mutex);
            if (lookup->finished)
                return Answer(lookup->rc, lookup->error, std::move(lookup->addresses));
        }
        if (GivenUp(true))
            return Unanswered(Resolution::Status::kCancelled);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Unanswered(Resolution::Status::kTimedOut);
        std::vector<pollfd> fds{lookup->done->Watch()};
        WatchGiveUp(fds, true);
        if (Poll(fds, std::min(left, kGiveUpSlice)) < 0)
            return Answer(EAI_FAIL, 0, nullptr);
    }
}

NameLookup SetNameLookup(NameLookup lookup) {
    return g_lookup.exchange(lookup ? lookup : &SystemLookup);
}

}  // namespace korvane::platform::net
