/*
 * Turns the words of a command line into an Invocation, or into a message saying which text is
 * wrong, and builds the help text. ParseArguments hands the words to a Parser, whose ReadOptions
 * splits them into options, stored at once in the Invocation, and positional words. Run then looks
 * up the first positional word in the caller's table, lets that row read the remaining words, and
 * checks the given options against what the row takes. kOptionSpecs drives the parsing, that check
 * and the help alike. The readers return false after storing a message in m_error, so the first
 * mistake ends the parse.
 */
#include <algorithm>
#include <charconv>
#include <functional>

#include "cli/command_line/options.h"
#include "meter/address_list.h"
#include "meter/hex_text.h"
#include "meter/printable.h"
#include "meter/registers.h"
#include "platform/comm/baud_rates.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

// Whole decimal digits only: no sign, no blanks, no point.
std::optional<std::uint64_t> Decimal(std::string_view text) {
    std::uint64_t n = 0;
    // all_of is true for an empty range, so empty text is tested for separately.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // A number too large for 64 bits, such as 99999999999999999999, comes back as an error code
    // and is refused, not wrapped to a smaller one.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

// Any rate the kernel's termios can be set to; between the standard ones it sets a custom rate.
constexpr std::uint32_t kMinBaud = korvane::platform::kStandardBaudRates.front();
// Taking the limits from front() and back() relies on the table of standard rates being in
// ascending order.
constexpr std::uint32_t kMaxBaud = korvane::platform::kStandardBaudRates.back();

// Shared by the messages of --baud and --bauds, so that both name the range the check applies.
const std::string kLineSpeedText =
    "a line speed from " + std::to_string(kMinBaud) + " to " + std::to_string(kMaxBaud);

bool IsHexSeparator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == '-' || c == ',';
}

// An option as the help lists it; the letter is the short form that mbpoll and tio agree
// on, where there is one.
struct OptionSpec {
    Opt id;
    char letter;  // 0: none
    std::string_view name;
    // Also decides the parsing: ReadOption treats a row with an empty value as a flag and refuses
    // a value for it.
    std::string_view value;  // the value's name in the help; empty: a flag
    std::string_view help;   // lines after the first are indented under it
};

// The rows appear in the help in this order. A new row also needs its own case in ReadOption,
// because the default branches there belong to --all and --parities and would take it for one of
// them. Letters are matched by case: -p is the port, -P the parity.
constexpr OptionSpec kOptionSpecs[] = {
    {Opt::Port, 'p', "--port", "NAME",
     "the port as `ports` lists it, or a device path; scan takes\n"
     "several (--port A --port B, or A,B) and sweeps them side by side"},
    {Opt::Baud, 'b', "--baud", "N", "line speed (default 9600)"},
    {Opt::Parity, 'P', "--parity", "P", "NONE, EVEN or ODD (default NONE)"},
    {Opt::Address, 'a', "--address", "LIST",
     "meter address 1 to 255, 0 for broadcast, or a list such as\n"
     "1,2,5:8 for each meter in turn (default 1)"},
    {Opt::Timeout, 0, "--timeout", "MS",
     "reply time-out (default: the reply's line time + 1000 ms);\n"
     "scan: the longest wait; scan --timeout auto: waits follow\n"
     "the meter's turnaround (the default with the probe)"},
    {Opt::Repeat, 0, "--repeat", "N",
     "run the command N times, 0 for until interrupted (default 1)"},
    {Opt::Interval, 0, "--interval", "MS", "time from one repeat to the next (default 1000)"},
    {Opt::Bauds, 0, "--bauds", "LIST", "scan: speeds to try (default 1200,2400,9600)"},
    {Opt::Parities, 0, "--parities", "LIST", "scan: parities to try (default NONE,EVEN,ODD)"},
    {Opt::Addresses, 0, "--addresses", "LIST", "scan: poll each of these addresses, such as 1:247"},
    {Opt::All, 0, "--all", "", "scan: go on after the first setting with a meter"},
    {Opt::First, 0, "--first", "", "scan: end at the first meter found"},
    {Opt::NoProbe, 0, "--no-probe", "",
     "scan: ask every address at every setting, not only where\n"
     "a broadcast read hears something"},
    {Opt::Report, 0, "--report", "FILE", "batch: the report, appended row by row"},
    {Opt::Count, 'c', "--count", "N",
     "registers read: N values one after another (hex: N registers;\n"
     "default 1)"},
    {Opt::Input, 0, "--input", "", "registers read: input registers (0x04), not holding (0x03)"},
    {Opt::Type, 0, "--type", "T",
     "registers: uint16, int16, uint32, int32, float32, float64 or hex\n"
     "(default uint16)"},
    {Opt::Order, 0, "--order", "O",
     "registers: byte order ABCD, CDAB, BADC or DCBA (default ABCD)"},
    {Opt::Single, 0, "--single", "", "registers write: function 0x06 (one register)"},
    {Opt::Multiple, 0, "--multiple", "", "registers write: function 0x10, even for one register"},
    {Opt::Crc, 0, "--crc", "", "send: add the Modbus CRC to the bytes"},
    {Opt::Yes, 0, "--yes", "",
     "confirm clear-energy, relay trip, init-meter, registers write\n"
     "and settings restore"},
    {Opt::Echo, 0, "--echo", "", "the adapter echoes what is sent (half-duplex RS-485)"},
    {Opt::Timestamps, 't', "--timestamps", "", "begin each line with the time"},
    {Opt::Json, 'j', "--json", "", "one JSON object per line"},
    {Opt::Version, 'V', "--version", "", "show the version"},
    {Opt::Help, 'h', "--help", "", "show this help"},
};

