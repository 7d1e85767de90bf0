// Data transfer: device reads and writes, the two queue operations, Read and Write.
// Options select no worker thread unless a test says otherwise, so every transfer here is
// the test's own call.
#include <gtest/gtest.h>

#include "tests/engine/engine_test_support.h"

namespace korvane::engine_test {
namespace {

using Transfer = FakePortTest;

// Takes the half-open range [from, to), so Slice(all, n, all.size()) is what remains after n
// bytes. Nothing is checked here: from <= to <= bytes.size() must hold.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Queues blocks holding first and second bytes (second in a block of its own).
void QueueTwoBlocks(CSerialEngine::BlockBuffer& queue, const Bytes& first, const Bytes& second) {
    // One lock covers all three calls. The first Append has to run before Reserve, whose argument
    // is read through m_pTail and so needs a tail block to exist.
    CSerialEngine::BufferLock lock(&queue);
    queue.Append(first.data(), static_cast<DWORD>(first.size()));
    queue.Reserve(queue.m_pTail->FreeRoom());  // forces a new tail block
    queue.Append(second.data(), static_cast<DWORD>(second.size()));
}

TEST_F(Transfer, WriteOfNothingDoesNothing) {
    // The zero length must be caught on all four paths, direct and queued, blocking and
    // overlapped, before anything is queued or a drainer is woken.
    for (DWORD options : {DWORD{0}, OPT_OVERLAPPED, OPT_TX_QUEUE, OPT_TX_QUEUE | OPT_OVERLAPPED}) {
        SCOPED_TRACE(options);
        CSerialEngine engine;
        OpenWith(engine, options);
        // Forgets the calls made while opening, so that Calls() holds just what Write causes.
        Fake().ClearCalls();
        const BYTE byte = 0x55;
        EXPECT_EQ(engine.Write(&byte, 0), 0u);
        EXPECT_EQ(engine.m_txQueue.LockedSize(), 0u);
        EXPECT_EQ(Fake().WrittenSize(), 0u);
        EXPECT_TRUE(Fake().Calls().empty());
        EXPECT_FALSE(IsSet(engine.m_hMonitorEvent));
    }
}

TEST_F(Transfer, WriteThroughTheSendQueueWakesTheDrainer) {
    struct Case {
        DWORD options;
        bool setsMonitorEvent;  // else a new comm mask
    };
    // The two ways of waking exclude each other. Overlapped mode without a write thread gets a new
    // comm mask; the other three combinations set the monitor event.
    const Case cases[] = {
        {OPT_TX_QUEUE | OPT_OVERLAPPED, false},
        {OPT_TX_QUEUE | OPT_OVERLAPPED | OPT_WRITE_THREAD, true},
        {OPT_TX_QUEUE, true},
        {OPT_TX_QUEUE | OPT_WRITE_THREAD, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        CSerialEngine engine;
        // Options set after opening, so that no write thread takes the bytes.
        OpenWith(engine, c.options & ~OPT_WRITE_THREAD);
        engine.m_dwOptions = c.options;
        // A signal left over from opening would otherwise pass for one set by Write.
        ResetEvent(engine.m_hMonitorEvent);
        Fake().ClearCalls();

        const Bytes bytes = Pattern(20);
        // The return value counts bytes handed to the device, not bytes accepted: all 20 go into
        // the queue, yet the result is 0.
        EXPECT_EQ(engine.Write(bytes.data(), 20), 0u);
        EXPECT_EQ(QueuedBytes(engine.m_txQueue), bytes);
        EXPECT_EQ(Fake().WrittenSize(), 0u);
        EXPECT_EQ(IsSet(engine.m_hMonitorEvent), c.setsMonitorEvent);
        // Comparing the whole list also fixes the number of calls: exactly one in the first case,
        // none in the others.
        EXPECT_EQ(Fake().CallValues("SetCommMask"),
                  c.setsMonitorEvent ? std::vector<DWORD>{} : std::vector<DWORD>{0x1FD});
        ResetEvent(engine.m_hMonitorEvent);
    }
}

TEST_F(Transfer, WriteStraightToTheDevice) {
    for (DWORD options : {DWORD{0}, OPT_OVERLAPPED}) {
        SCOPED_TRACE(options);
        CSerialEngine engine;
        OpenWith(engine, options);
        const Bytes frame = {0x01, 0x04, 0x01, 0x00, 0x00, 0x02, 0x70, 0x37};
        // Without OPT_TX_QUEUE the result is what the device took, and m_dwWriteCount grows by the
        // same 8. The frame must reach the line unchanged in both modes.
        EXPECT_EQ(engine.Write(frame.data(), 8), 8u);
        EXPECT_EQ(Fake().TakeWritten(), frame);
        EXPECT_EQ(engine.m_dwWriteCount, 8u);
        EXPECT_EQ(engine.m_txQueue.LockedSize(), 0u);
    }
}

TEST_F(Transfer, WriteOnAClosedPortReturnsNothing) {
    CSerialEngine engine;
    // Sets the options without opening, so that Write takes the direct path with no device behind
    // it. The failure shows as a result of 0 and must not be counted as sent.
    engine.m_dwOptions = OPT_OVERLAPPED;
    const Bytes frame = Pattern(8);
    EXPECT_EQ(engine.Write(frame.data(), 8), 0u);
    EXPECT_EQ(engine.m_dwWriteCount, 0u);
}

TEST_F(Transfer, ReadFromTheReceiveQueueInChunksOf1023) {
    CSerialEngine engine;
    OpenWith(engine, OPT_OVERLAPPED | OPT_RX_QUEUE);
    // Read is given no buffer size, so the caller must provide room for a full chunk. The 0xEE
    // fill makes the last byte a marker that shows a write past 1023.
    Bytes out(1024, 0xEE);
    const auto queries = Fake().StatusQueries();
    EXPECT_EQ(engine.Read(out.data()), 0u);
    EXPECT_EQ(Fake().StatusQueries(), queries);  // the device is not touched

    const Bytes queued = Pattern(1500, 3);
    {
        CSerialEngine::BufferLock lock(&engine.m_rxQueue);
        engine.m_rxQueue.Append(queued.data(), 1500);
    }
    // This byte tells the two sources apart. If Read turned to the device once the queue was
    // empty, the last read before the port is closed would return 1 instead of 0.
    Fake().Feed({0xAB});  // must stay in the driver
    EXPECT_EQ(engine.Read(out.data()), 1023u);
    EXPECT_EQ(out[1023], 0xEE);  // nothing beyond 1023 bytes is written
    Bytes got(out.begin(), out.begin() + 1023);
    // 1500 queued bytes come out as 1023 and then 477. Joining both parts shows that no byte is
    // lost or repeated at the chunk border.
    EXPECT_EQ(engine.Read(out.data()), 477u);
    got.insert(got.end(), out.begin(), out.begin() + 477);
    EXPECT_EQ(got, queued);
    EXPECT_EQ(engine.Read(out.data()), 0u);

    // Also while closed.
    {
        CSerialEngine::BufferLock lock(&engine.m_rxQueue);
        engine.m_rxQueue.Append(queued.data(), 5);
    }
    // The five bytes are queued before Close, so this also shows that closing keeps the receive
    // queue and that Read can empty it without an open port.
    engine.Close(500);
    EXPECT_EQ(engine.Read(out.data()), 5u);
}

TEST_F(Transfer, ReadFromTheDeviceWithoutTheReceiveQueue) {
    struct Case {
        DWORD options;
        long long totalTimeoutMs;
    };
    // The expected total read time-out depends on the mode: 500 ms when overlapped, 250 ms when
    // blocking.
    for (const Case c : {Case{OPT_OVERLAPPED, 500}, Case{0, 250}}) {
        SCOPED_TRACE(c.options);
        CSerialEngine engine;
        OpenWith(engine, c.options);
        Bytes out(1024);
        const Bytes line = Pattern(1500, 1);
        Fake().Feed(line);
        EXPECT_EQ(engine.Read(out.data()), 1023u);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1023, line.begin()));
        EXPECT_EQ(engine.Read(out.data()), 477u);
        EXPECT_EQ(engine.m_dwReadCount, 1500u);

        // Nothing on the line: the total read time-out ends the read.
        const auto start = Clock::now();
        EXPECT_EQ(engine.Read(out.data()), 0u);
        const auto elapsed = MillisecondsSince(start);
        // The lower bound leaves a tenth for timer tolerance and the upper one 3 s for a busy
        // machine: 500 ms accepts from 450 up to just under 3500, 250 ms from 225 up to just under
        // 3250.
        EXPECT_GE(elapsed, c.totalTimeoutMs * 9 / 10);
        EXPECT_LT(elapsed, c.totalTimeoutMs + 3000);
    }
}

TEST_F(Transfer, FillRxQueue) {
    CSerialEngine engine;
    OpenWith(engine, OPT_OVERLAPPED | OPT_RX_QUEUE);
    const auto queries = Fake().StatusQueries();
    // A count of zero must return before the driver is asked for its status and before a block is
    // reserved, hence the null head.
    EXPECT_EQ(engine.FillRxQueue(0), 0u);
    EXPECT_EQ(Fake().StatusQueries(), queries);
    EXPECT_EQ(engine.m_rxQueue.m_pHead, nullptr);

    const Bytes line = Pattern(40, 2);
    Fake().Feed(line);
    // The argument is the number of bytes to fetch. They go from the device into the queue and
    // count in m_dwReadCount at this point, not when Read later hands them out.
    EXPECT_EQ(engine.FillRxQueue(40), 40u);
    EXPECT_EQ(QueuedBytes(engine.m_rxQueue), line);
    EXPECT_EQ(engine.m_dwReadCount, 40u);

    // A closed port reads nothing; the reservation stays as an empty tail for later use.
    engine.Close(500);
    EXPECT_EQ(engine.FillRxQueue(10), 0u);
    EXPECT_EQ(QueuedBytes(engine.m_rxQueue), line);
}

TEST_F(Transfer, LineErrorBeforeAReadAbortsReadsAndKeepsTheDriverBytes) {
    for (DWORD options : {DWORD{0}, OPT_OVERLAPPED}) {
        SCOPED_TRACE(options);
        CSerialEngine engine;
        OpenWith(engine, options);
        const Bytes line = Pattern(12);
        Fake().Feed(line);
        Fake().SetErrors(CE_FRAME);
        // Leaves only the calls of the read itself to be compared below.
        Fake().ClearCalls();
        Bytes out(1024);
        EXPECT_EQ(engine.ReadDevice(out.data(), 12), 12u);
        out.resize(12);
        EXPECT_EQ(out, line);
        // The purge must be PURGE_RXABORT alone. Adding PURGE_RXCLEAR would empty the driver's
        // input buffer, and the 12 bytes already received would be lost.
        EXPECT_EQ(Fake().CallValues("PurgeComm"), std::vector<DWORD>{PURGE_RXABORT});
    }
}

TEST_F(Transfer, LineErrorBeforeAWriteAbortsWrites) {
    CSerialEngine engine;
    OpenWith(engine, OPT_OVERLAPPED);
    Fake().SetErrors(CE_OVERRUN);
    Fake().ClearCalls();
    const Bytes frame = Pattern(8);
    // The error costs one purge of the pending writes, but the new write still goes ahead and
    // sends all 8 bytes.
    EXPECT_EQ(engine.WriteDevice(frame.data(), 8), 8u);
    EXPECT_EQ(Fake().CallValues("PurgeComm"), std::vector<DWORD>{PURGE_TXABORT});
    EXPECT_EQ(Fake().TakeWritten(), frame);
}

TEST_F(Transfer, DrainSendsOneChunk) {
    const Bytes ten = Pattern(10, 1);
    const Bytes second = Pattern(2000, 2);
    const Bytes big = Pattern(3000, 3);
    Bytes tenThenSecond = ten;
    tenThenSecond.insert(tenThenSecond.end(), second.begin(), second.end());

    struct Case {
        const char* name;
        DWORD options;
        bool twoBlocks;  // else one block of 3000
        DWORD drained;
        Bytes onLine;
    };
    // Both modes send at most 1024 bytes a call. Overlapped mode also stops at the end of the head
    // block, so a short block gives a short write, while blocking mode fills the chunk from the
    // following blocks.
    const Case cases[] = {
        {"overlapped, 10 then 2000: the head block only", OPT_OVERLAPPED, true, 10, ten},
        {"overlapped, 3000: 1024 of the head block", OPT_OVERLAPPED, false, 1024,
         Slice(big, 0, 1024)},
        {"blocking, 10 then 2000: 1024 across blocks (10 and 1014)", 0, true, 1024,
         Slice(tenThenSecond, 0, 1024)},
        {"blocking, 3000: 1024", 0, false, 1024, Slice(big, 0, 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSerialEngine engine;
        OpenWith(engine, c.options | OPT_TX_QUEUE);
        Bytes all;
        if (c.twoBlocks) {
            QueueTwoBlocks(engine.m_txQueue, ten, second);
            all = tenThenSecond;
        } else {
            CSerialEngine::BufferLock lock(&engine.m_txQueue);
            engine.m_txQueue.Append(big.data(), 3000);
            all = big;
        }
        auto* head = engine.m_txQueue.m_pHead;
        EXPECT_EQ(engine.DrainTxQueue(), c.drained);
        EXPECT_EQ(Fake().TakeWritten(), c.onLine);
        EXPECT_EQ(QueuedBytes(engine.m_txQueue), Slice(all, c.drained, all.size()));
        if (!c.twoBlocks) {
            EXPECT_EQ(engine.m_txQueue.m_pHead, head);  // 1976 left in the same block
        }
        // Draining on: everything arrives in order.
        while (engine.m_txQueue.LockedSize() != 0) {
            // A drain that removed nothing would make this loop endless, so it ends the test. One
            // block of 3000 goes as 1024, 1024 and 952; 10 then 2000 goes as 10, 1024 and 976 when
            // overlapped, or as 1024 and 986 when blocking.
            ASSERT_NE(engine.DrainTxQueue(), 0u);
        }
        EXPECT_EQ(Fake().TakeWritten(), Slice(all, c.drained, all.size()));
        EXPECT_EQ(engine.DrainTxQueue(), 0u);
    }
}

TEST_F(Transfer, DrainDropsAChunkTheDeviceRefuses) {
    for (DWORD options : {DWORD{0}, OPT_OVERLAPPED}) {
        SCOPED_TRACE(options);
        CSerialEngine engine;
        OpenWith(engine, options | OPT_TX_QUEUE);
        const Bytes bytes = Pattern(1500);
        {
            CSerialEngine::BufferLock lock(&engine.m_txQueue);
            engine.m_txQueue.Append(bytes.data(), 1500);
        }
        Fake().SetFailure(FakeFailure::kWrite, true);
        // The result counts bytes taken off the queue, not bytes sent: 1024 although the device
        // got none. That leaves 1500 - 1024 = 476.
        EXPECT_EQ(engine.DrainTxQueue(), 1024u);
        EXPECT_EQ(engine.m_txQueue.LockedSize(), 476u);
        EXPECT_EQ(Fake().WrittenSize(), 0u);
        Fake().SetFailure(FakeFailure::kWrite, false);
        EXPECT_EQ(engine.DrainTxQueue(), 476u);
        // The refused chunk is not sent again once the device recovers; the line carries on from
        // byte 1024.
        EXPECT_EQ(Fake().TakeWritten(), Bytes(bytes.begin() + 1024, bytes.end()));
    }
}

}  // namespace
}  // namespace korvane::engine_test
