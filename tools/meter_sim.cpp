// korvane-meter-sim: an electricity meter on a serial line.
//
// On POSIX the line is a pseudo-terminal of its own, linked into the per-user virtual port
// directory (so the tool lists it); on Windows a COM port it is given. Prints the port as
// the first line on stdout and answers Modbus RTU requests until a stop request (SIGINT,
// SIGTERM or SIGHUP; Ctrl+C or Ctrl+Break). Every request and reply is logged on stderr.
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
#include "tools/sim_line.h"
#include "tools/simulated_meter.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::tools::LineSetting;
using std::chrono::milliseconds;

// The help text comes in two parts because Usage() puts the line options from kLineUsage between
// them.
constexpr const char* kUsageHead = "usage: korvane-meter-sim [options]\n";
constexpr const char* kUsageTail =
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
// Shortest time between two bursts of Noise(). The help text quotes the 50 ms and the size of a
// burst, so the three have to change together.
constexpr milliseconds kNoisePeriod{50};

// Gives "2400,E" for 2400 baud and parity 'E'. Garbage() also compares these texts to find meters
// that share a setting, so two different settings must not yield the same text.
std::string LineText(const LineSetting& line) {
    return std::to_string(line.baud) + "," + line.parity;
}

// What the command line asked for. The defaults describe one meter at address 1 that answers at
// any line setting. ParseOptions fills it in, and Simulator keeps a reference to it for the whole
// run.
struct Options {
    korvane::tools::LineOptions line;
    korvane::tools::MeterSettings meter;
    std::vector<std::uint8_t> addresses = {1};
    std::vector<std::uint8_t> deaf_to_broadcast;  // --ignore-broadcast
    bool mismatch_silent = false;                 // --mismatch silent
    milliseconds delay{0};
    // Empty means a reply goes out in one piece. A value of 0 still makes two separate writes, the
    // second due at the same moment as the first.
    std::optional<milliseconds> split;
    bool bad_crc = false;
    bool echo = false;
    // Counted from the last byte received, not from the end of the silence, so it overlaps with
    // the frame gap and the delay instead of adding to them.
    milliseconds echo_gap{0};
    bool silent = false;
    bool noise = false;
    milliseconds frame_gap = kFrameGap;
    // While this is false a meter hears requests at whatever setting the terminal has, and
    // Garbage() is not reached on account of the line.
    bool check_line = false;  // --line
};

// The line a meter's registers name; a rate that is not a standard one names none.
LineSetting MeterLine(const korvane::tools::SimulatedMeter& meter) {
    // These values stay when no standard rate equals the register, or the parity code is unknown,
    // so a register set to 1234 gives "0,?".
    LineSetting line{0, '?'};
    for (const std::uint32_t rate : korvane::platform::kStandardBaudRates)
        if (static_cast<float>(rate) == meter.baud_rate())
            line.baud = rate;
    // The codes are 0 for even, 1 for odd and 2 for none. ParseOptions writes the same codes for
    // --line, and the two must agree or a meter would start out deaf to its own setting.
    const float code = meter.parity_code();
    line.parity = code == 0.0f ? 'E' : code == 1.0f ? 'O' : code == 2.0f ? 'N' : '?';
    return line;
}

std::string Usage() {
    return std::string(kUsageHead) + korvane::tools::kLineUsage + kUsageTail;
}

