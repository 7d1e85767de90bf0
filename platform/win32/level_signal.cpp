#include "platform/win32/level_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvane::platform::detail {

std::unique_ptr<LevelSignal> LevelSignal::Create(bool initiallySet) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<LevelSignal> signal(new LevelSignal(fd));
    if (initiallySet)
        signal->Set();
    return signal;
}

LevelSignal::~LevelSignal() {
    ::close(m_fd);
}

void LevelSignal::SetLocked() {
    if (m_set)
        return;
    const std::uint64_t one = 1;
    // The counter is at most 1, so the write cannot find it full.
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_set = true;
}

void LevelSignal::ResetLocked() {
    if (!m_set)
        return;
    std::uint64_t value = 0;
    while (::read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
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

bool LevelSignal::TryTake() {
    std::lock_guard lock(m_mutex);
    const bool was = m_set;
    ResetLocked();
    return was;
}

}  // namespace korvane::platform::detail
