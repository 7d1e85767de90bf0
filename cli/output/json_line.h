// One JSON object on one line, written field by field. Numbers never follow the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::cli {

class JsonLine {
public:
    JsonLine& Add(std::string_view key, std::string_view text);
    JsonLine& Add(std::string_view key, const char* text) {
        return Add(key, std::string_view(text));
    }
    JsonLine& Add(std::string_view key, std::int64_t number);
    JsonLine& Add(std::string_view key, int number) { return Add(key, std::int64_t{number}); }
    JsonLine& Add(std::string_view key, std::uint32_t number) {
        return Add(key, std::int64_t{number});
    }
    // The shortest text that reads back as the same single-precision value; null for an
    // infinity or NaN, which JSON cannot hold.
    JsonLine& AddFloat(std::string_view key, float number);
    // A decimal number's text as it stands; null for text that is no finite number
    // ("nan", "inf"), which JSON cannot hold.
    JsonLine& AddNumberText(std::string_view key, std::string_view text);
    // Milliseconds to a tenth.
    JsonLine& AddMillis(std::string_view key, double ms);
    JsonLine& AddNull(std::string_view key);

    std::string Text() const { return m_text + "}"; }

private:
    void Key(std::string_view key);

    std::string m_text = "{";
};

// A JSON string literal, quotes included. Invalid UTF-8 bytes become U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace korvane::cli
