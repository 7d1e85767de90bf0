// A serial device on a Linux terminal: termios2, poll(), and the driver's ioctls.
//
// The kernel's own termios header is used (through termios_dcb.h; <termios.h> clashes with
// it) for termios2 and BOTHER, which set any baud rate.
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/comm/device_node.h"
#include "platform/comm/port_open.h"
#include "platform/comm/serial_device.h"
#include "platform/comm/termios_dcb.h"
#include "platform/win32/kernel_objects.h"
#include "platform/win32/trace.h"

namespace korvane::platform {
namespace {

using detail::Win32ErrorFromErrno;

// What a change of each driver counter means to ClearCommError and to WaitCommEvent.
struct CounterBits {
    int serial_icounter_struct::*count;
    DWORD error;
    DWORD event;
};
constexpr CounterBits kCounters[] = {
    {&serial_icounter_struct::cts, 0, EV_CTS},
    {&serial_icounter_struct::dsr, 0, EV_DSR},
    {&serial_icounter_struct::dcd, 0, EV_RLSD},
    {&serial_icounter_struct::rng, 0, EV_RING},
    {&serial_icounter_struct::brk, CE_BREAK, EV_BREAK},
    {&serial_icounter_struct::frame, CE_FRAME, EV_ERR},
    {&serial_icounter_struct::overrun, CE_OVERRUN, EV_ERR},
    {&serial_icounter_struct::parity, CE_RXPARITY, EV_ERR},
    {&serial_icounter_struct::buf_overrun, CE_RXOVER, 0},
};

DWORD ErrnoOr(DWORD fallback) {
    const DWORD error = Win32ErrorFromErrno(errno);
    return error == ERROR_GEN_FAILURE ? fallback : error;
}

// --- Modem line changes ---------------------------------------------------------------
//
// TIOCMIWAIT blocks in the driver and cannot be polled, so a helper thread sits in it and
// raises an eventfd at each change, which the waiting comm call polls. The
// helper is interrupted for good with a signal of its own, sent until it has gone (the
// signal may land just before it enters the ioctl).

const int kWatcherSignal = SIGRTMIN + 3;

void IgnoreSignal(int) {}

bool InstallWatcherSignal() {
    static const bool installed = [] {
        struct sigaction current {};
        if (::sigaction(kWatcherSignal, nullptr, &current) != 0)
            return false;
        if (current.sa_handler != SIG_DFL)
            return false;  // someone else's signal
        struct sigaction action {};
        action.sa_handler = &IgnoreSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the ioctl must end with EINTR
        return ::sigaction(kWatcherSignal, &action, nullptr) == 0;
    }();
    return installed;
}

class ModemWatcher {
public:
    static std::unique_ptr<ModemWatcher> Start(int fd) {
        if (!InstallWatcherSignal())
            return nullptr;
        std::unique_ptr<ModemWatcher> watcher(new ModemWatcher(fd));
        if (!watcher->m_changes.Valid())
            return nullptr;
        if (::pthread_create(&watcher->m_thread, nullptr, &ModemWatcher::Main, watcher.get()) !=
            0) {
            return nullptr;
        }
        watcher->m_running = true;
        return watcher;
    }

    ~ModemWatcher() {
        if (m_running) {
            m_stop.store(true);
            std::unique_lock lock(m_mutex);
            while (!m_exited) {
                ::pthread_kill(m_thread, kWatcherSignal);
                m_exitedChanged.wait_for(lock, std::chrono::milliseconds(10));
            }
            lock.unlock();
            ::pthread_join(m_thread, nullptr);
        }
    }

    int Fd() const { return m_changes.Fd(); }
    void Drain() { m_changes.Drain(); }

private:
    explicit ModemWatcher(int fd) : m_fd(fd) {}

    static void* Main(void* raw) {
        static_cast<ModemWatcher*>(raw)->Loop();
        return nullptr;
    }

    void Loop() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, kWatcherSignal);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        const int lines = TIOCM_RNG | TIOCM_DSR | TIOCM_CD | TIOCM_CTS;
        while (!m_stop.load()) {
            if (::ioctl(m_fd, TIOCMIWAIT, lines) == 0) {
                m_changes.Raise();
            } else if (errno != EINTR) {
                m_changes.Raise();  // a hang-up ends the wait with EIO: let the waiter see it
                break;
            }
        }
        std::lock_guard lock(m_mutex);
        m_exited = true;
        m_exitedChanged.notify_all();
    }

