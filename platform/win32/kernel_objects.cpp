// Handle table, thread contexts, events, waits and Sleep.
#include "platform/win32/kernel_objects.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <unordered_map>

#include "platform/win32/trace.h"

namespace korvane::platform::detail {
namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;
// Name of the innermost Win32 call the thread is in, kept by CallName and read by Fail. It is null
// outside such calls.
thread_local const char* t_callName = nullptr;
thread_local std::shared_ptr<ThreadContext> t_context;

// Function-local and never destroyed: threads may still use them while the process ends.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 0x10000;  // values are never reused, so a stale handle stays stale
};
HandleTable& Handles() {
    static auto* table = new HandleTable;
    return *table;
}

// Finds a message queue by thread id. The weak pointers keep no queue alive: each ThreadContext
// owns its own queue and removes the entry when it is destroyed.
struct QueueRegistry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::weak_ptr<MessageQueue>> queues;
};
QueueRegistry& Queues() {
    static auto* registry = new QueueRegistry;
    return *registry;
}

// Ids run 0x100, 0x104, 0x108 and so on. The atomic add gives threads starting at the same moment
// different ids.
DWORD NextThreadId() {
    static std::atomic<DWORD> next{0x100};
    return next.fetch_add(4);
}

// Splits a duration into whole seconds and the nanoseconds left over: 1.5 s becomes {1,
// 500000000}. The duration must not be negative, which PollUntil ensures by returning on a
// deadline already reached.
timespec ToTimespec(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The signal must not be null, since ChangeEvent calls through it unchecked; CreateEventA tests it
// before building the object.
class EventObject : public KernelObject {
public:
    EventObject(std::unique_ptr<LevelSignal> signal, bool manualReset)
        : m_signal(std::move(signal)), m_manualReset(manualReset) {}
    LevelSignal* WaitSignal() override { return m_signal.get(); }
    bool AutoReset() const override { return !m_manualReset; }

private:
    std::unique_ptr<LevelSignal> m_signal;
    bool m_manualReset;
};

}  // namespace

