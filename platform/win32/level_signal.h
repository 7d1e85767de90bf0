// A flag that poll() can watch: its eventfd is readable exactly while the flag is set.
//
// Waiters poll the descriptor together with their own wake descriptor and then confirm
// the flag under the lock, so a set flag is never missed, a clear one never wakes anyone,
// and the lock orders the setter's writes before the waiter's reads.
#pragma once

#include <memory>
#include <mutex>

namespace korvane::platform::detail {

class LevelSignal {
public:
    // Null when no descriptor can be had (the process is out of them).
    static std::unique_ptr<LevelSignal> Create(bool initiallySet = false);
    ~LevelSignal();
    LevelSignal(const LevelSignal&) = delete;
    LevelSignal& operator=(const LevelSignal&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Clears the flag if it was set and says whether it was (for auto-reset waits).
    bool TryTake();
    int Fd() const { return m_fd; }

private:
    explicit LevelSignal(int fd) : m_fd(fd) {}
    void SetLocked();
    void ResetLocked();

    mutable std::mutex m_mutex;
    bool m_set = false;
    int m_fd;
};

}  // namespace korvane::platform::detail
