// Window registry, window messages and per-thread message queues.
#include "platform/win32/messaging.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/win32/kernel_objects.h"

namespace korvane::platform {
namespace {

using detail::LevelSignal;

// The outcome of one SendMessageA to another thread.
struct SendState {
    std::mutex mutex;
    bool done = false;
    LRESULT result = 0;
    std::unique_ptr<LevelSignal> signal;

    // The first caller wins: the task with the real result, SendGuard with 0 or UnregisterWindow
    // with 0. Later calls change nothing, so these three may race freely.
    void Complete(LRESULT value) {
        std::lock_guard lock(mutex);
        if (done)
            return;
        done = true;
        result = value;
        signal->Set();
    }
};

// Rides with the posted task: a receiver that drops the task unblocks the sender with 0.
struct SendGuard {
    explicit SendGuard(std::shared_ptr<SendState> s) : state(std::move(s)) {}
    SendGuard(const SendGuard&) = delete;
    SendGuard& operator=(const SendGuard&) = delete;
    // After a normal run the task has already completed the state, so this 0 is ignored.
    ~SendGuard() { state->Complete(0); }
    const std::shared_ptr<SendState> state;
};

struct WindowEntry {
    std::shared_ptr<MessageReceiver> receiver;
    // Weak, so the registry does not keep finished sends alive; UnregisterWindow completes those
    // that still exist.
    std::vector<std::weak_ptr<SendState>> sends;
};

struct WindowRegistry {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, WindowEntry> windows;
    std::uintptr_t next = 0x100000;  // never reused, so a window that went stays gone
};

WindowRegistry& Windows() {
    // Never deleted, so threads still running during static destruction find a live registry.
    static auto* registry = new WindowRegistry;
    return *registry;
}

std::uintptr_t Key(HWND window) {
    return reinterpret_cast<std::uintptr_t>(window);
}

// The returned reference keeps the receiver alive once the lock is released, so callers can run
// PostTask or Dispatch without holding the registry mutex, which is not recursive.
std::shared_ptr<MessageReceiver> FindReceiver(HWND window) {
    auto& registry = Windows();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.windows.find(Key(window));
    return it == registry.windows.end() ? nullptr : it->second.receiver;
}

// Dispatches on the receiver's thread, but only while the window is still the same one.
LRESULT DispatchIfRegistered(HWND window, const std::weak_ptr<MessageReceiver>& weak, UINT message,
                             WPARAM wParam, LPARAM lParam) {
    auto receiver = FindReceiver(window);
    // The null test must come first: with the window gone and the receiver destroyed, both sides
    // would be null and compare equal.
    if (!receiver || receiver != weak.lock())
        return 0;
    return receiver->Dispatch(message, wParam, lParam);
}

// Keeps the low 32 bits of the millisecond count, so the value wraps about every 49.7 days.
DWORD TickCount() {
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  detail::Clock::now().time_since_epoch())
                                  .count());
}

}  // namespace

HWND RegisterWindow(std::shared_ptr<MessageReceiver> receiver) {
    if (!receiver)
        return nullptr;
    auto& registry = Windows();
    std::lock_guard lock(registry.mutex);
    const std::uintptr_t key = registry.next;
    registry.next += 2;
    registry.windows.emplace(key, WindowEntry{std::move(receiver), {}});
    return reinterpret_cast<HWND>(key);
}

void UnregisterWindow(HWND window) {
    // Declared outside the locked block so that senders are woken, and the registry's reference to
    // the receiver is released, after the mutex is free.
    WindowEntry entry;
    {
        auto& registry = Windows();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.windows.find(Key(window));
        if (it == registry.windows.end())
            return;
        entry = std::move(it->second);
        registry.windows.erase(it);
    }
    // SendMessageA adds its state under the same mutex, so a send is either in this list or finds
    // the window already gone.
    for (auto& weak : entry.sends) {
        if (auto state = weak.lock())
            state->Complete(0);
    }
}

bool WaitThreadMessage(MSG* msg, DWORD timeoutMs) {
    auto queue = detail::CurrentThread().Queue(true);
    if (!queue || !msg)
        return false;
    const detail::Deadline deadline = detail::DeadlineAfter(timeoutMs);
    std::vector<pollfd> fds;
    for (;;) {
        // Peeking comes before waiting. A message posted between the two is not missed, because
        // ready stays set until the queue is emptied.
        if (PeekMessageA(msg, nullptr, 0, 0, PM_REMOVE))
            return true;
        fds.assign(1, pollfd{queue->ready->Fd(), POLLIN, 0});
        if (detail::PollUntil(fds, deadline) != detail::PollResult::kChanged) {
            // One last look catches a message that arrived just as the wait ended.
            return PeekMessageA(msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
        }
    }
}

}  // namespace korvane::platform

using namespace korvane::platform;

