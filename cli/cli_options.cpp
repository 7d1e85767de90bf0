/*
 * Turns command-line words into an Invocation, or into an error text when something is wrong,
 * without opening a port. ParseArguments gives the words to a Parser, which reads the options
 * first and sets the remaining words aside, then reads the command from those. That order matters,
 * because the checks on a command look at options that may stand after it. Small parsing functions
 * return an empty optional for bad text, and the Parser builds the message from it. The first
 * error ends the parse, and the half-filled Invocation is dropped.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>

#include "cli/utf8.h"
#include "meter/address_list.h"
#include "meter/frame_codec.h"
#include "meter/hex_text.h"
#include "platform/comm/baud_rates.h"
#include "platform/win32/win32.h"

namespace korvane::cli {

using namespace korvane::meter;

// The ranges, defaults and choices in this text are typed by hand, so a change to a limit or a
// command table below has to be repeated here.
const char kUsageText[] =
    "usage: korvane-cli [options] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  ports                                list the serial ports\n"
    "  read energy|number|baud|parity|cycle read a value from the meter\n"
    "  set number|baud|parity|cycle VALUE   write a value to the meter\n"
    "  clear-energy --yes                   set the energy to 0\n"
    "  relay trip --yes | relay close       open or close the meter's relay\n"
    "  init-meter --yes                     reset the meter to its start-up values\n"
    "  send [--crc] HEX...                  send raw bytes, print the reply as hex\n"
    "  listen                               print what arrives until interrupted\n"
    "  scan                                 find the line settings of a meter\n"
    "  batch PLAN.csv --report REPORT.csv   commission the meters a plan lists\n"
    "\n"
    "options:\n"
    "  -p, --port NAME     the port as `ports` lists it, or a device path\n"
    "  -b, --baud N        line speed (default 9600)\n"
    "  -P, --parity P      NONE, EVEN or ODD (default NONE)\n"
    "  -a, --address LIST  meter address 1 to 255, 0 for broadcast, or a list such as\n"
    "                      1,2,5:8 for each meter in turn (default 1)\n"
    "      --timeout MS    reply time-out (default: the reply's line time + 1000 ms)\n"
    "      --repeat N      run the command N times, 0 for until interrupted (default 1)\n"
    "      --interval MS   time from one repeat to the next (default 1000)\n"
    "      --bauds LIST    scan: speeds to try (default 1200,2400,9600)\n"
    "      --parities LIST scan: parities to try (default NONE,EVEN,ODD)\n"
    "      --addresses LIST scan: poll each of these addresses, such as 1:247\n"
    "      --all           scan: go on after the first meter found\n"
    "      --report FILE   batch: the report, appended row by row\n"
    "      --crc           send: add the Modbus CRC to the bytes\n"
    "      --yes           confirm clear-energy, relay trip and init-meter\n"
    "      --echo          the adapter echoes what is sent (half-duplex RS-485)\n"
    "  -t, --timestamps    begin each line with the time\n"
    "  -j, --json          one JSON object per line\n"
    "  -V, --version       show the version\n"
    "  -h, --help          show this help\n"
    "\n"
    "exit status:\n"
    "  0    ok (also --repeat 0 and listen ended by Ctrl-C)\n"
    "  1    the port went away or failed, or the output could not be written\n"
    "  2    usage: the command line is wrong\n"
    "  3    the port could not be opened\n"
    "  4    no reply\n"
    "  5    bad frame\n"
    "  6    refused by the meter\n"
    "  130  interrupted\n";

// These spellings are more than display text: `set parity` stores the returned name as the value
// of the command, so changing one changes what that command carries.
std::string_view LineParityName(LineParity parity) {
    switch (parity) {
        case LineParity::Even:
            return "EVEN";
        case LineParity::Odd:
            return "ODD";
        default:
            return "NONE";
    }
}

// Gives the Win32 constant for a parity. A value other than Even or Odd falls to NOPARITY, in line
// with LineParityName, which calls it NONE.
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

// Makes text printable on one line of a terminal. Backslash and double quote get a backslash too,
// so the result can stand between quotes and an escape cannot be confused with the same characters
// typed by the user. The byte 0x1B, for example, comes out as a backslash followed by x1b.
std::string Printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto escape = [&](unsigned char byte) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        };
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (c >= 0x80) {
            // Whole UTF-8 characters pass, except the C1 controls (U+0080 to U+009F) that a
            // terminal acts on; every other byte is shown by its value.
            const std::size_t length = Utf8Length(text, i);
            // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte decides; C2 A0
            // and above pass. The length test has to come first, since it ensures that there is a
            // byte at i + 1.
            const bool c1 =
                length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (length == 0 || c1) {
                // Only the byte at i is written here. For a C1 control the second byte comes round
                // in the next pass, where it cannot begin a character and is escaped in turn.
                escape(c);
            } else {
                out += text.substr(i, length);
                // The whole character has been copied, so the step by one at the end of the loop
                // must be skipped, or the byte after it would be lost.
                i += length;
                continue;
            }
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

namespace {

// Printable escapes quotes inside the text, so the two added here are the only bare ones and the
// reader can see where the user's text begins and ends, even when it is empty.
std::string Quoted(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(Printable(text)).push_back('"');
    return quoted;
}

// Whole decimal digits only: no sign, no blanks, no point.
std::optional<std::uint64_t> Decimal(std::string_view text) {
    std::uint64_t n = 0;
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // With only digits left, what can still fail is overflow: 18446744073709551615 is read, one
    // more is out of range and gives nullopt. Leading zeros are accepted, so 007 is 7.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

// Both limits are included. The comparison is made in 64 bits before the cast, so 4294967297 is
// refused instead of wrapping round to 1.
std::optional<std::uint32_t> InRange(std::string_view text, std::uint32_t low, std::uint32_t high) {
    const auto n = Decimal(text);
    if (!n || *n < low || *n > high)
        return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// Any rate the kernel's termios can be set to; between the standard ones it sets a custom rate.
constexpr std::uint32_t kMinBaud = korvane::platform::kStandardBaudRates.front();
// Taking the first and last entries as the limits is right only while kStandardBaudRates is sorted
// from low to high.
constexpr std::uint32_t kMaxBaud = korvane::platform::kStandardBaudRates.back();

}  // namespace

// Takes full names and single letters in either case, so Even, EVEN and e are the same. Only a to
// z are changed, which keeps the result independent of the locale.
std::optional<LineParity> ParseParity(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (upper == "NONE" || upper == "N")
        return LineParity::None;
    if (upper == "EVEN" || upper == "E")
        return LineParity::Even;
    if (upper == "ODD" || upper == "O")
        return LineParity::Odd;
    return std::nullopt;
}

// Uses the same limits as --baud and --bauds. `set baud` has a wider range of its own, because it
// writes a number to the meter and does not set the port.
std::optional<std::uint32_t> ParseLineSpeed(std::string_view text) {
    return InRange(text, kMinBaud, kMaxBaud);
}

namespace {

// Built from the constants so that the message follows the range. It is filled in during static
// initialisation, so arguments must not be parsed from the static initialiser of another source
// file.
const std::string kLineSpeedText =
    "a line speed from " + std::to_string(kMinBaud) + " to " + std::to_string(kMaxBaud);

// Accepts the usual ways of writing bytes, such as 01:03 or 01-03. A line break is not among them
// and makes ParseHex fail.
bool IsHexSeparator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == '-' || c == ',';
}

// Every whole number up to 2^24 converts to a single-precision value exactly.
constexpr std::uint32_t kMaxMeterBaud = 1u << 24;

// The short forms that mbpoll and tio agree on.
struct ShortOption {
    char letter;
    std::string_view name;
    // Decides what characters after the letter mean. With true they are the value, as in -b9600;
    // with false they are an error, so flags cannot be joined as in -jt.
    bool takes_value;
};

// The names must match the strings that ReadOption compares, because a short option is replaced by
// its name before it gets there. Case matters: p is the port and P the parity.
constexpr ShortOption kShortOptions[] = {
    {'p', "--port", true},     {'b', "--baud", true},        {'P', "--parity", true},
    {'a', "--address", true},  {'t', "--timestamps", false}, {'j', "--json", false},
    {'V', "--version", false}, {'h', "--help", false},
};

struct CommandName {
    std::string_view verb;
    // Empty when the verb is a complete command by itself.
    std::string_view what;
    MeterCommand tag;
};

// Rows with the same verb are listed in this order in the error that names the choices. A verb
// with an empty second word must have just one row, since that row matches whatever arguments
// follow.
constexpr CommandName kCommands[] = {
    {"read", "energy", MC_READ_ENERGY},    {"read", "number", MC_READ_METER_NUMBER},
    {"read", "baud", MC_READ_BAUD_RATE},   {"read", "parity", MC_READ_PARITY},
    {"read", "cycle", MC_READ_CYCLE_TIME}, {"set", "number", MC_SET_METER_NUMBER},
    {"set", "baud", MC_SET_BAUD_RATE},     {"set", "parity", MC_SET_PARITY},
    {"set", "cycle", MC_SET_CYCLE_TIME},   {"relay", "trip", MC_RELAY_TRIP},
    {"relay", "close", MC_RELAY_CLOSE},    {"clear-energy", "", MC_CLEAR_ENERGY},
    {"init-meter", "", MC_INIT_METER},
};

// Good for one Run, which moves the result out. It keeps views of the caller's words and not
// copies, so those words must stay alive while it runs.
class Parser {
public:
    explicit Parser(std::span<const std::string_view> args) : m_args(args) {}

    // Help wins over version, and both skip the command, so `--help nonsense` still shows the
    // help. A wrong option is reported before either, since the options are read first.
    ParseResult Run() {
        if (!ReadOptions())
            return Failed();
        if (m_help)
            m_inv.action = Action::Help;
        else if (m_version)
            m_inv.action = Action::Version;
        else if (!ReadCommand())
            return Failed();
        // This can be checked only once the action is known. Help and version are let through so
        // that a stray --crc does not hide them.
        if (m_inv.options.crc && m_inv.action != Action::Send && m_inv.action != Action::Help &&
            m_inv.action != Action::Version)
            return Fail("--crc goes with send only");
        // Ports needs no port because it lists them, and batch takes its ports from the plan;
        // ReadBatch even refuses --port.
        if (m_inv.action != Action::Help && m_inv.action != Action::Version &&
            m_inv.action != Action::Ports && m_inv.action != Action::Batch &&
            m_inv.options.port.empty())
            return Fail("no port given: add --port NAME (`korvane-cli ports` lists them)");
        return {std::move(m_inv), {}};
    }

private:
    ParseResult Failed() { return {std::nullopt, m_error}; }
    ParseResult Fail(std::string error) {
        m_error = std::move(error);
        return Failed();
    }
    // For the bool-returning readers: it stores the message and returns false, so `return
    // Error(...)` passes the failure up to Run, which turns it into a result. Fail does the same
    // job inside Run itself.
    bool Error(std::string error) {
        m_error = std::move(error);
        return false;
    }

    bool ReadOptions() {
        bool options_done = false;
        for (std::size_t i = 0; i < m_args.size(); ++i) {
            std::string_view arg = m_args[i];
            // A lone dash and an empty word count as arguments, and the length test also makes the
            // later look at arg[1] valid. A negative number such as -5 is taken for an option
            // unless it comes after a double dash.
            if (options_done || arg.size() < 2 || arg[0] != '-') {
                m_positional.push_back(arg);
                continue;
            }
            if (arg == "--") {
                options_done = true;
                continue;
            }
            // Absent and empty differ: `--port=` has a value, the empty one, and is refused, while
            // `--port` without the sign takes the next word.
            std::optional<std::string_view> inline_value;
            if (arg[1] != '-') {
                // A short option stands for its long one; its value may follow at once.
                const auto* letter = std::find_if(
                    std::begin(kShortOptions), std::end(kShortOptions),
                    [&](const ShortOption& option) { return option.letter == arg[1]; });
                if (letter == std::end(kShortOptions) || (!letter->takes_value && arg.size() > 2))
                    return Error("unknown option " + Quoted(arg));
                // Everything after the letter is the value, an equals sign included, so -b=9600
                // yields =9600 and is refused as a number.
                if (arg.size() > 2)
                    inline_value = arg.substr(2);
                arg = letter->name;
            } else if (const auto eq = arg.find('='); eq != arg.npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
            // Taking the next word moves the loop's own index on, so this must be called at most
            // once per option. The next word is taken even if it begins with a dash: `--port
            // --json` sets the port to --json.
            const auto value = [&](std::string_view& out) {
                if (inline_value) {
                    out = *inline_value;
                    return true;
                }
                if (i + 1 >= m_args.size())
                    return Error(Printable(arg) + " needs a value");
                out = m_args[++i];
                return true;
            };
            if (!ReadOption(arg, inline_value, value))
                return false;
        }
        return true;
    }

    // Receives the long name, without any attached value. When an option is given twice, the later
    // value replaces the earlier one.
    bool ReadOption(std::string_view arg, const std::optional<std::string_view>& inline_value,
                    const std::function<bool(std::string_view&)>& value) {
        Options& o = m_inv.options;
        const auto bad = [&](std::string_view text, const char* what) {
            return Error(Printable(arg) + ": " + Quoted(text) + " is not " + what);
        };
        // The target is written only after the range check, so a refused value leaves it as it
        // was.
        const auto number = [&](std::uint32_t& out, std::uint32_t low, std::uint32_t high,
                                const char* what) {
            std::string_view text;
            if (!value(text))
                return false;
            const auto n = InRange(text, low, high);
            if (!n)
                return bad(text, what);
            out = *n;
            return true;
        };
        // Refusing an attached value keeps `--yes=no` from counting as a yes. The word after a
        // flag is not consumed and stays an argument.
        const auto flag = [&](bool& out) {
            if (inline_value)
                return Error(Printable(arg) + " takes no value");
            out = true;
            return true;
        };
        std::string_view text;
        std::uint32_t n = 0;
        if (arg == "--help")
            return flag(m_help);
        if (arg == "--version")
            return flag(m_version);
        if (arg == "--json")
            return flag(o.json);
        if (arg == "--yes")
            return flag(o.yes);
        if (arg == "--timestamps")
            return flag(o.timestamps);
        if (arg == "--crc")
            return flag(o.crc);
        if (arg == "--echo")
            return flag(o.echo);
        if (arg == "--all")
            return flag(o.all);
        if (arg == "--port") {
            if (!value(text))
                return false;
            if (text.empty())
                return bad(text, "a port name");
            o.port = text;
            return true;
        }
        if (arg == "--baud")
            return number(o.baud, kMinBaud, kMaxBaud, kLineSpeedText.c_str());
        if (arg == "--parity") {
            if (!value(text))
                return false;
            const auto parity = ParseParity(text);
            if (!parity)
                return bad(text, "a parity (NONE, EVEN or ODD)");
            o.parity = *parity;
            return true;
        }
        if (arg == "--address")
            return Addresses(arg, value, kBroadcastAddress, o.addresses);
        // A scan list starts at 1, so it cannot contain the broadcast address that --address
        // allows.
        if (arg == "--addresses")
            return Addresses(arg, value, 1, o.scan_addresses);
        if (arg == "--report") {
            if (!value(text))
                return false;
            if (text.empty())
                return bad(text, "a file name");
            o.report = text;
            return true;
        }
        if (arg == "--timeout") {
            // Zero is refused here, unlike for --repeat and --interval. The upper limit is ten
            // minutes.
            if (!number(n, 1, 600000, "a time-out in milliseconds from 1 to 600000"))
                return false;
            o.timeout_ms = n;
            return true;
        }
        if (arg == "--repeat")
            return number(o.repeat, 0, 100000000, "a repeat count (0 for no end)");
        if (arg == "--interval")
            return number(o.interval_ms, 0, 86400000,
                          "an interval in milliseconds from 0 to 86400000");
        if (arg == "--bauds")
            return List(arg, value, o.scan_bauds,
                        [&](std::string_view item) { return InRange(item, kMinBaud, kMaxBaud); });
        if (arg == "--parities")
            return List(arg, value, o.scan_parities, ParseParity);
        // For --foo=1 the message names only --foo, since the value has been cut off by now. A row
        // in kShortOptions with a name not compared above would end here too.
        return Error("unknown option " + Quoted(arg));
    }

    // ParseAddressList supplies the reason for a failure, and the option name is put in front of
    // it. The old list is replaced only on success.
    bool Addresses(std::string_view arg, const std::function<bool(std::string_view&)>& value,
                   std::uint8_t lowest, std::vector<std::uint8_t>& out) {
        std::string_view text;
        if (!value(text))
            return false;
        std::string error;
        const auto addresses = ParseAddressList(text, lowest, &error);
        if (!addresses)
            return Error(std::string(arg) + ": " + error);
        out = *addresses;
        return true;
    }

    // A comma-separated list without empty or repeated items.
    template <typename T, typename ItemParser>
    bool List(std::string_view arg, const std::function<bool(std::string_view&)>& value,
              std::vector<T>& out, ItemParser parse) {
        std::string_view text;
        if (!value(text))
            return false;
        std::vector<T> items;
        // The test is <= so that an empty item at the end is seen. For `9600,` the second pass
        // starts at 5, the size of the text, and hands an empty item to the parser, which refuses
        // it. After a last item start is size + 1 and the loop ends.
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find(',', start), text.size());
            const std::string_view item = text.substr(start, end - start);
            const std::optional<T> parsed = parse(item);
            // The wording depends on the option name, so another list option would be given the
            // parity text unless it is added here.
            if (!parsed)
                return Error(std::string(arg) + ": " + Quoted(item) + " in " + Quoted(text) +
                             (arg == "--bauds" ? " is not " + kLineSpeedText
                                               : " is not a parity (NONE, EVEN or ODD)"));
            // Parsed values are compared, not their spelling, so `E,even` and `9600,09600` are
            // both refused as repeats.
            if (std::find(items.begin(), items.end(), *parsed) != items.end())
                return Error(std::string(arg) + ": " + Quoted(item) + " is listed twice");
            items.push_back(*parsed);
            start = end + 1;
        }
        out = std::move(items);
        return true;
    }

    bool ReadCommand() {
        if (m_positional.empty())
            return Error("no command given");
        const std::string_view verb = m_positional[0];
        // A view into m_positional, which must not grow while the command is being read.
        const auto args = std::span(m_positional).subspan(1);
        const auto none = [&](Action action) {
            if (!args.empty())
                return Error(std::string(verb) + " takes no arguments, not " + Quoted(args[0]));
            m_inv.action = action;
            return true;
        };
        if (verb == "ports")
            return none(Action::Ports);
        if (verb == "listen")
            return none(Action::Listen);
        if (verb == "scan")
            return none(Action::Scan);
        if (verb == "send")
            return ReadSend(args);
        if (verb == "batch")
            return ReadBatch(args);
        // This only finds out whether the verb is known; ReadMeterCommand goes through the table
        // again to pick the row and collect the choices.
        for (const CommandName& c : kCommands)
            if (c.verb == verb)
                return ReadMeterCommand(verb, args);
        return Error("unknown command " + Quoted(verb) + " (see --help)");
    }

    // Looks at --report and --port, so the options must have been read already; they may stand
    // before or after the plan name.
    bool ReadBatch(std::span<const std::string_view> args) {
        if (args.empty())
            return Error("batch needs a plan file: batch PLAN.csv --report REPORT.csv");
        if (args.size() > 1)
            return Error("batch takes one plan file, not also " + Quoted(args[1]));
        if (m_inv.options.report.empty())
            return Error("batch needs --report FILE, where each finished row is written");
        if (!m_inv.options.port.empty())
            return Error("batch takes its ports from the plan; leave out --port");
        m_inv.action = Action::Batch;
        m_inv.plan = args[0];
        m_inv.name = "batch";
        return true;
    }

    bool ReadSend(std::span<const std::string_view> args) {
        std::string text;
        // The added blank keeps words apart, so `send 0 1` is refused as two half bytes and does
        // not become the byte 01.
        for (const auto arg : args)
            text += std::string(arg) + " ";
        std::string error;
        const auto bytes = ParseHex(text, &error);
        if (!bytes)
            return Error("send: " + error);
        m_inv.action = Action::Send;
        m_inv.bytes = *bytes;
        // The CRC goes on last because it covers the bytes typed by the user. They are known to be
        // valid and not empty at this point.
        if (m_inv.options.crc)
            AppendCrc(m_inv.bytes);
        m_inv.name = "send";
        return true;
    }

    // Finds the table row, checks the number of arguments and the value, then asks for
    // confirmation. The action is set only after all of that has passed.
    bool ReadMeterCommand(std::string_view verb, std::span<const std::string_view> args) {
        const CommandName* found = nullptr;
        std::string choices;
        for (const CommandName& c : kCommands) {
            if (c.verb != verb)
                continue;
            choices.append(choices.empty() ? "" : "|").append(c.what);
            // A row without a second word matches whatever follows, so `clear-energy now` gets the
            // message about an unexpected argument and not the one about missing choices.
            if (c.what.empty() || (!args.empty() && args[0] == c.what))
                found = &c;
        }
        if (!found)
            return Error(std::string(verb) + " needs one of " + choices +
                         (args.empty() ? "" : ", not " + Quoted(args[0])));
        const std::size_t used = found->what.empty() ? 0 : 1;
        const bool takes_value = verb == "set";
        if (takes_value && args.size() == used)
            return Error("set " + std::string(found->what) + " needs a value");
        // For `set baud 9600`, used is 1 and expected is 2, so the value is args[1]. For `read
        // energy 5` both are 1, and args[1] is reported as unexpected.
        const std::size_t expected = used + (takes_value ? 1 : 0);
        if (args.size() > expected)
            return Error(std::string(verb) + (used ? " " + std::string(found->what) : "") +
                         ": unexpected " + Quoted(args[expected]));
        if (takes_value && !ReadSetValue(found->tag, found->what, args[used]))
            return false;
        // What cannot be undone is done only when asked for twice.
        if (!m_inv.options.yes) {
            if (found->tag == MC_INIT_METER)
                return Error("init-meter resets the meter to its start-up values; add --yes");
            if (found->tag == MC_CLEAR_ENERGY)
                return Error("clear-energy sets the meter's energy to 0; add --yes");
            if (found->tag == MC_RELAY_TRIP)
                return Error("relay trip cuts the power behind the meter; add --yes");
        }
        m_inv.action = Action::Command;
        m_inv.tag = found->tag;
        // Takes the words from the command as matched, giving `relay trip` or `clear-energy`; the
        // value of a set command is left out.
        m_inv.name = std::string(verb) + (used ? " " + std::string(found->what) : "");
        return true;
    }

    // Stores the value as text in one standard form, whatever the user typed: e becomes EVEN and
    // 007 becomes 7.
    bool ReadSetValue(MeterCommand tag, std::string_view what, std::string_view text) {
        const auto bad = [&](const char* expected) {
            return Error("set " + std::string(what) + ": " + Quoted(text) + " is not " + expected);
        };
        if (tag == MC_SET_PARITY) {
            const auto parity = ParseParity(text);
            if (!parity)
                return bad("a parity (NONE, EVEN or ODD)");
            m_inv.value = LineParityName(*parity);
            return true;
        }
        const bool baud = tag == MC_SET_BAUD_RATE;
        // The speed is limited by what a single-precision value holds exactly and the other
        // settings by one byte. The limits are repeated as text in the message below, so change
        // both together.
        const auto n = baud ? InRange(text, 1, kMaxMeterBaud) : InRange(text, 0, 255);
        if (!n)
            return bad(baud ? "a line speed from 1 to 16777216" : "a whole number from 0 to 255");
        m_inv.value = std::to_string(*n);
        return true;
    }

    std::span<const std::string_view> m_args;
    // The words that are not options, in order: the verb first, then its arguments.
    std::vector<std::string_view> m_positional;
    // Filled in step by step while reading, so it can be half complete after an error; Failed
    // returns an empty optional in its place.
    Invocation m_inv;
    bool m_help = false;
    bool m_version = false;
    std::string m_error;
};

}  // namespace

// Reads groups of hex digits split by separators; bytes may run together inside a group, as in
// 0103, but cannot cross a separator. The error pointer must not be null, and it is written only
// on failure.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string* error) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (IsHexSeparator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !IsHexSeparator(text[end]))
            ++end;
        const std::string_view group = text.substr(i, end - i);
        for (const char c : group) {
            if (HexDigitValue(c))
                continue;
            // A byte from 0x80 up is not quoted alone, as it may be one piece of a longer
            // character. Both halves of the test are needed: where char is signed such a byte is
            // negative and fails the first, elsewhere it fails the second.
            const bool printable = c > ' ' && c < 0x7F;
            *error = Quoted(group) +
                     (printable ? ": " + Quoted(std::string(1, c)) + " is"
                                : " holds a character that is") +
                     " not a hex digit or a separator";
            return std::nullopt;
        }
        if (group.size() % 2 != 0) {
            *error = Quoted(group) + " is not whole bytes (two hex digits each)";
            return std::nullopt;
        }
        // The results are used without a check because the loop above has tested the digits, and
        // the even length ensures that k + 1 exists. The pair 1F gives 1 << 4 | 15, which is 31.
        for (std::size_t k = 0; k < group.size(); k += 2)
            bytes.push_back(static_cast<std::uint8_t>(*HexDigitValue(group[k]) << 4 |
                                                      *HexDigitValue(group[k + 1])));
        i = end;
    }
    // Reached for empty text and for separators alone, which is how `send` without arguments gets
    // its message.
    if (bytes.empty()) {
        *error = "no bytes to send";
        return std::nullopt;
    }
    return bytes;
}

// Uses a new Parser for each call, so no options or errors carry over from one command line to the
// next.
ParseResult ParseArguments(std::span<const std::string_view> args) {
    return Parser(args).Run();
}

}  // namespace korvane::cli
