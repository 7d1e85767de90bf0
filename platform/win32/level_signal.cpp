/*
 * Keeps a flag and an eventfd in step so that a thread can both test the flag and poll for it. Set
 * and Reset change the two together under one mutex, and the descriptor is touched only when the
 * flag really changes.
 */
#include "platform/win32/level_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvane::platform::detail {

EventFd::EventFd() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void EventFd::Raise() {
    if (m_fd < 0)
        return;
    const std::uint64_t one = 1;
    // The counter would have to reach 2^64 - 1 to be full.
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EventFd::Drain() {
    if (m_fd < 0)
        return;
    std::uint64_t value = 0;
    // One read zeroes the counter however many raises came before. On an empty counter it fails
    // with EAGAIN, which ends the loop.
    while (::read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

std::unique_ptr<LevelSignal> LevelSignal::Create(bool initiallySet) {
    std::unique_ptr<LevelSignal> signal(new LevelSignal());
    if (!signal->m_fd.Valid())
        return nullptr;
    if (initiallySet)
        signal->Set();
    return signal;
}

void LevelSignal::SetLocked() {
    if (m_set)
        return;
    m_fd.Raise();
    m_set = true;
}

void LevelSignal::ResetLocked() {
    if (!m_set)
        return;
    m_fd.Drain();
    m_set = false;
}

void LevelSignal::Set() {
    std::lock_guard lock(m_mutex);
    SetLocked();
}

void LevelSignal::Reset() {
    std::lock_guard lock(m_mutex);
    ResetLocked();
}

bool LevelSignal::IsSet() const {
    std::lock_guard lock(m_mutex);
    return m_set;
}

// Test and clear share one lock, so of several competing threads one gets true for each Set.
bool LevelSignal::TryTake() {
    std::lock_guard lock(m_mutex);
    const bool was = m_set;
    ResetLocked();
    return was;
}

}  // namespace korvane::platform::detail
