/*
 * Builds a JSON object as text, one field at a time. Each adding method has Key write the comma,
 * the quoted name and the colon into m_text, then appends the value and returns the same object,
 * so calls can be chained. Names and string values go through JsonString, which escapes what JSON
 * forbids and checks the UTF-8, so odd bytes cannot spoil the line. A name added twice is written
 * twice.
 */
#include "cli/json_line.h"

#include <charconv>
#include <cmath>

namespace korvane::cli {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    // A sequence cut short by the end of the text is invalid. This test must come first, since it
    // also keeps the byte reads below within the text.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) > 0x9F) ||
        (lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) > 0x8F))
        return 0;
    return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Each invalid byte is replaced on its own and the scan resumes at the next one. A
            // text ending in E2 82 gives two replacements: E2 lacks its third byte, and 82 cannot
            // lead a sequence.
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
    // Tested before Key runs, because AddNull writes the name itself and a second one would break
    // the object.
    if (!std::isfinite(number))
        return AddNull(key);
    Key(key);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    m_text.append(buffer, result.ptr);
    return *this;
}

JsonLine& JsonLine::AddMillis(std::string_view key, double ms) {
    Key(key);
    char buffer[64];
    // Fixed notation keeps an exponent out of large values, and one decimal is kept: 12.34 is
    // written as 12.3.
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