    const int m_fd;
    detail::EventFd m_changes;  // readable after a line change
    pthread_t m_thread{};
    bool m_running = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_exitedChanged;
    bool m_exited = false;
};

// --- The device ------------------------------------------------------------------------

class PosixSerialDevice final : public SerialDevice {
public:
    // original: the terminal's settings before it was opened, put back on release.
    PosixSerialDevice(std::string path, int fd, bool terminal, const termios2& original)
        : m_path(std::move(path)), m_fd(fd), m_terminal(terminal), m_original(original) {
        serial_icounter_struct counters{};
        m_counters = terminal && ::ioctl(fd, TIOCGICOUNT, &counters) == 0;
        m_errorSnapshot = m_eventSnapshot = counters;
        // What termios cannot hold, reported as a freshly opened Windows port does.
        m_unexpressed.fBinary = 1;
        m_unexpressed.fDtrControl = DTR_CONTROL_ENABLE;
        m_unexpressed.fRtsControl = RTS_CONTROL_ENABLE;
        m_unexpressed.XonLim = 2048;
        m_unexpressed.XoffLim = 512;
        termios2 t{};
        if (terminal && ::ioctl(fd, TCGETS2, &t) == 0)
            NoteCharacterTime(t);
    }

    ~PosixSerialDevice() override { Release(); }

    bool IsCommDevice() const override { return m_terminal; }

