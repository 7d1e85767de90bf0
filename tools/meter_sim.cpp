// korvane-meter-sim: an electricity meter on a pseudo-terminal.
//
// Prints the terminal's path as the first line on stdout, links it into the per-user
// virtual port directory (so the tool lists it), and answers Modbus RTU requests until
// SIGINT, SIGTERM or SIGHUP. Every request and reply is logged on stderr.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meter/address_list.h"
#include "meter/frame_codec.h"
#include "meter/time_text.h"
#include "platform/comm/baud_rates.h"
#include "tools/port_link.h"
#include "tools/simulated_meter.h"
#include "tools/write_all.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUsage =
    "usage: korvane-meter-sim [options]\n"
    "  --name NAME     link name in the virtual port directory (default korvane-meter-sim)\n"
    "  --no-link       do not link the terminal into the port directory\n"
    "  --address LIST  meter number and address, 1 to 255 (default 1); a list such as\n"
    "                  1,5,9 or 1:4 puts as many meters on the one line\n"
    "  --ignore-broadcast LIST  these meters (of --address) answer no broadcast\n"
    "  --energy X      start value of the energy (default 123.45)\n"
    "  --rate X        energy added per second while the relay is closed (default 0.001)\n"
    "  --delay MS      wait MS milliseconds before each reply\n"
    "  --split MS      send each reply in two halves, MS milliseconds apart\n"
    "  --bad-crc       corrupt the CRC of every reply\n"
    "  --echo          send every byte received straight back, ahead of the reply, as a\n"
    "                  half-duplex RS-485 adapter that hears itself does\n"
    "  --echo-gap MS   --echo, with the reply at least MS milliseconds after the echo\n"
    "  --silent        act on requests but send no reply\n"
    "  --ignore-writes acknowledge every write but keep the old value, as a meter whose\n"
    "                  settings are locked does\n"
    "  --noise         keep writing random bytes (a few hundred every 50 ms)\n"
    "  --gap MS        silence that ends a request (default 10); longer for a line that\n"
    "                  pauses inside a frame, as an emulated UART on a busy machine does\n"
    "  --line B,P      the meter's line starts at baud rate B and parity P (N, E or O,\n"
    "                  e.g. 2400,E) and follows its baud and parity registers; it\n"
    "                  answers only when the terminal is set to its line, and when no\n"
    "                  meter's line matches, a few garbage bytes come back\n"
    "  --mismatch silent  with --line: nothing at all comes back where no meter's line\n"
    "                  matches, as on a real bus (default garbage)\n"
    "  --help          show this text\n"
    "  --version       show the version\n";

// Silence that ends a request, unless --gap says otherwise. The tool writes each request
// whole, so a short gap is enough to tell requests apart without waiting long.
constexpr milliseconds kFrameGap{10};
constexpr milliseconds kNoisePeriod{50};

// Line settings as the terminal holds them.
struct LineSetting {
    std::uint32_t baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'

    bool operator==(const LineSetting&) const = default;
};

std::string LineText(const LineSetting& line) {
    return std::to_string(line.baud) + "," + line.parity;
}

// A pseudo-terminal clears PARENB whatever its user sets, but keeps PARODD and the input
// parity check (INPCK) that a port opened with parity sets, so those tell the parity. A
// user that sets odd parity without INPCK (an emulator passing its guest's setting on)
// still leaves PARODD; even parity without INPCK cannot be told from none.
LineSetting CurrentLine(int fd) {
    termios tio{};
    const auto baud = korvane::platform::TerminalBaudRate(fd);
    if (!baud || ::tcgetattr(fd, &tio) != 0)
        return {0, '?'};
    const bool parity = (tio.c_cflag & (PARENB | PARODD)) || (tio.c_iflag & INPCK);
    return {*baud, !parity ? 'N' : (tio.c_cflag & PARODD) ? 'O' : 'E'};
}

struct Options {
    std::string name = "korvane-meter-sim";
    bool link = true;
    korvane::tools::MeterSettings meter;
    std::vector<std::uint8_t> addresses = {1};
    std::vector<std::uint8_t> deaf_to_broadcast;  // --ignore-broadcast
    bool mismatch_silent = false;                 // --mismatch silent
    milliseconds delay{0};
    std::optional<milliseconds> split;
    bool bad_crc = false;
    bool echo = false;
    milliseconds echo_gap{0};
    bool silent = false;
    bool noise = false;
    milliseconds frame_gap = kFrameGap;
    bool check_line = false;  // --line
};

// The line a meter's registers name; a rate that is not a standard one names none.
LineSetting MeterLine(const korvane::tools::SimulatedMeter& meter) {
    LineSetting line{0, '?'};
    for (const std::uint32_t rate : korvane::platform::kStandardBaudRates)
        if (static_cast<float>(rate) == meter.baud_rate())
            line.baud = rate;
    const float code = meter.parity_code();
    line.parity = code == 0.0f ? 'E' : code == 1.0f ? 'O' : code == 2.0f ? 'N' : '?';
    return line;
}