// Plain text that UsageText puts last; it has to be edited by hand when an exit status changes.
constexpr std::string_view kExitText =
    "exit status:\n"
    "  0    ok (also --repeat 0 and listen ended by Ctrl-C)\n"
    "  1    the port went away or failed, or the output could not be written\n"
    "  2    usage: the command line is wrong\n"
    "  3    the port could not be opened\n"
    "  4    no reply\n"
    "  5    bad frame\n"
    "  6    refused by the meter\n"
    "  7    a Modbus TCP gateway has no path to the meter (exception 0x0A)\n"
    "  8    the meter did not answer the gateway (exception 0x0B)\n"
    "  130  interrupted\n";

// Matches the whole name, dashes included; shortened forms such as --time are not found. The
// pointer is into the constant table and stays valid.
const OptionSpec* FindOption(std::string_view name) {
    for (const OptionSpec& entry : kOptionSpecs)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

// Good for one Run, which moves the Invocation out. The arguments are held as views, so the
// caller's text must outlive the parser.
class Parser {
public:
    Parser(std::span<const std::string_view> args, std::span<const Subcommand* const> table)
        : m_args(args), m_table(table) {}

    // The order of the steps decides which mistake is reported when there are several: options
    // first, then the command name, its words, options the command does not take, and last the
    // missing port.
    ParseResult Run() {
        if (!ReadOptions())
            return Failed();
        // Help and version need neither a command nor a port, so they leave before those checks. A
        // malformed option anywhere on the line has already failed in ReadOptions.
        if (m_inv.help || m_inv.version)
            return {std::move(m_inv), {}};
        if (m_positional.empty())
            return Fail("no command given");
        // Options may stand before or after the command: `--json read energy` and `read --json
        // energy` leave the same positional words.
        const std::string_view verb = m_positional[0];
        const auto found = std::find_if(m_table.begin(), m_table.end(),
                                        [&](const Subcommand* row) { return row->name == verb; });
        if (found == m_table.end())
            return Fail("unknown command " + Quoted(verb) + " (see --help)");
        const Subcommand& command = **found;
        // The result points into the caller's table, so the row must live as long as the
        // Invocation is used.
        m_inv.subcommand = &command;
        // Set before read runs, so that read can use the name in its messages, as NoWords does, or
        // replace it with a longer one.
        m_inv.name = command.name;
        if (!command.read(std::span(m_positional).subspan(1), m_inv, &m_error))
            return Failed();
        // Tests which options were typed, not their values: --baud 9600 is refused for a command
        // that does not take --baud, although 9600 is the default.
        for (const OptionSpec& entry : kOptionSpecs)
            if (m_inv.given.Has(entry.id) && !command.options.Has(entry.id) &&
                entry.id != Opt::Help && entry.id != Opt::Version)
                return Fail(std::string(entry.name) + " does not go with " +
                            std::string(command.name));
        // These two forms have no row in kOptionSpecs, so the loop above cannot see them.
        // ReadOption marks them as given.
        for (const auto& [form, text] : {std::pair{Opt::SeveralPorts, "more than one --port"},
                                         std::pair{Opt::TimeoutAuto, "--timeout auto"}})
            if (m_inv.given.Has(form) && !command.options.Has(form))
                return Fail(std::string(text) + " does not go with " + std::string(command.name));
        // ReadOption refuses an empty port name, so an empty port here means that --port was not
        // given.
        if (command.needs_port && m_inv.options.port.empty())
            return Fail("no port given: add --port NAME (`korvane-cli ports` lists them)");
        return {std::move(m_inv), {}};
    }

private:
    ParseResult Failed() { return {std::nullopt, m_error}; }
    ParseResult Fail(std::string error) {
        m_error = std::move(error);
        return Failed();
    }
    // Returns false so that a reader can store its message and fail in one statement.
    bool Error(std::string error) {
        m_error = std::move(error);
        return false;
    }

    // Sorts the arguments in one pass from left to right. Option values are checked as they are
    // met, before the command is known, so whether an option suits the command is left to Run.
    bool ReadOptions() {
        bool options_done = false;
        for (std::size_t i = 0; i < m_args.size(); ++i) {
            std::string_view arg = m_args[i];
            // A negative number is a value to write, never an option.
            const bool negative =
                arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
            // A lone "-" and an empty argument are too short to be options and count as words, as
            // does "-5".
            if (options_done || arg.size() < 2 || arg[0] != '-' || negative) {
                m_positional.push_back(arg);
                continue;
            }
            // The first "--" is dropped and everything after it is a word, even one that looks
            // like an option or a second "--".
            if (arg == "--") {
                options_done = true;
                continue;
            }
            // Unset means the value is the next argument; set but empty means one was given with
            // nothing in it, as in --report=.
            std::optional<std::string_view> inline_value;
            const OptionSpec* entry = nullptr;
            if (arg[1] != '-') {
                // A short option stands for its long one; its value may follow at once.
                const auto* letter =
                    std::find_if(std::begin(kOptionSpecs), std::end(kOptionSpecs),
                                 [&](const OptionSpec& option) { return option.letter == arg[1]; });
                // Flags cannot be bundled: -jt is refused, because -j takes no value and something
                // follows it.
                if (letter == std::end(kOptionSpecs) || (letter->value.empty() && arg.size() > 2))
                    return Error("unknown option " + Quoted(arg));
                // The rest is taken as it stands: -b9600 gives "9600", while -b=9600 gives
                // "=9600", which is not a number.
                if (arg.size() > 2)
                    inline_value = arg.substr(2);
                entry = letter;
            } else {
                // Splits at the first '=', so --port=a=b has the value "a=b". Cutting arg back to
                // the name lets FindOption match it.
                if (const auto eq = arg.find('='); eq != arg.npos) {
                    inline_value = arg.substr(eq + 1);
                    arg = arg.substr(0, eq);
                }
                entry = FindOption(arg);
                if (!entry)
                    return Error("unknown option " + Quoted(arg));
            }
            // Fetches the option's value when a reader asks for it. Taking the next argument
            // advances the loop's own index, so that argument is not read again as an option or a
            // word; a reader must therefore call this no more than once.
            const auto value = [&](std::string_view& out) {
                if (inline_value) {
                    out = *inline_value;
                    return true;
                }
                if (i + 1 >= m_args.size())
                    return Error(std::string(entry->name) + " needs a value");
                // The next argument is taken whatever it looks like: after --port, even "--json"
                // is the port name.
                out = m_args[++i];
                return true;
            };
            m_inv.given.Add(entry->id);
            if (!ReadOption(*entry, inline_value, value))
                return false;
        }
        return true;
    }

    // Stores one option in the Invocation. When an option is repeated the later value replaces the
    // earlier one, except that ports add up and --single with --multiple is an error.
    bool ReadOption(const OptionSpec& entry, const std::optional<std::string_view>& inline_value,
                    const std::function<bool(std::string_view&)>& value) {
        Options& o = m_inv.options;
        const std::string_view arg = entry.name;
        const auto bad = [&](std::string_view text, const std::string& what) {
            return Error(std::string(arg) + ": " + Quoted(text) + " is not " + what);
        };
        // Reads a whole number between low and high, both included; out is left alone on failure.
        const auto number = [&](std::uint32_t& out, std::uint32_t low, std::uint32_t high,
                                const std::string& what) {
            std::string_view text;
            if (!value(text))
                return false;
            const auto n = ParseWhole(text, low, high);
            if (!n)
                return bad(text, what);
            out = *n;
            return true;
        };
        if (entry.value.empty()) {
            // Reached by the long form with '=', such as --json=1; ReadOptions has already refused
            // -j1.
            if (inline_value)
                return Error(std::string(arg) + " takes no value");
            bool* flag = nullptr;
            switch (entry.id) {
                case Opt::Help:
                    flag = &m_inv.help;
                    break;
                case Opt::Version:
                    flag = &m_inv.version;
                    break;
                case Opt::Json:
                    flag = &o.json;
                    break;
                case Opt::Yes:
                    flag = &o.yes;
                    break;
                case Opt::Timestamps:
                    flag = &o.timestamps;
                    break;
                case Opt::Crc:
                    flag = &o.crc;
                    break;
                case Opt::Echo:
                    flag = &o.echo;
                    break;
                case Opt::Input:
                    flag = &o.input;
                    break;
                case Opt::Single:
                case Opt::Multiple: {
                    const auto how =
                        entry.id == Opt::Single ? WriteFunction::Single : WriteFunction::Multiple;
                    // Repeating the same one is harmless; the second of two different ones is
                    // refused, in whichever order they come.
                    if (o.write != WriteFunction::Auto && o.write != how)
                        return Error("--single and --multiple do not go together");
                    o.write = how;
                    return true;
                }
                case Opt::First:
                    flag = &o.scan_first;
                    break;
                case Opt::NoProbe:
                    // This flag turns something off, so it cannot use the shared path below, which
                    // sets its target to true.
                    o.scan_probe = false;
                    return true;
                // Stands for --all, the one flag without a case of its own.
                default:
                    flag = &o.all;
                    break;
            }
            *flag = true;
            return true;
        }
        std::string_view text;
        std::uint32_t n = 0;
        switch (entry.id) {
            case Opt::Port:
            case Opt::Report: {
                if (!value(text))
                    return false;
                // An empty value can arrive as --port= or as an empty argument. An empty port
                // would later pass for no port at all.
                if (text.empty())
                    return bad(text, entry.id == Opt::Port ? "a port name" : "a file name");
                if (entry.id == Opt::Report) {
                    o.report = text;
                    return true;
                }
                // The first port is also kept on its own for commands that use one; a second marks
                // SeveralPorts, which Run checks against the command. A list in one option, --port
                // A,B, is stored whole as "A,B" and does not set the mark.
                if (o.ports.empty())
                    o.port = text;
                else
                    m_inv.given.Add(Opt::SeveralPorts);
                o.ports.emplace_back(text);
                return true;
            }
            case Opt::Baud:
                return number(o.baud, kMinBaud, kMaxBaud, kLineSpeedText);
            case Opt::Parity: {
                if (!value(text))
                    return false;
                const auto parity = ParseLineParity(text);
                if (!parity)
                    return bad(text, "a parity (NONE, EVEN or ODD)");
                o.parity = *parity;
                return true;
            }
            case Opt::Address:
                // The lowest address allowed here is the broadcast address; --addresses below
                // starts at 1, since a scan polls each address in turn.
                return Addresses(arg, value, kBroadcastAddress, o.addresses);
            case Opt::Addresses:
                return Addresses(arg, value, 1, o.scan_addresses);
            case Opt::Timeout: {
                if (!value(text))
                    return false;
                // Leaves timeout_ms alone, so --timeout 500 --timeout auto, in either order, gives
                // automatic waits with 500 ms as their limit.
                if (text == "auto") {
                    m_inv.given.Add(Opt::TimeoutAuto);
                    o.timeout_auto = true;
                    return true;
                }
                const auto ms = ParseWhole(text, 1, 600000);
                if (!ms)
                    return bad(text, "a time-out in milliseconds from 1 to 600000, or auto");
                o.timeout_ms = *ms;
                return true;
            }
            case Opt::Repeat:
                return number(o.repeat, 0, 100000000, "a repeat count (0 for no end)");
            case Opt::Interval:
                return number(o.interval_ms, 0, 86400000,
                              "an interval in milliseconds from 0 to 86400000");
            case Opt::Bauds:
                return List(arg, value, o.scan_bauds, ParseLineSpeed);
            case Opt::Count:
                // Read into a 32-bit n because that is what number fills; the limit is far below
                // 65536, so the narrowing loses nothing. The message spells out 125 and must
                // follow kMaxReadRegisters.
                if (!number(n, 1, kMaxReadRegisters, "a count from 1 to 125"))
                    return false;
                o.count = static_cast<std::uint16_t>(n);
                return true;
            case Opt::Type: {
                if (!value(text))
                    return false;
                const auto type = ParseRegisterType(text);
                if (!type)
                    return bad(text, "uint16, int16, uint32, int32, float32, float64 or hex");
                o.type = *type;
                return true;
            }
            case Opt::Order: {
                if (!value(text))
                    return false;
                const auto order = ParseByteOrder(text);
                if (!order)
                    return bad(text, "ABCD, CDAB, BADC or DCBA");
                o.order = *order;
                return true;
            }
            default:
                // Stands for --parities, the one option with a value that has no case above.
                return List(arg, value, o.scan_parities, ParseLineParity);
        }
    }

    bool Addresses(std::string_view arg, const std::function<bool(std::string_view&)>& value,
                   std::uint8_t lowest, std::vector<std::uint8_t>& out) {
        std::string_view text;
        if (!value(text))
            return false;
        std::string error;
        // The list parser words the reason and the option's name is put before it. The stored list
        // is replaced only when the whole text is good.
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
        // The test is <= so that an empty last item is still seen: in "1200," the first item ends
        // at 4, start becomes 5, which equals the size, and the empty item is refused as a speed.
        // Without a trailing comma start ends one past the size and the loop stops.
        for (std::size_t start = 0; start <= text.size();) {
            // find gives npos when no comma is left; min turns that into the end of the text.
            const std::size_t end = std::min(text.find(',', start), text.size());
            const std::string_view item = text.substr(start, end - start);
            const std::optional<T> parsed = parse(item);
            if (!parsed)
                return Error(std::string(arg) + ": " + Quoted(item) + " in " + Quoted(text) +
                             (arg == "--bauds" ? " is not " + kLineSpeedText
                                               : " is not a parity (NONE, EVEN or ODD)"));
            // Compares the parsed values, not the text, so "1200,01200" is a repeat.
            if (std::find(items.begin(), items.end(), *parsed) != items.end())
                return Error(std::string(arg) + ": " + Quoted(item) + " is listed twice");
            items.push_back(*parsed);
            start = end + 1;
        }
        // The typed list replaces the default one instead of adding to it, and only once every
        // item has passed.
        out = std::move(items);
        return true;
    }

    std::span<const std::string_view> m_args;
    std::span<const Subcommand* const> m_table;
    // The words that are not options, in order; the first is the command.
    std::vector<std::string_view> m_positional;
    Invocation m_inv;
    std::string m_error;
};

// "  " and first, padded to width with at least one blank, then second; a second of
// several lines has the later ones under its first.
std::string Columns(std::string_view first, std::size_t width, std::string_view second) {
    std::string line = "  " + std::string(first);
    // The width leaves out the two leading blanks. With width 20, "-p, --port NAME" has 15
    // characters and gets 5 blanks; a first of 20 or more still gets one, and its text starts
    // further right.
    line.append(first.size() < width ? width - first.size() : 1, ' ');
    for (std::size_t start = 0;;) {
        const std::size_t end = second.find('\n', start);
        // On the last line end is npos; the count is then larger than what is left, and substr
        // cuts it to the end of the text.
        line.append(second.substr(start, end - start)).push_back('\n');
        if (end == second.npos)
            return line;
        line.append(2 + width, ' ');
        start = end + 1;
    }
}

}  // namespace

