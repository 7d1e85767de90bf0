// The engine on a pseudo-terminal, as the tool runs it (options 7, owner draining the
// receive queue on each SPN_RECEIVE):
//   receive  - a 10 MB stream through the engine against a plain read() loop on the same
//              kind of pair; throughput ratio and bytes lost.
//   latency  - from the last byte of a 9-byte burst written at the line end to SPN_RECEIVE
//              reaching the owner, next to the designed 100 ms interval time-out.
// Usage: engine_bench_line [receive|latency] [megabytes] [bursts]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_owner.h"
#include "tests/common/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::uint8_t StreamByte(std::size_t i) {
    return static_cast<std::uint8_t>(i * 131 + i / 977);
}

using korvane::bench::Owner;
using korvane::testsupport::PtyPair;

// Writes size pattern bytes at the line end in 4 KiB pieces.
std::thread StartStream(const PtyPair& pty, std::size_t size) {
    return std::thread([&pty, size] {
        std::uint8_t piece[4096];
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t n = std::min(sizeof piece, size - sent);
            for (std::size_t i = 0; i < n; ++i) {
                piece[i] = StreamByte(sent + i);
            }
            if (!pty.Send(std::span<const std::uint8_t>(piece, n))) {
                return;  // the reader is gone; its count shows the shortfall
            }
            sent += n;
        }
    });
}

struct StreamResult {
    double seconds = 0;
    std::size_t received = 0;
    std::size_t wrong = 0;  // bytes out of order or corrupted
};

StreamResult PlainReadLoop(std::size_t size) {
    PtyPair pty(PtyPair::Settings::Raw);
    int fd = open(pty.Path().c_str(), O_RDONLY | O_NOCTTY);
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    StreamResult result;
    const auto start = Clock::now();
    std::thread writer = StartStream(pty, size);
    std::uint8_t buffer[4096];
    while (result.received < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            break;  // the stream stopped: what is missing is lost
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            result.wrong += buffer[i] != StreamByte(result.received + static_cast<std::size_t>(i));
        }
        result.received += static_cast<std::size_t>(n);
    }
    result.seconds = Seconds(Clock::now() - start);
    writer.join();
    close(fd);
    return result;
}

StreamResult ThroughEngine(std::size_t size) {
    PtyPair pty(PtyPair::Settings::Raw);
    Owner owner;
    StreamResult result;
    if (!owner.Open(pty.Path().c_str())) {
        std::fprintf(stderr, "cannot open %s\n", pty.Path().c_str());
        return result;
    }
    const auto start = Clock::now();
    std::thread writer = StartStream(pty, size);
    std::uint8_t chunk[1024];
    while (result.received < size) {
        const auto message = owner.receiver->WaitMessage(2000);
        if (!message) {
            break;  // nothing for 2 s: what is missing is lost
        }
        if (message->message != SPN_RECEIVE) {
            continue;
        }
        while (owner.engine.m_rxQueue.LockedSize() != 0) {
            const DWORD n = owner.engine.Read(chunk);
            for (DWORD i = 0; i < n; ++i) {
                result.wrong += chunk[i] != StreamByte(result.received + i);
            }
            result.received += n;
        }
    }
    result.seconds = Seconds(Clock::now() - start);
    writer.join();
    return result;
}

void Receive(std::size_t megabytes) {
    const std::size_t size = megabytes * 1000 * 1000;
    const StreamResult plain = PlainReadLoop(size);
    const StreamResult engine = ThroughEngine(size);
    auto rate = [](const StreamResult& r) { return r.received / r.seconds / 1e6; };
    std::printf("receive path, %zu MB stream over a pseudo-terminal\n", megabytes);
    std::printf("  plain read() loop   %8.1f MB/s  received %zu  lost %zu  wrong %zu\n",
                rate(plain), plain.received, size - plain.received, plain.wrong);
    std::printf("  engine, options 7   %8.1f MB/s  received %zu  lost %zu  wrong %zu\n",
                rate(engine), engine.received, size - engine.received, engine.wrong);
    std::printf("  ratio engine/plain  %8.2f\n", rate(engine) / rate(plain));
}

void Latency(int bursts) {
    PtyPair pty(PtyPair::Settings::Raw);
    Owner owner;
    if (!owner.Open(pty.Path().c_str())) {
        std::fprintf(stderr, "cannot open %s\n", pty.Path().c_str());
        return;
    }
    const Bytes reply = {0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66, 0x2A, 0x5D};
    std::vector<double> ms;
    std::uint8_t chunk[1024];
    for (int i = 0; i < bursts; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (!pty.Send(reply)) {
            std::fprintf(stderr, "cannot write to %s\n", pty.Path().c_str());
            break;
        }
        const auto written = Clock::now();  // the last byte has left the writer
        for (;;) {
            const auto message = owner.receiver->WaitMessage(5000);
            if (!message) {
                std::fprintf(stderr, "burst %d: no SPN_RECEIVE\n", i);
                return;
            }
            if (message->message == SPN_RECEIVE) {
                break;
            }
        }
        ms.push_back(Seconds(Clock::now() - written) * 1000);
        while (owner.engine.m_rxQueue.LockedSize() != 0) {
            owner.engine.Read(chunk);
        }
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    std::printf("notification latency, %d bursts of 9 bytes (designed: 100 ms interval time-out)\n",
                bursts);
    std::printf("  min %.1f ms  median %.1f ms  p90 %.1f ms  max %.1f ms\n", ms.front(), at(0.5),
                at(0.9), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
    const int bursts = argc > 3 ? std::atoi(argv[3]) : 50;
    if (what == "all" || what == "receive") {
        Receive(megabytes);
    }
    if (what == "all" || what == "latency") {
        Latency(bursts);
    }
    return 0;
}
