// An eventfd as a flag that poll() can watch, and LevelSignal, a flag that is readable
// exactly while it is set.
//
// Waiters poll the descriptor together with their own wake descriptor and then confirm
// the flag under the lock, so a set flag is never missed, a clear one never wakes anyone,
// and the lock orders the setter's writes before the waiter's reads.
#pragma once

#include <memory>
#include <mutex>

namespace korvane::platform::detail {

// A non-blocking, close-on-exec eventfd: Raise makes it readable, Drain unreadable again.
class EventFd {
public:
    EventFd();  // Valid() is false when no descriptor can be had
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Raise();
    void Drain();

private:
    const int m_fd;
};

class LevelSignal {
public:
    // Null when no descriptor can be had (the process is out of them).
    static std::unique_ptr<LevelSignal> Create(bool initiallySet = false);
    LevelSignal(const LevelSignal&) = delete;
    LevelSignal& operator=(const LevelSignal&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Clears the flag if it was set and says whether it was (for auto-reset waits).
    bool TryTake();
    int Fd() const { return m_fd.Fd(); }

private:
    LevelSignal() = default;
    void SetLocked();
    void ResetLocked();

    mutable std::mutex m_mutex;
    bool m_set = false;
    EventFd m_fd;
};

}  // namespace korvane::platform::detail