    bool IsGone() override {
        if (m_gone.load())
            return true;
        if (!m_terminal || m_fd < 0)
            return false;
        pollfd fd{m_fd, 0, 0};
        if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            MarkGone((fd.revents & POLLHUP) ? "hang-up" : "poll error");
        }
        return m_gone.load();
    }

    Transfer Read(void* buffer, std::size_t size) override {
        const Transfer t = Move([&] { return ::read(m_fd, buffer, size); });
        // A terminal reads nothing only once its far end has gone.
        if (t.status == Transfer::Status::kDone && t.bytes == 0 && size > 0 && m_terminal) {
            MarkGone("end of file");
            return Transfer{Transfer::Status::kGone, 0, ERROR_BAD_COMMAND};
        }
        return t;
    }

    Transfer Write(const void* data, std::size_t size) override {
        return Move([&] { return ::write(m_fd, data, size); });
    }

    void AddPollFds(unsigned interest, std::vector<pollfd>& fds) override {
        // The descriptor is always watched, if only for a hang-up.
        const short events = static_cast<short>(((interest & kPollInput) ? POLLIN : 0) |
                                                ((interest & kPollOutput) ? POLLOUT : 0));
        fds.push_back(pollfd{m_fd, events, 0});
        if ((interest & kPollLine) && m_counters) {
            std::lock_guard lock(m_mutex);
            if (!m_watcher && !m_watcherFailed) {
                m_watcher = ModemWatcher::Start(m_fd);
                m_watcherFailed = !m_watcher;
            }
            if (m_watcher)
                fds.push_back(pollfd{m_watcher->Fd(), POLLIN, 0});
        }
    }

    DWORD GetState(DCB& dcb) override {
        termios2 t{};
        if (const DWORD error = GetTermios(t); error != ERROR_SUCCESS)
            return error;
        std::lock_guard lock(m_mutex);
        dcb = m_unexpressed;
        DcbFromTermios(t, dcb);
        return ERROR_SUCCESS;
    }

    DWORD SetState(const DCB& dcb) override {
        termios2 t{};
        if (const DWORD error = GetTermios(t); error != ERROR_SUCCESS)
            return error;
        TermiosFromDcb(dcb, t);
        if (::ioctl(m_fd, TCSETS2, &t) != 0)
            return ErrnoOr(ERROR_INVALID_PARAMETER);
        NoteCharacterTime(t);
        SetModemLine(TIOCM_DTR, dcb.fDtrControl != DTR_CONTROL_DISABLE);
        if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
            SetModemLine(TIOCM_RTS, dcb.fRtsControl != RTS_CONTROL_DISABLE);
        }
        std::lock_guard lock(m_mutex);
        m_unexpressed = dcb;
        return ERROR_SUCCESS;
    }

    DWORD Setup(DWORD, DWORD) override { return IsGone() ? ERROR_BAD_COMMAND : ERROR_SUCCESS; }

    DWORD AcceptTimeouts(const COMMTIMEOUTS&) override { return ERROR_SUCCESS; }

    DWORD QueueStatus(DWORD& errors, DWORD& inQueue, DWORD& outQueue) override {
        // A terminal that has hung up fails the count query (the kernel answers EIO on a
        // hung-up terminal), so it is asked whether it has gone only then: the receive
        // path queries the status several times per read.
        if (m_gone.load())
            return ERROR_BAD_COMMAND;
        if (const DWORD error = QueueCounts(inQueue, outQueue); error != ERROR_SUCCESS) {
            return IsGone() ? ERROR_BAD_COMMAND : error;
        }
        errors = TakeCounterChanges(m_errorSnapshot, &CounterBits::error);
        return ERROR_SUCCESS;
    }

    DWORD QueueCounts(DWORD& inQueue, DWORD& outQueue) override {
        int in = 0, out = 0;
        if (::ioctl(m_fd, FIONREAD, &in) != 0)
            return ErrnoOr(ERROR_BAD_COMMAND);
        if (::ioctl(m_fd, TIOCOUTQ, &out) != 0)
            out = 0;
        inQueue = static_cast<DWORD>(std::max(in, 0));
        outQueue = static_cast<DWORD>(std::max(out, 0));
        return ERROR_SUCCESS;
    }

    DWORD TakeLineEvents(DWORD& events) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_watcher)
                m_watcher->Drain();
        }
        events = TakeCounterChanges(m_eventSnapshot, &CounterBits::event);
        return ERROR_SUCCESS;
    }

    void CommMaskChanged(DWORD) override {}
    void CommWaitPending(bool) override {}

    DWORD Purge(DWORD flags) override {
        if (IsGone())
            return ERROR_BAD_COMMAND;
        const bool rx = flags & PURGE_RXCLEAR, tx = flags & PURGE_TXCLEAR;
        if (!rx && !tx)
            return ERROR_SUCCESS;
        const int queue = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
        return ::ioctl(m_fd, TCFLSH, queue) == 0 ? ERROR_SUCCESS : ErrnoOr(ERROR_BAD_COMMAND);
    }

    DWORD Drain() override {
        for (;;) {
            const int result = m_terminal ? ::ioctl(m_fd, TCSBRK, 1) : ::fdatasync(m_fd);
            if (result == 0)
                return ERROR_SUCCESS;
            if (errno != EINTR)
                return ErrnoOr(ERROR_BAD_COMMAND);
        }
    }

    DWORD OutputDrainMs(DWORD outQueue) override {
        termios2 t{};
        if (GetTermios(t) != ERROR_SUCCESS)
            return 0;
        const DWORD rate = BaudRateOf(t);
        if (rate == 0)
            return 0;
        return static_cast<DWORD>(std::uint64_t{outQueue} * BitsPerCharacter(t) * 1000 / rate) + 1;
    }

    std::chrono::microseconds LineTime(std::size_t characters) override {
        return std::chrono::microseconds(static_cast<std::int64_t>(
            characters * m_characterNs.load(std::memory_order_relaxed) / 1000));
    }

    DWORD ModemStatus(DWORD& status) override {
        if (IsGone())
            return ERROR_BAD_COMMAND;
        int lines = 0;
        if (::ioctl(m_fd, TIOCMGET, &lines) != 0)
            return ERROR_NOT_SUPPORTED;
        status = ((lines & TIOCM_CTS) ? MS_CTS_ON : 0) | ((lines & TIOCM_DSR) ? MS_DSR_ON : 0) |
                 ((lines & TIOCM_RNG) ? MS_RING_ON : 0) | ((lines & TIOCM_CD) ? MS_RLSD_ON : 0);
        return ERROR_SUCCESS;
    }

    DWORD SetBreak(bool on) override {
        if (IsGone())
            return ERROR_BAD_COMMAND;
        return ::ioctl(m_fd, on ? TIOCSBRK : TIOCCBRK) == 0 ? ERROR_SUCCESS
                                                            : ErrnoOr(ERROR_NOT_SUPPORTED);
    }

    void Release() override {
        std::unique_ptr<ModemWatcher> watcher;
        {
            std::lock_guard lock(m_mutex);
            watcher = std::move(m_watcher);
            m_watcherFailed = true;
        }
        watcher.reset();  // it uses the descriptor: gone before the descriptor goes
        if (m_fd < 0)
            return;
        if (m_terminal) {
            ::ioctl(m_fd, TCSETS2, &m_original);
            ::ioctl(m_fd, TIOCNXCL);
        }
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    template <class Syscall>
    Transfer Move(Syscall syscall) {
        for (;;) {
            const ssize_t n = syscall();
            if (n >= 0)
                return Transfer{Transfer::Status::kDone, static_cast<std::size_t>(n)};
            if (errno != EINTR)
                return Failure();
        }
    }

    Transfer Failure() {
        switch (errno) {
            case EAGAIN:
                return Transfer{Transfer::Status::kWouldBlock};
            case EIO:
            case ENXIO:
            case ENODEV:
            case EPIPE:
                MarkGone(errno == EIO      ? "EIO"
                         : errno == ENXIO  ? "ENXIO"
                         : errno == ENODEV ? "ENODEV"
                                           : "EPIPE");
                return Transfer{Transfer::Status::kGone, 0, ERROR_BAD_COMMAND};
            default:
                return Transfer{Transfer::Status::kFailed, 0, ErrnoOr(ERROR_GEN_FAILURE)};
        }
    }

    void MarkGone(const char* why) {
        if (!m_gone.exchange(true) && TraceOn())
            TraceLine("device %s gone: %s", m_path.c_str(), why);
    }

    // The settings made here are the ones that count; another program changing them
    // meanwhile only makes a read look again sooner or later.
    void NoteCharacterTime(const termios2& t) {
        const DWORD rate = BaudRateOf(t);
        m_characterNs.store(rate == 0 ? 0 : std::uint64_t{BitsPerCharacter(t)} * 1000000000 / rate,
                            std::memory_order_relaxed);
    }

    DWORD GetTermios(termios2& t) {
        if (IsGone())
            return ERROR_BAD_COMMAND;
        return ::ioctl(m_fd, TCGETS2, &t) == 0 ? ERROR_SUCCESS : ErrnoOr(ERROR_BAD_COMMAND);
    }

    // The bits of the counters that changed since snapshot, which moves on to the counts now.
    DWORD TakeCounterChanges(serial_icounter_struct& snapshot, DWORD CounterBits::*bit) {
        serial_icounter_struct now{};
        if (!m_counters || ::ioctl(m_fd, TIOCGICOUNT, &now) != 0)
            return 0;
        std::lock_guard lock(m_mutex);
        DWORD bits = 0;
        for (const CounterBits& counter : kCounters) {
            if (now.*counter.count != snapshot.*counter.count)
                bits |= counter.*bit;
        }
        snapshot = now;
        return bits;
    }

    void SetModemLine(int line, bool on) {
        // Best effort: a pseudo-terminal has no modem lines.
        ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &line);
    }

    const std::string m_path;
    int m_fd;
    const bool m_terminal;
    const termios2 m_original;
    bool m_counters = false;
    std::atomic<bool> m_gone{false};
    std::atomic<std::uint64_t> m_characterNs{0};  // one character's line time
    std::mutex m_mutex;
    DCB m_unexpressed{};
    serial_icounter_struct m_errorSnapshot{};
    serial_icounter_struct m_eventSnapshot{};
    std::unique_ptr<ModemWatcher> m_watcher;
    bool m_watcherFailed = false;
};

