// The one-port session of korvane-cli: every subcommand opens its port by name here and
// nowhere else, so whatever names the platform can open (a port as `ports` lists it, a
// device path) reach every subcommand alike. Underneath, a CSerialEngine with the tool's
// options whose notifications come through the platform's messaging to a window on the
// calling thread, plus an interrupt (a stop signal; Ctrl+C on Windows) that arrives the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cli/session/link.h"
#include "engine/serial_engine.h"
#include "meter/meter_commands.h"
#include "platform/comm/port_open.h"
#include "platform/os/stop_signals.h"
#include "platform/win32/queue_receiver.h"

namespace korvane::cli {

// Why a port did not open: the platform's cause, and in words a technician can act on.
struct OpenFailure {
    platform::PortOpenFailure cause;
    std::string message;
    // A stop signal (or Interrupt) came while it opened, which is what ended a connect
    // given up.
    bool interrupted = false;
};

// Each port worked side by side takes a thread and an engine with threads of its own: batch
// and scan work at most this many at a time, or as many as the open-file limit allows.
inline constexpr std::size_t kPortsAtOnce = 64;
// The descriptors a port's session holds at most (its device or socket and the events of
// its engine and threads: 14 measured), with a margin.
inline constexpr std::size_t kFilesPerPort = 16;

// How many of `wanted` ports can be worked at once, at most kPortsAtOnce, with room made
// for their files (platform::ReserveOpenFiles); 0 when the open-file limit leaves none.
// Before any of their threads starts, so that none waits on the others' files. `said` is
// what to tell the user: why none, or that fewer than kPortsAtOnce go at a time; empty
// when all go.
struct PortRoom {
    std::size_t ports = 0;
    std::string said;
};
PortRoom PortsWithRoom(std::size_t wanted);

// `count` threads running body, or as many as the system starts, with why in *shortfall
// when fewer.
std::vector<std::thread> StartPortThreads(std::size_t count, const std::function<void()>& body,
                                          std::string* shortfall);

// The stop requests as messages to a window (platform/os/stop_signals.h).
using InterruptWatcher = platform::StopSignalWatcher;

// The reply time-out of tag at the line setting when none is given: its time on the line
// (meter::ReplyTimeout) and, through a network port, the network's allowance.
std::chrono::milliseconds DefaultReplyTimeout(const std::string& port, meter::MeterCommand tag,
                                              std::uint32_t baud, meter::LineParity parity);

class PortSession final : public Link {
public:
    // Where a stop comes from.
    enum class Stops {
        Signals,  // the stop signals, taken by a watcher of the session's own
        Caller,   // the caller's Interrupt alone: a run of many ports, which takes the
                  // signals once for all of them (StopAll), wants no watcher a port
    };

    explicit PortSession(Stops stops = Stops::Signals);
    ~PortSession() override;
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    // How received bytes are handed over.
    enum class Delivery {
        AsTheyCome,  // at once, so an exchange can end as soon as its reply is whole
        AtSilence,   // in chunks that end at the engine's 100 ms of silence, as frames
    };

    // Opens a port named as `ports` lists it, or a device path of any length; nullopt
    // when the port is open.
    std::optional<OpenFailure> Open(const std::string& port, std::uint32_t baud,
                                    meter::LineParity parity,
                                    Delivery delivery = Delivery::AsTheyCome);
    // The failure of an open: interrupted (and every later Wait too) when a stop came
    // meanwhile.
    OpenFailure OpenFailed(const std::string& port);
    // Changes the line settings of the open port without closing it. On failure
    // GetLastError() is ERROR_BAD_COMMAND when the device has gone.
    bool Reconfigure(std::uint32_t baud, meter::LineParity parity) override;
    void DiscardInput() override;
    bool Send(std::span<const std::uint8_t> bytes) override;
    // Chunks of at most 1023 bytes each.
    Event Wait(std::optional<Clock::time_point> deadline) override;

    // Lets bytes still on their way (a meter's late reply to a request of a run that was
    // stopped while it waited) come and go: drops what arrives for `period`. Ends early on
    // a stop or the device's loss, which later Waits report again.
    void Settle(std::chrono::milliseconds period);

    // Any thread: ends the current and every later Wait as a stop signal does, so that one
    // signal can stop the links of several ports.
    void Interrupt();

    bool interrupted() const { return m_interrupted; }
    // The device has gone since the port opened.
    bool gone() const override { return m_gone; }
    // Readable once a stop signal has come; -1 for a session stopped by its caller.
    int StopFd() const { return m_watcher ? m_watcher->StopFd() : -1; }

    // Whether the adapter has been seen (or said) to echo what is written, since the port
    // opened.
    bool LineEchoes() const override { return m_lineEchoes; }
    void NoteEcho() override { m_lineEchoes = true; }

private:
    // The engine keeps the flow control the port reports, and a port another program left
    // with XON/XOFF (as Windows keeps it, and a new terminal has it) would take a meter's
    // 0x11 and 0x13 bytes for flow control and hold the requests back for ever: the frames
    // are binary, so it is turned off where the port can say.
    void BinaryLine();

    static constexpr UINT kInterruptMessage = WM_USER + 1;
    // How long a deadline waits for bytes the driver already holds to be handed over.
    static constexpr std::chrono::milliseconds kHandOverWait{500};
    // How much later than asked a wait may wake before the program counts as held up.
    static constexpr std::chrono::milliseconds kLateWake{100};

    std::unique_ptr<platform::LongPortName> m_name;  // the name the engine opens
    std::shared_ptr<platform::QueueReceiver> m_receiver;
    HWND m_window = nullptr;
    std::optional<InterruptWatcher> m_watcher;
    CSerialEngine m_engine;
    bool m_interrupted = false;
    std::atomic<bool> m_interruptAsked{false};  // by Interrupt, from any thread
    bool m_gone = false;
    bool m_lineEchoes = false;
};

}  // namespace korvane::cli
