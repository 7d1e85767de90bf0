// A window for tests and tools without a dialog: messages posted to it wait in a queue
// until the thread that made it takes them.
//
//     auto receiver = std::make_shared<korvane::platform::QueueReceiver>();
//     HWND window = korvane::platform::RegisterWindow(receiver);
//     ... PostMessageA(window, ...) from any thread ...
//     auto message = receiver->WaitMessage(2000);   // on the receiver's thread
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win32/messaging.h"
#if !defined(_WIN32)
#include "platform/win32/level_signal.h"
#endif

namespace korvane::platform {

struct ReceivedMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class QueueReceiver : public MessageReceiver {
public:
    using Handler = std::function<LRESULT(UINT message, WPARAM wParam, LPARAM lParam)>;

    // Lives on the constructing thread. The handler, if any, answers each dispatched
    // message (SendMessageA returns its result); without one the answer is 0.
    explicit QueueReceiver(Handler handler = nullptr);

    bool PostTask(std::function<void()> task) override;
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam) override;
    DWORD ThreadId() const override { return m_threadId; }

    // Receiver's thread: runs queued tasks, waiting up to timeoutMs for them, until one
    // dispatches a message, and returns it; nullopt on time-out.
    std::optional<ReceivedMessage> WaitMessage(DWORD timeoutMs);
    // Receiver's thread: runs the tasks queued now and returns the messages dispatched.
    std::vector<ReceivedMessage> DispatchPending();
    // Tasks queued and not yet run.
    std::size_t PendingCount() const;
    // From now on PostTask refuses; queued tasks are dropped (a waiting sender gets 0).
    void Close();

private:
#if defined(_WIN32)
    // The window is the system's (platform/windows/messaging_windows.cpp): its messages
    // wait in the thread's queue, and those dispatched wait here to be taken.
    const DWORD m_threadId;
    const Handler m_handler;
    std::atomic<bool> m_closed{false};
    std::deque<ReceivedMessage> m_dispatched;  // receiver's thread only
#else
    std::optional<std::function<void()> > PopTask();
    std::optional<ReceivedMessage> RunTask(std::function<void()>& task);

    const DWORD m_threadId;
    const Handler m_handler;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()> > m_tasks;
    bool m_closed = false;
    std::unique_ptr<detail::LevelSignal> m_ready;  // set when a task may have come
    std::optional<ReceivedMessage> m_dispatched;   // receiver's thread only
#endif
};

}  // namespace korvane::platform
