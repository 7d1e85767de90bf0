// Comm calls on real pseudo-terminal pairs; the read time-outs and the settings put back
// on close also on a real serial device where the environment names one
// (tests/common/device_pair.h).
#include <fcntl.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "tests/common/device_pair.h"

namespace korvane::platform::test {
namespace {

// Reads through a blocking or an overlapped handle, waiting for an overlapped read.
struct ReadOutcome {
    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    std::string data;
};

// Issues one read and folds both handle kinds into one outcome. The buffer and the record are
// locals, so an overlapped read has to finish before this returns.
ReadOutcome ReadPort(HANDLE port, DWORD size, bool overlapped) {
    ReadOutcome outcome;
    std::string buffer(size, '\0');
    DWORD count = 0;
    Overlapped ov;
    outcome.ok = ReadFile(port, buffer.data(), size, &count, overlapped ? ov.Get() : nullptr);
    // Only ERROR_IO_PENDING means the read is still running; another error is final and is
    // recorded below.
    if (!outcome.ok && overlapped && GetLastError() == ERROR_IO_PENDING) {
        outcome.ok = GetOverlappedResult(port, ov.Get(), &count, TRUE);
    }
    // GetLastError is meaningful only after a failure, so a success is recorded as ERROR_SUCCESS
    // and not as some older code.
    outcome.error = outcome.ok ? ERROR_SUCCESS : GetLastError();
    // Cuts the buffer to the count whether the read succeeded or failed, so bytes taken before a
    // failure show up too.
    outcome.data = buffer.substr(0, count);
    return outcome;
}

// --- Opening -----------------------------------------------------------------------------

TEST(CommOpen, BadNamesAndArgumentsFailWithTheirError) {
    // Gives the last case a port that does exist, so its creation mode is the reason for the
    // refusal.
    Pty pty;
    struct Case {
        const char* what;
        std::string name;
        DWORD creation;
        DWORD error;
    } cases[] = {
        {"missing path", "/nonexistent/korvane-port", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"empty name", "", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"directory", "/tmp", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"creating instead of opening", pty.Path(), 2 /* CREATE_ALWAYS */, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the code left by the previous case, which might otherwise match the one expected
        // here.
        SetLastError(ERROR_SUCCESS);
        HANDLE port = CreateFileA(c.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  c.creation, FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_EQ(port, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// Accepts two codes, so the test does not pin which one a second open reports.
bool IsInUseError(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

TEST(CommOpen, PortIsExclusiveAcrossHandlesAndProcessesUntilClosed) {
    Pty pty;
    ScopedHandle first(OpenRaw(pty.Path(), true));
    ASSERT_NE(first.Get(), INVALID_HANDLE_VALUE);

    EXPECT_EQ(OpenRaw(pty.Path(), false), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(IsInUseError(GetLastError())) << GetLastError();
    // The probe's exit status is read as an error code, with 0 for a successful open. A POSIX exit
    // status keeps 8 bits; the two codes accepted here, 5 and 32, fit.
    const int other = RunProgram(KORVANE_OPEN_PROBE, pty.Path());
    EXPECT_TRUE(IsInUseError(static_cast<DWORD>(other))) << other;

    first.Reset();
    // The probe has exited by the time this returns, so the port is free again for the open that
    // follows.
    EXPECT_EQ(RunProgram(KORVANE_OPEN_PROBE, pty.Path()), 0);
    ScopedHandle again(OpenRaw(pty.Path(), false));
    EXPECT_NE(again.Get(), INVALID_HANDLE_VALUE);
}

TEST(CommOpen, PlainFileReadsButRefusesEveryCommCall) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a literal.
    char path[] = "/tmp/korvane-plain-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
    ScopedHandle file(OpenRaw(path, false));
    ASSERT_NE(file.Get(), INVALID_HANDLE_VALUE);

    char buffer[16] = {};
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "hello");
    // At the end of a file a read succeeds with a count of 0; it is not reported as an error.
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u) << "end of file";

    DCB dcb{};
    // The structures stay zeroed. A baud rate of 0 is itself an invalid setting, yet
    // ERROR_INVALID_FUNCTION is expected below, so the kind of handle has to be judged before the
    // arguments.
    COMMTIMEOUTS timeouts{};
    DWORD value = 0;
    COMSTAT stat{};
    const std::pair<const char*, std::function<BOOL()>> calls[] = {
        {"GetCommState", [&] { return GetCommState(file, &dcb); }},
        {"SetCommState", [&] { return SetCommState(file, &dcb); }},
        {"SetupComm", [&] { return SetupComm(file, 4096, 4096); }},
        {"GetCommTimeouts", [&] { return GetCommTimeouts(file, &timeouts); }},
        {"SetCommTimeouts", [&] { return SetCommTimeouts(file, &timeouts); }},
        {"SetCommMask", [&] { return SetCommMask(file, EV_RXCHAR); }},
        {"WaitCommEvent", [&] { return WaitCommEvent(file, &value, nullptr); }},
        {"ClearCommError", [&] { return ClearCommError(file, &value, &stat); }},
        {"PurgeComm", [&] { return PurgeComm(file, PURGE_RXCLEAR); }},
        {"GetCommModemStatus", [&] { return GetCommModemStatus(file, &value); }},
        {"ClearCommBreak", [&] { return ClearCommBreak(file); }},
    };
    for (const auto& [name, call] : calls) {
        // Names the call in a failure message, since the checks are shared by the whole table.
        SCOPED_TRACE(name);
        EXPECT_FALSE(call());
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    }
    // `file` is still open here, which is what makes the second open fail.
    EXPECT_EQ(OpenRaw(path, false), INVALID_HANDLE_VALUE) << "files are opened exclusively too";
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    ::unlink(path);
}

// --- State and the byte path -------------------------------------------------------------

TEST(CommState, BaudRateRoundTripsIncludingOddRatesAndBack) {
    Pty pty;
    ScopedHandle port(OpenPort(pty.Path(), true));
    // 250000 and 31250 have no termios speed constant while the other rates do. Mixing them checks
    // the change in both directions, for example 250000 to 9600 and 31250 to 1200.
    for (const DWORD rate : {115200u, 250000u, 9600u, 31250u, 1200u}) {
        SCOPED_TRACE(rate);
        DCB dcb{};
        ASSERT_EQ(GetCommState(port, &dcb), 1);
        dcb.BaudRate = rate;
        ASSERT_EQ(SetCommState(port, &dcb), 1);
        // Read into a fresh structure, so the values compared are those the port reports and not
        // the ones just set.
        DCB read{};
        ASSERT_EQ(GetCommState(port, &read), 1);
        EXPECT_EQ(read.BaudRate, rate);
        // The length is filled in by the call: the structure passed in had 0 there.
        EXPECT_EQ(read.DCBlength, sizeof(DCB));
        EXPECT_EQ(read.fBinary, 1u);
    }
}

TEST(CommState, EveryByteValuePassesUnchangedBothWays) {
    Pty pty;
    // The port must be open and set up before the bytes are sent, because a line discipline works
    // on input as it arrives.
    ScopedHandle port(OpenPort(pty.Path(), false));
    // Bounds the read at 2000 ms in total or 100 ms of silence between bytes, and the write at
    // 2000 ms, so lost bytes fail the test instead of hanging it.
    SetTimeouts(port, 100, 0, 2000, 0, 2000);
    std::string all;
    // Covers the values a terminal would act on, such as NUL, carriage return, line feed, the
    // interrupt character and XON/XOFF.
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));

    ASSERT_TRUE(pty.Send(all));
    const ReadOutcome in = ReadPort(port, 256, false);
    EXPECT_EQ(in.data, all) << "no line discipline may touch received bytes";

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, all.data(), 256, &written, nullptr));
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(pty.ReceiveText(256), all) << "no output processing may touch sent bytes";
}

TEST(CommState, QueueCountsPurgeAndLineCallsOnAPseudoTerminal) {
    Pty pty;
    ScopedHandle port(OpenPort(pty.Path(), true));
    ASSERT_TRUE(pty.Send("12345"));
    // Sent bytes need a moment to cross the pseudo-terminal, so the exact count is checked only
    // once they have arrived.
    ASSERT_TRUE(WaitForInQueue(port, 5));
    // Starts non-zero, so the 0 expected below must have been written by the call.
    DWORD errors = 0xFFFF;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 5u);
    EXPECT_EQ(stat.cbOutQue, 0u);
    EXPECT_EQ(errors, 0u) << "a driver without error counters reports none";

    ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
    EXPECT_EQ(InQueue(port), 0u);

