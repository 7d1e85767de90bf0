// The engine on a pseudo-terminal, with the tool's options: overlapped monitor thread and
// receive queue (7). The test plays the meter at the line end. The same tests run on a
// real serial device whose far end is cabled to a second one, where the environment names
// them (tests/common/device_pair.h).
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/win32/messaging.h"
#include "platform/win32/queue_receiver.h"
#include "tests/common/device_pair.h"
#include "tests/common/thread_wakeups.h"
#include "tests/engine/engine_test_support.h"

namespace korvane::engine_test {
namespace {

constexpr DWORD kToolOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE;

using testsupport::DevicePair;

template <typename Pair>
class OnLine : public ::testing::Test {
protected:
    static constexpr bool kDevice = std::is_same_v<Pair, DevicePair>;

    void SetUp() override {
        if constexpr (kDevice) {
            if (!DevicePair::Available())
                GTEST_SKIP()
                    << "no device named in KORVANE_TEST_DEVICE and KORVANE_TEST_FAR_DEVICE";
            m_pair.emplace();
        } else {
            m_pair.emplace(PtyPair::Settings::Raw);
        }
        m_window = platform::RegisterWindow(m_receiver);
        m_engine.m_hOwnerWnd = m_window;
        m_engine.m_dwOptions = kToolOptions;
        ASSERT_TRUE(m_engine.Open(Line().Path().c_str(), 9600, 0)) << Line().Path();
    }
    void TearDown() override {
        m_engine.Close(500);
        if (m_window)
            platform::UnregisterWindow(m_window);
    }

    Pair& Line() { return *m_pair; }
    static bool CanHangUp() { return !kDevice || DevicePair::CanUnplug(); }

    // As the dialog does on each SPN_RECEIVE: take everything the queue holds.
    void DrainReceiveQueue(Bytes& into) {
        Bytes chunk(1024);
        while (m_engine.m_rxQueue.LockedSize() != 0) {
            const DWORD n = m_engine.Read(chunk.data());
            into.insert(into.end(), chunk.begin(), chunk.begin() + n);
        }
    }

