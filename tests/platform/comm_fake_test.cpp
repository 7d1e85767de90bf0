// Comm calls on the fake device: what a pseudo-terminal cannot show.
#include <future>
#include <thread>

#include "platform/comm/testing/fake_device.h"
#include "platform_test_support.h"

namespace korvane::platform::test {
namespace {

// Gives a test its own fake device and one open handle to it. The name carries the running test's
// name, such as "fake:SecondPendingWaitIsRefused", so two tests do not share a device. Tests drive
// the far side through `fake` and make the Comm calls under test on `port`.
class FakePort : public ::testing::Test {
protected:
    void SetUp() override {
        m_name =
            std::string("fake:") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Registering has to come before the open: without it the name is looked up as a path and
        // the open fails.
        fake = RegisterFakeDevice(m_name);
        port.Reset(OpenRaw(m_name, true));
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_NE(port.Get(), INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // The handle is closed before the name is withdrawn.
        port.Reset();
        UnregisterFakeDevice(m_name);
    }

    std::string m_name;
    // Shared ownership keeps the device object usable after its handle is closed, so a test can
    // still ask it IsOpen().
    std::shared_ptr<FakeSerialDevice> fake;
    ScopedHandle port;
};

TEST_F(FakePort, RaisedEventsAreFilteredByTheMaskAndKeptUntilTheNextWait) {
    ASSERT_TRUE(SetCommMask(port, EV_CTS | EV_BREAK | EV_ERR));
    DWORD mask = 0;
    Overlapped ov;
    // The wait has to be pending before the events are raised; otherwise this step would test the
    // history instead.
    ASSERT_FALSE(WaitCommEvent(port, &mask, ov.Get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(fake->IsCommWaitPending());
    // Of the three events raised, EV_CTS alone is also in the mask EV_CTS | EV_BREAK | EV_ERR, so
    // the wait reports just that bit.
    fake->RaiseEvents(EV_CTS | EV_DSR | EV_RING);
    DWORD unused = 0;
    ASSERT_TRUE(GetOverlappedResult(port, ov.Get(), &unused, TRUE));
    EXPECT_EQ(mask, EV_CTS) << "EV_DSR and EV_RING are not in the mask";
    EXPECT_FALSE(fake->IsCommWaitPending());

    fake->RaiseEvents(EV_BREAK | EV_ERR);  // while nobody waits
    // Cleared so that the bits checked next must come from this second wait and not from the
    // first.
    mask = 0;
    ASSERT_TRUE(WaitCommEvent(port, &mask, ov.Get())) << "history completes the wait at once";
    EXPECT_EQ(mask, EV_BREAK | EV_ERR);

    // EV_ERR is in the old and the new mask, so the wait below can stay pending only because
    // setting the mask dropped the recorded event.
    fake->RaiseEvents(EV_ERR);
    ASSERT_TRUE(SetCommMask(port, EV_CTS | EV_ERR)) << "a new mask forgets the history";
    ASSERT_FALSE(WaitCommEvent(port, &mask, ov.Get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Setting a mask ends the pending wait successfully with no events. The variable held EV_BREAK
    // | EV_ERR before this wait, so the zero is a written result.
    ASSERT_TRUE(SetCommMask(port, 0));
    ASSERT_TRUE(GetOverlappedResult(port, ov.Get(), &unused, TRUE));
    EXPECT_EQ(mask, 0u);
}

TEST_F(FakePort, SecondPendingWaitIsRefused) {
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    DWORD first = 0, second = 0;
    Overlapped a, b;
    ASSERT_FALSE(WaitCommEvent(port, &first, a.Get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The refusal must leave the first wait alone: the byte fed below still completes it, with its
    // own mask variable.
    EXPECT_FALSE(WaitCommEvent(port, &second, b.Get()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    fake->Feed({0x01});
    DWORD unused = 0;
    ASSERT_TRUE(GetOverlappedResult(port, a.Get(), &unused, TRUE));
    EXPECT_EQ(first, EV_RXCHAR);
}

TEST_F(FakePort, LineStatusErrorsInputCountAndModemLines) {
    fake->Feed({1, 2, 3});
    fake->SetErrors(CE_FRAME | CE_OVERRUN);
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(errors, CE_FRAME | CE_OVERRUN);
    EXPECT_EQ(stat.cbInQue, 3u);
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, 0u) << "reading the errors clears them";

    // Overrides the reported count without touching the queue: after std::nullopt the three bytes
    // fed at the start are counted again.
    fake->SetInQueueCount(4096);
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 4096u);
    fake->SetInQueueCount(std::nullopt);
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 3u);

    for (const DWORD lines : {0u, MS_CTS_ON, MS_DSR_ON | MS_RLSD_ON, MS_RING_ON | MS_CTS_ON}) {
        fake->SetModemStatus(lines);
        // Starts at a value that is not in the list, so a call that succeeds without writing the
        // status is caught, also for the case of no lines on.
        DWORD status = 0xFFFF;
        ASSERT_TRUE(GetCommModemStatus(port, &status));
        EXPECT_EQ(status, lines);
    }
    fake->SetModemLinesSupported(false);
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(port, &status));
}

// Takes the six calls in turn: the call works, its failure is switched on, the other five still
// work, the call fails, and it works again once the failure is switched off.
TEST_F(FakePort, InjectedFailuresFailTheirCallOnly) {
    DCB dcb{};
    // Fetches valid settings first, because SetCommState refuses a bad DCB and would then fail
    // without any injected failure.
    ASSERT_EQ(GetCommState(port, &dcb), 1);
    COMMTIMEOUTS timeouts{100, 0, 500, 1, 10000};
    DWORD errors = 0;
    DWORD written = 0;
    // One record serves the repeated writes because a successful one has finished by the time
    // WriteFile returns TRUE.
    Overlapped ov;
    const std::pair<FakeFailure, std::function<BOOL()>> calls[] = {
        {FakeFailure::kSetCommState, [&] { return SetCommState(port, &dcb); }},
        {FakeFailure::kSetupComm, [&] { return SetupComm(port, 4096, 4096); }},
        {FakeFailure::kSetCommTimeouts, [&] { return SetCommTimeouts(port, &timeouts); }},
        {FakeFailure::kPurgeComm, [&] { return PurgeComm(port, 0x0F); }},
        {FakeFailure::kStatusQuery, [&] { return ClearCommError(port, &errors, nullptr); }},
        {FakeFailure::kWrite, [&] { return WriteFile(port, "ab", 2, &written, ov.Get()); }},
    };
    for (const auto& [failure, call] : calls) {
        SCOPED_TRACE(static_cast<int>(failure));
        ASSERT_TRUE(call());
        fake->SetFailure(failure, true);
        for (const auto& [other, otherCall] : calls) {
            if (other != failure) {
                EXPECT_TRUE(otherCall()) << static_cast<int>(other);
            }
        }
        EXPECT_FALSE(call());
        // FALSE alone proves little on an overlapped handle, where a call that is merely pending
        // returns FALSE too.
        EXPECT_NE(GetLastError(), ERROR_IO_PENDING) << "a failing call fails at once";
        fake->SetFailure(failure, false);
        EXPECT_TRUE(call());
    }
}

TEST_F(FakePort, InvalidDcbIsRefusedBeforeTheDeviceSeesIt) {
    // The starting point for the cases. Most spoil a single field, so the rest must be valid; the
    // case of 1.5 stop bits relies on the device starting with 8 data bits.
    DCB good{};
    ASSERT_EQ(GetCommState(port, &good), 1);
    // Empties the log so that the check after the loop speaks for the refused calls alone.
    fake->ClearCalls();
    struct Case {
        const char* what;
        std::function<void(DCB&)> spoil;
    } cases[] = {
        {"baud 0", [](DCB& d) { d.BaudRate = 0; }},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"parity 5", [](DCB& d) { d.Parity = 5; }},
        {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
        {"1.5 stop bits with 8 data bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
        {"2 stop bits with 5 data bits",
         [](DCB& d) {
             // Two fields are needed here, since it is the combination that is invalid and not the
             // stop bits by themselves.
             d.ByteSize = 5;
             d.StopBits = TWOSTOPBITS;
         }},
        {"XON equals XOFF",
         [](DCB& d) {
             // Switches XON/XOFF output control on, so that the two characters have a use and must
             // differ.
             d.fOutX = 1;
             d.XoffChar = d.XonChar;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Works on a fresh copy, so one case's damage does not carry over into the next.
        DCB dcb = good;
        c.spoil(dcb);
        EXPECT_FALSE(SetCommState(port, &dcb));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(fake->Calls().empty());
    // The counterpart to the refused case above: ONE5STOPBITS is valid with 5 data bits, so the
    // check must look at both fields together.
    DCB fiveBits = good;
    fiveBits.ByteSize = 5;
    fiveBits.StopBits = ONE5STOPBITS;
    EXPECT_EQ(SetCommState(port, &fiveBits), 1);
    // Must hold before the next line dereferences the result.
    ASSERT_TRUE(fake->LastDcb());
    EXPECT_EQ(fake->LastDcb()->StopBits, ONE5STOPBITS);
}

TEST_F(FakePort, CallLogKeepsOrderAndValues) {
    ASSERT_TRUE(SetCommMask(port, 0x1FD));
    ASSERT_TRUE(FlushFileBuffers(port));
    // The four flags are 1, 2, 4 and 8, which gives the 0x0F expected in the log.
    ASSERT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    ASSERT_TRUE(ClearCommBreak(port));
    ASSERT_TRUE(SetCommMask(port, 0));
    std::vector<std::pair<std::string, DWORD>> calls;
    for (const auto& call : fake->Calls())
        calls.emplace_back(call.name, call.value);
    // Calls without a value are logged with 0. SetCommMask comes first although the log was not
    // cleared, so opening the port leaves no entry.
    const std::vector<std::pair<std::string, DWORD>> expected = {
        {"SetCommMask", 0x1FD}, {"FlushFileBuffers", 0}, {"PurgeComm", 0x0F},
        {"ClearCommBreak", 0},  {"SetCommMask", 0},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(fake->CallValues("SetCommMask"), (std::vector<DWORD>{0x1FD, 0}));
}

TEST_F(FakePort, ReadsGetFedBytesAndWritesReachTheTest) {
    // An interval of MAXDWORD with a zero total makes a read return what is there at once, so
    // asking for 8 bytes ends with the 3 that were fed.
    SetTimeouts(port, MAXDWORD, 0, 0);
    fake->Feed({0x01, 0x04, 0x02});
    char buffer[8] = {};
    DWORD count = 0;
    Overlapped ov;
    ASSERT_TRUE(ReadFile(port, buffer, sizeof buffer, &count, ov.Get()));
    EXPECT_EQ(std::string(buffer, count), std::string("\x01\x04\x02", 3));

    // Writes from a second thread with its own record, so WaitForWritten works whether the bytes
    // arrive before or during the wait.
    std::thread writer([&] {
        Overlapped wov;
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(port, "request!", 8, &written, wov.Get()));
        EXPECT_EQ(written, 8u);
    });
    EXPECT_TRUE(fake->WaitForWritten(8, 5000));
    // The thread must be joined before it is destroyed, or the program terminates. That is why the
    // check above is an EXPECT, which does not leave the test early.
    writer.join();
    const auto written = fake->TakeWritten();
    EXPECT_EQ(std::string(written.begin(), written.end()), "request!");
    EXPECT_EQ(fake->WrittenSize(), 0u);
}

// On a real line written bytes take time to leave; EV_TXEMPTY must wait for the last.
TEST_F(FakePort, TxEmptyComesOnlyOnceTheOutputQueueHasDrained) {
    fake->SetOutputRate(1000);  // a byte per millisecond
    ASSERT_TRUE(SetCommMask(port, EV_TXEMPTY));
    DWORD mask = 0;
    Overlapped waitOv;
    // Armed before the write, so the event has a pending wait to complete.
    ASSERT_FALSE(WaitCommEvent(port, &mask, waitOv.Get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    // At 1000 bytes a second, 300 bytes take about 300 ms, long enough for the next check to find
    // some still queued.
    const std::string data(300, 'x');
    DWORD written = 0;
    Overlapped writeOv;
    ASSERT_TRUE(
        WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, writeOv.Get()));
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    EXPECT_GT(stat.cbOutQue, 0u) << "the bytes left at once: nothing to wait for";

    DWORD unused = 0;
    ASSERT_TRUE(GetOverlappedResult(port, waitOv.Get(), &unused, TRUE));
    // Sampled right after the wait ends, before the checks, to catch an event that came too early.
    ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    EXPECT_EQ(mask, EV_TXEMPTY);
    EXPECT_EQ(stat.cbOutQue, 0u) << "EV_TXEMPTY with bytes still to send";
}

TEST_F(FakePort, HangUpEndsPendingCallsAndFailsLaterOnes) {
    // Zeros set no time limit, so the hang-up is what ends the read.
    SetTimeouts(port, 0, 0, 0);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_CTS));
    DWORD mask = 0;
    Overlapped waitOv, readOv;
    ASSERT_FALSE(WaitCommEvent(port, &mask, waitOv.Get()));
    char buffer[4];
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(port, buffer, 4, &count, readOv.Get()));
    fake->HangUp();
    EXPECT_FALSE(GetOverlappedResult(port, waitOv.Get(), &count, TRUE));
    EXPECT_FALSE(GetOverlappedResult(port, readOv.Get(), &count, TRUE));
    DWORD errors = 0;
    EXPECT_FALSE(ClearCommError(port, &errors, nullptr));
    // The record can be used again because the read that held it has ended.
    EXPECT_FALSE(WriteFile(port, "x", 1, &count, readOv.Get()));
    EXPECT_NE(GetLastError(), ERROR_IO_PENDING);
}

TEST_F(FakePort, OneHandleAtATimeAndCloseReleasesTheDeviceAfterItsCalls) {
    EXPECT_TRUE(fake->IsOpen());
    EXPECT_EQ(OpenRaw(m_name, true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    SetTimeouts(port, 0, 0, 0);
    char buffer[4];
    DWORD count = 0;
    Overlapped ov;
    ASSERT_FALSE(ReadFile(port, buffer, 4, &count, ov.Get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Release takes the handle out of `port`, so the later Reset does not close it a second time.
    ASSERT_TRUE(CloseHandle(port.Release()));
    EXPECT_TRUE(ov.Signalled()) << "closing ends the pending read and signals its event";
    // Read from the record itself, because the closed handle can no longer be passed to
    // GetOverlappedResult.
    EXPECT_EQ(ov.record.Internal, ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(fake->IsOpen());
    // A new open succeeds, so closing gave the device up although a read was pending.
    port.Reset(OpenRaw(m_name, true));
    EXPECT_NE(port.Get(), INVALID_HANDLE_VALUE);

    UnregisterFakeDevice(m_name);
    EXPECT_EQ(OpenRaw(m_name, true), INVALID_HANDLE_VALUE) << "an unregistered name is a path";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace korvane::platform::test
