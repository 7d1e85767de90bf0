// Threads in the run-time library's form, on pthreads.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/win32/kernel_objects.h"

namespace korvane::platform::detail {
namespace {

thread_local bool t_startedHere = false;

constexpr int kHighestNice = -20;
constexpr int kLowestNice = 19;

// Windows levels run from -15 (idle) to 15 (time critical) relative to the process's
// class; here they are steps of 5 in nice value relative to the process's niceness, so
// that a niced process's normal threads are still normal.
int NiceOffsetFromPriority(int priority) {
    return std::clamp(-priority * 5, kHighestNice, kLowestNice);
}

int PriorityFromNiceOffset(int offset) {
    if (offset <= kHighestNice)
        return 15;
    if (offset >= kLowestNice)
        return -15;
    return -offset / 5;
}

// The niceness the process runs at: its main thread's, which `nice` and `renice` set.
int ProcessNice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return nice == -1 && errno != 0 ? 0 : nice;
}

class ThreadObject : public KernelObject {
public:
    ThreadObject(ThreadStartRoutine start, void* argument, bool suspended,
                 std::unique_ptr<LevelSignal> done)
        : m_start(start),
          m_argument(argument),
          m_done(std::move(done)),
          m_context(std::make_shared<ThreadContext>()),
          m_suspendCount(suspended ? 1 : 0),
          m_baseNice(ProcessNice()),
          m_nice(m_baseNice) {}

    LevelSignal* WaitSignal() override { return m_done.get(); }
    ThreadContext& Context() { return *m_context; }

    static void* Run(void* raw) {
        std::shared_ptr<ThreadObject> self(
            std::move(*static_cast<std::shared_ptr<ThreadObject>*>(raw)));
        delete static_cast<std::shared_ptr<ThreadObject>*>(raw);
        self->Body();
        return nullptr;
    }

    DWORD Resume() {
        std::lock_guard lock(m_mutex);
        const DWORD previous = m_suspendCount;
        if (m_suspendCount > 0 && --m_suspendCount == 0)
            m_context->Wake();
        return previous;
    }

    BOOL SetPriority(int priority) {
        const int nice =
            std::clamp(m_baseNice + NiceOffsetFromPriority(priority), kHighestNice, kLowestNice);
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return TRUE;
        if (m_tid == 0) {  // not yet running: the thread applies it when it starts
            m_nice = nice;
            return TRUE;
        }
        // The thread marks itself ended under this lock before it exits, so its id is
        // still its own here.
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(m_tid), nice) != 0) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        m_lastPriority = LevelOf(nice);
        return TRUE;
    }

    // The thread's level as the system has it; before the thread runs, the level it will
    // be given; after it has ended, the last level it had.
    int Priority() {
        std::lock_guard lock(m_mutex);
        if (!m_ended && m_tid != 0) {
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(m_tid));
            if (nice != -1 || errno == 0)
                m_lastPriority = LevelOf(nice);
        } else if (m_tid == 0) {
            return LevelOf(m_nice);
        }
        return m_lastPriority;
    }

    void Terminate(DWORD exitCode) {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended || m_terminated)
                return;
            m_terminated = true;
            m_terminateCode = exitCode;
        }
        m_context->RequestTermination();
    }

    DWORD ExitCode() {
        std::lock_guard lock(m_mutex);
        return m_ended ? m_exitCode : STILL_ACTIVE;
    }

