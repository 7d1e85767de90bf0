// Receivers on Windows are message-only windows of the system's: PostMessageA, SendMessageA
// and IsWindow are user32's, and the window's procedure hands each message of the
// application's range to its receiver on the window's thread.
#include <memory>

#include "platform/win32/messaging.h"

namespace korvane::platform {
namespace {

constexpr char kClassName[] = "KorvaneReceiver";

LRESULT CALLBACK ReceiverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* receiver = reinterpret_cast<std::shared_ptr<MessageReceiver>*>(
        GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY && receiver != nullptr) {
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        delete receiver;
        return DefWindowProcA(window, message, wParam, lParam);
    }
    if (message >= WM_USER && receiver != nullptr)
        return (*receiver)->Dispatch(message, wParam, lParam);
    return DefWindowProcA(window, message, wParam, lParam);
}

bool RegisterClassOnce() {
    static const bool registered = [] {
        WNDCLASSEXA type{};
        type.cbSize = sizeof type;
        type.lpfnWndProc = ReceiverProc;
        type.hInstance = GetModuleHandleA(nullptr);
        type.lpszClassName = kClassName;
        return RegisterClassExA(&type) != 0;
    }();
    return registered;
}

}  // namespace

HWND RegisterWindow(std::shared_ptr<MessageReceiver> receiver) {
    if (!receiver || !RegisterClassOnce())
        return nullptr;
    const HWND window = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr)
        return nullptr;
    SetWindowLongPtrA(
        window, GWLP_USERDATA,
        reinterpret_cast<LONG_PTR>(new std::shared_ptr<MessageReceiver>(std::move(receiver))));
    return window;
}

void UnregisterWindow(HWND window) {
    if (window == nullptr)
        return;
    // Only the window's own thread may destroy it; from another, it goes when that thread
    // next takes its messages.
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        DestroyWindow(window);
    else
        PostMessageA(window, WM_CLOSE, 0, 0);
}

bool WaitThreadMessage(MSG* msg, DWORD timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // HWND -1: thread messages only, which also makes the queue on first use.
        if (PeekMessageA(msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE))
            return true;
        DWORD left = INFINITE;
        if (timeoutMs != INFINITE) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= timeoutMs)
                return false;
            left = static_cast<DWORD>(timeoutMs - spent);
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE);
    }
}

}  // namespace korvane::platform
