// The engine on a Wine COM port: kernel32's serial calls on a pseudo-terminal, the test
// playing the far end through a second COM port (com_port.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/serial_engine.h"
#include "platform/comm/port_open.h"
#include "platform/win32/messaging.h"
#include "platform/win32/queue_receiver.h"
#include "tests/windows/com_port.h"

namespace korvane::wintest {
namespace {

constexpr DWORD kToolOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE;
// Every wait ends by this; Wine's serial driver under load is slow, not wrong.
constexpr milliseconds kPatience(10000);

Bytes Pattern(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
    return bytes;
}

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class OnComPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PortsAvailable())
            GTEST_SKIP() << "no ports named in KORVANE_TEST_COM and KORVANE_TEST_FAR_COM";
        m_far = std::make_unique<FarPort>();
        m_window = platform::RegisterWindow(m_receiver);
        ASSERT_NE(m_window, nullptr);
        m_engine.m_hOwnerWnd = m_window;
    }
    void TearDown() override {
        m_engine.Close(CSerialEngine::kCloseTimeoutMs);
        if (m_window != nullptr)
            platform::UnregisterWindow(m_window);
    }

    bool Open(DWORD options, DWORD baud = 9600, BYTE parity = NOPARITY) {
        m_engine.m_dwOptions = options;
        return m_engine.Open(Env("KORVANE_TEST_COM"), baud, parity);
    }

    // As korvane-cli does on each SPN_RECEIVE: everything the queue holds, until count
    // bytes have come or nothing more does.
    Bytes ReceiveThroughNotifications(std::size_t count, int* notifications = nullptr) {
        Bytes bytes;
        const auto deadline = Clock::now() + kPatience;
        while (bytes.size() < count && Clock::now() < deadline) {
            const auto message = m_receiver->WaitMessage(500);
            if (!message || message->message != SPN_RECEIVE)
                continue;
            if (notifications != nullptr)
                ++*notifications;
            Bytes chunk(CSerialEngine::kReadChunk);
            while (m_engine.QueuedBytes() != 0) {
                const DWORD n = m_engine.Read(chunk.data());
                bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
            }
        }
        return bytes;
    }

    std::unique_ptr<FarPort> m_far;
    std::shared_ptr<platform::QueueReceiver> m_receiver =
        std::make_shared<platform::QueueReceiver>();
    HWND m_window = nullptr;
    CSerialEngine m_engine;
};

// The speed reads back from the driver; a pseudo-terminal keeps no parity, which only a
// real port shows.
TEST_F(OnComPort, OpenAndSetStateReachTheDriver) {
    ASSERT_TRUE(Open(kToolOptions, 19200, EVENPARITY));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(m_engine.m_hComm, &dcb));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(m_engine.Parity(), EVENPARITY);

    ASSERT_TRUE(m_engine.SetState(2400, ODDPARITY));
    ASSERT_TRUE(GetCommState(m_engine.m_hComm, &dcb));
    EXPECT_EQ(dcb.BaudRate, 2400u);
    EXPECT_EQ(m_engine.BaudRate(), 2400u);
}

// A port that is not there is named so. (Wine shares a COM port between two opens, so the
// busy case is only seen on Windows; its words are checked with the error Windows gives.)
TEST_F(OnComPort, OpenFailuresAreNamed) {
    CSerialEngine other;
    other.m_dwOptions = kToolOptions;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(other.Open("COM199", 9600, NOPARITY));
    const platform::PortOpenFailure missing = platform::LastPortOpenFailure();
    EXPECT_EQ(missing.cause, platform::PortOpenCause::kNoSuchPort)
        << platform::PortOpenFailureText(missing);

    struct Case {
        DWORD error;
        platform::PortOpenCause cause;
        const char* words;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, platform::PortOpenCause::kInUse, "busy: another program has it open"},
        {ERROR_FILE_NOT_FOUND, platform::PortOpenCause::kNoSuchPort, "does not exist"},
        {ERROR_PATH_NOT_FOUND, platform::PortOpenCause::kNoSuchPort, "does not exist"},
    };
    for (const Case& c : cases) {
        SetLastError(c.error);
        const platform::PortOpenFailure failure = platform::LastPortOpenFailure();
        EXPECT_EQ(failure.cause, c.cause) << c.error;
        EXPECT_EQ(platform::PortOpenFailureText(failure).rfind(c.words, 0), 0u)
            << platform::PortOpenFailureText(failure);
    }
}

