// Worker threads: starting and stopping them, the thread bodies, and the events they leave.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/engine/engine_test_support.h"

namespace korvane::engine_test {
namespace {

using WorkerThreads = FakePortTest;

// Records how the overlapped monitor body ended, to tell an end of its own from termination.
class RecordingEngine : public CSerialEngine {
public:
    ~RecordingEngine() override { Close(500); }

    DWORD MonitorOverlapped() override {
        const DWORD code = CSerialEngine::MonitorOverlapped();
        m_monitorCode = static_cast<int>(code);
        return code;
    }

    std::atomic<int> m_monitorCode{-1};
};

TEST_F(WorkerThreads, StartThreadsTwiceStartsNothingMore) {
    CSerialEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED);
    HANDLE monitor = engine.m_hMonitorThread;
    ASSERT_NE(monitor, nullptr);
    EXPECT_FALSE(engine.StartThreads());
    EXPECT_EQ(engine.m_hMonitorThread, monitor);
    EXPECT_EQ(engine.m_hReadThread, nullptr);
    EXPECT_TRUE(engine.m_bRunning);
}

TEST_F(WorkerThreads, StopThreadsWithoutThreadsLeavesEverythingAlone) {
    CSerialEngine engine;
    OpenWith(engine, OPT_OVERLAPPED);
    engine.m_bRunning = true;
    Fake().ClearCalls();
    EXPECT_FALSE(engine.StopThreads(500));
    EXPECT_TRUE(engine.m_bRunning);
    EXPECT_TRUE(Fake().CallValues("SetCommMask").empty());
    engine.m_bRunning = false;
}

TEST_F(WorkerThreads, NoThreadFlagsStartNoWorker) {
    CSerialEngine engine;
    OpenWith(engine, OPT_OVERLAPPED | OPT_RX_QUEUE | OPT_TX_QUEUE);
    EXPECT_EQ(engine.m_hMonitorThread, nullptr);
    EXPECT_EQ(engine.m_hReadThread, nullptr);
    EXPECT_EQ(engine.m_hWriteThread, nullptr);
    EXPECT_FALSE(engine.m_bRunning);
    EXPECT_TRUE(Fake().CallValues("SetCommMask").empty());
}

TEST_F(WorkerThreads, SuspendedThreadsAreTerminatedAfterTheTimeout) {
    CSerialEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_READ_THREAD | OPT_WRITE_THREAD | OPT_OVERLAPPED |
                         OPT_START_SUSPENDED);
    EXPECT_NE(engine.m_hMonitorThread, nullptr);
    EXPECT_NE(engine.m_hReadThread, nullptr);
    EXPECT_NE(engine.m_hWriteThread, nullptr);
    EXPECT_NE(engine.m_idMonitorThread, 0u);
    // A running monitor would have set its event mask by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Fake().CallValues("SetCommMask"), std::vector<DWORD>{});

    const auto start = Clock::now();
    EXPECT_TRUE(engine.StopThreads(100));
    const auto elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 3 * 90);  // each of the three waited its full timeout
    EXPECT_LT(elapsed, 3 * 100 + 5000);
    EXPECT_EQ(engine.m_hMonitorThread, nullptr);
    EXPECT_EQ(engine.m_hReadThread, nullptr);
    EXPECT_EQ(engine.m_hWriteThread, nullptr);
}

TEST_F(WorkerThreads, WaitingOverlappedMonitorEndsByItselfOnStop) {
    RecordingEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED);
    ASSERT_TRUE(Fake().WaitForCommWait(10000));
    engine.Close(500);
    // Returned by itself, so within the 500 ms; a terminated body never returns.
    EXPECT_EQ(engine.m_monitorCode, 0);
    EXPECT_FALSE(Fake().IsCommWaitPending());
}

TEST_F(WorkerThreads, MonitorBodyEndsWithCode1WhenTheEventMaskCannotBeSet) {
    RecordingEngine engine;
    OpenWith(engine, OPT_OVERLAPPED);
    Fake().HangUp();
    engine.m_dwOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED;
    ASSERT_TRUE(engine.StartThreads());
    EXPECT_TRUE(Eventually([&] { return engine.m_monitorCode == 1; }));
}

TEST_F(WorkerThreads, BytesLeftInTheDriverKeepTheMonitorDispatching) {
    // Without the receive queue the bytes stay for the owner; the monitor keeps checking.
    CSerialEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED);
    ASSERT_TRUE(Fake().WaitForCommWait(10000));
    Fake().Feed(Pattern(5));
    const auto before = Fake().StatusQueries();
    EXPECT_TRUE(Eventually([&] { return Fake().StatusQueries() > before + 20; }));
    EXPECT_FALSE(Fake().IsCommWaitPending());

    Bytes out(1024);
    EXPECT_EQ(engine.Read(out.data()), 5u);
    EXPECT_TRUE(Fake().WaitForCommWait(10000));
}