BOOL IsWindow(HWND window) {
    return window && FindReceiver(window) ? TRUE : FALSE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const detail::CallName call("PostMessageA");
    if (window == nullptr)
        return PostThreadMessageA(GetCurrentThreadId(), message, wParam, lParam);
    auto receiver = FindReceiver(window);
    if (!receiver)
        return detail::Fail(ERROR_INVALID_WINDOW_HANDLE);
    // A queued task must not own the receiver: a receiver that stores its tasks, as QueueReceiver
    // does, would then keep itself alive.
    std::weak_ptr<MessageReceiver> weak = receiver;
    const bool posted = receiver->PostTask([window, weak, message, wParam, lParam] {
        DispatchIfRegistered(window, weak, message, wParam, lParam);
    });
    return posted ? TRUE : detail::Fail(ERROR_INVALID_WINDOW_HANDLE);
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const detail::CallName call("SendMessageA");
    detail::CheckTermination();
    auto receiver = FindReceiver(window);
    if (!receiver) {
        detail::Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Posting to its own thread and then waiting would deadlock, since the blocked thread is the
    // one that has to run the task.
    if (receiver->ThreadId() == GetCurrentThreadId()) {
        return receiver->Dispatch(message, wParam, lParam);
    }
    auto state = std::make_shared<SendState>();
    state->signal = LevelSignal::Create();
    if (!state->signal) {
        detail::Fail(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    {
        auto& registry = Windows();
        // The state is listed before the task is posted, so an UnregisterWindow from here on can
        // wake this sender.
        std::lock_guard lock(registry.mutex);
        const auto it = registry.windows.find(Key(window));
        if (it == registry.windows.end())
            return 0;  // went away meanwhile
        auto& sends = it->second.sends;
        // Drops entries of sends that are over, so that the list does not grow with each message
        // sent to a long-lived window.
        std::erase_if(sends, [](const auto& weak) { return weak.expired(); });
        sends.push_back(state);
    }
    std::weak_ptr<MessageReceiver> weak = receiver;
    // Shared because std::function needs a copyable callable and SendGuard is not; the state gets
    // its 0 when the last copy goes.
    auto guard = std::make_shared<SendGuard>(state);
    // The result of PostTask can be ignored: a refused task is destroyed, and its guard then
    // completes the send with 0.
    receiver->PostTask([window, weak, message, wParam, lParam, guard] {
        guard->state->Complete(DispatchIfRegistered(window, weak, message, wParam, lParam));
    });
    // Without this the sender would itself hold the guard while waiting, and a dropped task would
    // never wake it.
    guard.reset();
    // A blocked sender must not keep an unregistered receiver, and the tasks queued in it, alive.
    receiver.reset();
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->done)
                return state->result;
        }
        fds.assign(1, pollfd{state->signal->Fd(), POLLIN, 0});
        // Leaving early is harmless to the receiver: the task's guard still owns the state, so a
        // late Complete writes to live memory.
        if (detail::PollUntil(fds, std::nullopt) == detail::PollResult::kGiveUp)
            return 0;
    }
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    const detail::CallName call("PostThreadMessageA");
    auto queue = detail::FindThreadQueue(threadId);
    if (!queue)
        return detail::Fail(ERROR_INVALID_THREAD_ID);
    // Push and Set share the lock under which PeekMessageA erases and resets; otherwise its Reset
    // could wipe out the signal for a message just added.
    std::lock_guard lock(queue->mutex);
    queue->messages.push_back(MSG{nullptr, message, wParam, lParam, TickCount(), POINT{0, 0}});
    queue->ready->Set();
    return TRUE;
}

BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    const detail::CallName call("PeekMessageA");
    if (!msg)
        return detail::Fail(ERROR_INVALID_PARAMETER);
    // Makes the queue before the window filter is looked at, so even a call that returns FALSE
    // below lets the thread receive posted messages.
    auto queue = detail::CurrentThread().Queue(true);
    if (!queue)
        return detail::Fail(ERROR_NOT_ENOUGH_MEMORY);
    // Windows live on their receivers; the thread queue holds thread messages only.
    if (window != nullptr && window != reinterpret_cast<HWND>(-1))
        return FALSE;
    // Two zeros mean no filter. Otherwise both bounds are inclusive: 0x400 to 0x400 matches
    // WM_USER alone, and a minimum above the maximum matches nothing.
    const bool anyMessage = filterMin == 0 && filterMax == 0;
    std::lock_guard lock(queue->mutex);
    auto& messages = queue->messages;
    // Takes the oldest match; messages skipped by the filter keep their place.
    const auto it = std::find_if(messages.begin(), messages.end(), [&](const MSG& m) {
        return anyMessage || (m.message >= filterMin && m.message <= filterMax);
    });
    if (it == messages.end())
        return FALSE;
    *msg = *it;
    if (removeMsg & PM_REMOVE) {
        messages.erase(it);
        // A filtered removal may leave other messages behind, and ready must stay set for them.
        if (messages.empty())
            queue->ready->Reset();
    }
    return TRUE;
}