private:
    void Body() {
        AdoptThreadContext(m_context);
        t_startedHere = true;
        {
            std::lock_guard lock(m_mutex);
            m_tid = ::gettid();
            // A new thread has its creator's niceness, which need not be the process's.
            errno = 0;
            int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(m_tid));
            if (nice == -1 && errno != 0)
                nice = m_baseNice;
            if (nice != m_nice &&
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(m_tid), m_nice) == 0)
                nice = m_nice;
            m_lastPriority = LevelOf(nice);
        }
        unsigned code = 0;
        bool terminated = false;
        try {
            if (WaitUntilResumed()) {
                code = m_start(m_argument);
            } else {
                terminated = true;
            }
        } catch (const ThreadExit& exit) {
            code = exit.code;
        } catch (const ThreadTermination&) {
            terminated = true;
        }
        m_context->CancelOwnedWork();  // what the start routine left pending
        {
            std::lock_guard lock(m_mutex);
            m_exitCode = terminated ? m_terminateCode : code;
            m_ended = true;
        }
        m_done->Set();
    }

    int LevelOf(int nice) const { return PriorityFromNiceOffset(nice - m_baseNice); }

    // False when the thread was terminated before it was resumed.
    bool WaitUntilResumed() {
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_terminated)
                    return false;
                if (m_suspendCount == 0)
                    return true;
            }
            PollUntil(fds, std::nullopt);  // throws once terminated
        }
    }

    const ThreadStartRoutine m_start;
    void* const m_argument;
    const std::unique_ptr<LevelSignal> m_done;
    const std::shared_ptr<ThreadContext> m_context;
    std::mutex m_mutex;
    DWORD m_suspendCount;
    pid_t m_tid = 0;
    const int m_baseNice;  // a thread at THREAD_PRIORITY_NORMAL has it
    int m_nice;            // before the thread runs: the niceness it is to start with
    bool m_terminated = false;
    DWORD m_terminateCode = 0;
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
    int m_lastPriority = THREAD_PRIORITY_NORMAL;
};

}  // namespace
}  // namespace korvane::platform::detail

using namespace korvane::platform::detail;

std::uintptr_t _beginthreadex(void*, unsigned stackSize, ThreadStartRoutine start, void* argument,
                              unsigned flags, unsigned* threadId) {
    const CallName call("_beginthreadex");
    if (start == nullptr) {
        errno = EINVAL;
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto done = LevelSignal::Create();
    if (!done) {
        errno = EAGAIN;
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    auto object = std::make_shared<ThreadObject>(start, argument, (flags & CREATE_SUSPENDED) != 0,
                                                 std::move(done));
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        ::pthread_attr_setstacksize(&attributes,
                                    std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN));
    }
    auto* startArgument = new std::shared_ptr<ThreadObject>(object);
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attributes, &ThreadObject::Run, startArgument);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete startArgument;
        errno = error;
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (threadId)
        *threadId = object->Context().Id();
    return reinterpret_cast<std::uintptr_t>(InsertHandle(object));
}

void _endthreadex(unsigned exitCode) {
    CurrentThread().CancelOwnedWork();
    if (t_startedHere)
        throw ThreadExit{exitCode};
    ::pthread_exit(nullptr);
}

DWORD ResumeThread(HANDLE thread) {
    const CallName call("ResumeThread");
    auto object = FindHandleAs<ThreadObject>(thread);
    if (!object) {
        Fail(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    return object->Resume();
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    const CallName call("SetThreadPriority");
    auto object = FindHandleAs<ThreadObject>(thread);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    if (priority < -15 || priority > 15)
        return Fail(ERROR_INVALID_PARAMETER);
    return object->SetPriority(priority);
}

int GetThreadPriority(HANDLE thread) {
    const CallName call("GetThreadPriority");
    auto object = FindHandleAs<ThreadObject>(thread);
    if (!object) {
        Fail(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return object->Priority();
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    const CallName call("TerminateThread");
    auto object = FindHandleAs<ThreadObject>(thread);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    object->Terminate(exitCode);
    if (&object->Context() == &CurrentThread())
        CheckTermination();  // ends the caller itself
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    const CallName call("GetExitCodeThread");
    auto object = FindHandleAs<ThreadObject>(thread);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    if (!exitCode)
        return Fail(ERROR_INVALID_PARAMETER);
    *exitCode = object->ExitCode();
    return TRUE;
}

DWORD GetCurrentThreadId() {
    return CurrentThread().Id();
}
