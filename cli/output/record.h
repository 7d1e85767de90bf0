// One result of korvane-cli, as a JSON line or a text line. Every JSON line has every key of
// one schema, in one order, with null where a key has nothing to say (the man page lists
// them): time, port, baud, parity, address, register, type, order, command, status, value,
// unit, text, request, reply, elapsed_ms, error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/session/result.h"
#include "meter/traffic.h"

namespace korvane::cli {

// Local time to the millisecond with the offset from UTC, "2024-05-01T14:03:07.250+02:00",
// whatever the locale.
std::string TimeStamp();

// What a command that only succeeds or fails (a set, the relay, clearing) shows for the
// meter's answer, where the dialog shows "成功" or "失败".
inline constexpr std::string_view kDoneText = "ok";
inline constexpr std::string_view kRefusedText = "refused";
// What a broadcast write shows: it went to every meter, and none answers one.
inline constexpr std::string_view kSentText =
    "sent to every meter; none answers a broadcast, so no reply tells whether each took it";

// A number as its decimal text, written into JSON as it stands ("3000000000", "-0.1"):
// a register's value of any width, which a float would round.
struct NumberText {
    std::string text;
};

struct Record {
    std::string time = TimeStamp();
    std::string port;
    std::uint32_t baud = 0;
    meter::LineParity parity = meter::LineParity::None;
    std::optional<int> address;
    std::string command;
    std::string register_number;  // registers: "0x0100"; empty: none
    std::string type;             // registers: "float32"; empty: none
    std::string order;            // registers: "ABCD"; empty: none
    Result result = Result::Ok;
    // A number, a parity's name, or a register's value as its exact decimal text.
    std::variant<std::monostate, double, std::string, NumberText> value;
    std::string unit;     // empty: none
    std::string text;     // empty: none
    std::string request;  // hex; empty: none
    std::string reply;    // hex; empty: none
    std::optional<double> elapsed_ms;
    std::string error;  // empty: none

    std::string Json() const;
};

}  // namespace korvane::cli
