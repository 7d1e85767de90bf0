#include "platform/win32/queue_receiver.h"

#include <new>
#include <utility>

#include "platform/win32/kernel_objects.h"

namespace korvane::platform {

QueueReceiver::QueueReceiver(Handler handler)
    : m_threadId(GetCurrentThreadId()),
      m_handler(std::move(handler)),
      m_ready(detail::LevelSignal::Create()) {
    if (!m_ready)
        throw std::bad_alloc();
}

bool QueueReceiver::PostTask(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_tasks.push_back(std::move(task));
    }
    // Outside the lock, which the woken receiver takes at once. A set that comes after the
    // receiver has taken the task only makes it look once more (see WaitMessage).
    m_ready->Set();
    return true;
}

LRESULT QueueReceiver::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    m_dispatched = ReceivedMessage{message, wParam, lParam};
    return m_handler ? m_handler(message, wParam, lParam) : 0;
}

std::optional<std::function<void()>> QueueReceiver::PopTask() {
    std::lock_guard lock(m_mutex);
    if (m_tasks.empty())
        return std::nullopt;
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    return task;
}

std::optional<ReceivedMessage> QueueReceiver::RunTask(std::function<void()>& task) {
    m_dispatched.reset();
    task();
    return std::exchange(m_dispatched, std::nullopt);
}

std::optional<ReceivedMessage> QueueReceiver::WaitMessage(DWORD timeoutMs) {
    const detail::Deadline deadline = detail::DeadlineAfter(timeoutMs);
    std::vector<pollfd> fds;
    for (;;) {
        while (auto task = PopTask()) {
            if (auto message = RunTask(*task))
                return message;
        }
        // Cleared only once the queue is empty, and looked at again: a task posted after
        // the clear sets it anew. Clearing after the tasks keeps the receiver off the
        // signal while the poster may still be setting it.
        m_ready->Reset();
        if (PendingCount() != 0)
            continue;
        fds.assign(1, pollfd{m_ready->Fd(), POLLIN, 0});
        if (detail::PollUntil(fds, deadline) != detail::PollResult::kChanged && !m_ready->IsSet()) {
            return std::nullopt;
        }
    }
}

std::vector<ReceivedMessage> QueueReceiver::DispatchPending() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
        m_ready->Reset();
    }
    std::vector<ReceivedMessage> messages;
    for (auto& task : tasks) {
        if (auto message = RunTask(task))
            messages.push_back(*message);
    }
    return messages;
}

std::size_t QueueReceiver::PendingCount() const {
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

void QueueReceiver::Close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
        m_ready->Reset();
    }
    // Destroyed outside the lock: a dropped send wakes its sender from here.
}

}  // namespace korvane::platform
