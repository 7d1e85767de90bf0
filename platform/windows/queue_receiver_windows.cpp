#include <utility>

#include "platform/win32/queue_receiver.h"

namespace korvane::platform {

QueueReceiver::QueueReceiver(Handler handler)
    : m_threadId(GetCurrentThreadId()), m_handler(std::move(handler)) {
    // The thread's message queue, made now so that nothing posted before the first wait
    // is refused.
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

// The system's queue carries the messages; nothing here takes tasks.
bool QueueReceiver::PostTask(std::function<void()>) {
    return false;
}

LRESULT QueueReceiver::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_closed)
        return 0;
    m_dispatched.push_back(ReceivedMessage{message, wParam, lParam});
    return m_handler ? m_handler(message, wParam, lParam) : 0;
}

std::optional<ReceivedMessage> QueueReceiver::WaitMessage(DWORD timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (!m_dispatched.empty()) {
            ReceivedMessage message = m_dispatched.front();
            m_dispatched.pop_front();
            return message;
        }
        // Messages sent from other threads reach the window inside PeekMessageA.
        MSG msg;
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&msg);
            continue;
        }
        DWORD left = INFINITE;
        if (timeoutMs != INFINITE) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= timeoutMs)
                return std::nullopt;
            left = static_cast<DWORD>(timeoutMs - spent);
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

std::vector<ReceivedMessage> QueueReceiver::DispatchPending() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&msg);
    std::vector<ReceivedMessage> messages(m_dispatched.begin(), m_dispatched.end());
    m_dispatched.clear();
    return messages;
}

// Windows does not count a queue's messages: those taken and not yet handed on, and one
// for a queue that holds any.
std::size_t QueueReceiver::PendingCount() const {
    return m_dispatched.size() + (HIWORD(GetQueueStatus(QS_POSTMESSAGE | QS_SENDMESSAGE)) ? 1 : 0);
}

void QueueReceiver::Close() {
    m_closed = true;
    m_dispatched.clear();
}

}  // namespace korvane::platform