Deadline DeadlineAfter(DWORD milliseconds) {
    if (milliseconds == INFINITE)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

ThreadContext::ThreadContext() : m_id(NextThreadId()) {}

ThreadContext::~ThreadContext() {
    // Does nothing if CheckTermination has already cancelled the work, because the list was
    // emptied then.
    CancelOwnedWork();
    if (m_queue) {
        auto& registry = Queues();
        std::lock_guard lock(registry.mutex);
        registry.queues.erase(m_id);
    }
}

void ThreadContext::Wake() {
    m_wake.Raise();
}

void ThreadContext::DrainWake() {
    m_wake.Drain();
}

void ThreadContext::RequestTermination() {
    // The flag must be stored before the wake. A thread woken first could drain the descriptor,
    // see no request and go back to an endless poll.
    m_terminate.store(true);
    Wake();
}

void ThreadContext::Own(const std::shared_ptr<PendingWork>& work) {
    std::lock_guard lock(m_workMutex);
    // Dropping the expired entries here keeps the list from growing with every operation the
    // thread has ever started.
    std::erase_if(m_work, [](const auto& owned) { return owned.expired(); });
    m_work.push_back(work);
}

void ThreadContext::CancelOwnedWork() {
    std::vector<std::weak_ptr<PendingWork>> work;
    {
        std::lock_guard lock(m_workMutex);
        // Taking the list out under the lock lets Cancel, which may block until the work has
        // ended, run without holding m_workMutex. It also makes a second call find nothing to do.
        work.swap(m_work);
    }
    for (const auto& owned : work) {
        // The locked pointer keeps the work alive through Cancel even if whatever runs it lets go
        // meanwhile.
        if (const auto live = owned.lock(); live && !live->Ended())
            live->Cancel();
    }
}

// With create false, a thread that has no queue yet gets null. Locks are taken in the order
// m_queueMutex, then the registry's mutex; keep to it, as the opposite order elsewhere could
// deadlock.
std::shared_ptr<MessageQueue> ThreadContext::Queue(bool create) {
    std::lock_guard lock(m_queueMutex);
    if (!m_queue && create) {
        auto queue = std::make_shared<MessageQueue>();
        queue->ready = LevelSignal::Create();
        // m_queue is still unset here, so a later call tries again from the start.
        if (!queue->ready)
            return nullptr;
        m_queue = queue;
        auto& registry = Queues();
        std::lock_guard registryLock(registry.mutex);
        registry.queues[m_id] = m_queue;
    }
    return m_queue;
}

// A thread that adopted no context gets one on first use. Adoption therefore has to come first: a
// later one replaces the context, and with it the id and wake descriptor that others may already
// know.
ThreadContext& CurrentThread() {
    if (!t_context)
        t_context = std::make_shared<ThreadContext>();
    return *t_context;
}

void AdoptThreadContext(std::shared_ptr<ThreadContext> context) {
    t_context = std::move(context);
}

std::shared_ptr<MessageQueue> FindThreadQueue(DWORD threadId) {
    auto& registry = Queues();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.queues.find(threadId);
    // Yields null also when the entry is still there but its queue has already gone.
    return it == registry.queues.end() ? nullptr : it->second.lock();
}

bool CheckTermination() {
    // Reads t_context directly so that a mere check does not create a context. A thread without
    // one cannot have been asked to end.
    if (!t_context || !t_context->TerminationRequested())
        return false;
    t_context->CancelOwnedWork();
    // An exception escaping a destructor during unwinding would end the process through
    // std::terminate, so the caller gets a result instead.
    if (std::uncaught_exceptions() > 0)
        return true;
    throw ThreadTermination{};
}

PollResult PollUntil(std::vector<pollfd>& fds, const Deadline& deadline) {
    if (CheckTermination())
        return PollResult::kGiveUp;
    ThreadContext& self = CurrentThread();
    fds.push_back(pollfd{self.WakeFd(), POLLIN, 0});
    // Removes the wake entry on every way out, including the throw from CheckTermination below, so
    // the caller's vector comes back at its original length.
    struct PopWake {
        std::vector<pollfd>& fds;
        ~PopWake() { fds.pop_back(); }
    } popWake{fds};
    for (;;) {
        timespec remaining{};
        const timespec* timeout = nullptr;
        if (deadline) {
            // Worked out afresh on each pass, so interruptions do not stretch the wait: with a 100
            // ms limit and a signal after 30 ms, the next poll gets about 70 ms.
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return PollResult::kTimeout;
            remaining = ToTimespec(left);
            timeout = &remaining;
        }
        const int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return PollResult::kGiveUp;
        }
        if (n == 0)
            continue;  // the deadline is checked at the top
        if (fds.back().revents != 0) {
            // Drain first, then check. A request arriving after the drain makes the descriptor
            // readable again, while one before it has already set the flag, so neither is lost. An
            // ordinary Wake falls through to kChanged, and the caller must re-check its own
            // condition.
            self.DrainWake();
            if (CheckTermination())
                return PollResult::kGiveUp;
        }
        return PollResult::kChanged;
    }
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    const std::uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> FindHandle(HANDLE handle) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    const auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> FindHandleIf(HANDLE handle, bool (*accept)(const KernelObject&)) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    const auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.objects.end() || !accept(*it->second))
        return nullptr;
    return it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    const auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.objects.end())
        return nullptr;
    // The reference moves out to the caller, so if it is the last one, the object's destructor
    // runs after the table's lock is released.
    auto object = std::move(it->second);
    table.objects.erase(it);
    return object;
}

// Saves the name already in place and the destructor restores it, so calls nest: after an inner
// call returns, a failure is again traced under the outer name.
CallName::CallName(const char* name) noexcept : m_outer(t_callName) {
    t_callName = name;
}

