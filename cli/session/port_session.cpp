#include "cli/session/port_session.h"

#include <algorithm>
#include <system_error>

#include "platform/comm/net/network_port.h"
#include "platform/comm/port_list.h"
#include "platform/os/open_files.h"

namespace korvane::cli {

using meter::LineParity;

namespace {

// The platform's DCB code of a parity.
std::uint8_t ParityCode(LineParity parity) {
    switch (parity) {
        case LineParity::Even:
            return EVENPARITY;
        case LineParity::Odd:
            return ODDPARITY;
        default:
            return NOPARITY;
    }
}

OpenFailure Failed(const std::string& port) {
    OpenFailure failure{platform::LastPortOpenFailure(), {}};
    failure.message = "port " + port + ": " + platform::PortOpenFailureText(failure.cause);
    return failure;
}

}  // namespace

PortRoom PortsWithRoom(std::size_t wanted) {
    wanted = std::min(wanted, kPortsAtOnce);
    PortRoom room{platform::ReserveOpenFiles(wanted * kFilesPerPort) / kFilesPerPort, {}};
    if (room.ports == 0)
        room.said = "the open-file limit (ulimit -n) leaves no room for the " +
                    std::to_string(kFilesPerPort) +
                    " files a port takes; raise it; nothing was sent";
    else if (room.ports < wanted)
        room.said = std::to_string(room.ports) + (room.ports == 1 ? " port" : " ports") +
                    " at a time, as many as the open-file limit (ulimit -n) has room for";
    return room;
}

std::vector<std::thread> StartPortThreads(std::size_t count, const std::function<void()>& body,
                                          std::string* shortfall) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error& error) {
            *shortfall = "only " + std::to_string(i) + " of " + std::to_string(count) +
                         " threads for the ports could be started: " + error.what();
            break;
        }
    }
    return threads;
}

std::chrono::milliseconds DefaultReplyTimeout(const std::string& port, meter::MeterCommand tag,
                                              std::uint32_t baud, meter::LineParity parity) {
    const auto line = meter::ReplyTimeout(tag, baud, parity);
    return platform::ReachOf(port).network ? line + platform::kNetworkReplyAllowance : line;
}

PortSession::PortSession(Stops stops)
    : m_receiver(std::make_shared<platform::QueueReceiver>()),
      m_window(platform::RegisterWindow(m_receiver)) {
    if (stops == Stops::Signals)
        m_watcher.emplace(m_window, kInterruptMessage);
    m_engine.m_dwOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE;
    m_engine.m_hOwnerWnd = m_window;
}

PortSession::~PortSession() {
    m_engine.Close(CSerialEngine::kCloseTimeoutMs);
    platform::UnregisterWindow(m_window);
    m_receiver->Close();
}

std::optional<OpenFailure> PortSession::Open(const std::string& port, std::uint32_t baud,
                                             LineParity parity, Delivery delivery) {
    // A name as listed is its link in the port directory; a path is judged before it is
    // opened, and the open checks it again on the way in.
    const auto path = platform::ResolvePort(port, nullptr);
    if (!path)
        return OpenFailed(port);
    // Stable names such as /dev/serial/by-id/... are often longer than the engine's name
    // field; they are opened as they stand all the same, link checks included.
    m_name = std::make_unique<platform::LongPortName>(*path);
    SetLastError(ERROR_SUCCESS);
    m_lineEchoes = false;
    m_gone = false;
    if (!m_engine.Open(m_name->name().c_str(), baud, ParityCode(parity)))
        return OpenFailed(port);
    BinaryLine();
    // The engine's reads end at a silence, as the dialog wants its frames; waiting for it
    // after a whole reply would cost every command 100 ms.
    if (delivery == Delivery::AsTheyCome && !m_engine.SetReadTimeouts(MAXDWORD, 0)) {
        OpenFailure failure = Failed(port);
        m_engine.Close(CSerialEngine::kCloseTimeoutMs);
        return failure;
    }
    return std::nullopt;
}