// Goes to stderr so that in a normal run stdout carries nothing but the port name, which a script
// can read as the first line.
void Log(const std::string& line) {
    std::fprintf(stderr, "%s %s\n",
                 korvane::meter::ClockText(std::chrono::system_clock::now()).c_str(), line.c_str());
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
    // The number has to use up the whole text: "10ms" stops at the m and is refused, as are an
    // empty text, a leading space and a value too large for T.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Returns false with a message on stderr for anything it cannot take.
bool ParseOptions(int argc, char** argv, Options& options) {
    // Options are taken from left to right, and a repeated option replaces its earlier value. The
    // value lambda below moves i on when it takes the next argument.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // "--delay=50" becomes the option "--delay" with the inline value "50". The cut is at the
        // first '=', so the value may contain further ones; "-h" and other single-dash arguments
        // are not cut.
        std::optional<std::string_view> inline_value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // An inline value wins, even an empty one as in "--name=". Otherwise the next argument is
        // taken whatever it looks like, which lets "--rate -1" pass a negative number.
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
        // Always returns false, so a caller can report and fail in one statement.
        const auto bad = [&](std::string_view text, const char* what) {
            std::fprintf(stderr, "korvane-meter-sim: %s: \"%s\" is not %s\n",
                         std::string(arg).c_str(), std::string(text).c_str(), what);
            return false;
        };
        // For options without a value: "--echo" sets out, while "--echo=1" is an error rather than
        // being quietly accepted.
        const auto flag = [&](bool& out) {
            if (inline_value)
                return bad(*inline_value, "expected (the option takes no value)");
            out = true;
            return true;
        };
        // The number is read as a signed int so that -5 parses and is then refused by the range
        // check. The upper limit is ten minutes, and out is left alone on failure.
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
        // Exits from inside the loop, so arguments after --help or --version are not looked at,
        // while a bad one before them has already ended the parse.
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage().c_str(), stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::puts("korvane-meter-sim " KORVANE_VERSION);
            std::exit(0);
        } else if (arg == "--name") {
            if (!value(text))
                return false;
            // The name becomes an entry in the port directory; a slash, "." or ".." would point
            // somewhere else.
            if (text.empty() || text == "." || text == ".." || text.find('/') != text.npos)
                return bad(text, "a file name");
            options.line.name = text;
            options.line.name_given = true;
        } else if (arg == "--no-link") {
            // flag() can only set a bool to true, and link has to become false, so the result goes
            // through a throwaway variable.
            bool set = false;
            if (!flag(set))
                return false;
            options.line.link = false;
        } else if (arg == "--port") {
            if (!value(text))
                return false;
            if (text.empty())
                return bad(text, "a port name");
            options.line.port = text;
        } else if (arg == "--address") {
            if (!value(text))
                return false;
            std::string error;
            const auto addresses = korvane::meter::ParseAddressList(text, 1, &error);
            if (!addresses) {
                std::fprintf(stderr, "korvane-meter-sim: --address: %s\n", error.c_str());
                return false;
            }
            // The list replaces the default of meter 1 instead of adding to it: "--address 5,9"
            // leaves no meter at address 1.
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
            // from_chars accepts "inf" and "nan" as doubles, hence the extra check. Negative
            // numbers are allowed for both options.
            if (!ParseNumber(text, x) || !std::isfinite(x))
                return bad(text, "a finite number");
            (arg == "--energy" ? options.meter.energy : options.meter.energy_per_second) = x;
        } else if (arg == "--delay") {
            if (!millis(options.delay))
                return false;
        } else if (arg == "--split") {
            // Read into a plain variable first, because assigning options.split is what turns
            // splitting on, even for 0 ms.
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
            // A gap after the echo implies the echo, so --echo need not be given as well.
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
            // millis() allows 0, but with no gap a request that arrives in two reads would be
            // answered after the first of them.
            if (options.frame_gap.count() == 0)
                return bad("0", "a gap of at least 1 millisecond");
        } else if (arg == "--line") {
            if (!value(text))
                return false;
            // Without a comma parity stays empty and fails the check below, so a bare "2400" is
            // refused.
            const auto comma = text.find(',');
            std::uint32_t baud = 0;
            const std::string_view parity =
                comma == text.npos ? std::string_view() : text.substr(comma + 1);
            const bool baud_ok = comma != text.npos && ParseNumber(text.substr(0, comma), baud) &&
                                 korvane::platform::IsStandardBaudRate(baud);
            // The first letter is enough once parity_ok has checked the whole word: "EVEN" gives
            // 'E'. Lower case is refused.
            const char p = parity.empty() ? '?' : parity[0];
            const bool parity_ok = parity == "N" || parity == "E" || parity == "O" ||
                                   parity == "NONE" || parity == "EVEN" || parity == "ODD";
            if (!baud_ok || !parity_ok)
                return bad(text, "a line setting such as 2400,E (a standard baud rate, N, E or O)");
            // The setting goes both to the meters' registers and to the line's starting state.
            // "2400,E" gives baud_rate 2400, parity code 0 and start {2400, 'E'}, so the meters
            // and the line begin in agreement.
            options.meter.baud_rate = baud;
            options.meter.parity_code = p == 'E' ? 0 : p == 'O' ? 1 : 2;
            options.line.start = {baud, p};
            options.check_line = true;
        } else {
            std::fprintf(stderr, "korvane-meter-sim: unknown option %s\n%s",
                         std::string(arg).c_str(), Usage().c_str());
            return false;
        }
    }
    // Checked after the loop because --address may come after --ignore-broadcast on the command
    // line.
    for (const std::uint8_t address : options.deaf_to_broadcast) {
        if (std::find(options.addresses.begin(), options.addresses.end(), address) ==
            options.addresses.end()) {
            std::fprintf(stderr,
                         "korvane-meter-sim: --ignore-broadcast: %u is not a meter of --address\n",
                         unsigned{address});
            return false;
        }
    }
    if (std::string error; !korvane::tools::CheckLineOptions(options.line, &error)) {
        std::fprintf(stderr, "korvane-meter-sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

// A reader that never drains the terminal loses the rest of a reply rather than stopping
// the meter.
constexpr std::chrono::seconds kWriteRoomWait{1};

// Bytes to be written no earlier than due.
struct Pending {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
};

// Runs the meters on one thread. Receive() collects bytes, Answer() turns them into replies once
// the line has been silent for the frame gap, and Run() writes the queued replies when they fall
// due. Delays are therefore due times in the queue, not sleeps, and requests keep being read while
// a reply waits.
class Simulator {
public:
    Simulator(const Options& options, korvane::tools::SimLine& line)
        : m_options(options),
          m_line(line),
          m_bus(Meters(options), Clock::now()),
          m_rng(std::random_device{}()) {}

    // Runs until a stop signal arrives.
    void Run() {
        // Due at once, so with --noise the first burst goes out on the first turn.
        Clock::time_point next_noise = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            // The wait ends at the earliest of the end of the frame gap, the next reply, the next
            // noise and this 200 ms limit.
            auto wake = now + milliseconds(200);
            if (!m_received.empty())
                wake = std::min(wake, m_lastByte + m_options.frame_gap);
            if (!m_pending.empty())
                wake = std::min(wake, m_pending.front().due);
            if (m_options.noise)
                wake = std::min(wake, next_noise);
            // Rounded up: cutting 0.4 ms down to 0 would make the loop spin until the deadline. A
            // deadline already past gives a negative number, which is raised to 0 below.
            const auto wait = std::chrono::ceil<milliseconds>(wake - now).count();

            std::string text;
            const auto event = m_line.Wait(milliseconds(std::max<long long>(wait, 0)), &text);
            if (event == korvane::tools::LineEvent::kFailed ||
                event == korvane::tools::LineEvent::kStop) {
                if (!text.empty())
                    Log(text);
                return;
            }
            if (event == korvane::tools::LineEvent::kBytes)
                Receive();

            // The clock is read again because the wait may have used up the time the deadlines
            // were set for.
            const auto after = Clock::now();
            // With a gap of 10 ms, bytes at 0 and 6 ms are answered at 16 ms or later, since each
            // arrival restarts the silence.
            if (!m_received.empty() && after - m_lastByte >= m_options.frame_gap)
                Answer(after);
            // Only the front is looked at, so replies leave in queue order even if a later one is
            // due sooner. With --split 50 and two requests in one burst, the second reply waits
            // behind the second half of the first instead of landing between its halves.
            while (!m_pending.empty() && m_pending.front().due <= after) {
                const Pending next = std::move(m_pending.front());
                m_pending.pop_front();
                Log("tx " + korvane::meter::FrameHex(next.bytes));
                if (!m_line.WriteAll(next.bytes, kWriteRoomWait))
                    Log("tx lost: nobody reads the terminal");
            }
            if (m_options.noise && after >= next_noise) {
                Noise();
                // Counted from this turn, not from the previous due time, so a late turn is not
                // made up for with several bursts.
                next_noise = after + kNoisePeriod;
            }
        }
    }

private:
    // Reads until nothing is left. With --echo each piece is written back here, before Answer()
    // can queue a reply to it, which keeps the echo ahead of the reply.
    void Receive() {
        std::uint8_t buffer[4096];
        std::size_t n;
        while ((n = m_line.Read(buffer)) > 0) {
            m_received.insert(m_received.end(), buffer, buffer + n);
            m_lastByte = Clock::now();
            if (m_options.echo) {
                const std::span<const std::uint8_t> echo(buffer, n);
                Log("echo " + korvane::meter::FrameHex(echo));
                if (!m_line.WriteAll(echo, kWriteRoomWait))
                    Log("echo lost: nobody reads the terminal");
            }
        }
    }

    // Static because the constructor calls it while m_bus is still being built. Each meter starts
    // from the same settings, energy and line included, and differs in its address and in whether
    // it answers broadcasts.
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

    // Called with at least one byte in m_received. A reply is due at the later of now plus the
    // delay and the last byte plus the echo gap: with the last byte at 0, now at 10, a delay of 5
    // and an echo gap of 50, that is 50 ms.
    void Answer(Clock::time_point now) {
        // Read once, so that requests arriving in one burst are judged against the same terminal
        // setting. The meter's side is looked up at each call of hears, because a write can change
        // its registers.
        const LineSetting line = m_line.Current();
        const auto hears = [&](const korvane::tools::SimulatedMeter& meter) {
            return !m_options.check_line || MeterLine(meter) == line;
        };
        // One meter at the right setting is enough to treat the bytes as requests; garbage comes
        // back only when none matches.
        if (std::none_of(m_bus.meters().begin(), m_bus.meters().end(), hears)) {
            Garbage(now, line);
            return;
        }
        // With --line, each request names the setting it came at, so that a log tells
        // what was asked where.
        const std::string at = m_options.check_line ? "line set to " + LineText(line) + ": " : "";
        // A burst may hold several requests without a silence between them, and each is handled
        // and logged by itself.
        for (auto frame : korvane::tools::SplitFrames(m_received)) {
            auto reply = m_bus.Handle(frame, now, hears);
            Log("rx " + korvane::meter::FrameHex(frame) + "  (" + at + m_bus.describe() + ")");
            if (!reply)
                continue;
            // Tested after Handle so that a write still takes effect although its reply is
            // withheld.
            if (m_options.silent) {
                Log("reply withheld (--silent)");
                continue;
            }
            // Flipping all eight bits always changes the last byte, 3C to C3 for instance. It
            // happens before the split, so the second half carries the error.
            if (m_options.bad_crc)
                reply->back() ^= 0xFF;
            // The echo went out as the last byte came in.
            const auto due = std::max(now + m_options.delay, m_lastByte + m_options.echo_gap);
            if (m_options.split && reply->size() > 1) {
                // Rounds down: 9 bytes are sent as 4 and then 5. A single byte cannot be halved
                // and takes the other branch.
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
        // Collects each setting once for the log: meters at 2400,E, 2400,E and 9600,N are listed
        // as "2400,E and 9600,N".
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
        // Cleared before the early return below; otherwise Run() would find the same bytes on its
        // next turn and log them again.
        m_received.clear();
        if (m_options.mismatch_silent)
            return;
        std::uniform_int_distribution<int> size(3, 6);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::uint8_t> garbage(static_cast<std::size_t>(size(m_rng)));
        for (auto& b : garbage)
            b = static_cast<std::uint8_t>(byte(m_rng));
        // Random bytes can happen to end in a matching CRC. Changing the last byte then breaks it,
        // since the bytes before it allow just one CRC.
        if (korvane::meter::CrcHolds(garbage))
            garbage.back() ^= 0xFF;
        // Goes through the same queue as a reply and honours --delay, but not --echo-gap.
        m_pending.push_back({now + m_options.delay, std::move(garbage)});
    }

    // Writes directly instead of through m_pending, so noise can fall between the halves of a
    // split reply.
    void Noise() {
        std::uniform_int_distribution<int> size(200, 400);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::uint8_t> noise(static_cast<std::size_t>(size(m_rng)));
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(byte(m_rng));
        // Noise is not worth waiting for: whatever does not fit is dropped.
        if (const std::string error = m_line.WriteSome(noise); !error.empty())
            Log("noise: " + error);
    }

    // Both references must outlive the simulator; main() owns the objects.
    const Options& m_options;
    korvane::tools::SimLine& m_line;
    korvane::tools::SimulatedBus m_bus;
    std::mt19937 m_rng;
    std::vector<std::uint8_t> m_received;
    // Has a meaning only while m_received holds bytes, which is why Run() tests that first.
    Clock::time_point m_lastByte;
    // In order of queueing, which is also the order of writing.
    std::deque<Pending> m_pending;
};

}  // namespace

// Exits with 2 for a bad option and 1 when the line cannot be opened.
int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;

    const auto line = korvane::tools::OpenSimLine(options.line);
    if (!line)
        return 1;
    if (!line->link_path().empty())
        Log("linked " + line->link_path() + " -> " + line->name());

    std::printf("%s\n", line->name().c_str());
    // Stdout is buffered when it is a pipe, and Run() keeps going until it is stopped, so without
    // the flush a script waiting for the port name would not get it.
    std::fflush(stdout);
    std::string numbers;
    // to_string turns the byte into its decimal digits; appended directly it would be a character.
    for (const std::uint8_t address : options.addresses)
        numbers.append(numbers.empty() ? "" : ",").append(std::to_string(address));
    Log((options.addresses.size() > 1 ? "meters " : "meter ") + numbers + " on " + line->name());

    Simulator(options, *line).Run();
    return 0;
}