    EXPECT_TRUE(SetupComm(port, 4096, 4096));
    EXPECT_TRUE(FlushFileBuffers(port));
    EXPECT_TRUE(ClearCommBreak(port));
    EXPECT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    // 0x10 is the first bit above the four purge flags, which together make 0x0F.
    EXPECT_FALSE(PurgeComm(port, 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD modem = 0;
    EXPECT_FALSE(GetCommModemStatus(port, &modem)) << "a pseudo-terminal has no modem lines";
    // Differs from the plain file's ERROR_INVALID_FUNCTION: this is a serial handle whose driver
    // lacks the feature.
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    COMMTIMEOUTS set{100, 0, 500, 1, 10000}, got{};
    ASSERT_TRUE(SetCommTimeouts(port, &set));
    ASSERT_TRUE(GetCommTimeouts(port, &got));
    // Comparing raw memory works because the structure is five DWORDs with no padding between
    // them.
    EXPECT_EQ(std::memcmp(&set, &got, sizeof set), 0);
    // MAXDWORD in the three read fields at once is not a valid combination, although the first two
    // with a smaller constant are used in the cases below.
    COMMTIMEOUTS invalid{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(port, &invalid));
}

// --- Read time-outs ----------------------------------------------------------------------

struct ReadLimits {
    DWORD interval, multiplier, constant;
};

// One read with what is on the line and how it must end. Times count from just before the read
// starts.
struct TimeoutCase {
    const char* name;
    ReadLimits limits;
    DWORD request;
    std::string before;                               // on the line before the read
    std::vector<std::pair<int, std::string>> during;  // (ms after the start, bytes)
    // Number of bytes the read must return, taken from the front of `before` followed by the
    // pieces of `during`.
    std::size_t expected;
    // The lower bound sits about 10 ms under the computed time where there is one; the upper bound
    // is loose, so a busy machine does not fail the test.
    long long minMs;
    long long maxMs;
};

// Lets GoogleTest print the case's name where it would otherwise dump the bytes of the structure.
std::ostream& operator<<(std::ostream& os, const TimeoutCase& c) {
    return os << c.name;
}

using testsupport::DevicePair;

// The parameter pairs a case with the handle kind, true for overlapped.
class ReadTimeouts : public ::testing::TestWithParam<std::tuple<TimeoutCase, bool>> {};
// A suite of its own, so the same cases can be skipped on real devices without touching the
// pseudo-terminal runs.
class ReadTimeoutsOnDevice : public ReadTimeouts {};

template <typename Pair>
void ReadAsTheTimeoutsSay(const TimeoutCase& c, bool overlapped, Pair& pty) {
    ScopedHandle port(OpenPort(pty.Path(), overlapped));
    SetTimeouts(port, c.limits.interval, c.limits.multiplier, c.limits.constant);
    // These bytes must be queued before the clock starts. A read with an interval of MAXDWORD
    // takes what is there at once and would otherwise come back empty.
    if (!c.before.empty()) {
        ASSERT_TRUE(pty.Send(c.before));
        ASSERT_TRUE(WaitForInQueue(port, static_cast<DWORD>(c.before.size())));
    }
    // One clock for the sender and the bounds: a read that starts late must not seem to
    // end early.
    const auto start = Clock::now();
    std::thread sender([&] {
        for (const auto& [at, bytes] : c.during) {
            // Sleeps until a fixed point after the start, so the time spent in one send does not
            // delay the pieces after it.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
            ASSERT_TRUE(pty.Send(bytes));
        }
    });
    const ReadOutcome outcome = ReadPort(port, c.request, overlapped);
    const long long ms = MsSince(start);
    // Joined before the checks: the thread uses the case, the pair and the start time by
    // reference.
    sender.join();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    std::string line = c.before;
    for (const auto& piece : c.during)
        line += piece.second;
    EXPECT_EQ(outcome.data, line.substr(0, c.expected)) << "the bytes, in the order sent";
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
}

TEST_P(ReadTimeouts, EndAsTheTimeoutsSay) {
    const auto& [c, overlapped] = GetParam();
    Pty pty;
    ReadAsTheTimeoutsSay(c, overlapped, pty);
}

TEST_P(ReadTimeoutsOnDevice, EndAsTheTimeoutsSay) {
    // A machine without the hardware skips these cases and does not fail them.
    if (!DevicePair::Available())
        GTEST_SKIP() << "no device named in KORVANE_TEST_DEVICE and KORVANE_TEST_FAR_DEVICE";
    const auto& [c, overlapped] = GetParam();
    DevicePair device;
    ReadAsTheTimeoutsSay(c, overlapped, device);
}

// Limits are interval, multiplier, constant. TotalWithMultiplier allows 20 * 5 + 40 = 140 ms,
// hence at least 130. IntervalStartsAfterTheFirstByte gets bytes at 150 and ends 100 later, at
// 250. IntervalRestartsWithEachByte gets its last byte at 100 and ends at 400; counting from the
// first byte would end it at 300, under the bound of 390. HugeTotalLeavesTheIntervalToEndIt has a
// total of 4096 * MAXDWORD ms, about 1.76e19 ns, more than a signed 64-bit count holds, so the
// interval must end it at 250.
const TimeoutCase kTimeoutCases[] = {
    {"TotalOnSilentLine", {0, 0, 100}, 10, "", {}, 0, 90, 2000},
    {"TotalWithMultiplier", {0, 20, 40}, 5, "", {}, 0, 130, 2000},
    {"CountReachedEndsAtOnce", {0, 0, 5000}, 3, "abc", {}, 3, 0, 2500},
    {"IntervalStartsAfterTheFirstByte", {100, 0, 0}, 10, "", {{150, "ab"}}, 2, 240, 2500},
    {"IntervalRestartsWithEachByte",
     {300, 0, 0},
     10,
     "",
     {{0, "a"}, {50, "b"}, {100, "c"}},
     3,
     390,
     2500},
    {"TotalCutsTheIntervalShort", {2000, 0, 150}, 10, "", {{0, "a"}}, 1, 140, 1500},
    // Pieces at about line pace: the read rests between them and still takes them all.
    {"PiecesFillTheCount", {100, 0, 0}, 6, "", {{0, "ab"}, {3, "cd"}, {6, "ef"}}, 6, 5, 2500},
    {"MaxIntervalReturnsWhatIsThere", {MAXDWORD, 0, 0}, 10, "xy", {}, 2, 0, 1000},
    {"MaxIntervalReturnsNothingAtOnce", {MAXDWORD, 0, 0}, 10, "", {}, 0, 0, 1000},
    {"MaxMaxReturnsOnTheFirstByte", {MAXDWORD, MAXDWORD, 3000}, 10, "", {{100, "q"}}, 1, 90, 2500},
    {"MaxMaxReturnsWhatIsThereAtOnce", {MAXDWORD, MAXDWORD, 3000}, 10, "ab", {}, 2, 0, 1500},
    {"MaxMaxGivesUpAtTheConstant", {MAXDWORD, MAXDWORD, 100}, 10, "", {}, 0, 90, 2000},
    // A total beyond the clock's range is no limit, not one already passed.
    {"HugeTotalLeavesTheIntervalToEndIt",
     {100, MAXDWORD, 0},
     4096,
     "",
     {{150, "ab"}},
     2,
     240,
     2500},
};

// Builds names such as "TotalOnSilentLineOverlapped". GoogleTest needs them unique within the
// suite and made of letters, digits and underscores, so case names must keep to that.
std::string TimeoutCaseName(const ::testing::TestParamInfo<std::tuple<TimeoutCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "Overlapped" : "Blocking");
}

// Combines the 13 cases with both handle kinds, which makes 26 tests.
INSTANTIATE_TEST_SUITE_P(Pty, ReadTimeouts,
                         ::testing::Combine(::testing::ValuesIn(kTimeoutCases), ::testing::Bool()),
                         TimeoutCaseName);
INSTANTIATE_TEST_SUITE_P(Device, ReadTimeoutsOnDevice,
                         ::testing::Combine(::testing::ValuesIn(kTimeoutCases), ::testing::Bool()),
                         TimeoutCaseName);

// --- Overlapped operations, writes --------------------------------------------------------

TEST(CommOverlapped, PendingReadCompletesWithItsEventAndCount) {
    Pty pty;
    ScopedHandle port(OpenPort(pty.Path(), true));
    SetTimeouts(port, 0, 0, 0);  // wait for the whole count
    char buffer[4] = {};
    DWORD count = 99;
    Overlapped ov;
    ASSERT_FALSE(ReadFile(port, buffer, 4, &count, ov.Get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(ov.Signalled());
    // With FALSE for the wait flag this only polls. An unfinished call gives ERROR_IO_INCOMPLETE
    // here, not the ERROR_IO_PENDING that starting it gave.
    EXPECT_FALSE(GetOverlappedResult(port, ov.Get(), &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    // Four bytes meet the requested count, the one normal way this read can end without time-outs.
    ASSERT_TRUE(pty.Send("wxyz"));
    EXPECT_TRUE(ov.Signalled(5000));
    ASSERT_TRUE(GetOverlappedResult(port, ov.Get(), &count, TRUE));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "wxyz");

    // The first read has finished, so its record and buffer are free for another.
    ASSERT_TRUE(pty.Send("ab"));
    ASSERT_TRUE(WaitForInQueue(port, 2));
    ASSERT_TRUE(ReadFile(port, buffer, 2, &count, ov.Get())) << "data there: done at once";
    EXPECT_EQ(count, 2u);
    // A read that is done at once signals its event as well, so a caller may wait on the event in
    // either case.
    EXPECT_TRUE(ov.Signalled());

    EXPECT_FALSE(ReadFile(port, buffer, 2, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "an overlapped handle needs a record";
}

class CommWrite : public ::testing::TestWithParam<bool> {};

TEST_P(CommWrite, PeerThatDoesNotReadEndsTheWriteByItsTimeout) {
    const bool overlapped = GetParam();
    Pty pty;
    ScopedHandle port(OpenPort(pty.Path(), overlapped));
    // The last argument is the write constant: 200 ms in total, whatever the size.
    SetTimeouts(port, 0, 0, 0, 0, 200);
    // 1 MiB is far more than a pseudo-terminal buffers, so with nobody reading the write has to
    // stall.
    const std::string data(1 << 20, 'x');
    DWORD written = 0;
    Overlapped ov;
    const auto start = Clock::now();
    BOOL ok = WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written,
                        overlapped ? ov.Get() : nullptr);
    if (!ok && overlapped && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(port, ov.Get(), &written, TRUE);
    }
    const long long ms = MsSince(start);
    // A write that runs out of time still succeeds; the short count is what tells the caller.
    EXPECT_TRUE(ok);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 3000);
}

INSTANTIATE_TEST_SUITE_P(Pty, CommWrite, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Overlapped" : "Blocking"; });

// --- Comm events -------------------------------------------------------------------------

struct PendingWait {
    // A value no test expects, so a wait that completes without writing its mask is noticed.
    DWORD mask = 0xDEAD;
    Overlapped ov;

    // Requires the wait to become pending. An event already recorded would complete it at once and
    // fail the check.
    void Arm(HANDLE port) {
        ASSERT_FALSE(WaitCommEvent(port, &mask, ov.Get())) << "nothing has happened yet";
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    // The completed wait's result and mask.
    std::pair<BOOL, DWORD> Finish(HANDLE port) {
        EXPECT_TRUE(ov.Signalled(5000)) << "the wait did not complete";
        DWORD unused = 0;
        const BOOL ok = GetOverlappedResult(port, ov.Get(), &unused, TRUE);
        // The mask is read only here, after completion, because the pending call may write it
        // until then.
        return {ok, mask};
    }
};

TEST(CommEvents, PendingWaitCompletesWithTheEventThatHappened) {
    Pty pty;
    ScopedHandle port(OpenPort(pty.Path(), true));
    SetTimeouts(port, MAXDWORD, 0, 0, 0, 1000);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_TXEMPTY));

    PendingWait incoming;
    incoming.Arm(port);
    // Nothing was sent or received, so the wait must stay pending; an output queue that is merely
    // empty does not count as EV_TXEMPTY.
    EXPECT_FALSE(incoming.ov.Signalled(100));
    ASSERT_TRUE(pty.Send("z"));
    EXPECT_EQ(incoming.Finish(port), std::make_pair(TRUE, EV_RXCHAR));

    char byte = 0;
    DWORD count = 0;
    Overlapped readOv;
    // Takes the received byte off the line before the second wait is armed.
    ASSERT_TRUE(ReadFile(port, &byte, 1, &count, readOv.Get()));

    PendingWait drained;
    drained.Arm(port);
    Overlapped writeOv;
    const BOOL wrote = WriteFile(port, "abc", 3, &count, writeOv.Get());
    // The write may finish at once or be pending; both are fine, since the event is what this step
    // checks.
    ASSERT_TRUE(wrote || GetLastError() == ERROR_IO_PENDING);
    EXPECT_EQ(drained.Finish(port), std::make_pair(TRUE, EV_TXEMPTY));
    // Read only after EV_TXEMPTY was reported, so the event does not depend on the far end having
    // read the bytes.
    EXPECT_EQ(pty.ReceiveText(3), "abc");
}

TEST(CommEvents, NewMaskFromAnotherThreadEndsThePendingWaitWithNoEvents) {
    Pty pty;
    ScopedHandle port(OpenPort(pty.Path(), true));
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    PendingWait wait;
    wait.Arm(port);
    // Joined at once, so the mask has been changed by the time the wait is checked.
    std::thread([&] { EXPECT_TRUE(SetCommMask(port, 0)); }).join();
    // The wait ends as a success with an empty mask, which replaces the initial 0xDEAD.
    EXPECT_EQ(wait.Finish(port), std::make_pair(TRUE, 0u));

    DWORD mask = 0;
    Overlapped ov;
    EXPECT_FALSE(WaitCommEvent(port, &mask, ov.Get())) << "no mask, nothing to wait for";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CommEvents, HangUpEndsPendingCallsWithoutSpinning) {
    Pty pty;
    ScopedHandle port(OpenPort(pty.Path(), true));
    // No time-outs, so the pending read cannot end by itself and hide a missed hang-up.
    SetTimeouts(port, 0, 0, 0);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_TXEMPTY | EV_ERR));
    PendingWait wait;
    wait.Arm(port);
    char buffer[8];
    DWORD count = 0;
    Overlapped readOv;
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &count, readOv.Get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    // Sampled before the hang-up so that work done while the pending calls end is counted as well.
    const long long cpuBefore = ProcessCpuMs();
    const auto start = Clock::now();
    pty.HangUp();
    EXPECT_FALSE(wait.Finish(port).first);
    EXPECT_TRUE(readOv.Signalled(5000));
    EXPECT_FALSE(GetOverlappedResult(port, readOv.Get(), &count, TRUE));
    // Every later call fails at once instead of waiting or looping.
    DWORD mask = 0;
    // A separate record, which both calls below can use since each fails without becoming pending.
    Overlapped again;
    EXPECT_FALSE(WaitCommEvent(port, &mask, again.Get()));
    EXPECT_NE(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, &count, again.Get()));
    EXPECT_NE(GetLastError(), ERROR_IO_PENDING);
    COMSTAT stat{};
    EXPECT_FALSE(ClearCommError(port, nullptr, &stat)) << "a vanished device has no status";
    // Gives a busy loop time to show. One spinning thread would use close to the whole 300 ms of
    // processor time, well over the half of the elapsed time allowed below.
    Sleep(300);
    const long long wallMs = MsSince(start);
    EXPECT_LT(ProcessCpuMs() - cpuBefore, wallMs / 2) << "something spins on the hang-up";
}

// --- Ending blocked calls ----------------------------------------------------------------

TEST(CommAbort, PurgeEndsReadsBlockedInAnotherThreadOrPending) {
    Pty pty;
    ScopedHandle blocking(OpenPort(pty.Path(), false));
    SetTimeouts(blocking, 0, 0, 0);  // no time-out at all
    auto reader = std::async(std::launch::async, [&] { return ReadPort(blocking, 8, false); });
    // Should a check below fail, the read is ended by closing the handle before the future
    // waits for it, so the test fails at once instead of hanging.
    struct EndRead {
        ScopedHandle& port;
        // Runs before the future's destructor, because locals are destroyed in reverse order and
        // `endRead` is declared after `reader`.
        ~EndRead() { port.Reset(); }
    } endRead{blocking};
    Sleep(200);  // let it block
    const auto start = Clock::now();
    // Called on the same handle another thread is blocked on, so the purge must not queue up
    // behind that read.
    ASSERT_TRUE(PurgeComm(blocking, PURGE_RXABORT));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const ReadOutcome outcome = reader.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, ERROR_OPERATION_ABORTED);
    EXPECT_LT(MsSince(start), 2000);
    // The port is exclusive, so it has to be closed before the same path is opened as overlapped.
    blocking.Reset();