void Log(const std::string& line) {
    std::fprintf(stderr, "%s %s\n",
                 korvane::meter::ClockText(std::chrono::system_clock::now()).c_str(), line.c_str());
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Returns false with a message on stderr for anything it cannot take.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inline_value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const auto value = [&](std::string_view& out) {
            if (inline_value) {
                out = *inline_value;
                return true;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvane-meter-sim: %s needs a value\n",
                             std::string(arg).c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        const auto bad = [&](std::string_view text, const char* what) {
            std::fprintf(stderr, "korvane-meter-sim: %s: \"%s\" is not %s\n",
                         std::string(arg).c_str(), std::string(text).c_str(), what);
            return false;
        };
        const auto flag = [&](bool& out) {
            if (inline_value)
                return bad(*inline_value, "expected (the option takes no value)");
            out = true;
            return true;
        };
        const auto millis = [&](milliseconds& out) {
            std::string_view text;
            int n = 0;
            if (!value(text))
                return false;
            if (!ParseNumber(text, n) || n < 0 || n > 600000)
                return bad(text, "a number of milliseconds from 0 to 600000");
            out = milliseconds(n);
            return true;
        };

        std::string_view text;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::puts("korvane-meter-sim " KORVANE_VERSION);
            std::exit(0);
        } else if (arg == "--name") {
            if (!value(text))
                return false;
            if (text.empty() || text == "." || text == ".." || text.find('/') != text.npos)
                return bad(text, "a file name");
            options.name = text;
        } else if (arg == "--no-link") {
            bool set = false;
            if (!flag(set))
                return false;
            options.link = false;
        } else if (arg == "--address") {
            if (!value(text))
                return false;
            std::string error;
            const auto addresses = korvane::meter::ParseAddressList(text, 1, &error);
            if (!addresses) {
                std::fprintf(stderr, "korvane-meter-sim: --address: %s\n", error.c_str());
                return false;
            }
            options.addresses = *addresses;
        } else if (arg == "--ignore-broadcast") {
            if (!value(text))
                return false;
            std::string error;
            const auto addresses = korvane::meter::ParseAddressList(text, 1, &error);
            if (!addresses) {
                std::fprintf(stderr, "korvane-meter-sim: --ignore-broadcast: %s\n", error.c_str());
                return false;
            }
            options.deaf_to_broadcast = *addresses;
        } else if (arg == "--mismatch") {
            if (!value(text))
                return false;
            if (text != "silent" && text != "garbage")
                return bad(text, "silent or garbage");
            options.mismatch_silent = text == "silent";
        } else if (arg == "--energy" || arg == "--rate") {
            double x = 0;
            if (!value(text))
                return false;
            if (!ParseNumber(text, x) || !std::isfinite(x))
                return bad(text, "a finite number");
            (arg == "--energy" ? options.meter.energy : options.meter.energy_per_second) = x;
        } else if (arg == "--delay") {
            if (!millis(options.delay))
                return false;
        } else if (arg == "--split") {
            milliseconds gap{};
            if (!millis(gap))
                return false;
            options.split = gap;
        } else if (arg == "--echo") {
            if (!flag(options.echo))
                return false;
        } else if (arg == "--echo-gap") {
            if (!millis(options.echo_gap))
                return false;
            options.echo = true;
        } else if (arg == "--bad-crc") {
            if (!flag(options.bad_crc))
                return false;
        } else if (arg == "--silent") {
            if (!flag(options.silent))
                return false;
        } else if (arg == "--noise") {
            if (!flag(options.noise))
                return false;
        } else if (arg == "--ignore-writes") {
            if (!flag(options.meter.ignore_writes))
                return false;
        } else if (arg == "--gap") {
            if (!millis(options.frame_gap))
                return false;
            if (options.frame_gap.count() == 0)
                return bad("0", "a gap of at least 1 millisecond");
        } else if (arg == "--line") {
            if (!value(text))
                return false;
            const auto comma = text.find(',');
            std::uint32_t baud = 0;
            const std::string_view parity =
                comma == text.npos ? std::string_view() : text.substr(comma + 1);
            const bool baud_ok = comma != text.npos && ParseNumber(text.substr(0, comma), baud) &&
                                 korvane::platform::IsStandardBaudRate(baud);
            const char p = parity.empty() ? '?' : parity[0];
            const bool parity_ok = parity == "N" || parity == "E" || parity == "O" ||
                                   parity == "NONE" || parity == "EVEN" || parity == "ODD";
            if (!baud_ok || !parity_ok)
                return bad(text, "a line setting such as 2400,E (a standard baud rate, N, E or O)");
            options.meter.baud_rate = baud;
            options.meter.parity_code = p == 'E' ? 0 : p == 'O' ? 1 : 2;
            options.check_line = true;
        } else {
            std::fprintf(stderr, "korvane-meter-sim: unknown option %s\n%s",
                         std::string(arg).c_str(), kUsage);
            return false;
        }
    }
    for (const std::uint8_t address : options.deaf_to_broadcast) {
        if (std::find(options.addresses.begin(), options.addresses.end(), address) ==
            options.addresses.end()) {
            std::fprintf(stderr,
                         "korvane-meter-sim: --ignore-broadcast: %u is not a meter of --address\n",
                         unsigned{address});
            return false;
        }
    }
    return true;
}

