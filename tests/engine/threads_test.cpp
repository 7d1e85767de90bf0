// Worker threads: starting and stopping them, the thread bodies, and the events they leave.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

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

// Reads with no time-outs: a fill of the receive queue ends only when it has all it asked
// for, or when something aborts it.
class EndlessReadEngine : public RecordingEngine {
public:
    bool SetupDevice() override {
        COMMTIMEOUTS none{};
        return CSerialEngine::SetupDevice() && SetCommTimeouts(m_hComm, &none);
    }
};

TEST_F(WorkerThreads, StopAbortsTheFillInProgressAndQueuesWhatItRead) {
    EndlessReadEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE);
    ASSERT_TRUE(Fake().WaitForCommWait(10000));
    const Bytes sent = Pattern(5);
    Fake().Feed(sent);
    // The monitor's fill asks for 74 bytes: once it has taken these five it waits for more.
    ASSERT_TRUE(Eventually([&] {
        DWORD in = 1, out = 0;
        Fake().QueueCounts(in, out);
        return in == 0;
    }));
    engine.Close(500);
    // The monitor ended by itself (a terminated one would have lost the read) ...
    EXPECT_EQ(engine.m_monitorCode, 0);
    // ... and the bytes taken before the abort are in the receive queue.
    EXPECT_EQ(QueuedBytes(engine.m_rxQueue), sent);
}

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

// A read thread body that stays busy outside the layer until released: termination can
// reach it only at its next call into the layer.
class BusyEngine : public CSerialEngine {
public:
    ~BusyEngine() override {
        m_release = true;
        Close(500);
    }

    DWORD ReadPoll() override {
        m_busy = true;
        while (!m_release) {
            std::this_thread::yield();
        }
        m_busy = false;
        while (m_bRunning) {
            Sleep(10);
        }
        return 0;
    }

    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_release{false};
};

TEST_F(WorkerThreads, StopThreadsReportsNoSuccessWhileATerminatedWorkerStillRuns) {
    BusyEngine engine;
    OpenWith(engine, OPT_READ_THREAD);
    ASSERT_TRUE(Eventually([&] { return engine.m_busy.load(); }));
    EXPECT_FALSE(engine.StopThreads(100)) << "stopped, yet the body runs on";
    EXPECT_TRUE(engine.m_busy) << "the body was to stay busy until released";
    EXPECT_NE(engine.m_hReadThread, nullptr) << "the handle of a live thread was closed";

    engine.m_release = true;  // the next call into the layer ends the terminated thread
    EXPECT_TRUE(engine.StopThreads(5000));
    EXPECT_EQ(engine.m_hReadThread, nullptr);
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

// The polled monitor and the write thread both drain. The first chunk's write is held
// until another write has gone through, or for a while: if the second drainer could take
// and send the next chunk meanwhile, it would reach the line first.
TEST_F(WorkerThreads, TwoBlockingDrainersKeepChunkOrder) {
    std::atomic<bool> first{true};
    Fake().SetWriteHook([&](std::size_t) {
        if (!first.exchange(false))
            return;
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (Fake().WrittenSize() == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    CSerialEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_WRITE_THREAD | OPT_TX_QUEUE);
    const Bytes chunks = Pattern(2 * CSerialEngine::kDrainChunk + 100);
    engine.Write(chunks.data(), static_cast<DWORD>(chunks.size()));
    SetEvent(engine.m_hWriteEvent);  // both drainers at work
    ASSERT_TRUE(Fake().WaitForWritten(chunks.size(), 10000));
    EXPECT_EQ(Fake().TakeWritten(), chunks);
    engine.Close(500);
    Fake().SetWriteHook(nullptr);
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

// Whether this process may raise a thread above normal priority (lower its nice value).
bool MayRaisePriority() {
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0);  // the calling thread's
    if (now == -1 && errno != 0)
        return false;
    if (::setpriority(PRIO_PROCESS, 0, now - 1) != 0)
        return false;
    ::setpriority(PRIO_PROCESS, 0, now);
    return true;
}

TEST_F(WorkerThreads, HighPriorityThreadsRunAtThePriorityAskedFor) {
    if (!MayRaisePriority())
        GTEST_SKIP() << "this process may not raise thread priorities";
    for (const bool high : {false, true}) {
        SCOPED_TRACE(high ? "OPT_HIGH_PRIORITY" : "normal");
        CSerialEngine engine;
        OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE | OPT_READ_THREAD |
                             (high ? OPT_HIGH_PRIORITY : 0));
        const Bytes bytes = Pattern(30);
        Fake().Feed(bytes);
        // Both have run by then: the monitor waits, the read thread has read.
        ASSERT_TRUE(Fake().WaitForCommWait(10000));
        EXPECT_TRUE(Eventually([&] { return engine.m_rxQueue.LockedSize() == 30; }));
        const int expected = high ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_NORMAL;
        EXPECT_EQ(GetThreadPriority(engine.m_hMonitorThread), expected);
        EXPECT_EQ(GetThreadPriority(engine.m_hReadThread), expected);
        engine.Close(500);
        EXPECT_EQ(QueuedBytes(engine.m_rxQueue), bytes);
    }
}

}  // namespace
}  // namespace korvane::engine_test
