// Threads, events and waits, and thread termination.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include "platform/comm/testing/fake_device.h"
#include "platform/win32/queue_receiver.h"
#include "platform_test_support.h"

namespace korvane::platform::test {
namespace {

// Starts fn on a thread of the layer; the handle is closed at the end of the scope.
struct Thread {
    // Kept in the object because the new thread is handed `this` and calls fn through it. The
    // object must therefore stay where it is until the body has returned, which is why the tests
    // wait for Ended() before leaving the scope.
    std::function<unsigned()> fn;
    ScopedHandle handle;
    unsigned id = 0;

    explicit Thread(std::function<unsigned()> body, unsigned flags = 0) : fn(std::move(body)) {
        // The start routine is a lambda without captures, so that it converts to a plain function
        // pointer; the object travels as the void* argument and is cast back inside.
        handle.Reset(reinterpret_cast<HANDLE>(_beginthreadex(
            nullptr, 0, [](void* self) { return static_cast<Thread*>(self)->fn(); }, this, flags,
            &id)));
        EXPECT_NE(handle.Get(), nullptr);
    }
    // A thread handle becomes signalled when the thread ends, so this waits up to timeoutMs and
    // tells whether it did. False covers both a time-out and a failed wait.
    bool Ended(DWORD timeoutMs) { return WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0; }
    // Gives STILL_ACTIVE while the thread has not ended, so the final code is to be read after
    // Ended() has returned true.
    DWORD ExitCode() {
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(handle, &code));
        return code;
    }
};

// Sets a flag when destroyed: shows that a thread's stack was unwound.
struct Unwound {
    // A reference to the test's own flag, which must outlive the thread's stack.
    std::atomic<bool>& flag;
    ~Unwound() { flag = true; }
};

TEST(Threads, SuspendedThreadRunsOnlyOnceResumed) {
    std::atomic<bool> ran{false};
    std::atomic<DWORD> idInside{0};
    Thread thread(
        [&] {
            ran = true;
            idInside = GetCurrentThreadId();
            return 7u;
        },
        CREATE_SUSPENDED);
    // The 200 ms give a thread that wrongly started the time to set the flag; without them the
    // check of ran would prove little.
    EXPECT_FALSE(thread.Ended(200));
    EXPECT_FALSE(ran);
    EXPECT_EQ(thread.ExitCode(), STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call: 1 for a thread created
    // suspended, then 0 at the end of the test, when nothing is left to resume.
    EXPECT_EQ(ResumeThread(thread.handle), 1u);
    ASSERT_TRUE(thread.Ended(5000));
    EXPECT_TRUE(ran);
    EXPECT_EQ(thread.ExitCode(), 7u);
    EXPECT_EQ(idInside.load(), thread.id);
    EXPECT_NE(thread.id, 0u);
    EXPECT_NE(thread.id, GetCurrentThreadId()) << "the main thread has an id of its own";
    EXPECT_EQ(ResumeThread(thread.handle), 0u);
}

TEST(Threads, EndThreadExUnwindsAndSetsTheExitCode) {
    std::atomic<bool> unwound{false};
    Thread thread([&]() -> unsigned {
        Unwound guard{unwound};
        // The call does not return, so the body needs no return statement. The 42 can come from
        // here alone, and the guard's destructor runs only if the call unwinds the stack.
        _endthreadex(42);
    });
    ASSERT_TRUE(thread.Ended(5000));
    EXPECT_EQ(thread.ExitCode(), 42u);
    EXPECT_TRUE(unwound);
}

TEST(Threads, TerminatingASuspendedThreadEndsItWithoutRunning) {
    std::atomic<bool> ran{false};
    Thread thread(
        [&] {
            ran = true;
            return 0u;
        },
        CREATE_SUSPENDED);
    ASSERT_TRUE(TerminateThread(thread.handle, 9));
    ASSERT_TRUE(thread.Ended(5000));
    EXPECT_FALSE(ran);
    EXPECT_EQ(thread.ExitCode(), 9u);
    // The previous count is still 1, as termination does not resume the thread; ran is checked
    // again afterwards in case the resume started the body after all.
    EXPECT_EQ(ResumeThread(thread.handle), 1u) << "resuming a dead thread runs nothing";
    EXPECT_FALSE(ran);
}

TEST(Threads, PriorityIsBestEffort) {
    Thread thread([] { return 0u; }, CREATE_SUSPENDED);
    // Raising a priority may need a right that the test process lacks, so a refusal passes too,
    // but only with ERROR_ACCESS_DENIED.
    const BOOL set = SetThreadPriority(thread.handle, THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_TRUE(set || GetLastError() == ERROR_ACCESS_DENIED) << GetLastError();
    // 99 is no priority level, so this must fail as a bad parameter whatever the process's rights.
    EXPECT_FALSE(SetThreadPriority(thread.handle, 99));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The thread must run to its end before the object that holds its body goes out of scope.
    ResumeThread(thread.handle);
    EXPECT_TRUE(thread.Ended(5000));
}

// The other levels Windows has between idle and time critical.
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;

// -1 is a valid niceness as well as getpriority's error value, so errno is cleared before the call
// and decides between the two. On Linux the id may be that of a single thread, and 0 stands for
// the calling thread.
int NiceOf(pid_t id) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    EXPECT_FALSE(nice == -1 && errno != 0) << std::strerror(errno);
    return nice;
}

// Levels are steps of 5 in nice value from the process's niceness, so that a niced
// process's normal threads are normal. Each level is set before the thread runs and while
// it runs, and the thread reads its own niceness.
TEST(Threads, LevelsCountFromTheProcessNiceness) {
    const int base = NiceOf(::getpid());
    for (const int level :
         {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST,
          THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST}) {
        // A higher level means a lower nice value. With base 0, above normal (1) gives -5 and
        // lowest (-2) gives 10; with base 10, lowest would give 20 and is skipped.
        const int nice = base - 5 * level;
        if (nice < -20 || nice > 19)
            continue;  // beyond the system's range, so the level cannot be told apart
        for (const bool beforeRun : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "level " << level << (beforeRun ? " before" : " while")
                         << " running, process nice " << base);
            // Holds the body back until the level has been set, so that the niceness it reads is
            // the final one in both orders.
            ScopedHandle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
            // INT_MIN can be no niceness, so a body that did not get as far as reading it shows
            // up.
            std::atomic<int> seen{INT_MIN};
            std::atomic<bool> started{false};
            Thread thread(
                [&] {
                    started = true;
                    WaitForSingleObject(go, INFINITE);
                    seen = NiceOf(0);
                    return 0u;
                },
                beforeRun ? CREATE_SUSPENDED : 0);
            if (!beforeRun) {
                // Waits up to 10000 rounds of 1 ms for the body to start, so that the level is
                // really set on a running thread.
                for (int i = 0; i < 10000 && !started; ++i)
                    Sleep(1);
                EXPECT_TRUE(started);
                EXPECT_EQ(GetThreadPriority(thread.handle), THREAD_PRIORITY_NORMAL);
            }
            // For the normal level SetThreadPriority is not called at all: that case checks what a
            // new thread has by default.
            const bool set =
                level == THREAD_PRIORITY_NORMAL || SetThreadPriority(thread.handle, level) == TRUE;
            if (set) {
                EXPECT_EQ(GetThreadPriority(thread.handle), level);
            } else {
                // Only raising may be refused, to a process without the right to it.
                EXPECT_GT(level, THREAD_PRIORITY_NORMAL);
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            }
            // Needed for the thread created suspended; the one already running has nothing to
            // resume and is released by the event below.
            ResumeThread(thread.handle);
            SetEvent(go);
            ASSERT_TRUE(thread.Ended(10000));
            if (set) {
                EXPECT_EQ(seen.load(), nice);
                EXPECT_EQ(GetThreadPriority(thread.handle), level) << "after its end";
            }
        }
    }
}

// The same in a process started under `nice -n 10`, as the whole suite may be.
TEST(Threads, LevelsCountFromTheNicenessOfANicedProcess) {
    // The link leads to the running test binary, so the child runs this same program. The filter
    // names the other test alone, which keeps the child from starting a child of its own.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    testsupport::ChildProcess child(
        {"nice", "-n", "10", self, "--gtest_filter=Threads.LevelsCountFromTheProcessNiceness"});
    const testsupport::Finished ran = child.Finish();
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    // The exit code is also 0 when a filter matches no test, so the OK line is looked for as proof
    // that the test ran.
    EXPECT_NE(ran.out.find("[       OK ] Threads.LevelsCountFromTheProcessNiceness"),
              std::string::npos)
        << ran.out;
}

