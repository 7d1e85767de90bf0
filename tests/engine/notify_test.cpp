// Events and notifications: HandleEvents, the receive check and delivery to the owner.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win32/messaging.h"
#include "platform/win32/queue_receiver.h"
#include "tests/engine/engine_test_support.h"

namespace korvane::engine_test {
namespace {

using platform::ReceivedMessage;

struct Note {
    UINT message;
    LPARAM lParam;
    bool operator==(const Note&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << "{" << n.message << ", " << n.lParam << "}";
}

// A window on the test's thread that collects what the engine posts to it.
class OwnerWindow {
public:
    explicit OwnerWindow(platform::QueueReceiver::Handler handler = nullptr)
        : m_receiver(std::make_shared<platform::QueueReceiver>(std::move(handler))),
          m_window(platform::RegisterWindow(m_receiver)) {}
    ~OwnerWindow() { Unregister(); }

    HWND Handle() const { return m_window; }
    void Unregister() {
        if (m_window != nullptr) {
            platform::UnregisterWindow(m_window);
            m_window = nullptr;
        }
    }

    // Everything posted so far, with wParam checked to be the port number.
    std::vector<Note> Take(WPARAM port = 0) {
        std::vector<Note> notes;
        for (const ReceivedMessage& m : m_receiver->DispatchPending()) {
            EXPECT_EQ(m.wParam, port);
            notes.push_back({m.message, m.lParam});
        }
        return notes;
    }

    std::optional<ReceivedMessage> Wait(DWORD timeoutMs = 10000) {
        return m_receiver->WaitMessage(timeoutMs);
    }

    // Waits for the next message of that number, skipping others.
    std::optional<ReceivedMessage> WaitFor(UINT message) {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            auto m = Wait(200);
            if (m && m->message == message) {
                return m;
            }
        }
        return std::nullopt;
    }

private:
    std::shared_ptr<platform::QueueReceiver> m_receiver;
    HWND m_window;
};

class Notifications : public FakePortTest {
protected:
    // An open port without worker threads: every HandleEvents is the test's own call.
    void OpenQuiet(CSerialEngine& engine, DWORD options) {
        OpenWith(engine, options);
        engine.m_hOwnerWnd = m_owner.Handle();
    }

