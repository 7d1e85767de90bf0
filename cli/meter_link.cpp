/*
 * Drives a serial port through the engine and turns its window messages into events a caller can
 * wait for. The engine and the signal thread of InterruptWatcher both post to m_window, and
 * m_receiver queues those messages, so Wait has a single place to block for data, a lost port and
 * an interrupt. The messages only announce data; the bytes themselves are read from the engine's
 * m_rxQueue. Open comes first, then Send and Wait for each request, with DiscardInput before Send
 * to drop what an earlier request left behind.
 */
#include "cli/meter_link.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvane::cli {

namespace {

// SIGUSR1 is no request to stop the program: it is in the set so that the destructor can wake the
// thread out of sigwait.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&set, sig);
    return set;
}

// Turns the error of a failed open into a reason and a sentence. The device is the name the caller
// gave, not the one a link resolves to, so the message names the port in the caller's words.
OpenFailure Classify(const std::string& device, DWORD error) {
    using Reason = OpenFailure::Reason;
    const std::string port = "port " + device;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return {Reason::Missing, port + " does not exist (is the adapter plugged in?)"};
        case ERROR_BAD_COMMAND:
            return {Reason::Missing, port + " has no device behind it"};
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            // The platform reports both a missing permission and a port that another
            // program holds as access denied; the file's own permission tells them apart.
            if (::access(device.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
                return {Reason::Permission,
                        "no permission to open " + port +
                            ": add your user to the dialout group (sudo adduser $USER "
                            "dialout) and log in again"};
            return {Reason::Busy, port + " is busy: another program has it open"};
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return {Reason::Other, device + " is not a serial port"};
        default:
            return {Reason::Other,
                    port + " could not be opened (error " + std::to_string(error) + ")"};
    }
}

}  // namespace

// The signals are blocked before the thread starts, because sigwait needs them blocked and a new
// thread inherits the mask. A thread started earlier keeps its own mask and could still take a
// signal with its default action, so this belongs before other threads.
InterruptWatcher::InterruptWatcher(HWND window, UINT message) {
    const sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_thread = std::thread([this, window, message, set] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) != 0 || m_stopping)
                return;
            // A SIGUSR1 that arrives while nothing is stopping is swallowed, and the loop waits
            // again.
            if (sig != SIGUSR1)
                PostMessageA(window, message, static_cast<WPARAM>(sig), 0);
        }
    });
}

InterruptWatcher::~InterruptWatcher() {
    // Set before the signal goes out, so the thread sees it once sigwait returns. The signal is
    // blocked in that thread, so it stays pending if the thread is not waiting yet.
    m_stopping = true;
    ::pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
}

MeterLink::MeterLink()
    : m_receiver(std::make_shared<platform::QueueReceiver>()),
      m_window(platform::RegisterWindow(m_receiver)),
      m_watcher(m_window, kInterruptMessage) {
    m_engine.m_dwOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED | OPT_RX_QUEUE;
    m_engine.m_hOwnerWnd = m_window;
}

MeterLink::~MeterLink() {
    // The engine closes while the window is still registered, so its last messages have somewhere
    // to go.
    m_engine.Close(CSerialEngine::kCloseTimeoutMs);
    platform::UnregisterWindow(m_window);
    m_receiver->Close();
}

std::optional<OpenFailure> MeterLink::Open(const std::string& device, std::uint32_t baud,
                                           LineParity parity) {
    std::string name = device;
    if (name.size() >= CSerialEngine::kNameSize - 1) {
        // Stable names such as /dev/serial/by-id/... are links, often longer than the
        // engine's name field; the device they lead to has a short name.
        if (char* real = ::realpath(device.c_str(), nullptr)) {
            name = real;
            // Given a null buffer, realpath allocates the result with malloc, so it has to be
            // freed here.
            std::free(real);
        } else if (errno == ENOENT || errno == ENOTDIR) {
            // A dangling link is reported as a missing port rather than as a name that is too
            // long. Other failures keep the long name, which the next test rejects.
            return Classify(device, ERROR_FILE_NOT_FOUND);
        }
        if (name.size() >= CSerialEngine::kNameSize - 1)
            return OpenFailure{OpenFailure::Reason::Other,
                               "port name " + device + " is too long (at most " +
                                   std::to_string(CSerialEngine::kNameSize - 2) + " characters)"};
    }
    // Cleared so that GetLastError below cannot return the code of some earlier call. If the open
    // fails without setting one, Classify gets 0 and gives its general message.
    SetLastError(ERROR_SUCCESS);
    if (m_engine.Open(name.c_str(), baud, ParityCode(parity)))
        return std::nullopt;
    return Classify(device, GetLastError());
}

bool MeterLink::Reconfigure(std::uint32_t baud, LineParity parity) {
    return m_engine.SetState(baud, ParityCode(parity));
}

void MeterLink::DiscardInput() {
    // Bytes still in the driver are dropped with the queue's, so an answer to an earlier
    // request cannot be taken for the answer to the next.
    if (m_engine.IsOpen())
        PurgeComm(m_engine.m_hComm, PURGE_RXCLEAR);
    // The lock spans both reading the size and consuming that many bytes; the null target drops
    // them.
    CSerialEngine::BufferLock lock(&m_engine.m_rxQueue);
    m_engine.m_rxQueue.Consume(nullptr, m_engine.m_rxQueue.m_dwSize);
}

bool MeterLink::Send(std::span<const std::uint8_t> bytes) {
    const auto length = static_cast<DWORD>(bytes.size());
    // A partial write counts as a failure too.
    return m_engine.Write(bytes.data(), length) == length;
}

void MeterLink::Interrupt() {
    // Uses the same message as the signal thread, so a Wait blocked in another thread wakes up.
    PostMessageA(m_window, kInterruptMessage, 0, 0);
}

// Without a deadline this blocks until something happens. m_interrupted is not reset here, so
// after one interrupt later calls return Interrupted at once.
MeterLink::Event MeterLink::Wait(std::optional<Clock::time_point> deadline) {
    while (!m_interrupted) {
        DWORD wait = INFINITE;
        if (deadline) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a time-out reported
            // early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // The deadline is tested before the messages, so data announced but not yet taken
            // stays queued for a later call.
            if (left <= 0)
                return {Event::Kind::TimedOut, {}, Clock::now()};
            wait = static_cast<DWORD>(left);
        }
        const auto message = m_receiver->WaitMessage(wait);
        if (!message)
            continue;  // the deadline is checked again above
        if (message->message == kInterruptMessage) {
            m_interrupted = true;
            break;
        }
        if (message->wParam != static_cast<WPARAM>(static_cast<LPARAM>(m_engine.m_nPort)))
            continue;
        // The engine posts this after the bytes read before the device went.
        if (message->message == SPN_ERROR && (message->lParam & SPN_ERROR_DEVICE_GONE))
            return {Event::Kind::Gone, {}, Clock::now()};
        if (message->message != SPN_RECEIVE)
            continue;
        Event event{Event::Kind::Received, {}, Clock::now()};
        // One message may stand for more than one chunk, so the queue is read until it is empty.
        while (m_engine.m_rxQueue.LockedSize() != 0) {
            Chunk chunk(CSerialEngine::kReadChunk);
            chunk.resize(m_engine.Read(chunk.data()));
            event.chunks.push_back(std::move(chunk));
        }
        // A message can outlive its bytes, when an earlier pass or DiscardInput has already taken
        // them; the wait then goes on.
        if (!event.chunks.empty())
            return event;
    }
    return {Event::Kind::Interrupted, {}, Clock::now()};
}

}  // namespace korvane::cli
