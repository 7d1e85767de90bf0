// Shared by the fuzz targets: how an input spells a tag, a reference for the decimal
// conversion, and a check that stops the run with a message the fuzzer keeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace korvane::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                      \
    do {                                                           \
        if (!(condition))                                          \
            ::korvane::fuzz::Fail(#condition, __FILE__, __LINE__); \
    } while (false)

// The first byte picks the tag: 0xFF takes the next four bytes (little-endian) as any
// 32-bit tag, any other byte is a small signed tag (-128..126), so that the thirteen
// commands and their neighbours come up often. The bytes used are dropped from input.
inline std::int32_t TakeTag(std::span<const std::uint8_t>& input) {
    if (input.empty())
        return 0;
    if (input[0] == 0xFF && input.size() >= 5) {
        std::uint32_t raw = 0;
        for (int i = 4; i >= 1; --i)
            raw = raw << 8 | input[static_cast<std::size_t>(i)];
        input = input.subspan(5);
        return static_cast<std::int32_t>(raw);
    }
    const auto tag = static_cast<std::int8_t>(input[0]);
    input = input.subspan(1);
    return tag;
}

// The C library's reading of a decimal text, clamped to 32 bits; the text ends at its
// first zero byte.
inline std::int32_t ReferenceDecimal(std::string_view text) {
    const std::string terminated(text);
    const long long value = std::strtoll(terminated.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long long>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace korvane::fuzz