// A reader that never drains the terminal loses the rest of a reply rather than stopping
// the meter.
constexpr std::chrono::seconds kWriteRoomWait{1};

struct Pending {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
};

class Simulator {
public:
    Simulator(const Options& options, int master, int slave, int stop_signals)
        : m_options(options),
          m_master(master),
          m_slave(slave),
          m_stopSignals(stop_signals),
          m_bus(Meters(options), Clock::now()),
          m_rng(std::random_device{}()) {}

    // Runs until a stop signal arrives.
    void Run() {
        Clock::time_point next_noise = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            auto wake = now + milliseconds(200);
            if (!m_received.empty())
                wake = std::min(wake, m_lastByte + m_options.frame_gap);
            if (!m_pending.empty())
                wake = std::min(wake, m_pending.front().due);
            if (m_options.noise)
                wake = std::min(wake, next_noise);
            const auto wait = std::chrono::ceil<milliseconds>(wake - now).count();

            pollfd pfds[2] = {{m_master, POLLIN, 0}, {m_stopSignals, POLLIN, 0}};
            const int ready = ::poll(pfds, 2, static_cast<int>(std::max<long long>(wait, 0)));
            if (ready < 0 && errno != EINTR) {
                Log(std::string("poll failed: ") + std::strerror(errno));
                return;
            }
            if (ready > 0 && (pfds[1].revents & POLLIN)) {
                signalfd_siginfo info{};
                if (::read(m_stopSignals, &info, sizeof info) == sizeof info)
                    Log(std::string("stopping on ") +
                        ::strsignal(static_cast<int>(info.ssi_signo)));
                return;
            }
            if (ready > 0 && (pfds[0].revents & POLLIN))
                Receive();

            const auto after = Clock::now();
            if (!m_received.empty() && after - m_lastByte >= m_options.frame_gap)
                Answer(after);
            while (!m_pending.empty() && m_pending.front().due <= after) {
                const Pending next = std::move(m_pending.front());
                m_pending.pop_front();
                Log("tx " + korvane::meter::FrameHex(next.bytes));
                if (!korvane::tools::WriteAll(m_master, next.bytes, kWriteRoomWait))
                    Log("tx lost: nobody reads the terminal");
            }
            if (m_options.noise && after >= next_noise) {
                Noise();
                next_noise = after + kNoisePeriod;
            }
        }
    }

