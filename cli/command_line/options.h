// The command line of korvane-cli, read strictly: a number that is not a number, an address
// outside 0..255, hex text with a stray character or an option that the subcommand does
// not take is refused with a message that names the text, before any port is opened.
// The subcommands themselves are a table (cli/subcommands.cpp): each row names its
// options, reads its own words and runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/result.h"
#include "meter/meter_commands.h"
#include "meter/registers.h"
#include "meter/traffic.h"

namespace korvane::cli {

using meter::LineParity;

// Every option korvane-cli knows.
enum class Opt : unsigned {
    Port,
    Baud,
    Parity,
    Address,
    Timeout,
    Repeat,
    Interval,
    Bauds,
    Parities,
    Addresses,
    All,
    First,
    NoProbe,
    Report,
    Count,
    Input,
    Type,
    Order,
    Single,
    Multiple,
    Crc,
    Yes,
    Echo,
    Timestamps,
    Json,
    Version,
    Help,
    // Forms of options above that only some subcommands take, listed in their rows: more
    // than one --port, and --timeout auto.
    SeveralPorts,
    TimeoutAuto,
    // Not an option: one past the last, so the set below can tell when it is too narrow.
    EndOfOptions,
};

class OptionSet {
public:
    constexpr OptionSet() = default;
    constexpr OptionSet(std::initializer_list<Opt> options) {
        for (const Opt option : options)
            Add(option);
    }
    constexpr void Add(Opt option) { m_bits |= Bit(option); }
    constexpr bool Has(Opt option) const { return (m_bits & Bit(option)) != 0; }
    constexpr OptionSet operator|(OptionSet other) const {
        OptionSet both;
        both.m_bits = m_bits | other.m_bits;
        return both;
    }

private:
    using Bits = std::uint64_t;
    static_assert(static_cast<unsigned>(Opt::EndOfOptions) <= 64,
                  "more options than the set has bits");
    static constexpr Bits Bit(Opt option) { return Bits{1} << static_cast<unsigned>(option); }
    Bits m_bits = 0;
};

struct Options {
    std::string port;  // the first --port
    // Every --port as given, in order; scan takes several, each a port or a list of them.
    std::vector<std::string> ports;
    std::uint32_t baud = 9600;
    LineParity parity = LineParity::None;
    // --address: each meter in turn. Empty when none is given: meter 1, and the meter
    // number read by broadcast as the dialog reads it.
    std::vector<std::uint8_t> addresses;
    std::optional<std::uint32_t> timeout_ms;  // unset: the reply's own time-out
    // --timeout auto: waits follow the meter's turnaround, at most timeout_ms.
    bool timeout_auto = false;
    std::uint32_t repeat = 1;  // 0: until interrupted
    std::uint32_t interval_ms = 1000;
    bool json = false;
    bool timestamps = false;  // text lines begin with the time
    bool crc = false;         // send: the CRC is added to the bytes
    bool yes = false;
    // The adapter echoes what is sent: the first copy of a request is its echo, even for
    // the vendor commands, whose reply repeats the request.
    bool echo = false;
    bool all = false;
    std::vector<std::uint32_t> scan_bauds = {1200, 2400, 9600};
    std::vector<LineParity> scan_parities = {LineParity::None, LineParity::Even, LineParity::Odd};
    // scan --addresses: each meter polled at every setting; empty: one broadcast read.
    std::vector<std::uint8_t> scan_addresses;
    bool scan_probe = true;   // --no-probe: every address at every setting
    bool scan_first = false;  // --first: end at the first meter found
    std::string report;  // batch: the report file
    // registers: values read one after another (hex: registers), input registers (0x04),
    // the type and order of each value, and the write function.
    std::uint16_t count = 1;
    bool input = false;
    meter::RegisterType type = meter::RegisterType::UInt16;
    meter::ByteOrder order = meter::ByteOrder::ABCD;
    meter::WriteFunction write = meter::WriteFunction::Auto;
};

struct Subcommand;

struct Invocation {
    // nullptr when help or the version was asked for.
    const Subcommand* subcommand = nullptr;
    bool help = false;
    bool version = false;
    Options options;
    OptionSet given;  // the options on the command line
    // Meter commands: the command, its name as typed ("read energy") and, for the set
    // commands, the checked value as the meter library reads it ("2400", "EVEN").
    meter::MeterCommand tag = meter::MC_NONE;
    std::string name;
    std::string value;
    // send: the bytes to send.
    std::vector<std::uint8_t> bytes;
    // batch: the plan file.
    std::string plan;
    // registers: the register read or written, and the written value's registers; poll and
    // settings: the file.
    meter::RegisterSpec reg;
    std::vector<std::uint8_t> data;
    std::string file;
};

// One subcommand: a row of the table.
struct Subcommand {
    std::string_view name;      // the first word: "read"
    std::string_view synopsis;  // for the help: "read energy|number|baud|parity|cycle"
    std::string_view summary;   // for the help: "read a value from the meter"
    OptionSet options;          // what it takes, beside --help and --version
    bool needs_port = true;     // --port must be given
    // Reads the words after the name into invocation, whose options are already read
    // (its name and value, say); false with the reason in error.
    bool (*read)(std::span<const std::string_view> words, Invocation& invocation,
                 std::string* error) = nullptr;
    Result (*run)(const Invocation& invocation) = nullptr;
};

struct ParseResult {
    std::optional<Invocation> invocation;
    std::string error;  // set when invocation is not
};

// args excludes the program name; table: the subcommands, in the order the help lists them.
ParseResult ParseArguments(std::span<const std::string_view> args,
                           std::span<const Subcommand* const> table);

// The --help text for the table.
std::string UsageText(std::span<const Subcommand* const> table);

// The words of a subcommand that takes none: false naming the first, if any.
bool NoWords(std::span<const std::string_view> words, Invocation& invocation, std::string* error);

// Hex text as typed after `send`: pairs of hex digits, in groups separated by blanks, ':',
// '-' or ','. Every group must hold whole bytes. nullopt with a reason naming the bad text.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string* error);

// A speed the port can be set to: whole digits from 50 to 4000000.
std::optional<std::uint32_t> ParseLineSpeed(std::string_view text);
// Whole decimal digits from low to high: no sign, no blanks, no point.
std::optional<std::uint32_t> ParseWhole(std::string_view text, std::uint32_t low,
                                        std::uint32_t high);

}  // namespace korvane::cli