TEST_F(OnComPort, ReadsEndAsTheirTimeoutsSay) {
    // Without workers the engine reads the device itself, as kernel32's time-outs end it.
    ASSERT_TRUE(Open(0));
    std::uint8_t buffer[64];

    ASSERT_TRUE(m_engine.SetReadTimeouts(MAXDWORD, 0));
    auto start = Clock::now();
    EXPECT_EQ(m_engine.ReadDevice(buffer, sizeof buffer), 0u) << "nothing there, at once";
    EXPECT_LT(MillisecondsSince(start), 1000);

    ASSERT_TRUE(m_engine.SetReadTimeouts(0, 300));
    start = Clock::now();
    EXPECT_EQ(m_engine.ReadDevice(buffer, sizeof buffer), 0u) << "a silent line";
    EXPECT_GE(MillisecondsSince(start), 250);
    EXPECT_LT(MillisecondsSince(start), 5000);

    // Three bytes, then silence: the interval ends the read long before the total would.
    ASSERT_TRUE(m_engine.SetReadTimeouts(100, 8000));
    ASSERT_TRUE(m_far->Send({0x01, 0x02, 0x03}));
    start = Clock::now();
    EXPECT_EQ(m_engine.ReadDevice(buffer, sizeof buffer), 3u);
    EXPECT_LT(MillisecondsSince(start), 6000);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x01, 0x02, 0x03}));
}

TEST_F(OnComPort, TheMonitorThreadDeliversWhatArrivesAndWritesReachTheLine) {
    ASSERT_TRUE(Open(kToolOptions));
    const Bytes request = {0x01, 0x04, 0x01, 0x00, 0x00, 0x02, 0x70, 0x37};
    ASSERT_EQ(m_engine.Write(request.data(), static_cast<DWORD>(request.size())), request.size());
    EXPECT_EQ(m_far->Receive(request.size(), kPatience), request);

    const Bytes reply = {0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66, 0x2A, 0x5D};
    ASSERT_TRUE(m_far->Send(reply));
    int notifications = 0;
    EXPECT_EQ(ReceiveThroughNotifications(reply.size(), &notifications), reply);
    EXPECT_GE(notifications, 1);

    // A long stream comes whole and in order.
    const Bytes stream = Pattern(6000);
    std::thread sender([&] { ASSERT_TRUE(m_far->Send(stream)); });
    const Bytes got = ReceiveThroughNotifications(stream.size());
    sender.join();
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "the stream arrived changed or out of order";
}

TEST_F(OnComPort, CloseDuringATrickleEndsPromptlyAndTheNextOpenWorks) {
    ASSERT_TRUE(Open(kToolOptions));
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            m_far->Send({0x55});
            std::this_thread::sleep_for(milliseconds(3));
        }
    });
    ReceiveThroughNotifications(20);
    const auto start = Clock::now();
    m_engine.Close(CSerialEngine::kCloseTimeoutMs);
    const long long took = MillisecondsSince(start);
    trickling = false;
    trickle.join();
    EXPECT_FALSE(m_engine.IsOpen());
    EXPECT_LT(took, 5000) << "the workers ended only when forced";

    ASSERT_TRUE(Open(kToolOptions));
    m_far->Receive(4096, milliseconds(100));
    m_engine.DiscardReceived();
    while (m_receiver->WaitMessage(50)) {
    }
    const Bytes reply = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};
    ASSERT_TRUE(m_far->Send(reply));
    EXPECT_EQ(ReceiveThroughNotifications(reply.size()), reply);
}

// Last: the pair stays cut for the rest of the program.
TEST_F(OnComPort, ZzTheFarEndGoingAwayIsReportedOnceAfterTheBytesBeforeIt) {
    if (Env("KORVANE_TEST_UNPLUG") == nullptr)
        GTEST_SKIP() << "no KORVANE_TEST_UNPLUG";
    ASSERT_TRUE(Open(kToolOptions));
    const Bytes last = {0x10, 0x20, 0x30, 0x40};
    ASSERT_TRUE(m_far->Send(last));
    Bytes got = ReceiveThroughNotifications(last.size());
    EXPECT_EQ(got, last);
    m_far->Close();
    ASSERT_TRUE(Unplug());

    int gone = 0;
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        const auto message = m_receiver->WaitMessage(gone == 0 ? 500 : 1500);
        if (!message) {
            if (gone != 0)
                break;  // a quiet second and a half after the report: nothing more comes
            continue;
        }
        if (message->message == SPN_ERROR && (message->lParam & SPN_ERROR_DEVICE_GONE))
            ++gone;
    }
    EXPECT_EQ(gone, 1) << "the device's loss is told once";
    // The engine's calls fail as for a pulled adapter, and closing is quick.
    const auto start = Clock::now();
    m_engine.Close(CSerialEngine::kCloseTimeoutMs);
    EXPECT_LT(MillisecondsSince(start), 5000);
}

}  // namespace
}  // namespace korvane::wintest
