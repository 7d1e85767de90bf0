// Internals shared by the platform's implementation files: the handle table, the
// per-thread context (id, wake descriptor, termination request, message queue) and the one
// poll() wait that every blocking call goes through.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win32/level_signal.h"
#include "platform/win32/win32.h"

namespace korvane::platform::detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // nullopt: no limit

Deadline DeadlineAfter(DWORD milliseconds);  // INFINITE gives no limit

// Unwinds a thread that TerminateThread has ended. Deliberately not a std::exception, so
// that handlers for those let it pass; the thread's start routine catches it.
struct ThreadTermination {};
// Unwinds a thread that called _endthreadex.
struct ThreadExit {
    unsigned code;
};

struct MessageQueue {
    std::mutex mutex;
    std::deque<MSG> messages;
    std::unique_ptr<LevelSignal> ready;  // set while messages is not empty
};

// Work that a thread has started and that uses the thread's memory until it ends: a
// pending overlapped operation writes into its caller's buffer and records, which may
// live on the caller's stack.
class PendingWork {
public:
    virtual ~PendingWork() = default;
    virtual bool Ended() const = 0;
    // Ends the work and returns only once it has let go of the thread's memory.
    virtual void Cancel() = 0;
};

class ThreadContext {
public:
    ThreadContext();
    ~ThreadContext();
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    DWORD Id() const { return m_id; }
    int WakeFd() const { return m_wake.Fd(); }
    // Makes the thread's current (or next) poll return.
    void Wake();
    void DrainWake();
    void RequestTermination();
    bool TerminationRequested() const { return m_terminate.load(); }
    // The thread's message queue, made on first use as PeekMessageA does on Windows.
    std::shared_ptr<MessageQueue> Queue(bool create);

    // The thread owns work until the work ends. However the thread unwinds (terminated
    // wherever it stands, _endthreadex, the end of its start routine or of a thread of
    // another kind), the work that has not ended is cancelled before the thread's stack
    // goes. The work must be kept alive by whatever runs it until it ends. Own may throw
    // std::bad_alloc; the work is then not owned.
    void Own(const std::shared_ptr<PendingWork>& work);
    void CancelOwnedWork();

private:
    const DWORD m_id;
    EventFd m_wake;
    std::atomic<bool> m_terminate{false};
    std::mutex m_queueMutex;
    std::shared_ptr<MessageQueue> m_queue;
    std::mutex m_workMutex;
    // Held by whatever runs the work; entries that have gone are dropped at the next Own.
    std::vector<std::weak_ptr<PendingWork>> m_work;
};

ThreadContext& CurrentThread();
// Makes context the calling thread's own (a thread started by _beginthreadex).
void AdoptThreadContext(std::shared_ptr<ThreadContext> context);
// The queue of a live thread that has one, else null.
std::shared_ptr<MessageQueue> FindThreadQueue(DWORD threadId);

// Throws ThreadTermination when the calling thread has been terminated, after cancelling
// the work it owns. A thread already unwinding (in a destructor on the way out) is not
// thrown at again; then it returns true and the call gives up at once instead.
bool CheckTermination();

enum class PollResult {
    kChanged,  // something may have changed: re-check
    kTimeout,  // the deadline passed
    kGiveUp,   // terminated while unwinding, or poll() failed
};
// Waits in poll() until one of fds is ready, the deadline passes or the thread is woken.
// Always watches the calling thread's wake descriptor (removed again before returning).
PollResult PollUntil(std::vector<pollfd>& fds, const Deadline& deadline);

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // What WaitForSingleObject waits on; null for objects that cannot be waited on.
    virtual LevelSignal* WaitSignal() { return nullptr; }
    virtual bool AutoReset() const { return false; }
    // The handle has been removed from the table.
    virtual void OnClose() {}
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> FindHandle(HANDLE handle);
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);
// The object if accept says yes, tested under the table's lock: a lookup of the wrong type
// never holds a reference (a file's last one must not end up on the file's own lane).
std::shared_ptr<KernelObject> FindHandleIf(HANDLE handle, bool (*accept)(const KernelObject&));
template <class T>
std::shared_ptr<T> FindHandleAs(HANDLE handle) {
    return std::static_pointer_cast<T>(FindHandleIf(handle, [](const KernelObject& object) {
        return dynamic_cast<const T*>(&object) != nullptr;
    }));
}

// The event behind a handle, or null when the handle is not an event.
std::shared_ptr<KernelObject> FindEvent(HANDLE handle);

// Names the Win32 call that the calling thread is in, for the trace of its failure.
class CallName {
public:
    explicit CallName(const char* name) noexcept;
    ~CallName();
    CallName(const CallName&) = delete;
    CallName& operator=(const CallName&) = delete;

private:
    const char* m_outer;
};

// Sets the last error and returns FALSE. With the trace on, a failure of the call named
// by CallName is traced (ERROR_IO_PENDING and ERROR_IO_INCOMPLETE are no failures).
BOOL Fail(DWORD error);
DWORD Win32ErrorFromErrno(int error);

}  // namespace korvane::platform::detail
