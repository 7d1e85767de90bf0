// The registry behind PostMessageA, SendMessageA and IsWindow.
//
// A window is a receiver that lives on one thread. Any thread may post to it; the
// receiver runs the posted work on its own thread (the dialog framework through Qt's event
// loop, so nested modal loops keep dispatching; tests through a plain queue).
#pragma once

#include <functional>
#include <memory>

#include "platform/win32/win32.h"

namespace korvane::platform {

class MessageReceiver {
public:
    virtual ~MessageReceiver() = default;

    // Any thread: arrange for task to run later on the receiver's thread, in posting
    // order. Returns false when the receiver can take nothing more.
    virtual bool PostTask(std::function<void()> task) = 0;

    // The receiver's thread: handle one message now.
    virtual LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam) = 0;

    // Id (GetCurrentThreadId) of the thread the receiver lives on.
    virtual DWORD ThreadId() const = 0;
};

// Gives the receiver a window handle. The registry keeps it alive until unregistered.
HWND RegisterWindow(std::shared_ptr<MessageReceiver> receiver);

// After this, IsWindow is false for the handle and posts to it fail quietly; work already
// posted but not yet run is dropped by the receiver's PostTask contract.
void UnregisterWindow(HWND window);

// Takes the calling thread's next thread message (PostThreadMessageA), waiting up to
// timeoutMs; makes the thread's queue if it has none. False on time-out.
bool WaitThreadMessage(MSG* msg, DWORD timeoutMs);

}  // namespace korvane::platform
