// The port object: construction, opening, configuration, closing and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/engine/engine_test_support.h"

namespace korvane::engine_test {
namespace {

using PortObject = FakePortTest;

// No worker thread: each test looks at the port object alone.
constexpr DWORD kNoThreads = OPT_OVERLAPPED;

// Compares the first occurrence of each name in the log, so a later repeat of either call doesn't
// count. A missing name gives false, which means a true result also proves that both calls were
// made.
bool CalledBefore(const std::vector<platform::FakeCall>& calls, const std::string& first,
                  const std::string& second) {
    auto a = std::find_if(calls.begin(), calls.end(), [&](auto& c) { return c.name == first; });
    auto b = std::find_if(calls.begin(), calls.end(), [&](auto& c) { return c.name == second; });
    return a != calls.end() && b != calls.end() && a < b;
}

TEST(PortObjectState, NewObject) {
    CSerialEngine engine;
    EXPECT_FALSE(engine.IsOpen());
    // The number stays -1 until an Open gets past the name check; the tests below see 0 after
    // that, even when the device can't be opened.
    EXPECT_EQ(engine.m_nPort, -1);
    EXPECT_EQ(engine.m_dwOptions, 3u);
    // 0x1FD is the nine event bits 0x1FF without 0x002, so EV_RXFLAG is the one left out by
    // default.
    EXPECT_EQ(engine.m_dwEventMask, 0x1FDu);
    EXPECT_EQ(engine.m_rxQueue.LockedSize(), 0u);
    EXPECT_EQ(engine.m_txQueue.LockedSize(), 0u);
    EXPECT_EQ(engine.m_rxQueue.m_pHead, nullptr);
    EXPECT_EQ(engine.m_txQueue.m_pHead, nullptr);
    EXPECT_EQ(engine.m_rxQueue.m_dwMinBlockSize, 1024u);
    EXPECT_EQ(engine.m_szName[0], '\0');
    EXPECT_EQ(engine.m_dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(engine.m_hMonitorThread, nullptr);
    EXPECT_EQ(engine.m_hReadThread, nullptr);
    EXPECT_EQ(engine.m_hWriteThread, nullptr);
    EXPECT_EQ(engine.m_hOwnerWnd.load(), nullptr);
    EXPECT_FALSE(engine.m_bRunning);
    for (HANDLE event : {engine.m_ovRead.hEvent, engine.m_ovWrite.hEvent, engine.m_ovWait.hEvent,
                         engine.m_hMonitorEvent, engine.m_hReadEvent, engine.m_hWriteEvent}) {
        // Asserted before the state is looked at: a wait on a null handle fails, IsSet would
        // return false, and a missing event would pass as an unset one.
        ASSERT_NE(event, nullptr);
        EXPECT_FALSE(IsSet(event));
    }
}

TEST_F(PortObject, NameLengthLimit) {
    // A 62-character name opens; 63 or more are refused before anything changes.
    const std::string name62 = "fake:" + std::string(57, 'a');
    // The prefix "fake:" is 5 characters, so 5 + 57 = 62 above and 5 + 58 = 63 here: the two sides
    // of the limit.
    const std::string name63 = "fake:" + std::string(58, 'b');
    auto fake62 = platform::RegisterFakeDevice(name62);
    auto fake63 = platform::RegisterFakeDevice(name63);

    CSerialEngine engine;
    engine.m_dwOptions = kNoThreads;
    EXPECT_FALSE(engine.Open(name63.c_str(), 9600, 0));
    EXPECT_FALSE(fake63->IsOpen());
    EXPECT_EQ(engine.m_nPort, -1);
    EXPECT_EQ(engine.m_szName[0], '\0');

    EXPECT_TRUE(engine.Open(name62.c_str(), 9600, 0));
    EXPECT_TRUE(fake62->IsOpen());
    EXPECT_STREQ(engine.m_szName, name62.c_str());

    // Refused while open: the open device and the stored name stay.
    EXPECT_FALSE(engine.Open(name63.c_str(), 9600, 0));
    EXPECT_TRUE(engine.IsOpen());
    EXPECT_TRUE(fake62->IsOpen());
    EXPECT_STREQ(engine.m_szName, name62.c_str());
    // A null name is refused in the same way and does not close the port that is already open.
    EXPECT_FALSE(engine.Open(nullptr, 9600, 0));
    EXPECT_TRUE(engine.IsOpen());

    engine.Close(500);
    // TearDown unregisters m_name alone, so names a test registers itself have to be removed here.
    platform::UnregisterFakeDevice(name62);
    platform::UnregisterFakeDevice(name63);
}

// A name that passes the length check is stored, and the port number becomes 0, before the device
// is opened. A failed open therefore leaves both changed, unlike a name refused for its length.
TEST_F(PortObject, MissingDevice) {
    CSerialEngine engine;
    EXPECT_FALSE(engine.Open("fake:no-such-device", 9600, 0));
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_EQ(engine.m_nPort, 0);
    EXPECT_STREQ(engine.m_szName, "fake:no-such-device");
}

TEST_F(PortObject, DeviceInUseIsNotOpened) {
    CSerialEngine first;
    CSerialEngine second;
    OpenWith(first, kNoThreads);
    second.m_dwOptions = kNoThreads;
    EXPECT_FALSE(second.Open(Name(), 9600, 0));
    EXPECT_FALSE(second.IsOpen());
    EXPECT_TRUE(first.IsOpen());
}

TEST_F(PortObject, OpenWhileOpenClosesTheFirstDeviceAndItsThreads) {
    auto other = platform::RegisterFakeDevice(m_name + "-b");
    CSerialEngine engine;
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED);
    // Without this wait the second Open could run before the monitor has a pending wait, and
    // ending that wait is what the test is about.
    ASSERT_TRUE(Fake().WaitForCommWait(10000));

    ASSERT_TRUE(engine.Open((m_name + "-b").c_str(), 19200, 2));
    EXPECT_FALSE(Fake().IsOpen());
    EXPECT_FALSE(Fake().IsCommWaitPending());
    // The first monitor was stopped through an empty mask before the device was closed.
    const auto masks = Fake().CallValues("SetCommMask");
    ASSERT_FALSE(masks.empty());
    // Setting an empty mask makes a pending WaitCommEvent return, which lets the monitor leave its
    // wait and see that it should stop.
    EXPECT_EQ(masks.back(), 0u);
    EXPECT_TRUE(other->IsOpen());
    EXPECT_TRUE(other->WaitForCommWait(10000));
    engine.Close(500);
    platform::UnregisterFakeDevice(m_name + "-b");
}

TEST_F(PortObject, OpenWhileTheMonitorNotifies) {
    // Bytes left in the driver make the monitor notify every 10 ms; the second Open sets the
    // port number while it still runs.
    CSerialEngine engine;
    // Without OPT_RX_QUEUE nothing takes the fed bytes out of the driver, so each pass of the
    // monitor finds them again.
    OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED);
    Fake().Feed(Pattern(5));
    const auto before = Fake().StatusQueries();
    // More than three further queries show that the monitor is looping, not just handling the
    // arrival once.
    ASSERT_TRUE(Eventually([&] { return Fake().StatusQueries() > before + 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The same name is opened again, and a device in use can't be opened twice, so this succeeds
    // only if the old handle is closed first.
    EXPECT_TRUE(engine.Open(Name(), 9600, 0));
    EXPECT_EQ(engine.m_nPort, 0);
    engine.Close(500);
}

TEST_F(PortObject, LineSettingsAndTheFieldsThatStayAsReported) {
    // Give the device settings of its own first; the engine must keep them.
    {
        HANDLE h = CreateFileA(Name(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(h, &dcb));
        // Speed, size and stop bits differ from the 115200, 8 and ONESTOPBIT expected below, so
        // those checks can't pass on settings left over from here.
        dcb.BaudRate = 1200;
        dcb.ByteSize = 7;
        dcb.StopBits = TWOSTOPBITS;
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fOutX = 1;
        dcb.fInX = 1;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 100;
        dcb.XoffLim = 200;
        dcb.EvtChar = '\n';
        ASSERT_TRUE(SetCommState(h, &dcb));
        // The handle was opened without sharing and must be closed before the engine can open the
        // same device.
        CloseHandle(h);
    }
    struct Case {
        BYTE parity;
        DWORD fParity;
    };
    // Parity checking is off for 0 (none) and on for 1 (odd) and 2 (even). Each engine is
    // destroyed at the end of its pass, which frees the device for the next.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.parity));
        CSerialEngine engine;
        OpenWith(engine, kNoThreads, 115200, c.parity);
        const auto dcb = Fake().LastDcb();
        ASSERT_TRUE(dcb.has_value());
        EXPECT_EQ(dcb->BaudRate, 115200u);
        EXPECT_EQ(dcb->ByteSize, 8);
        EXPECT_EQ(dcb->StopBits, ONESTOPBIT);
        EXPECT_EQ(dcb->Parity, c.parity);
        EXPECT_EQ(dcb->fParity, c.fParity);
        EXPECT_EQ(dcb->fOutxCtsFlow, 1u);
        EXPECT_EQ(dcb->fRtsControl, RTS_CONTROL_HANDSHAKE);
        EXPECT_EQ(dcb->fDtrControl, DTR_CONTROL_ENABLE);
        EXPECT_EQ(dcb->fOutX, 1u);
        EXPECT_EQ(dcb->fInX, 1u);
        EXPECT_EQ(dcb->XonChar, 0x11);
        EXPECT_EQ(dcb->XoffChar, 0x13);
        EXPECT_EQ(dcb->XonLim, 100);
        EXPECT_EQ(dcb->XoffLim, 200);
        EXPECT_EQ(dcb->EvtChar, '\n');
        EXPECT_EQ(engine.m_nPort, 0);
    }
}

TEST_F(PortObject, SetupConfiguresQueuesTimeoutsAndPurges) {
    struct Case {
        DWORD options;
        COMMTIMEOUTS timeouts;
    };
    // The values follow the COMMTIMEOUTS order: read interval, read multiplier, read constant,
    // write multiplier, write constant. A 100-byte overlapped write thus gets 100 * 1 + 10000 =
    // 10100 ms, while a non-overlapped one gets 250 ms whatever its length.
    const Case cases[] = {{OPT_OVERLAPPED, {100, 0, 500, 1, 10000}}, {0, {100, 0, 250, 0, 250}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // The previous pass ended with an engine closing, which purges too; without clearing, the
        // single-purge check below would count that call.
        Fake().ClearCalls();
        CSerialEngine engine;
        OpenWith(engine, c.options);
        EXPECT_EQ(std::memcmp(&engine.m_timeouts, &c.timeouts, sizeof c.timeouts), 0);
        COMMTIMEOUTS device{};
        ASSERT_TRUE(GetCommTimeouts(engine.m_hComm, &device));
        EXPECT_EQ(std::memcmp(&device, &c.timeouts, sizeof device), 0);
        const auto calls = Fake().Calls();
        EXPECT_TRUE(CalledBefore(calls, "SetupComm", "PurgeComm"));
        // 0x0F combines the four purge flags: abort and clear, for both transmit and receive.
        EXPECT_EQ(Fake().CallValues("PurgeComm"), std::vector<DWORD>{0x0F});
    }
}

TEST_F(PortObject, FailedSetupStepClosesTheDeviceAgain) {
    for (FakeFailure failure : {FakeFailure::kSetCommState, FakeFailure::kSetupComm,
                                FakeFailure::kSetCommTimeouts, FakeFailure::kPurgeComm}) {
        SCOPED_TRACE(static_cast<int>(failure));
        Fake().SetFailure(failure, true);
        CSerialEngine engine;
        engine.m_dwOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED;
        EXPECT_FALSE(engine.Open(Name(), 9600, 0));
        EXPECT_FALSE(engine.IsOpen());
        EXPECT_FALSE(Fake().IsOpen());
        // The monitor was asked for in the options, so a null handle shows that no thread is left
        // behind when a setup step fails.
        EXPECT_EQ(engine.m_hMonitorThread, nullptr);
        Fake().SetFailure(failure, false);
        // The same object must be usable after the failure, which also needs the device to have
        // been released.
        EXPECT_TRUE(engine.Open(Name(), 9600, 0));
    }
}

TEST_F(PortObject, CloseFlushesOnlyWhenAsked) {
    struct Case {
        DWORD options;
        bool flushes;
    };
    for (const Case c :
         {Case{0, false}, Case{OPT_FLUSH_ON_CLOSE, true}, Case{OPT_DRAIN_ON_CLOSE, true}}) {
        SCOPED_TRACE(c.options);
        CSerialEngine engine;
        OpenWith(engine, kNoThreads | c.options);
        // Drops the purge made by Open, so the one counted below belongs to Close.
        Fake().ClearCalls();
        engine.Close(500);
        EXPECT_FALSE(engine.IsOpen());
        EXPECT_FALSE(Fake().IsOpen());
        const auto calls = Fake().Calls();
        EXPECT_EQ(Fake().CallValues("FlushFileBuffers").size(), c.flushes ? 1u : 0u);
        EXPECT_EQ(Fake().CallValues("PurgeComm"), std::vector<DWORD>{0x0F});
        if (c.flushes) {
            // The order matters: a purge first would discard the unsent bytes that the flush is
            // meant to wait for.
            EXPECT_TRUE(CalledBefore(calls, "FlushFileBuffers", "PurgeComm"));
        }
    }
}

TEST_F(PortObject, CloseOnAClosedPortDoesNothing) {
    CSerialEngine engine;
    engine.Close(500);  // never opened
    OpenWith(engine, kNoThreads);
    engine.Close(500);
    // Clears what the real Close logged, so an empty log means the repeated Close did not touch
    // the device.
    Fake().ClearCalls();
    engine.Close(500);
    EXPECT_TRUE(Fake().Calls().empty());
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_STREQ(engine.m_szName, Name());
    EXPECT_EQ(engine.m_nPort, 0);
    EXPECT_EQ(engine.m_dwOptions, kNoThreads);
}

TEST_F(PortObject, QueuedBytesSurviveCloseAndReopen) {
    CSerialEngine engine;
    OpenWith(engine, kNoThreads | OPT_RX_QUEUE);
    const Bytes sent = Pattern(300);
    Fake().Feed(sent);
    // With no worker running, the test itself moves the bytes from the driver into the engine's
    // queue. They have to be there before Close, because Close purges the driver.
    ASSERT_EQ(engine.FillRxQueue(300), 300u);
    engine.Close(500);

    Bytes got(1024);
    OpenWith(engine, kNoThreads | OPT_RX_QUEUE);
    // Open purges the device again, so these 300 bytes can come only from the engine's own queue.
    ASSERT_EQ(engine.Read(got.data()), 300u);
    got.resize(300);
    EXPECT_EQ(got, sent);
}

TEST_F(PortObject, DestroyingAnOpenObjectStopsItsThreadsAndClosesTheDevice) {
    {
        CSerialEngine engine;
        OpenWith(engine, OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_FLUSH_ON_CLOSE);
        ASSERT_TRUE(Fake().WaitForCommWait(10000));
        // Leaves the destructor's calls at the front of the log, so that calls[0] below is the
        // first thing it did.
        Fake().ClearCalls();
    }
    EXPECT_FALSE(Fake().IsOpen());
    EXPECT_FALSE(Fake().IsCommWaitPending());
    const auto calls = Fake().Calls();
    // The three are the mask, the flush and the purge; asserting the count also guards the
    // indexing that follows.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "SetCommMask");
    EXPECT_EQ(calls[0].value, 0u);
    EXPECT_TRUE(CalledBefore(calls, "FlushFileBuffers", "PurgeComm"));
}

}  // namespace
}  // namespace korvane::engine_test