    std::optional<Pair> m_pair;
    std::shared_ptr<platform::QueueReceiver> m_receiver =
        std::make_shared<platform::QueueReceiver>();
    HWND m_window = nullptr;
    CSerialEngine m_engine;
};

struct PairName {
    template <typename Pair>
    static std::string GetName(int) {
        return std::is_same_v<Pair, DevicePair> ? "Device" : "Pty";
    }
};
using Pairs = ::testing::Types<PtyPair, DevicePair>;
TYPED_TEST_SUITE(OnLine, Pairs, PairName);

TYPED_TEST(OnLine, BurstArrivesWithOneReceiveNotification) {
    const Bytes reply = {0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66, 0x2A, 0x5D};
    ASSERT_TRUE(this->Line().Send(reply));
    const auto first = this->m_receiver->WaitMessage(10000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->message, SPN_RECEIVE);
    EXPECT_EQ(first->wParam, 0u);
    if constexpr (TestFixture::kDevice) {
        // The cable's far end is an emulated UART, which on a busy host may pause inside a
        // burst for longer than the silence that ends a receive: the burst may come in more
        // than one notification, but whole and in order.
        Bytes got;
        this->DrainReceiveQueue(got);
        while (got.size() < reply.size() && this->m_receiver->WaitMessage(10000))
            this->DrainReceiveQueue(got);
        EXPECT_EQ(got, reply);
        return;
    }
    EXPECT_EQ(QueuedBytes(this->m_engine.m_rxQueue), reply);

    // Nothing else follows the burst.
    const auto next = this->m_receiver->WaitMessage(400);
    EXPECT_FALSE(next.has_value()) << "message " << next->message;
}

TYPED_TEST(OnLine, LongStreamArrivesCompleteAndInOrder) {
    const Bytes stream = Pattern(100 * 1024, 5);
    std::thread line([&] { EXPECT_TRUE(this->Line().Send(stream)); });
    Bytes got;
    const auto deadline = Clock::now() + kPatience * 3;
    while (got.size() < stream.size() && Clock::now() < deadline) {
        if (this->m_receiver->WaitMessage(200)) {
            this->DrainReceiveQueue(got);
        }
    }
    line.join();
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
}

// A far end that never pauses, and an owner that falls behind: the queue stops at its
// limit and the rest waits at the far end, none of it lost.
TYPED_TEST(OnLine, AFloodingLineFillsTheQueueOnlyToItsLimitAndLosesNothing) {
    if constexpr (TestFixture::kDevice)
        GTEST_SKIP() << "a megabyte and more takes minutes at a real line's pace";
    constexpr std::size_t kLimit = CSerialEngine::kRxQueueLimit;
    const Bytes stream = Pattern(kLimit + 512 * 1024, 3);
    std::thread line([&] {
        EXPECT_TRUE(testsupport::WriteAll(this->Line().FarFd(), stream, std::chrono::minutes(1)));
    });
    EXPECT_TRUE(Eventually([&] { return this->m_engine.m_rxQueue.LockedSize() >= kLimit; }));
    // Time for the fills that would go past the limit, had it none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(this->m_engine.m_rxQueue.LockedSize(), kLimit);
    Bytes got;
    const auto deadline = Clock::now() + kPatience * 3;
    while (got.size() < stream.size() && Clock::now() < deadline) {
        this->DrainReceiveQueue(got);
        this->m_receiver->WaitMessage(200);
    }
    line.join();
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
}

TYPED_TEST(OnLine, WriteReachesTheLine) {
    const Bytes request = {0x01, 0x04, 0x01, 0x00, 0x00, 0x02, 0x70, 0x37};
    EXPECT_EQ(this->m_engine.Write(request.data(), 8), 8u);
    EXPECT_EQ(this->Line().Receive(8, kPatience), request);
}

TYPED_TEST(OnLine, ReopenKeepsWorking) {
    this->m_engine.Close(500);
    ASSERT_TRUE(this->m_engine.Open(this->Line().Path().c_str(), 19200, 2));
    const Bytes reply = Pattern(20);
    ASSERT_TRUE(this->Line().Send(reply));
    const auto message = this->m_receiver->WaitMessage(10000);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->message, SPN_RECEIVE);
    EXPECT_EQ(QueuedBytes(this->m_engine.m_rxQueue), reply);
}

TYPED_TEST(OnLine, AHangUpKeepsTheBytesBeforeItAndIsReportedOnce) {
    if (!this->CanHangUp())
        GTEST_SKIP() << "no KORVANE_TEST_UNPLUG and KORVANE_TEST_REPLUG to pull the device";
    const Bytes reply = {0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66, 0x2A, 0x5D};
    ASSERT_TRUE(this->Line().Send(reply));
    // Hang up once the engine has taken the bytes, while its read still waits for more (it
    // holds the receive queue's lock meanwhile): a meter that answers and is pulled.
    auto& queueLock = this->m_engine.m_rxQueue.m_csBuffer.mutex;
    const auto reading = [&] {
        if (!queueLock.try_lock()) {
            return true;
        }
        queueLock.unlock();
        return false;
    };
    ASSERT_TRUE(Eventually([&] {
        return this->Line().TerminalInQueue() == 0 &&
               (reading() || this->m_engine.m_rxQueue.m_dwSize != 0);
    }));
    this->Line().HangUp();

    std::vector<UINT> posted;
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && (posted.empty() || posted.back() != SPN_ERROR)) {
        if (const auto m = this->m_receiver->WaitMessage(200)) {
            posted.push_back(m->message);
            if (m->message == SPN_ERROR) {
                EXPECT_EQ(m->lParam, static_cast<LPARAM>(SPN_ERROR_DEVICE_GONE));
            }
        }
    }
    EXPECT_EQ(posted, (std::vector<UINT>{SPN_RECEIVE, SPN_ERROR}));
    EXPECT_EQ(QueuedBytes(this->m_engine.m_rxQueue), reply);

    // The engine's threads sleep until Close; a monitor that kept polling the dead
    // terminal would wake about 100 times a second. ThreadSanitizer's own background
    // thread wakes about 10 times a second.
    const long wakeUps = testsupport::OtherThreadsWakeUps();
    EXPECT_FALSE(this->m_receiver->WaitMessage(1000).has_value());
    EXPECT_LE(testsupport::OtherThreadsWakeUps() - wakeUps, 30);
}

TYPED_TEST(OnLine, AWriteCutShortByAHangUpCountsWhatReachedTheDevice) {
    if (!this->CanHangUp())
        GTEST_SKIP() << "no KORVANE_TEST_UNPLUG and KORVANE_TEST_REPLUG to pull the device";
    // Far more than the terminal buffers, so that the write waits for room.
    const Bytes data = Pattern(1 << 20);
    auto write = std::async(std::launch::async, [&] {
        return this->m_engine.Write(data.data(), static_cast<DWORD>(data.size()));
    });
    const std::size_t taken = this->Line().Receive(4096, kPatience).size();
    this->Line().HangUp();  // before any check can leave the test with the write still waiting
    ASSERT_GE(taken, 4096u);
    ASSERT_EQ(write.wait_for(kPatience), std::future_status::ready);
    const DWORD written = write.get();
    EXPECT_GE(written, taken);
    EXPECT_LT(written, data.size());
}

}  // namespace
}  // namespace korvane::engine_test