void MakeRaw(int fd, termios2 t) {
    DCB dcb{};
    DcbFromTermios(t, dcb);
    dcb.fOutX = dcb.fInX = 0;
    if (dcb.BaudRate == 0)
        dcb.BaudRate = 9600;  // B0 would drop the modem lines
    TermiosFromDcb(dcb, t);
    ::ioctl(fd, TCSETS2, &t);
}

// --- Opening ---------------------------------------------------------------------------
//
// The path is walked once. Its folder is opened (the port directory through the descriptor
// its checks were made on), the last name is looked at without following it, and the node
// it leads to is opened with O_PATH and judged before anything opens it for reading and
// writing, which for some nodes has effects of its own (a FIFO's waiting writer is let go,
// /dev/ptmx makes a terminal). The descriptor judged is the one reopened for the transfer,
// so no name along the way can be swapped between the checks and the open.

// Whether the open descriptor is still the node that was checked. A terminal's number
// freed and handed out again in between is the same node with a later change time.
bool SameNode(int fd, const struct stat& node) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        return false;
    const bool same = opened.st_dev == node.st_dev && opened.st_ino == node.st_ino &&
                      opened.st_rdev == node.st_rdev &&
                      (opened.st_mode & S_IFMT) == (node.st_mode & S_IFMT);
    if (!same || !S_ISCHR(node.st_mode))
        return same;
    return opened.st_ctim.tv_sec == node.st_ctim.tv_sec &&
           opened.st_ctim.tv_nsec == node.st_ctim.tv_nsec;
}

