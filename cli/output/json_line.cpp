/*
 * Appends fields to m_text, which starts as a lone opening brace; the closing one is added only to
 * the copy that Text returns, so fields can still follow. Key runs once for each field, before its
 * value, and a number JSON cannot express turns into null.
 */
#include "cli/output/json_line.h"

#include <charconv>
#include <cmath>

#include "meter/utf8.h"

namespace korvane::cli {

using meter::Utf8Length;

std::string JsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(text, i);
            out += length ? std::string(text.substr(i, length)) : "\\ufffd";
            i += length ? length : 1;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

void JsonLine::Key(std::string_view key) {
    // A size of 1 is the bare opening brace, so the first field gets no comma.
    if (m_text.size() > 1)
        m_text += ',';
    m_text += JsonString(key);
    m_text += ':';
}

JsonLine& JsonLine::Add(std::string_view key, std::string_view text) {
    Key(key);
    m_text += JsonString(text);
    return *this;
}

JsonLine& JsonLine::Add(std::string_view key, std::int64_t number) {
    Key(key);
    m_text += std::to_string(number);
    return *this;
}

JsonLine& JsonLine::AddFloat(std::string_view key, float number) {
    if (!std::isfinite(number))
        return AddNull(key);
    Key(key);
    char buffer[64];
    // Without a precision to_chars picks the shortest exact form for a float: 0.1f gives 0.1,
    // where the same value as a double would give 0.10000000149011612.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    m_text.append(buffer, result.ptr);
    return *this;
}

JsonLine& JsonLine::AddNumberText(std::string_view key, std::string_view text) {
    double number = 0;
    // The parsed number is only a test and the text itself is written, so no digit is lost. The
    // whole text must be used up: "12 V" stops at the space and becomes null.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(number))
        return AddNull(key);
    Key(key);
    m_text.append(text);
    return *this;
}

JsonLine& JsonLine::AddMillis(std::string_view key, double ms) {
    Key(key);
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, ms, std::chars_format::fixed, 1);
    m_text.append(buffer, result.ptr);
    return *this;
}

JsonLine& JsonLine::AddNull(std::string_view key) {
    Key(key);
    m_text += "null";
    return *this;
}

}  // namespace korvane::cli
