// Helpers shared by tests that look at meter frames.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "meter/frame_codec.h"
#include "meter/reply_decoder.h"

namespace korvane::meter {

// Names a kind for the PrintTo overloads below. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when a kind is added.
inline const char* KindName(ReplyOutcome::Kind kind) {
    switch (kind) {
        case ReplyOutcome::Kind::Nothing:
            return "Nothing";
        case ReplyOutcome::Kind::BadFrame:
            return "BadFrame";
        case ReplyOutcome::Kind::TooShort:
            return "TooShort";
        case ReplyOutcome::Kind::Mismatch:
            return "Mismatch";
        case ReplyOutcome::Kind::Value:
            return "Value";
        case ReplyOutcome::Kind::Parity:
            return "Parity";
        case ReplyOutcome::Kind::Success:
            return "Success";
        case ReplyOutcome::Kind::Failure:
            return "Failure";
        case ReplyOutcome::Kind::Exception:
            return "Exception";
    }
    // Reached only by a value outside the listed enumerators, such as one cast from an integer.
    return "?";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of ReplyOutcome; elsewhere failed comparisons would print without these names.
inline void PrintTo(ReplyOutcome::Kind kind, std::ostream* os) {
    *os << KindName(kind);
}

// Optional parts appear only when set: a Value with the text 9600. and the number 9600 prints as
// Value("9600.", 9600).
inline void PrintTo(const ReplyOutcome& outcome, std::ostream* os) {
    *os << KindName(outcome.kind) << "(\"" << outcome.text << '"';
    if (outcome.number)
        *os << ", " << *outcome.number;
    if (outcome.exception_code)
        *os << ", code " << int{*outcome.exception_code};
    *os << ')';
}

}  // namespace korvane::meter

namespace korvane::testing {

// "01 AB 0f" -> {0x01, 0xAB, 0x0F}; spaces are optional between pairs.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // -1 means no half pair is waiting; 0 to 15 is the first digit of one.
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            throw std::invalid_argument("not a hex digit in " + std::string(text));
        if (high < 0) {
            high = digit;
        } else {
            // For AB, high is 10 and digit is 11: 10 << 4 | 11 is 171, or 0xAB.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // A lone last digit throws instead of being dropped, so a mistyped frame cannot pass for a
    // shorter one.
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in " + std::string(text));
    return bytes;
}

inline std::string ToHex(std::span<const std::uint8_t> bytes) {
    return meter::FrameHex(bytes);
}

// CRC-16/MODBUS one bit at a time, written apart from the library's table-driven one.
inline std::uint16_t BitwiseCrc16(std::span<const std::uint8_t> bytes) {
    // With no bytes this start value is the result, so FF FF alone is a frame whose CRC holds.
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        // Bits leave at the low end, so the polynomial 0x8005 is used in its reflected form,
        // 0xA001.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

// The frame with its CRC appended, low byte first.
inline std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame) {
    // Taken before the first push_back, so that the CRC does not cover itself. For 01 04 01 00 00
    // 02 it is 0x3770, which appends 70, then 37.
    const std::uint16_t crc = BitwiseCrc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

}  // namespace korvane::testing
