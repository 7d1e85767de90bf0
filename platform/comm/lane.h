// Worker lanes: the threads on which overlapped operations that could not finish at once
// go on. A file has one lane per kind of operation (read, write, comm event wait), so
// operations of one kind run one after another in the order they were issued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane::platform::detail {

// Runs queued jobs one after another on a thread of its own, made on first use.
class Lane {
public:
    Lane() = default;
    ~Lane() { Stop(); }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // False when the lane has stopped, or no thread or no memory could be had: the caller
    // then fails the operation.
    bool Post(std::function<void()> job);

    // Runs what is queued (the jobs see their file closed and end at once), then joins.
    void Stop();

private:
    void Loop();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopped = false;
    std::thread m_thread;
};

}  // namespace korvane::platform::detail
