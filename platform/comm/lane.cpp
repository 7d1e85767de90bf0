// Worker lanes of the comm files (see lane.h).
#include "platform/comm/lane.h"

namespace korvane::platform::detail {

bool Lane::Post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return false;
        try {
            if (!m_thread.joinable())
                m_thread = std::thread([this] { Loop(); });
            m_jobs.push_back(std::move(job));
        } catch (...) {  // no thread or no memory
            return false;
        }
    }
    // After the lock, which the woken thread takes at once.
    m_ready.notify_one();
    return true;
}

void Lane::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_ready.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void Lane::Loop() {
    for (;;) {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_stopped || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
    }
}

}  // namespace korvane::platform::detail
