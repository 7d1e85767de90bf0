// Shared pieces of the engine tests: a fake device per test, byte patterns, polling waits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/serial_engine.h"
#include "platform/fake_device.h"

namespace korvane::engine_test {

using platform::FakeFailure;
using platform::FakeSerialDevice;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Every wait a test makes ends by this, also under ThreadSanitizer.
inline constexpr auto kPatience = std::chrono::seconds(10);

inline Bytes Pattern(std::size_t length, unsigned seed = 0) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// Polls until done() holds; false if it never did within kPatience.
template <typename Predicate>
bool Eventually(Predicate done) {
    const auto deadline = Clock::now() + kPatience;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline bool IsSet(HANDLE event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Everything queued in a block buffer, head first, without taking it out.
inline Bytes QueuedBytes(const CSerialEngine::BlockBuffer& queue) {
    CSerialEngine::BufferLock lock(&queue);
    Bytes bytes;
    for (auto* b = queue.m_pHead; b != nullptr; b = b->next) {
        bytes.insert(bytes.end(), b->data() + b->begin, b->data() + b->end);
    }
    return bytes;
}

// A fake device registered under a name of its own for the running test.
class FakePortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Short and unique: port names longer than 62 characters are refused.
        static int next = 0;
        m_name = "fake:engine-" + std::to_string(++next);
        m_fake = platform::RegisterFakeDevice(m_name);
    }
    void TearDown() override { platform::UnregisterFakeDevice(m_name); }

    const char* Name() const { return m_name.c_str(); }
    FakeSerialDevice& Fake() { return *m_fake; }

    // Opens engine on the fake with the given options; asserts that it opened.
    void OpenWith(CSerialEngine& engine, DWORD options, DWORD baud = 9600, BYTE parity = 0) {
        engine.m_dwOptions = options;
        ASSERT_TRUE(engine.Open(Name(), baud, parity));
    }

    std::string m_name;
    std::shared_ptr<FakeSerialDevice> m_fake;
};

// A pseudo-terminal pair: the engine opens the terminal side by name, the test plays the
// line at the other end.
class PtyPair {
public:
    PtyPair() {
        int terminal = -1;
        char name[128] = {};
        if (openpty(&m_line, &terminal, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        termios raw{};
        tcgetattr(m_line, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_line, TCSANOW, &raw);
        // The engine opens its own handle; this one only keeps the pair alive until then.
        m_name = name;
        m_keepAlive = terminal;
    }
    ~PtyPair() {
        if (m_keepAlive >= 0) {
            close(m_keepAlive);
        }
        if (m_line >= 0) {
            close(m_line);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const char* Name() const { return m_name.c_str(); }
    int LineFd() const { return m_line; }

    // Writes all bytes at the line end, waiting for room as needed.
    bool WriteLine(const std::uint8_t* data, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = write(m_line, data, size);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    return false;
                }
                pollfd fd{m_line, POLLOUT, 0};
                poll(&fd, 1, 100);
                continue;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool WriteLine(const Bytes& bytes) const { return WriteLine(bytes.data(), bytes.size()); }

    // Reads at the line end until count bytes arrived or kPatience passed.
    Bytes ReadLine(std::size_t count) const {
        Bytes bytes;
        const auto deadline = Clock::now() + kPatience;
        while (bytes.size() < count && Clock::now() < deadline) {
            pollfd fd{m_line, POLLIN, 0};
            if (poll(&fd, 1, 50) <= 0) {
                continue;
            }
            std::uint8_t buffer[4096];
            const ssize_t n = read(m_line, buffer, sizeof buffer);
            if (n > 0) {
                bytes.insert(bytes.end(), buffer, buffer + n);
            }
        }
        return bytes;
    }

private:
    int m_line = -1;
    int m_keepAlive = -1;
    std::string m_name;
};

}  // namespace korvane::engine_test