// Each way a thread can block in the layer; TerminateThread must reach it there.
struct BlockingCall {
    // Also becomes the test's name suffix, so it may hold only letters and digits and must differ
    // from case to case.
    const char* name;
    std::function<void()> block;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
// raw bytes.
void PrintTo(const BlockingCall& call, std::ostream* os) {
    *os << call.name;
}

class TerminateBlocked : public ::testing::TestWithParam<BlockingCall> {};

// The thread takes both locks before it sets ready, so they are certain to be held when it is
// terminated. Once it has ended, try_lock from this thread succeeds only if the unwinding released
// them.
TEST_P(TerminateBlocked, UnwindsTheThreadAndReleasesItsScopedLocks) {
    std::mutex lock;
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    std::atomic<bool> unwound{false};
    ScopedHandle ready(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Thread thread([&]() -> unsigned {
        std::lock_guard held(lock);
        std::lock_guard heldSection(section.mutex);
        Unwound guard{unwound};
        SetEvent(ready);
        GetParam().block();
        return 1;  // not reached
    });
    ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
    Sleep(100);  // into the blocking call
    ASSERT_TRUE(TerminateThread(thread.handle, 77));
    ASSERT_TRUE(thread.Ended(5000)) << "the blocked call was not woken";
    EXPECT_EQ(thread.ExitCode(), 77u);
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(section.mutex.try_lock());
    section.mutex.unlock();
    DeleteCriticalSection(&section);
}

// A fake port with no time-outs, on which reads and comm event waits block for ever.
HANDLE OpenSilentFake(const char* name, bool overlapped) {
    RegisterFakeDevice(name);
    HANDLE port = OpenRaw(name, overlapped);
    // All fields zero means that no time-outs are used.
    COMMTIMEOUTS none{};
    SetCommTimeouts(port, &none);
    return port;
}

const BlockingCall kBlockingCalls[] = {
    {"Sleep", [] { Sleep(INFINITE); }},
    {"WaitForSingleObject",
     [] {
         ScopedHandle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
         WaitForSingleObject(never, INFINITE);
     }},
    {"ReadFile",
     [] {
         ScopedHandle port(OpenSilentFake("fake:terminate-read", false));
         char buffer[4];
         DWORD count = 0;
         ReadFile(port, buffer, 4, &count, nullptr);
     }},
    {"WriteFile",
     [] {
         // Declared before the port, so the port is closed first. Nobody reads the other end, so
         // the 1,048,576 bytes fill what the terminal can hold and the write blocks.
         Pty pty;
         ScopedHandle port(OpenPort(pty.Path(), false));
         COMMTIMEOUTS none{};
         SetCommTimeouts(port, &none);
         const std::string data(1 << 20, 'x');  // more than the peer takes
         DWORD count = 0;
         WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &count, nullptr);
     }},
    {"WaitCommEvent",
     [] {
         ScopedHandle port(OpenSilentFake("fake:terminate-wait", false));
         SetCommMask(port, EV_RXCHAR);
         DWORD mask = 0;
         WaitCommEvent(port, &mask, nullptr);
     }},
    {"GetOverlappedResult",
     [] {
         // The read goes pending and returns; the thread then blocks in GetOverlappedResult, whose
         // last argument asks it to wait.
         ScopedHandle port(OpenSilentFake("fake:terminate-overlapped", true));
         char buffer[4];
         DWORD count = 0;
         Overlapped ov;
         ReadFile(port, buffer, 4, &count, ov.Get());
         GetOverlappedResult(port, ov.Get(), &count, TRUE);
     }},
    {"SendMessageA",
     [] {
         // A receiver on this thread that nobody serves: the send waits for ever.
         std::shared_ptr<QueueReceiver> receiver;
         // Built on a helper thread that is joined at once: the receiver exists before it is
         // registered, and the thread that made it is gone before the send.
         std::thread([&] { receiver = std::make_shared<QueueReceiver>(); }).join();
         const HWND window = RegisterWindow(receiver);
         // A guard rather than a call after the send, because termination leaves the block by
         // unwinding and would skip that call.
         struct Unregister {
             HWND window;
             ~Unregister() { UnregisterWindow(window); }
         } unregister{window};
         SendMessageA(window, WM_USER, 0, 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Layer, TerminateBlocked, ::testing::ValuesIn(kBlockingCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread terminated with an overlapped operation pending takes the operation with it,
// wherever it stands: the buffer and the records may have lived on its stack.
enum class TerminatedAt {
    kBeforeTheWait,  // between the call that went pending and GetOverlappedResult
    kInTheWait,      // inside GetOverlappedResult
};

struct PendingCase {
    const char* name;
    bool commEvent;  // WaitCommEvent, else ReadFile
    TerminatedAt at;
};

void PrintTo(const PendingCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminatePending : public ::testing::TestWithParam<PendingCase> {};

// The buffer, the mask and the OVERLAPPED live in the test's frame, not the thread's, so they can
// be examined after the thread has gone. Data is fed only then: an operation that had survived
// would take it and write into them.
TEST_P(TerminatePending, OperationEndsWithItsThreadAndLeavesItsMemoryAlone) {
    const PendingCase& param = GetParam();
    // A device name for each case, so that no case sees another's bytes or pending operations.
    const std::string name = std::string("fake:terminate-pending-") + param.name;
    auto fake = RegisterFakeDevice(name);
    ScopedHandle port(OpenRaw(name, true));
    COMMTIMEOUTS none{};
    ASSERT_TRUE(SetCommTimeouts(port, &none));
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    // What the operation would write into.
    std::string buffer(4, '-');
    // A marker that must still be there at the end, like the dashes in the buffer.
    DWORD mask = 0xDEAD;
    Overlapped ov;
    // issued tells the test that the operation is pending; go lets the thread move on to
    // GetOverlappedResult in the kBeforeTheWait cases.
    std::promise<void> issued;
    std::promise<void> go;
    std::shared_future<void> goSignal = go.get_future().share();
    std::atomic<bool> endedOnUnwind{false};
    Thread thread([&]() -> unsigned {
        // Runs as the stack unwinds, before anything of the thread's has gone.
        struct SeenOnUnwind {
            Overlapped& ov;
            std::atomic<bool>& ended;
            // Samples the event during the unwinding itself. A check after the thread's end could
            // not tell whether the operation was finished before the stack went or after.
            ~SeenOnUnwind() { ended = ov.Signalled(); }
        } seen{ov, endedOnUnwind};
        DWORD count = 0;
        const BOOL done = param.commEvent ? WaitCommEvent(port, &mask, ov.Get())
                                          : ReadFile(port, buffer.data(), 4, &count, ov.Get());
        // An operation that completed or failed at once leaves issued unset; the test then times
        // out after 5 s and reports the exit code 1.
        if (done || GetLastError() != ERROR_IO_PENDING)
            return 1;
        issued.set_value();
        if (param.at == TerminatedAt::kBeforeTheWait)
            goSignal.wait();  // outside the layer: the termination is seen by the next call
        GetOverlappedResult(port, ov.Get(), &count, TRUE);
        return 2;
    });
    const bool pending =
        issued.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (pending && param.at == TerminatedAt::kInTheWait)
        Sleep(50);  // into the wait
    // Comes before go is set, so that a thread held at goSignal enters GetOverlappedResult with
    // its termination already requested.
    ASSERT_TRUE(TerminateThread(thread.handle, 5));
    go.set_value();
    ASSERT_TRUE(thread.Ended(5000));
    // Checked only now, because leaving the test earlier would destroy objects that the thread was
    // still using.
    ASSERT_TRUE(pending) << "the operation did not go pending, exit code " << thread.ExitCode();
    EXPECT_EQ(thread.ExitCode(), 5u);
    EXPECT_TRUE(endedOnUnwind) << "the operation was still pending as its thread unwound";
    DWORD count = 0;
    // FALSE asks for the result without waiting: the operation must already be over, and marked as
    // aborted.
    EXPECT_FALSE(GetOverlappedResult(port, ov.Get(), &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    fake->Feed({'a', 'b', 'c', 'd'});
    Overlapped nextOv;
    if (param.commEvent) {
        DWORD nextMask = 0;
        // Must succeed at once, without going pending, as the fed bytes are already there for it.
        ASSERT_TRUE(WaitCommEvent(port, &nextMask, nextOv.Get())) << GetLastError();
        EXPECT_EQ(nextMask, EV_RXCHAR);
    } else {
        char next[4] = {};
        ASSERT_TRUE(ReadFile(port, next, 4, &count, nextOv.Get())) << GetLastError();
        EXPECT_EQ(std::string(next, count), "abcd") << "the bytes went to the terminated read";
    }
    // Checked after the feed, since a surviving operation would have had nothing to write before
    // it.
    EXPECT_EQ(buffer, "----");
    EXPECT_EQ(mask, 0xDEADu);
}

const PendingCase kPendingCases[] = {
    {"ReadBeforeTheWait", false, TerminatedAt::kBeforeTheWait},
    {"ReadInTheWait", false, TerminatedAt::kInTheWait},
    {"CommEventBeforeTheWait", true, TerminatedAt::kBeforeTheWait},
    {"CommEventInTheWait", true, TerminatedAt::kInTheWait},
};

INSTANTIATE_TEST_SUITE_P(Layer, TerminatePending, ::testing::ValuesIn(kPendingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Events, ManualStaysSetAutoIsTakenByOneWait) {
    ScopedHandle manual(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // Auto-reset and created set: the first wait below takes the signal, and the second finds it
    // gone.
    ScopedHandle automatic(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    // A time-out of 0 polls the event without blocking.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
}

TEST(Events, WaitsEndBySignalOrAfterTheirTimeout) {
    ScopedHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
    // 90 rather than 100 allows for clock rounding, and the wide upper limit for a busy machine.
    EXPECT_GE(MsSince(start), 90);
    EXPECT_LT(MsSince(start), 2000);

    std::thread setter([&] {
        Sleep(50);
        SetEvent(event);
    });
    start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    // Far below the 10000 ms time-out, so the wait was ended by the signal sent after about 50 ms.
    EXPECT_LT(MsSince(start), 5000);
    setter.join();

    start = Clock::now();
    Sleep(100);
    EXPECT_GE(MsSince(start), 90);
}

TEST(Handles, StaleAndForeignHandlesAreRefused) {
    // A plain HANDLE, not a ScopedHandle, because the test closes it itself and goes on using the
    // stale value.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    // Created after the event was closed: if the stale value were given out again, it would now
    // name this thread and the second CloseHandle would succeed.
    Thread thread([] { return 0u; });
    ASSERT_TRUE(thread.Ended(5000));
    DCB dcb{};
    DWORD code = 0;
    // Each entry returns true if the call accepted the handle. Calls that do not report failure as
    // FALSE are compared with their own failure value, WAIT_FAILED or -1 as a DWORD.
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"CloseHandle twice", [&] { return CloseHandle(event); }},
        {"SetEvent closed", [&] { return SetEvent(event); }},
        {"SetEvent on a thread", [&] { return SetEvent(thread.handle); }},
        {"WaitForSingleObject closed",
         [&] { return WaitForSingleObject(event, 0) != WAIT_FAILED; }},
        {"ResumeThread on an event", [&] { return ResumeThread(event) != static_cast<DWORD>(-1); }},
        {"GetExitCodeThread on an event", [&] { return GetExitCodeThread(event, &code); }},
        {"GetCommState on a thread", [&] { return GetCommState(thread.handle, &dcb); }},
        {"CloseHandle null", [&] { return CloseHandle(nullptr); }},
        {"CloseHandle invalid", [&] { return CloseHandle(INVALID_HANDLE_VALUE); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call());
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

}  // namespace
}  // namespace korvane::platform::test
