#include "meter/printable.h"

#include "meter/utf8.h"

namespace korvane::meter {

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
            const bool c1 =
                length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (length == 0 || c1) {
                escape(c);
            } else {
                out += text.substr(i, length);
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

std::string Quoted(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(Printable(text)).push_back('"');
    return quoted;
}

}  // namespace korvane::meter