private:
    void Receive() {
        std::uint8_t buffer[4096];
        ssize_t n;
        while ((n = ::read(m_master, buffer, sizeof buffer)) > 0) {
            m_received.insert(m_received.end(), buffer, buffer + n);
            m_lastByte = Clock::now();
            if (m_options.echo) {
                const std::span<const std::uint8_t> echo(buffer, static_cast<std::size_t>(n));
                Log("echo " + korvane::meter::FrameHex(echo));
                if (!korvane::tools::WriteAll(m_master, echo, kWriteRoomWait))
                    Log("echo lost: nobody reads the terminal");
            }
        }
    }

    static std::vector<korvane::tools::MeterSettings> Meters(const Options& options) {
        std::vector<korvane::tools::MeterSettings> meters;
        for (const std::uint8_t address : options.addresses) {
            meters.push_back(options.meter);
            meters.back().address = address;
            meters.back().answers_broadcast =
                std::find(options.deaf_to_broadcast.begin(), options.deaf_to_broadcast.end(),
                          address) == options.deaf_to_broadcast.end();
        }
        return meters;
    }

    void Answer(Clock::time_point now) {
        const LineSetting line = CurrentLine(m_slave);
        const auto hears = [&](const korvane::tools::SimulatedMeter& meter) {
            return !m_options.check_line || MeterLine(meter) == line;
        };
        if (std::none_of(m_bus.meters().begin(), m_bus.meters().end(), hears)) {
            Garbage(now, line);
            return;
        }
        // With --line, each request names the setting it came at, so that a log tells
        // what was asked where.
        const std::string at = m_options.check_line ? "line set to " + LineText(line) + ": " : "";
        for (auto frame : korvane::tools::SplitFrames(m_received)) {
            auto reply = m_bus.Handle(frame, now, hears);
            Log("rx " + korvane::meter::FrameHex(frame) + "  (" + at + m_bus.describe() + ")");
            if (!reply)
                continue;
            if (m_options.silent) {
                Log("reply withheld (--silent)");
                continue;
            }
            if (m_options.bad_crc)
                reply->back() ^= 0xFF;
            // The echo went out as the last byte came in.
            const auto due = std::max(now + m_options.delay, m_lastByte + m_options.echo_gap);
            if (m_options.split && reply->size() > 1) {
                const auto half = static_cast<std::ptrdiff_t>(reply->size() / 2);
                m_pending.push_back({due, {reply->begin(), reply->begin() + half}});
                m_pending.push_back(
                    {due + *m_options.split, {reply->begin() + half, reply->end()}});
            } else {
                m_pending.push_back({due, std::move(*reply)});
            }
        }
        m_received.clear();
    }

    // What a UART set to another rate or parity makes of a request: a few bytes that form
    // no frame (or, with --mismatch silent, nothing). The meter itself hears nothing it
    // could answer.
    void Garbage(Clock::time_point now, const LineSetting& line) {
        std::vector<std::string> lines;
        for (const auto& meter : m_bus.meters())
            if (std::find(lines.begin(), lines.end(), LineText(MeterLine(meter))) == lines.end())
                lines.push_back(LineText(MeterLine(meter)));
        std::string listening;
        for (const std::string& text : lines)
            listening += (listening.empty() ? "" : " and ") + text;
        Log("rx " + korvane::meter::FrameHex(m_received) + "  (line set to " + LineText(line) +
            (m_bus.meters().size() > 1 ? ", the meters listen at " : ", the meter listens at ") +
            listening + (m_options.mismatch_silent ? ": no reply)" : ": garbage)"));
        m_received.clear();
        if (m_options.mismatch_silent)
            return;
        std::uniform_int_distribution<int> size(3, 6);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::uint8_t> garbage(static_cast<std::size_t>(size(m_rng)));
        for (auto& b : garbage)
            b = static_cast<std::uint8_t>(byte(m_rng));
        if (korvane::meter::CrcHolds(garbage))
            garbage.back() ^= 0xFF;
        m_pending.push_back({now + m_options.delay, std::move(garbage)});
    }

    void Noise() {
        std::uniform_int_distribution<int> size(200, 400);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::uint8_t> noise(static_cast<std::size_t>(size(m_rng)));
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(byte(m_rng));
        // Noise is not worth waiting for: whatever does not fit is dropped.
        const ssize_t n = ::write(m_master, noise.data(), noise.size());
        if (n < 0 && errno != EAGAIN)
            Log(std::string("noise: ") + std::strerror(errno));
    }

    const Options& m_options;
    int m_master;
    int m_slave;
    int m_stopSignals;
    korvane::tools::SimulatedBus m_bus;
    std::mt19937 m_rng;
    std::vector<std::uint8_t> m_received;
    Clock::time_point m_lastByte;
    std::deque<Pending> m_pending;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "korvane-meter-sim: no pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    char name[256];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        std::fprintf(stderr, "korvane-meter-sim: ptsname: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string slave_path = name;
    // Holding the slave open keeps the terminal (and its raw settings) alive between
    // clients, so the master never sees a hang-up when the tool closes its port.
    const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || ::tcgetattr(slave, &tio) != 0) {
        std::fprintf(stderr, "korvane-meter-sim: %s: %s\n", slave_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B9600);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    // Stop signals are taken as readable events rather than by a handler, so one that
    // comes at any moment after this point is seen by the loop and the link is removed.
    sigset_t stop_set;
    ::sigemptyset(&stop_set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ::signal(sig, SIG_DFL);  // a parent may have left them ignored
        ::sigaddset(&stop_set, sig);
    }
    ::sigprocmask(SIG_BLOCK, &stop_set, nullptr);
    const int stop_signals = ::signalfd(-1, &stop_set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stop_signals < 0) {
        std::fprintf(stderr, "korvane-meter-sim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    korvane::tools::PortLink link;
    if (options.link) {
        std::string error;
        if (!link.Create(options.name, slave_path, &error)) {
            std::fprintf(stderr, "korvane-meter-sim: %s\n", error.c_str());
            return 1;
        }
        Log("linked " + link.path() + " -> " + slave_path);
    }

    std::printf("%s\n", slave_path.c_str());
    std::fflush(stdout);
    std::string numbers;
    for (const std::uint8_t address : options.addresses)
        numbers.append(numbers.empty() ? "" : ",").append(std::to_string(address));
    Log((options.addresses.size() > 1 ? "meters " : "meter ") + numbers + " on " + slave_path);

    Simulator(options, master, slave, stop_signals).Run();

    link.Remove();
    ::close(slave);
    ::close(master);
    return 0;
}