// Opens the path for I/O as set out above: the descriptor, or a refusal.
std::variant<int, PortOpenFailure> OpenNode(const std::string& path, int mode) {
    auto found = detail::LookUpPortNode(path);
    if (auto* failure = std::get_if<PortOpenFailure>(&found))
        return std::move(*failure);
    const detail::PortNode& node = std::get<detail::PortNode>(found);
    if (auto refused = detail::JudgePortNode(node, true))
        return std::move(*refused);
    const int flags = mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(("/proc/self/fd/" + std::to_string(node.fd.Get())).c_str(), flags);
    if (fd < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        // Without /proc the name is opened once more; SameNode below catches a swap.
        fd = ::openat(node.folder.Get(), node.name.c_str(), flags);
    }
    if (fd < 0) {
        const int openError = errno;
        PortOpenFailure failure = detail::PortOpenFailureFromErrno(openError);
        if (failure.cause == PortOpenCause::kNoPermission) {
            detail::NotePermission(failure, node.st);
        } else if (openError == EBUSY) {
            // A terminal held with TIOCEXCL: in use, as Windows reports it.
            failure.cause = PortOpenCause::kInUse;
            failure.error = ERROR_ACCESS_DENIED;
            detail::NoteHolders(failure, node.st);
        }
        return failure;
    }
    if (!SameNode(fd, node.st)) {
        ::close(fd);
        return detail::MakePortOpenFailure(PortOpenCause::kNoSuchPort, ERROR_FILE_NOT_FOUND,
                                           "the device changed while it was opened");
    }
    return fd;
}

}  // namespace

std::shared_ptr<SerialDevice> OpenPosixSerialDevice(const std::string& name, DWORD access,
                                                    DWORD* error) {
    const std::string path = detail::PathForPortName(name);
    const bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
    const int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    const auto refuse = [&](PortOpenFailure failure) -> std::shared_ptr<SerialDevice> {
        *error = failure.error;
        detail::RecordPortOpenFailure(std::move(failure));
        return nullptr;
    };
    auto opened = OpenNode(path, mode);
    if (auto* failure = std::get_if<PortOpenFailure>(&opened))
        return refuse(std::move(*failure));
    const int fd = std::get<int>(opened);
    termios2 t{};
    const bool terminal = ::ioctl(fd, TCGETS2, &t) == 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int flockError = errno;
        PortOpenFailure failure = detail::PortOpenFailureFromErrno(flockError);
        if (flockError == EWOULDBLOCK) {
            failure.cause = PortOpenCause::kInUse;
            failure.error = terminal ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION;
            struct stat node {};
            if (::fstat(fd, &node) == 0)
                detail::NoteHolders(failure, node);
        }
        ::close(fd);
        return refuse(std::move(failure));
    }
    if (terminal) {
        ::ioctl(fd, TIOCEXCL);
        // A terminal starts cooked, with echo and XON/XOFF; a serial port starts raw, and a
        // caller that changes only the rate and framing must not inherit the rest.
        MakeRaw(fd, t);
    }
    try {
        return std::make_shared<PosixSerialDevice>(path, fd, terminal, t);
    } catch (const std::bad_alloc&) {
        if (terminal)
            ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return refuse(detail::MakePortOpenFailure(PortOpenCause::kFailed, ERROR_NOT_ENOUGH_MEMORY));
    }
}

}  // namespace korvane::platform