    ScopedHandle port(OpenPort(pty.Path(), true));
    SetTimeouts(port, 0, 0, 0);
    // Two bytes of the eight requested: enough for the read to have something, too few to complete
    // it.
    ASSERT_TRUE(pty.Send("ab"));
    ASSERT_TRUE(WaitForInQueue(port, 2));
    char buffer[8];
    DWORD count = 0;
    Overlapped ov;
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &count, ov.Get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(PurgeComm(port, PURGE_RXABORT));
    EXPECT_FALSE(GetOverlappedResult(port, ov.Get(), &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(count, 2u) << "an aborted read keeps what it had read";

    ASSERT_TRUE(pty.Send("cd"));  // a read started after the purge is not aborted
    ASSERT_TRUE(WaitForInQueue(port, 2));
    // Gets "cd" and not "ab", since the aborted read had already taken the first two bytes off the
    // queue.
    ASSERT_TRUE(ReadFile(port, buffer, 2, &count, ov.Get()));
    EXPECT_EQ(std::string(buffer, count), "cd");
}

TEST(CommAbort, CloseHandleEndsABlockedRead) {
    Pty pty;
    // A plain HANDLE, because the test closes it by hand and then uses the old value again.
    HANDLE port = OpenPort(pty.Path(), false);
    SetTimeouts(port, 0, 0, 0);
    auto reader = std::async(std::launch::async, [&] { return ReadPort(port, 8, false); });
    Sleep(200);
    ASSERT_TRUE(CloseHandle(port));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(reader.get().ok);
    DCB dcb{};
    // Checked before the port is reopened, so the old value cannot meet a newly opened handle.
    EXPECT_FALSE(GetCommState(port, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ScopedHandle reopened(OpenRaw(pty.Path(), true));
    EXPECT_NE(reopened.Get(), INVALID_HANDLE_VALUE) << "the lock went with the last user";
}

// --- Closing -----------------------------------------------------------------------------

TEST(CommClose, PutsADevicesSettingsBack) {
    if (!DevicePair::Available())
        GTEST_SKIP() << "no device named in KORVANE_TEST_DEVICE and KORVANE_TEST_FAR_DEVICE";
    DevicePair device;
    // Held open across the port's life, so the settings read after are the driver's own.
    const int fd = ::open(device.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << device.Path();
    termios before{}, after{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    // Odd parity sets a flag that even parity leaves clear, so the two rounds change different
    // bits that must be put back.
    for (const BYTE parity : {ODDPARITY, EVENPARITY}) {
        HANDLE port = OpenRaw(device.Path(), false);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = 2400;
        dcb.Parity = parity;
        dcb.StopBits = TWOSTOPBITS;
        ASSERT_TRUE(SetCommState(port, &dcb));
        // The settings are read straight after this call, so they must be restored by the time it
        // returns.
        ASSERT_TRUE(CloseHandle(port));
        ASSERT_EQ(::tcgetattr(fd, &after), 0);
        EXPECT_EQ(after.c_cflag, before.c_cflag) << "parity " << int(parity);
        EXPECT_EQ(after.c_iflag, before.c_iflag) << "parity " << int(parity);
        // Compares the speed through its accessor, next to the raw flag words above.
        EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before)) << "parity " << int(parity);
    }
    ::close(fd);
}

// --- Descriptors --------------------------------------------------------------------------

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Ports closed in every state, and the threads that used them, give back every descriptor.
TEST(CommClose, EveryDescriptorIsGivenBack) {
    Pty pty;
    Sleep(1);  // this thread's own wake descriptor exists from now on
    const std::size_t before = OpenDescriptors();
    for (const bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped ? "overlapped" : "blocking");
        HANDLE port = OpenPort(pty.Path(), overlapped);
        // Zero limits for reads and writes, so the calls below are still waiting when the port is
        // closed.
        SetTimeouts(port, 0, 0, 0, 0, 0);
        ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_ERR));
        std::vector<std::future<void>> blocked;
        Overlapped readOv, waitOv;
        char buffer[8];
        DWORD mask = 0, count = 0;
        // An overlapped handle lets this thread start both calls; on a blocking one each call
        // needs a thread of its own.
        if (overlapped) {
            ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &count, readOv.Get()));
            ASSERT_FALSE(WaitCommEvent(port, &mask, waitOv.Get()));
        } else {
            blocked.push_back(std::async(std::launch::async, [&] {
                ReadFile(port, buffer, sizeof buffer, &count, nullptr);
            }));
            blocked.push_back(std::async(std::launch::async, [&] {
                DWORD events = 0;
                WaitCommEvent(port, &events, nullptr);
            }));
            Sleep(100);
        }
        // Ends the calls while the buffer, masks and records they use are still in scope.
        ASSERT_TRUE(CloseHandle(port));
        for (auto& call : blocked)
            EXPECT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    // The futures went out of scope with each round, which waits for their threads, so descriptors
    // those threads held should be gone too. The pair's own are in both counts.
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace korvane::platform::test