TEST_F(WorkerThreads, EventsLeftSetByAStopAreTakenByTheNextStart) {
    CSerialEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_READ_THREAD | OPT_TX_QUEUE);
    engine.Close(500);
    // The polled monitor leaves before resetting its event; nobody resets the read event.
    EXPECT_TRUE(IsSet(engine.m_hMonitorEvent));
    EXPECT_TRUE(IsSet(engine.m_hReadEvent));

    // Queued while closed; the monitor's first wait returns at once and drains it.
    const Bytes bytes = Pattern(2500);
    {
        CSerialEngine::BufferLock lock(&engine.m_txQueue);
        engine.m_txQueue.Append(bytes.data(), 2500);
    }
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_TX_QUEUE);
    EXPECT_TRUE(Fake().WaitForWritten(2500, 10000));
    EXPECT_EQ(Fake().TakeWritten(), bytes);
    EXPECT_TRUE(Eventually([&] { return !IsSet(engine.m_hMonitorEvent); }));
}

// Which threads drain the send queue under DRAIN_ON_CLOSE: Close returns once it is empty.
TEST_F(WorkerThreads, DrainOnCloseEmptiesTheSendQueueFirst) {
    struct Case {
        const char* name;
        DWORD options;
    };
    const Case cases[] = {
        {"polled monitor", OPT_MONITOR_THREAD},
        {"write thread, blocking", OPT_WRITE_THREAD},
        {"overlapped monitor and write thread",
         OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_WRITE_THREAD},
        {"overlapped monitor alone", OPT_MONITOR_THREAD | OPT_OVERLAPPED},
        {"polled monitor and write thread", OPT_MONITOR_THREAD | OPT_WRITE_THREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSerialEngine engine;
        OpenWith(engine, c.options | OPT_TX_QUEUE | OPT_DRAIN_ON_CLOSE);
        // Many chunks at once, so that the stop finds bytes queued.
        const Bytes bytes = Pattern(10000, 4);
        engine.Write(bytes.data(), 10000);
        engine.Close(500);
        EXPECT_EQ(engine.m_txQueue.LockedSize(), 0u);
        EXPECT_EQ(Fake().TakeWritten(), bytes);
    }
}

TEST_F(WorkerThreads, DrainOnCloseDoesNotWaitWhenNoThreadDrains) {
    struct Case {
        const char* name;
        DWORD options;
    };
    const Case cases[] = {
        {"read thread only", OPT_READ_THREAD},
        {"suspended drainers", OPT_MONITOR_THREAD | OPT_WRITE_THREAD | OPT_START_SUSPENDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSerialEngine engine;
        OpenWith(engine, c.options | OPT_TX_QUEUE | OPT_DRAIN_ON_CLOSE);
        const Bytes bytes = Pattern(300);
        {
            CSerialEngine::BufferLock lock(&engine.m_txQueue);
            engine.m_txQueue.Append(bytes.data(), 300);
        }
        const auto start = Clock::now();
        engine.Close(200);
        EXPECT_LT(MillisecondsSince(start), 5000);
        EXPECT_FALSE(engine.IsOpen());
        EXPECT_EQ(QueuedBytes(engine.m_txQueue), bytes);  // kept, as on any close
    }
}

TEST_F(WorkerThreads, TwoBlockingDrainersKeepChunkOrder) {
    CSerialEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_WRITE_THREAD | OPT_TX_QUEUE);
    Bytes all;
    for (unsigned i = 0; i < 60; ++i) {
        const Bytes piece = Pattern(700 + i * 13, i);
        all.insert(all.end(), piece.begin(), piece.end());
        engine.Write(piece.data(), static_cast<DWORD>(piece.size()));
        if (i % 7 == 0) {
            SetEvent(engine.m_hWriteEvent);  // keep both threads busy
        }
    }
    ASSERT_TRUE(Fake().WaitForWritten(all.size(), 10000));
    EXPECT_EQ(Fake().TakeWritten(), all);
}

TEST_F(WorkerThreads, PolledReceiveWithAnUnknownCountStaysBounded) {
    for (DWORD thread : {OPT_READ_THREAD, OPT_MONITOR_THREAD}) {
        SCOPED_TRACE(thread);
        CSerialEngine engine;
        OpenWith(engine, thread | OPT_RX_QUEUE);
        Fake().SetFailure(FakeFailure::kStatusQuery, true);
        const Bytes line = Pattern(3000, 9);
        Fake().Feed(line);
        // Read in bounded pieces, all of it arrives, and idle passes reuse one block.
        EXPECT_TRUE(Eventually([&] { return engine.m_rxQueue.LockedSize() == 3000; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle passes
        engine.Close(500);
        Fake().SetFailure(FakeFailure::kStatusQuery, false);
        EXPECT_EQ(QueuedBytes(engine.m_rxQueue), line);
        int blocks = 0;
        for (auto* b = engine.m_rxQueue.m_pHead; b != nullptr; b = b->next) {
            EXPECT_LE(b->capacity, 1024u);
            ++blocks;
        }
        EXPECT_LE(blocks, 4);
    }
}

TEST_F(WorkerThreads, HighPriorityThreadsRun) {
    CSerialEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE | OPT_HIGH_PRIORITY);
    Fake().Feed(Pattern(30));
    EXPECT_TRUE(Eventually([&] { return engine.m_rxQueue.LockedSize() == 30; }));
}

}  // namespace
}  // namespace korvane::engine_test
