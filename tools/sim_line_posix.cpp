#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/comm/baud_rates.h"
#include "tools/port_link.h"
#include "tools/sim_line.h"
#include "tools/write_all.h"

namespace korvane::tools {

const char* const kLineUsage =
    "  --name NAME     link name in the virtual port directory (default korvane-meter-sim)\n"
    "  --no-link       do not link the terminal into the port directory\n";

bool CheckLineOptions(const LineOptions& options, std::string* error) {
    if (!options.port.empty()) {
        *error =
            "--port: the meter makes a pseudo-terminal of its own here (its path is the "
            "first line it prints)";
        return false;
    }
    return true;
}

namespace {

// A pseudo-terminal clears PARENB whatever its user sets, but keeps PARODD and the input
// parity check (INPCK) that a port opened with parity sets, so those tell the parity. A
// user that sets odd parity without INPCK (an emulator passing its guest's setting on)
// still leaves PARODD; even parity without INPCK cannot be told from none.
LineSetting CurrentLine(int fd) {
    termios tio{};
    const auto baud = platform::TerminalBaudRate(fd);
    if (!baud || ::tcgetattr(fd, &tio) != 0)
        return {0, '?'};
    const bool parity = (tio.c_cflag & (PARENB | PARODD)) || (tio.c_iflag & INPCK);
    return {*baud, !parity ? 'N' : (tio.c_cflag & PARODD) ? 'O' : 'E'};
}

class TerminalLine : public SimLine {
public:
    TerminalLine(int master, int slave, std::string path)
        : m_master(master), m_slave(slave), m_path(std::move(path)) {}
    ~TerminalLine() override {
        m_link.Remove();
        ::close(m_slave);
        ::close(m_master);
    }

    // Stop signals are taken as readable events rather than by a handler, so one that
    // comes at any moment after this point is seen by the loop and the link is removed.
    bool TakeStopSignals() {
        sigset_t stop_set;
        ::sigemptyset(&stop_set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            ::signal(sig, SIG_DFL);  // a parent may have left them ignored
            ::sigaddset(&stop_set, sig);
        }
        ::sigprocmask(SIG_BLOCK, &stop_set, nullptr);
        m_stopSignals = ::signalfd(-1, &stop_set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (m_stopSignals < 0) {
            std::fprintf(stderr, "korvane-meter-sim: signalfd: %s\n", std::strerror(errno));
            return false;
        }
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }

    bool Link(const std::string& name) {
        std::string error;
        if (!m_link.Create(name, m_path, &error)) {
            std::fprintf(stderr, "korvane-meter-sim: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    const std::string& name() const override { return m_path; }
    std::string link_path() const override { return m_link.path(); }

    LineEvent Wait(std::chrono::milliseconds timeout, std::string* text) override {
        pollfd pfds[2] = {{m_master, POLLIN, 0}, {m_stopSignals, POLLIN, 0}};
        const int ready = ::poll(pfds, 2, static_cast<int>(timeout.count()));
        if (ready < 0 && errno != EINTR) {
            *text = std::string("poll failed: ") + std::strerror(errno);
            return LineEvent::kFailed;
        }
        if (ready > 0 && (pfds[1].revents & POLLIN)) {
            signalfd_siginfo info{};
            if (::read(m_stopSignals, &info, sizeof info) == sizeof info)
                *text = std::string("stopping on ") + ::strsignal(static_cast<int>(info.ssi_signo));
            return LineEvent::kStop;
        }
        return ready > 0 && (pfds[0].revents & POLLIN) ? LineEvent::kBytes : LineEvent::kQuiet;
    }

    std::size_t Read(std::span<std::uint8_t> buffer) override {
        const ssize_t n = ::read(m_master, buffer.data(), buffer.size());
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    bool WriteAll(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) override {
        return tools::WriteAll(m_master, bytes, timeout);
    }

    std::string WriteSome(std::span<const std::uint8_t> bytes) override {
        const ssize_t n = ::write(m_master, bytes.data(), bytes.size());
        return n < 0 && errno != EAGAIN ? std::strerror(errno) : std::string();
    }

    LineSetting Current() override { return CurrentLine(m_slave); }

private:
    int m_master;
    int m_slave;
    int m_stopSignals = -1;
    std::string m_path;
    PortLink m_link;
};

}  // namespace

std::unique_ptr<SimLine> OpenSimLine(const LineOptions& options) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "korvane-meter-sim: no pseudo-terminal: %s\n", std::strerror(errno));
        return nullptr;
    }
    char name[256];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        std::fprintf(stderr, "korvane-meter-sim: ptsname: %s\n", std::strerror(errno));
        return nullptr;
    }
    const std::string slave_path = name;
    // Holding the slave open keeps the terminal (and its raw settings) alive between
    // clients, so the master never sees a hang-up when the tool closes its port.
    const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || ::tcgetattr(slave, &tio) != 0) {
        std::fprintf(stderr, "korvane-meter-sim: %s: %s\n", slave_path.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B9600);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    auto line = std::make_unique<TerminalLine>(master, slave, slave_path);
    if (!line->TakeStopSignals() || (options.link && !line->Link(options.name)))
        return nullptr;
    return line;
}

}  // namespace korvane::tools
