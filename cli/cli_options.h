// The command line of korvane-cli, read strictly: a number that is not a number, an address
// outside 0..255 or hex text with a stray character is refused with a message that names
// the text, before any port is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meter/meter_commands.h"
#include "meter/traffic.h"

namespace korvane::cli {

// Exit status of korvane-cli.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // the port went away or failed after opening, or output failed
                       // before the meter was sent anything
    kExitUsage = 2,
    kExitPort = 3,
    kExitNoReply = 4,
    kExitBadFrame = 5,
    kExitRefused = 6,
    kExitInterrupted = 130,
};

using meter::LineParity;

// "NONE", "EVEN" or "ODD", as the dialog lists them.
std::string_view LineParityName(LineParity parity);
// The platform's DCB code (NOPARITY, EVENPARITY, ODDPARITY).
std::uint8_t ParityCode(LineParity parity);
// "NONE", "EVEN", "ODD" or their first letters, in either case.
std::optional<LineParity> ParseParity(std::string_view text);
// A speed the port can be set to: whole digits from 50 to 4000000.
std::optional<std::uint32_t> ParseLineSpeed(std::string_view text);

enum class Action { Help, Version, Ports, Command, Send, Listen, Scan, Batch };

struct Options {
    std::string port;
    std::uint32_t baud = 9600;
    LineParity parity = LineParity::None;
    // --address: each meter in turn. Empty when none is given: meter 1, and the meter
    // number read by broadcast as the dialog reads it.
    std::vector<std::uint8_t> addresses;
    std::optional<std::uint32_t> timeout_ms;  // unset: the reply's own time-out
    std::uint32_t repeat = 1;                 // 0: until interrupted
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
    std::string report;  // batch: the report file
};

struct Invocation {
    Action action = Action::Help;
    Options options;
    // Action::Command: the meter command, its name as typed ("read energy") and, for the
    // set commands, the checked value as the meter library reads it ("2400", "EVEN").
    meter::MeterCommand tag = meter::MC_NONE;
    std::string name;
    std::string value;
    // Action::Send: the bytes to send.
    std::vector<std::uint8_t> bytes;
    // Action::Batch: the plan file.
    std::string plan;
};

struct ParseResult {
    std::optional<Invocation> invocation;
    std::string error;  // set when invocation is not
};

// args excludes the program name.
ParseResult ParseArguments(std::span<const std::string_view> args);

// Hex text as typed after `send`: pairs of hex digits, in groups separated by blanks, ':',
// '-' or ','. Every group must hold whole bytes. nullopt with a reason naming the bad text.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string* error);

// text as it may be shown on a terminal: control characters, C1 controls and bytes that are
// not UTF-8 as escapes (\n, \x1b), '"' and '\\' escaped; other characters as they are.
std::string Printable(std::string_view text);

extern const char kUsageText[];

}  // namespace korvane::cli
