// The reply decision for any chunk under any tag, against a model written apart from the
// decoder: a bit-at-a-time CRC, the commands' reply rules as a table, and the C
// library's "%.4f" for value texts. The chunk lies in a buffer of exactly its size, so a
// read past it is caught.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meter/meter_commands.h"
#include "meter/reply_decoder.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/meter/test_support.h"

using korvane::meter::DecideReply;
using korvane::meter::kFailureText;
using korvane::meter::kSuccessText;
using korvane::meter::ReplyOutcome;

namespace {

using Kind = ReplyOutcome::Kind;

enum class Reads { Value, Parity, Status, Anything };

struct Rule {
    Reads reads;
    std::uint8_t function;  // of the request; 0xAA replies carry no exception mark
};

// One row a tag, from 1.
constexpr Rule kRules[] = {
    {Reads::Value, 0x03},    {Reads::Status, 0x10},   {Reads::Value, 0x03},
    {Reads::Status, 0x10},   {Reads::Parity, 0x03},   {Reads::Status, 0x10},
    {Reads::Value, 0x03},    {Reads::Status, 0x10},   {Reads::Value, 0x04},
    {Reads::Anything, 0xAA}, {Reads::Anything, 0x10}, {Reads::Anything, 0x10},
    {Reads::Anything, 0xAA},
};
// A new command needs its row here as well.
static_assert(std::size(kRules) == korvane::meter::kMeterCommands.size());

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

ReplyOutcome Make(Kind kind, std::string_view text = {}) {
    ReplyOutcome outcome;
    outcome.kind = kind;
    outcome.text = std::string(text);
    return outcome;
}

ReplyOutcome Expected(std::int32_t tag, std::span<const std::uint8_t> chunk) {
    const std::size_t size = chunk.size();
    if (size < 2)
        return Make(Kind::TooShort);
    const std::uint16_t crc = korvane::testing::BitwiseCrc16(chunk.first(size - 2));
    if (chunk[size - 2] != (crc & 0xFF) || chunk[size - 1] != (crc >> 8))
        return Make(Kind::BadFrame);
    if (tag < 1 || tag > static_cast<std::int32_t>(std::size(kRules)))
        return Make(Kind::Nothing);
    const Rule& rule = kRules[tag - 1];
    if (rule.function != 0xAA && size >= 4 && chunk[1] == (rule.function | 0x80)) {
        ReplyOutcome outcome = Make(Kind::Exception, kFailureText);
        if (size >= 5)
            outcome.exception_code = chunk[2];
        return outcome;
    }
    switch (rule.reads) {
        case Reads::Value:
        case Reads::Parity: {
            if (size < 7)
                return Make(Kind::TooShort);
            const float v = ValueAt3(chunk);
            const double wide = v;
            ReplyOutcome outcome = rule.reads == Reads::Value
                                       ? Make(Kind::Value, ExpectedValueText(v))
                                       : Make(Kind::Parity, wide < 0.9   ? "EVEN"
                                                            : wide < 1.9 ? "ODD"
                                                                         : "NONE");
            outcome.number = wide;
            return outcome;
        }
        case Reads::Status:
            if (size < 4)
                return Make(Kind::TooShort);
            return (chunk[3] & 0x80) ? Make(Kind::Failure, kFailureText)
                                     : Make(Kind::Success, kSuccessText);
        case Reads::Anything:
            break;
    }
    return Make(Kind::Success, kSuccessText);
}

// Field by field, with the number compared by its bits: a NaN read from the meter is
// still the same NaN.
bool Same(const ReplyOutcome& a, const ReplyOutcome& b) {
    const auto bits = [](const std::optional<double>& n) {
        return n ? std::optional(std::bit_cast<std::uint64_t>(*n)) : std::nullopt;
    };
    return a.kind == b.kind && a.text == b.text && bits(a.number) == bits(b.number) &&
           a.exception_code == b.exception_code;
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
    FUZZ_CHECK(Same(outcome, Expected(tag, view)));
    FUZZ_CHECK(Same(DecideReply(tag, view), outcome));
    FUZZ_CHECK(outcome.HasText() == !outcome.text.empty());
    FUZZ_CHECK(DecideReply(tag, chunk.get(), -length - 1).kind == Kind::TooShort);
    FUZZ_CHECK(DecideReply(tag, nullptr, length).kind == Kind::TooShort);
    return 0;
}