    OwnerWindow m_owner;
};

TEST_F(Notifications, MaskIsHandledInItsFixedOrder) {
    CSerialEngine engine;
    OpenQuiet(engine, OPT_OVERLAPPED | OPT_RX_QUEUE | OPT_TX_QUEUE);
    Fake().Feed(Pattern(5));
    Fake().SetModemStatus(MS_CTS_ON | MS_RLSD_ON);
    Fake().SetErrors(CE_FRAME);
    const Bytes queued = Pattern(10, 1);
    engine.Write(queued.data(), 10);
    Fake().ClearCalls();

    engine.HandleEvents(0x1FF | 0x8000);
    // The receive check clears the error state before the error notification reads it.
    const std::vector<Note> expected = {
        {SPN_RECEIVE, 0}, {SPN_TXEMPTY, 0}, {SPN_RXFLAG, 0}, {SPN_CTS, 1},   {SPN_DSR, 0},
        {SPN_RING, 0},    {SPN_RLSD, 1},    {SPN_BREAK, 0},  {SPN_ERROR, 0},
    };
    EXPECT_EQ(m_owner.Take(), expected);
    EXPECT_EQ(QueuedBytes(engine.m_rxQueue), Pattern(5));
    EXPECT_EQ(Fake().TakeWritten(), queued);
    EXPECT_EQ(Fake().CallValues("ClearCommBreak").size(), 1u);

    Fake().SetErrors(CE_FRAME | CE_OVERRUN);
    engine.HandleEvents(EV_ERR);
    EXPECT_EQ(m_owner.Take(), (std::vector<Note>{{SPN_ERROR, CE_FRAME | CE_OVERRUN}}));
    engine.HandleEvents(0xFE00);
    EXPECT_TRUE(m_owner.Take().empty());
}

TEST_F(Notifications, EachOperationPostsItsNumberAndLineState) {
    using Op = void (CSerialEngine::*)();
    struct Case {
        Op op;
        UINT message;
        LPARAM lineOn;  // lParam with every modem line on
    };
    const Case cases[] = {
        {&CSerialEngine::NotifyReceive, 1642, 0}, {&CSerialEngine::NotifyCts, 1643, 1},
        {&CSerialEngine::NotifyDsr, 1644, 1},     {&CSerialEngine::NotifyRing, 1645, 1},
        {&CSerialEngine::NotifyRlsd, 1646, 1},    {&CSerialEngine::NotifyBreak, 1647, 0},
        {&CSerialEngine::NotifyTxEmpty, 1648, 0}, {&CSerialEngine::NotifyError, 1649, 0},
        {&CSerialEngine::NotifyRxFlag, 1650, 0},  {&CSerialEngine::NotifySpare1, 1651, 0},
        {&CSerialEngine::NotifySpare2, 1652, 0},  {&CSerialEngine::NotifySpare3, 1653, 0},
        {&CSerialEngine::NotifySpare4, 1654, 0},  {&CSerialEngine::NotifySpare5, 1655, 0},
    };
    CSerialEngine engine;
    OpenQuiet(engine, OPT_OVERLAPPED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Fake().SetModemStatus(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
        (engine.*c.op)();
        EXPECT_EQ(m_owner.Take(), (std::vector<Note>{{c.message, c.lineOn}}));
        // A status that cannot be read is sent as 0: no modem lines, then a closed port.
        Fake().SetModemLinesSupported(false);
        (engine.*c.op)();
        EXPECT_EQ(m_owner.Take(), (std::vector<Note>{{c.message, 0}}));
        Fake().SetModemLinesSupported(true);
    }
    engine.Close(500);
    engine.m_nPort = 7;
    for (const Case& c : cases) {
        (engine.*c.op)();
        EXPECT_EQ(m_owner.Take(7), (std::vector<Note>{{c.message, 0}}));
    }
}

TEST_F(Notifications, ReceiveCheck) {
    struct Case {
        const char* name;
        DWORD options;
        std::size_t fed;
        DWORD threshold;
        bool notifies;
        std::size_t queued;  // bytes moved into the receive queue
    };
    const Case cases[] = {
        {"empty driver queue: no read, no notification", OPT_RX_QUEUE, 0, 0, false, 0},
        {"bytes go to the queue", OPT_RX_QUEUE, 30, 0, true, 30},
        {"below the threshold", OPT_RX_QUEUE, 9, 10, false, 9},
        {"at the threshold", OPT_RX_QUEUE, 10, 10, true, 10},
        {"without the queue bytes stay in the driver", 0, 30, 0, true, 0},
        {"without the queue, below the threshold", 0, 9, 10, false, 0},
        {"the read thread owns reception", OPT_RX_QUEUE | OPT_READ_THREAD, 30, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSerialEngine engine;
        OpenQuiet(engine, OPT_OVERLAPPED | c.options);
        engine.m_dwRxThreshold = c.threshold;
        const Bytes line = Pattern(c.fed);
        Fake().Feed(line);
        engine.HandleEvents(EV_RXCHAR);
        const std::vector<Note> receive = {{SPN_RECEIVE, 0}};
        EXPECT_EQ(m_owner.Take(), c.notifies ? receive : std::vector<Note>());
        const Bytes taken(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(c.queued));
        EXPECT_EQ(QueuedBytes(engine.m_rxQueue), taken);
        if (c.fed == 0) {
            EXPECT_EQ(engine.m_rxQueue.m_pHead, nullptr);  // nothing reserved either
        }
        // Whatever the queue did not take is still in the driver.
        const Bytes rest(line.begin() + static_cast<std::ptrdiff_t>(c.queued), line.end());
        if (!rest.empty()) {
            Bytes out(rest.size());
            EXPECT_EQ(engine.ReadDevice(out.data(), static_cast<DWORD>(out.size())), out.size());
            EXPECT_EQ(out, rest);
        }
    }
}

TEST_F(Notifications, FailingStatusQueryNotifiesOnEveryCheck) {
    struct Case {
        DWORD options;
        DWORD threshold;
    };
    // Without the queue the unknown count is compared, and meets any threshold.
    for (const Case c : {Case{OPT_RX_QUEUE, 0}, Case{0, 1000}}) {
        SCOPED_TRACE(c.options);
        const DWORD options = c.options;
        CSerialEngine engine;
        OpenQuiet(engine, OPT_OVERLAPPED | options);
        engine.m_dwRxThreshold = c.threshold;
        Fake().Feed(Pattern(200));
        Fake().SetFailure(FakeFailure::kStatusQuery, true);
        for (int check = 1; check <= 3; ++check) {
            engine.HandleEvents(EV_RXCHAR);
            EXPECT_EQ(m_owner.Take(), (std::vector<Note>{{SPN_RECEIVE, 0}}));
            // With the queue, each check reads 62 bytes (twice the all-ones count plus 64).
            EXPECT_EQ(engine.m_rxQueue.LockedSize(), options ? 62u * check : 0u);
        }
        Fake().SetFailure(FakeFailure::kStatusQuery, false);
    }
}

TEST_F(Notifications, TransmitEmptySendsOneChunkUnlessAWriteThreadDrains) {
    for (DWORD writeThread : {DWORD{0}, OPT_WRITE_THREAD}) {
        SCOPED_TRACE(writeThread);
        CSerialEngine engine;
        OpenQuiet(engine, OPT_OVERLAPPED | OPT_TX_QUEUE);
        engine.m_dwOptions |= writeThread;  // no thread was started
        const Bytes bytes = Pattern(3000);
        engine.Write(bytes.data(), 3000);
        engine.HandleEvents(EV_TXEMPTY);
        EXPECT_EQ(m_owner.Take(), (std::vector<Note>{{SPN_TXEMPTY, 0}}));
        EXPECT_EQ(Fake().TakeWritten().size(), writeThread ? 0u : 1024u);
        EXPECT_EQ(engine.m_txQueue.LockedSize(), writeThread ? 3000u : 1976u);
    }
}

TEST_F(Notifications, OwnerThreadWithAndWithoutAWindow) {
    MSG msg{};
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // gives this thread its queue
    CSerialEngine engine;
    OpenWith(engine, OPT_OVERLAPPED);
    engine.m_idOwnerThread = GetCurrentThreadId();
    Fake().SetModemStatus(MS_DSR_ON);

    engine.HandleEvents(EV_DSR | EV_BREAK);
    ASSERT_TRUE(platform::WaitThreadMessage(&msg, 5000));
    EXPECT_EQ(msg.message, SPN_DSR);
    EXPECT_EQ(msg.lParam, 1);
    EXPECT_EQ(msg.wParam, 0u);
    ASSERT_TRUE(platform::WaitThreadMessage(&msg, 5000));
    EXPECT_EQ(msg.message, SPN_BREAK);

    // With a window as well, both get it; a window that is gone gets nothing.
    engine.m_hOwnerWnd = m_owner.Handle();
    engine.NotifySpare3();
    EXPECT_EQ(m_owner.Take(), (std::vector<Note>{{SPN_SPARE3, 0}}));
    ASSERT_TRUE(platform::WaitThreadMessage(&msg, 5000));
    EXPECT_EQ(msg.message, SPN_SPARE3);
    m_owner.Unregister();
    engine.NotifySpare4();
    ASSERT_TRUE(platform::WaitThreadMessage(&msg, 5000));
    EXPECT_EQ(msg.message, SPN_SPARE4);
    EXPECT_FALSE(platform::WaitThreadMessage(&msg, 0));
}

TEST(NotifySendForm, ReturnsOnlyWhenTheOwnerHasHandledIt) {
    std::atomic<bool> handled{false};
    OwnerWindow owner([&](UINT, WPARAM, LPARAM) -> LRESULT {
        handled = true;
        return 0;
    });
    CSerialEngine engine;
    engine.m_hOwnerWnd = owner.Handle();
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        engine.Notify(SPN_SPARE2, 5, false);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);  // the owner has not run its queue yet
    const auto m = owner.Wait();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->message, SPN_SPARE2);
    EXPECT_EQ(m->lParam, 5);
    EXPECT_EQ(m->wParam, static_cast<WPARAM>(-1));  // the port number of a new object
    worker.join();
    EXPECT_TRUE(handled);
    EXPECT_TRUE(returned);
}

// A subclass that replaces one notification changes only that one.
class CtsCounter : public CSerialEngine {
public:
    void NotifyCts() override { ++m_cts; }
    int m_cts = 0;
};

TEST_F(Notifications, ReplacedNotificationIsCalledThroughTheVirtualTable) {
    CtsCounter engine;
    OpenQuiet(engine, OPT_OVERLAPPED);
    engine.HandleEvents(EV_CTS | EV_DSR);
    EXPECT_EQ(engine.m_cts, 1);
    EXPECT_EQ(m_owner.Take(), (std::vector<Note>{{SPN_DSR, 0}}));
    engine.Close(500);
}

// Through the overlapped monitor thread, as the tool runs it.
TEST_F(Notifications, MonitorThreadDeliversEvents) {
    CSerialEngine engine;
    engine.m_hOwnerWnd = m_owner.Handle();
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE);
    ASSERT_TRUE(Fake().WaitForCommWait(10000));

    Fake().Feed(Pattern(9));
    ASSERT_TRUE(m_owner.WaitFor(SPN_RECEIVE).has_value());
    EXPECT_EQ(QueuedBytes(engine.m_rxQueue), Pattern(9));

    Fake().SetModemStatus(MS_RING_ON);
    Fake().RaiseEvents(EV_RING);
    const auto ring = m_owner.WaitFor(SPN_RING);
    ASSERT_TRUE(ring.has_value());
    EXPECT_EQ(ring->lParam, 1);

    // A status query that keeps failing: a receive notification after every pause.
    Fake().SetFailure(FakeFailure::kStatusQuery, true);
    Fake().Feed({0x42});  // ends the monitor's pending wait, so that it queries again
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_owner.WaitFor(SPN_RECEIVE).has_value());
    }
    Fake().SetFailure(FakeFailure::kStatusQuery, false);
    engine.Close(500);
}

}  // namespace
}  // namespace korvane::engine_test
