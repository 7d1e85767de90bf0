// Shared pieces of the engine tests: a fake device per test, byte patterns, polling waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/serial_engine.h"
#include "platform/comm/testing/fake_device.h"
#include "tests/common/pty_pair.h"

namespace korvane::engine_test {

using platform::FakeFailure;
using platform::FakeSerialDevice;
using testsupport::PtyPair;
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

}  // namespace korvane::engine_test