CallName::~CallName() {
    t_callName = m_outer;
}

std::shared_ptr<KernelObject> FindEvent(HANDLE handle) {
    return FindHandleAs<EventObject>(handle);
}

// Callers that do not return BOOL ignore the result and return their own failure value, such as
// nullptr or WAIT_FAILED.
BOOL Fail(DWORD error) {
    t_lastError = error;
    if (TraceOn() && error != ERROR_IO_PENDING && error != ERROR_IO_INCOMPLETE) {
        TraceLine("%s failed: error %u %s", t_callName ? t_callName : "a call",
                  static_cast<unsigned>(error), ErrorName(error));
    }
    return FALSE;
}

DWORD Win32ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBUSY:
        // On Linux EWOULDBLOCK and EAGAIN are the same number, so EAGAIN lands here too and cannot
        // have a case of its own.
        case EWOULDBLOCK:
            return ERROR_SHARING_VIOLATION;
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOTTY:
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EIO:
        case ENXIO:
        case ENODEV:
            return ERROR_BAD_COMMAND;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace korvane::platform::detail

using namespace korvane::platform::detail;

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD error) {
    t_lastError = error;
}

BOOL CloseHandle(HANDLE handle) {
    const CallName call("CloseHandle");
    auto object = RemoveHandle(handle);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    // Runs outside the table's lock. A wait in progress holds its own reference, so the object and
    // its descriptor outlive the close until that wait returns.
    object->OnClose();
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    const CallName call("CreateEventA");
    if (name != nullptr) {  // named events are shared between processes: not offered here
        Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto signal = LevelSignal::Create(initialState != FALSE);
    if (!signal) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return InsertHandle(std::make_shared<EventObject>(std::move(signal), manualReset != FALSE));
}

namespace {

// Shared body of SetEvent and ResetEvent, which differ only in the member function passed. A
// handle to another kind of object is refused like an unknown one.
BOOL ChangeEvent(HANDLE event, void (LevelSignal::*change)()) {
    auto object = FindHandleAs<EventObject>(event);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    (object->WaitSignal()->*change)();
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE event) {
    const CallName call("SetEvent");
    return ChangeEvent(event, &LevelSignal::Set);
}

BOOL ResetEvent(HANDLE event) {
    const CallName call("ResetEvent");
    return ChangeEvent(event, &LevelSignal::Reset);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const CallName call("WaitForSingleObject");
    CheckTermination();
    auto object = FindHandle(handle);
    LevelSignal* signal = object ? object->WaitSignal() : nullptr;
    if (!signal) {
        Fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const bool autoReset = object->AutoReset();
    // An auto-reset event is tested and cleared in one step, so one Set releases one waiter. If
    // two wake together, the loser sees false and polls again under the same deadline.
    const auto taken = [&] { return autoReset ? signal->TryTake() : signal->IsSet(); };
    const Deadline deadline = DeadlineAfter(milliseconds);
    std::vector<pollfd> fds;
    for (;;) {
        if (taken())
            return WAIT_OBJECT_0;
        fds.assign(1, pollfd{signal->Fd(), POLLIN, 0});
        switch (PollUntil(fds, deadline)) {
            case PollResult::kChanged:
                break;
            case PollResult::kTimeout:
                // The event may have been set between the last test and the deadline, so it gets
                // one more look before a timeout is reported.
                return taken() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            case PollResult::kGiveUp:
                Fail(ERROR_OPERATION_ABORTED);
                return WAIT_FAILED;
        }
    }
}

void Sleep(DWORD milliseconds) {
    CheckTermination();
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    const Deadline deadline = DeadlineAfter(milliseconds);
    std::vector<pollfd> fds;
    // A wake without a termination request gives kChanged and the sleep resumes until the same
    // deadline. INFINITE has none, so that sleep ends only through termination or a failed poll.
    while (PollUntil(fds, deadline) == PollResult::kChanged) {
    }
}
