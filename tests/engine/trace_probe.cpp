// Does what the trace switch reports, for the trace test: a failed call, the notifications
// of a reply and of a CTS change, and a device that goes away. Exit code 0 when all of it
// happened as meant.
#include <pty.h>
#include <unistd.h>

#include <cstdio>

#include "engine/serial_engine.h"
#include "platform/comm/testing/fake_device.h"
#include "platform/win32/messaging.h"

namespace {

bool Expect(bool condition, const char* what) {
    if (!condition)
        std::printf("not as meant: %s\n", what);
    return condition;
}

bool WaitForNotification(UINT message) {
    MSG msg{};
    while (korvane::platform::WaitThreadMessage(&msg, 5000)) {
        if (msg.message == message)
            return true;
    }
    return false;
}

}  // namespace

int main() {
    bool ok = true;
    HANDLE missing = CreateFileA("/nonexistent/korvane-trace-port", GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ok &= Expect(missing == INVALID_HANDLE_VALUE, "a missing port opened");

    auto fake = korvane::platform::RegisterFakeDevice("fake:trace");
    {
        CSerialEngine engine;
        MSG msg{};
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
        engine.m_idOwnerThread = GetCurrentThreadId();
        engine.m_dwOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE;
        ok &= Expect(engine.Open("fake:trace", 9600, NOPARITY), "the fake did not open");
        fake->Feed({0x01, 0x04, 0x02});
        ok &= Expect(WaitForNotification(SPN_RECEIVE), "no SPN_RECEIVE");
        fake->SetModemStatus(MS_CTS_ON);
        fake->RaiseEvents(EV_CTS);
        ok &= Expect(WaitForNotification(SPN_CTS), "no SPN_CTS");
        engine.Close(CSerialEngine::kCloseTimeoutMs);
    }

    int line = -1, terminal = -1;
    char name[128] = {};
    ok &= Expect(::openpty(&line, &terminal, name, nullptr, nullptr) == 0, "no pseudo-terminal");
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ::close(terminal);
    ::close(line);  // the far end goes: the device has gone away
    char buffer[4];
    DWORD read = 0;
    COMMTIMEOUTS timeouts{0, 0, 2000, 0, 0};
    SetCommTimeouts(port, &timeouts);
    ok &= Expect(!ReadFile(port, buffer, sizeof buffer, &read, nullptr), "a read after hang-up");
    CloseHandle(port);
    std::printf("probe %s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
