// The engine as the tool runs it, for the line benchmarks: options 7 (overlapped monitor
// thread and receive queue), an owner window whose messages wait in a queue on the
// benchmark's thread.
#pragma once

#include <memory>

#include "engine/serial_engine.h"
#include "platform/win32/messaging.h"
#include "platform/win32/queue_receiver.h"

namespace korvane::bench {

inline constexpr DWORD kToolOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE;

struct Owner {
    std::shared_ptr<platform::QueueReceiver> receiver = std::make_shared<platform::QueueReceiver>();
    HWND window = platform::RegisterWindow(receiver);
    CSerialEngine engine;

    ~Owner() {
        engine.Close(500);
        platform::UnregisterWindow(window);
    }
    bool Open(const char* name, DWORD baud = 115200) {
        engine.m_hOwnerWnd = window;
        engine.m_dwOptions = kToolOptions;
        return engine.Open(name, baud, 0);
    }
};

}  // namespace korvane::bench