OpenFailure PortSession::OpenFailed(const std::string& port) {
    OpenFailure failure = Failed(port);
    // A stop gives a connect in progress up; the open then failed because of it.
    failure.interrupted = m_interruptAsked || platform::NetworkConnectsCancelled();
    if (failure.interrupted)
        m_interrupted = true;
    return failure;
}

void PortSession::BinaryLine() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(m_engine.m_hComm, &dcb) != 1 || (!dcb.fOutX && !dcb.fInX))
        return;
    dcb.fOutX = dcb.fInX = 0;
    SetCommState(m_engine.m_hComm, &dcb);
}

bool PortSession::Reconfigure(std::uint32_t baud, LineParity parity) {
    ForgetUnanswered();
    return m_engine.SetState(baud, ParityCode(parity));
}

void PortSession::DiscardInput() {
    // Bytes still in the driver are dropped with the queue's, so an answer to an earlier
    // request cannot be taken for the answer to the next.
    m_engine.DiscardReceived();
}

bool PortSession::Send(std::span<const std::uint8_t> bytes) {
    const auto length = static_cast<DWORD>(bytes.size());
    return m_engine.Write(bytes.data(), length) == length;
}

void PortSession::Interrupt() {
    m_interruptAsked = true;
    PostMessageA(m_window, kInterruptMessage, 0, 0);
}

void PortSession::Settle(std::chrono::milliseconds period) {
    WaitOut(Clock::now() + period);
    DiscardInput();
}

PortSession::Event PortSession::Wait(std::optional<Clock::time_point> deadline) {
    // Past the deadline, bytes that came before it may not have reached this thread yet (it
    // was held up, and so was the engine's worker): they are waited for first, or a reply
    // would be judged by the part of it taken so far.
    std::optional<Clock::time_point> handover;
    // The wait woke well after it was asked to (the program was stopped, or starved): what
    // it then takes may have come in time.
    bool woke_late = false;
    while (!m_interrupted) {
        if (m_gone)
            return {Event::Kind::Gone, {}, Clock::now()};
        DWORD wait = INFINITE;
        if (deadline) {
            Clock::time_point until = *deadline;
            if (!handover && Clock::now() >= until) {
                if (!m_engine.InputPending())
                    return {Event::Kind::TimedOut, {}, Clock::now()};
                handover = Clock::now() + kHandOverWait;
            }
            if (handover)
                until = *handover;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return {Event::Kind::TimedOut, {}, Clock::now()};
            wait = static_cast<DWORD>(left);
        }
        const auto wake_by = Clock::now() + std::chrono::milliseconds(wait);
        const auto message = m_receiver->WaitMessage(wait);
        if (deadline && Clock::now() > wake_by + kLateWake)
            woke_late = true;
        if (!message)
            continue;  // the deadline is checked again above
        if (message->message == kInterruptMessage) {
            m_interrupted = true;
            break;
        }
        if (message->wParam != static_cast<WPARAM>(static_cast<LPARAM>(m_engine.PortNumber())))
            continue;
        // The engine posts this after the bytes read before the device went.
        if (message->message == SPN_ERROR && (message->lParam & SPN_ERROR_DEVICE_GONE)) {
            m_gone = true;
            return {Event::Kind::Gone, {}, Clock::now()};
        }
        if (message->message != SPN_RECEIVE)
            continue;
        const Clock::time_point now = Clock::now();
        Event event{Event::Kind::Received,
                    {},
                    now,
                    deadline && now >= *deadline && (handover || woke_late)};
        while (m_engine.QueuedBytes() != 0) {
            Chunk chunk(CSerialEngine::kReadChunk);
            chunk.resize(m_engine.Read(chunk.data()));
            event.chunks.push_back(std::move(chunk));
        }
        if (!event.chunks.empty())
            return event;
    }
    return {Event::Kind::Interrupted, {}, Clock::now()};
}

}  // namespace korvane::cli
