// A device that goes away while the port is open (an adapter pulled, a hang-up): one
// SPN_ERROR that says so, after the bytes that came before it, and then workers that
// leave the device alone until Close.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/win32/messaging.h"
#include "platform/win32/queue_receiver.h"
#include "tests/engine/engine_test_support.h"

namespace korvane::engine_test {
namespace {

using platform::ReceivedMessage;

// Counts the thread bodies that returned by themselves; a terminated body never returns.
class RecordingEngine : public CSerialEngine {
public:
    ~RecordingEngine() override { Close(500); }

    DWORD MonitorOverlapped() override { return Ended(CSerialEngine::MonitorOverlapped()); }
    DWORD MonitorPolled() override { return Ended(CSerialEngine::MonitorPolled()); }
    DWORD ReadPoll() override { return Ended(CSerialEngine::ReadPoll()); }
    DWORD WriteDrain() override { return Ended(CSerialEngine::WriteDrain()); }

    std::atomic<int> m_returned{0};

private:
    DWORD Ended(DWORD code) {
        ++m_returned;
        return code;
    }
};

bool IsGoneNote(const ReceivedMessage& m) {
    return m.message == SPN_ERROR && m.lParam == static_cast<LPARAM>(SPN_ERROR_DEVICE_GONE);
}

class DeviceGone : public FakePortTest {
protected:
    void SetUp() override {
        FakePortTest::SetUp();
        m_window = platform::RegisterWindow(m_receiver);
    }
    void TearDown() override {
        platform::UnregisterWindow(m_window);
        FakePortTest::TearDown();
    }

    // Everything posted up to and including the first device-gone notification; empty
    // when none comes.
    std::vector<ReceivedMessage> UntilGone() {
        std::vector<ReceivedMessage> messages;
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            if (auto m = m_receiver->WaitMessage(200)) {
                messages.push_back(*m);
                if (IsGoneNote(*m)) {
                    return messages;
                }
            }
        }
        return {};
    }

    std::vector<ReceivedMessage> PostedWithin(DWORD ms) {
        std::vector<ReceivedMessage> messages;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            if (auto m = m_receiver->WaitMessage(50)) {
                messages.push_back(*m);
            }
        }
        return messages;
    }

    std::shared_ptr<platform::QueueReceiver> m_receiver =
        std::make_shared<platform::QueueReceiver>();
    HWND m_window = nullptr;
};

TEST_F(DeviceGone, EachWorkerReportsItOnceAndThenLeavesTheDeviceAlone) {
    struct Case {
        const char* name;
        DWORD options;
        int threads;
    };
    const Case cases[] = {
        {"overlapped monitor", OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE, 1},
        {"polled monitor", OPT_MONITOR_THREAD | OPT_RX_QUEUE, 1},
        {"read thread", OPT_READ_THREAD | OPT_RX_QUEUE, 1},
        {"write thread", OPT_WRITE_THREAD | OPT_TX_QUEUE, 1},
        {"all three",
         OPT_MONITOR_THREAD | OPT_READ_THREAD | OPT_WRITE_THREAD | OPT_RX_QUEUE | OPT_TX_QUEUE, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake = platform::RegisterFakeDevice(m_name);
        RecordingEngine engine;
        engine.m_hOwnerWnd = m_window;
        OpenWith(engine, c.options);
        if (c.options & OPT_RX_QUEUE) {
            Fake().Feed(Pattern(9));
            ASSERT_TRUE(Eventually([&] { return engine.m_rxQueue.LockedSize() == 9; }));
        }
        Fake().HangUp();
        if (c.options & OPT_TX_QUEUE) {
            engine.Write(Pattern(10).data(), 10);  // the write thread learns it by writing
        }

        const auto messages = UntilGone();
        ASSERT_FALSE(messages.empty()) << "no device-gone notification";
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const ReceivedMessage& m) { return m.message == SPN_ERROR; }),
                  1);
        // Nothing more comes, and the device is hardly asked anything: a worker that kept
        // polling would query it 20 to 100 times a second.
        const std::size_t queries = Fake().StatusQueries();
        const auto later = PostedWithin(1000);
        EXPECT_TRUE(later.empty()) << later.size() << " more, the first " << later[0].message;
        EXPECT_LE(Fake().StatusQueries() - queries, 2u);
        EXPECT_EQ(QueuedBytes(engine.m_rxQueue).size(), (c.options & OPT_RX_QUEUE) ? 9u : 0u);

        engine.Close(500);
        EXPECT_EQ(engine.m_returned, c.threads) << "a sleeping worker must end when stopped";
        EXPECT_FALSE(engine.IsOpen());
    }
}

// One worker has read bytes and is about to announce them when another finds the device
// gone: the announcement still comes first, and nothing after the loss.
TEST_F(DeviceGone, BytesReadBeforeTheLossAreAnnouncedBeforeItWhicheverWorkerFindsIt) {
    class SlowToAnnounce : public RecordingEngine {
    public:
        ~SlowToAnnounce() override { Close(500); }
        void NotifyReceive() override {
            if (!m_announcing.exchange(true)) {
                // The other worker finds the loss meanwhile, and would report it at once.
                Eventually([&] { return m_bDeviceGone.load(); });
                Sleep(100);
            }
            CSerialEngine::NotifyReceive();
        }
        std::atomic<bool> m_announcing{false};
    };
    SlowToAnnounce engine;
    engine.m_hOwnerWnd = m_window;
    OpenWith(engine, OPT_READ_THREAD | OPT_WRITE_THREAD | OPT_RX_QUEUE | OPT_TX_QUEUE);
    Fake().Feed(Pattern(9));
    ASSERT_TRUE(Eventually([&] { return engine.m_announcing.load(); }));
    Fake().HangUp();
    engine.Write(Pattern(10).data(), 10);  // the write thread finds the device gone

    const auto messages = UntilGone();
    ASSERT_FALSE(messages.empty()) << "no device-gone notification";
    EXPECT_EQ(messages.front().message, SPN_RECEIVE);
    const auto later = PostedWithin(500);
    EXPECT_TRUE(later.empty()) << later.size() << " more, the first " << later[0].message;
}

TEST_F(DeviceGone, EachOpenReportsItsOwnDevice) {
    RecordingEngine engine;
    engine.m_hOwnerWnd = m_window;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE);
    Fake().HangUp();
    ASSERT_FALSE(UntilGone().empty());
    engine.Close(500);

    // The same name, a new device: received as usual, and reported again when it goes.
    m_fake = platform::RegisterFakeDevice(m_name);
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE);
    Fake().Feed(Pattern(5));
    const auto received = m_receiver->WaitMessage(10000);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->message, SPN_RECEIVE);
    Fake().HangUp();
    EXPECT_FALSE(UntilGone().empty());
}

TEST_F(DeviceGone, AMonitorThatCannotBeginReportsItToo) {
    RecordingEngine engine;
    engine.m_hOwnerWnd = m_window;
    OpenWith(engine, OPT_OVERLAPPED);
    Fake().HangUp();
    engine.m_dwOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED;
    ASSERT_TRUE(engine.StartThreads());
    EXPECT_EQ(UntilGone().size(), 1u);
}

}  // namespace
}  // namespace korvane::engine_test