std::optional<std::uint32_t> ParseWhole(std::string_view text, std::uint32_t low,
                                        std::uint32_t high) {
    // The range is tested on the 64-bit number before it is narrowed: 4294967297 is refused, where
    // a cast first would have made it 1.
    const auto n = Decimal(text);
    if (!n || *n < low || *n > high)
        return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> ParseLineSpeed(std::string_view text) {
    return ParseWhole(text, kMinBaud, kMaxBaud);
}

// Fits the read member of a Subcommand row. It relies on Run having set invocation.name, which
// begins the message.
bool NoWords(std::span<const std::string_view> words, Invocation& invocation, std::string* error) {
    if (words.empty())
        return true;
    *error = invocation.name + " takes no arguments, not " + Quoted(words[0]);
    return false;
}

// Works group by group, checking a whole group before any of its bytes are stored. error is
// written only on failure and must not be null.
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
            // Tests whether there is a value, not what it is, so the digit 0 passes.
            if (HexDigitValue(c))
                continue;
            // Holds for visible ASCII only. Control characters and bytes from 0x80 up fail one of
            // the two comparisons whether char is signed or not, and are described instead of
            // being quoted alone.
            const bool printable = c > ' ' && c < 0x7F;
            *error = Quoted(group) +
                     (printable ? ": " + Quoted(std::string(1, c)) + " is"
                                : " holds a character that is") +
                     " not a hex digit or a separator";
            return std::nullopt;
        }
        // Counted per group, so "123 4" is refused although it has four digits in all: a byte may
        // not span a separator.
        if (group.size() % 2 != 0) {
            *error = Quoted(group) + " is not whole bytes (two hex digits each)";
            return std::nullopt;
        }
        // The first digit is the high half: "A5" gives 10 << 4 | 5 = 165. Both lookups have a
        // value because every character was checked above.
        for (std::size_t k = 0; k < group.size(); k += 2)
            bytes.push_back(static_cast<std::uint8_t>(*HexDigitValue(group[k]) << 4 |
                                                      *HexDigitValue(group[k + 1])));
        i = end;
    }
    // Reached with empty text or text of separators alone.
    if (bytes.empty()) {
        *error = "no bytes to send";
        return std::nullopt;
    }
    return bytes;
}

std::string UsageText(std::span<const Subcommand* const> table) {
    std::string text = "usage: korvane-cli [options] COMMAND [ARGS]\n\ncommands:\n";
    for (const Subcommand* command : table)
        text += Columns(command->synopsis, 37, command->summary);
    text += "\noptions:\n";
    for (const OptionSpec& entry : kOptionSpecs) {
        // The braces make a string of two characters, '-' and the letter; parentheses would select
        // the constructor that repeats a character. The four blanks are as wide as "-p, ", which
        // keeps the long names in line.
        std::string form = entry.letter ? std::string{'-', entry.letter} + ", " : "    ";
        form.append(entry.name);
        if (!entry.value.empty())
            form.append(" ").append(entry.value);
        text += Columns(form, 20, entry.help);
    }
    return text + "\n" + std::string(kExitText);
}

// Each call builds its own Parser, so nothing carries over from one command line to the next.
ParseResult ParseArguments(std::span<const std::string_view> args,
                           std::span<const Subcommand* const> table) {
    return Parser(args, table).Run();
}

}  // namespace korvane::cli
