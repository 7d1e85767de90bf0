// The reply decision for any chunk under any tag, against a model written apart from the
// decoder: a bit-at-a-time CRC, the thirteen commands' reply rules as a table, and the C
// library's "%.4f" for value texts. The chunk lies in a buffer of exactly its size, so a
// read past it is caught.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "meter/reply_decoder.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/meter/test_support.h"

using korvane::meter::DecideReply;
using korvane::meter::kFailureText;
using korvane::meter::kSuccessText;
using korvane::meter::ReplyOutcome;

namespace {

enum class Reads { Value, Parity, Status, Anything };

struct Rule {
    Reads reads;
    std::uint8_t function;  // of the request; 0xAA replies carry no exception mark
    int control;
};

// Tags 1..13.
constexpr Rule kRules[] = {
    {Reads::Value, 0x03, 1003},    {Reads::Status, 0x10, 1019},   {Reads::Value, 0x03, 1027},
    {Reads::Status, 0x10, 1020},   {Reads::Parity, 0x03, 1029},   {Reads::Status, 0x10, 1021},
    {Reads::Value, 0x03, 1031},    {Reads::Status, 0x10, 1032},   {Reads::Value, 0x04, 1015},
    {Reads::Anything, 0xAA, 1018}, {Reads::Anything, 0x10, 1035}, {Reads::Anything, 0x10, 1037},
    {Reads::Anything, 0xAA, 1039},
};

float ValueAt3(std::span<const std::uint8_t> chunk) {
    return std::bit_cast<float>(std::uint32_t{chunk[3]} << 24 | std::uint32_t{chunk[4]} << 16 |
                                std::uint32_t{chunk[5]} << 8 | std::uint32_t{chunk[6]});
}

std::string ExpectedValueText(float value) {
    if (std::isnan(value))
        return "nan";
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.4f", static_cast<double>(value));
    FUZZ_CHECK(n > 0 && n < static_cast<int>(sizeof buffer));
    std::string text(buffer, static_cast<std::size_t>(n));
    for (int i = 0; i < 4 && !text.empty() && text.back() == '0'; ++i)
        text.pop_back();
    return text;
}

ReplyOutcome Expected(std::int32_t tag, std::span<const std::uint8_t> chunk) {
    const std::size_t size = chunk.size();
    if (size < 2)
        return ReplyOutcome::Nothing();
    const std::uint16_t crc = korvane::testing::BitwiseCrc16(chunk.first(size - 2));
    if (chunk[size - 2] != (crc & 0xFF) || chunk[size - 1] != (crc >> 8))
        return ReplyOutcome::BadFrame();
    if (tag < 1 || tag > 13)
        return ReplyOutcome::Nothing();
    const Rule& rule = kRules[tag - 1];
    const auto text = [&rule](std::string_view t) {
        return ReplyOutcome::SetText(rule.control, std::string(t));
    };
    if (rule.function != 0xAA && size >= 4 && chunk[1] == (rule.function | 0x80))
        return text(kFailureText);
    switch (rule.reads) {
        case Reads::Value:
            return size < 7 ? ReplyOutcome::Nothing() : text(ExpectedValueText(ValueAt3(chunk)));
        case Reads::Parity: {
            if (size < 7)
                return ReplyOutcome::Nothing();
            const double v = ValueAt3(chunk);
            return text(v < 0.9 ? "EVEN" : v < 1.9 ? "ODD" : "NONE");
        }
        case Reads::Status:
            return size < 4 ? ReplyOutcome::Nothing()
                            : text((chunk[3] & 0x80) ? kFailureText : kSuccessText);
        case Reads::Anything:
            break;
    }
    return text(kSuccessText);
}

}  // namespace

// Input: a tag (see TakeTag), a mode byte, then the chunk. Odd modes append the chunk's
// valid CRC, so that the paths behind the CRC test are reached often.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    const std::int32_t tag = korvane::fuzz::TakeTag(input);
    const bool add_crc = !input.empty() && (input[0] & 1) != 0;
    if (!input.empty())
        input = input.subspan(1);

    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    if (add_crc) {
        const std::uint16_t crc = korvane::testing::BitwiseCrc16(bytes);
        bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    const auto length = static_cast<std::int32_t>(bytes.size());
    const auto chunk = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), chunk.get());
    const std::span<const std::uint8_t> view(chunk.get(), bytes.size());

    const ReplyOutcome outcome = DecideReply(tag, chunk.get(), length);
    FUZZ_CHECK(outcome == Expected(tag, view));
    FUZZ_CHECK(DecideReply(tag, chunk.get(), -length - 1) == ReplyOutcome::Nothing());
    FUZZ_CHECK(DecideReply(tag, nullptr, length) == ReplyOutcome::Nothing());
    return 0;
}
