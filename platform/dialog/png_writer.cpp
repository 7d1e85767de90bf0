#include "platform/dialog/png_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace korvane::dialog {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutBig(Bytes& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0})
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
    PutBig(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    PutBig(png, Crc32(png.data() + start, png.size() - start));
}

class BitWriter {
public:
    explicit BitWriter(Bytes& out) : m_out(out) {}
    // The low count bits of value, least significant first, as deflate packs its fields.
    void Bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            m_byte |= static_cast<std::uint8_t>(((value >> i) & 1) << m_used);
            if (++m_used == 8)
                Flush();
        }
    }
    // A Huffman code, most significant bit first.
    void Code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i)
            Bits((code >> i) & 1, 1);
    }
    void Flush() {
        if (m_used > 0)
            m_out.push_back(m_byte);
        m_byte = 0;
        m_used = 0;
    }

private:
    Bytes& m_out;
    std::uint8_t m_byte = 0;
    int m_used = 0;
};

// The fixed literal/length code of a symbol 0..287.
void Symbol(BitWriter& bits, int symbol) {
    if (symbol < 144)
        bits.Code(0x30 + static_cast<std::uint32_t>(symbol), 8);
    else if (symbol < 256)
        bits.Code(0x190 + static_cast<std::uint32_t>(symbol - 144), 9);
    else if (symbol < 280)
        bits.Code(static_cast<std::uint32_t>(symbol - 256), 7);
    else
        bits.Code(0xC0 + static_cast<std::uint32_t>(symbol - 280), 8);
}

constexpr int kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistanceBase[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistanceExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void Match(BitWriter& bits, int length, int distance) {
    int l = 28;
    while (kLengthBase[l] > length)
        --l;
    Symbol(bits, 257 + l);
    bits.Bits(static_cast<std::uint32_t>(length - kLengthBase[l]), kLengthExtra[l]);
    int d = 29;
    while (kDistanceBase[d] > distance)
        --d;
    bits.Code(static_cast<std::uint32_t>(d), 5);
    bits.Bits(static_cast<std::uint32_t>(distance - kDistanceBase[d]), kDistanceExtra[d]);
}

// A zlib stream of data in one block of fixed codes.
Bytes Deflate(const Bytes& data) {
    constexpr int kWindow = 32768;
    constexpr int kLongest = 258;
    constexpr std::size_t kHashSize = 1 << 15;
    Bytes out{0x78, 0x01};
    BitWriter bits(out);
    bits.Bits(1, 1);  // the last block
    bits.Bits(1, 2);  // fixed Huffman codes
    std::vector<std::int64_t> last(kHashSize, -1);
    const auto hash = [&](std::size_t at) {
        return ((data[at] << 10) ^ (data[at + 1] << 5) ^ data[at + 2]) & (kHashSize - 1);
    };
    std::size_t at = 0;
    while (at < data.size()) {
        int length = 0;
        std::size_t from = 0;
        if (at + 3 <= data.size()) {
            const std::size_t h = hash(at);
            const std::int64_t candidate = last[h];
            last[h] = static_cast<std::int64_t>(at);
            if (candidate >= 0 && at - static_cast<std::size_t>(candidate) <= kWindow) {
                from = static_cast<std::size_t>(candidate);
                const std::size_t most = std::min<std::size_t>(kLongest, data.size() - at);
                while (static_cast<std::size_t>(length) < most &&
                       data[from + length] == data[at + length])
                    ++length;
            }
        }
        if (length >= 3) {
            Match(bits, length, static_cast<int>(at - from));
            // The positions the match covers go into the hash too, so later runs find them.
            for (std::size_t k = at + 1;
                 k < at + static_cast<std::size_t>(length) && k + 3 <= data.size(); ++k)
                last[hash(k)] = static_cast<std::int64_t>(k);
            at += static_cast<std::size_t>(length);
        } else {
            Symbol(bits, data[at]);
            ++at;
        }
    }
    Symbol(bits, 256);  // end of block
    bits.Flush();
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    PutBig(out, (b << 16) | a);
    return out;
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const std::vector<std::uint8_t>& rgb, int width, int height) {
    Bytes raw;
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    raw.reserve((row + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        const auto begin =
            rgb.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y));
        raw.insert(raw.end(), begin, begin + static_cast<std::ptrdiff_t>(row));
    }
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    PutBig(header, static_cast<std::uint32_t>(width));
    PutBig(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", Deflate(raw));
    Chunk(png, "IEND", {});
    return png;
}

}  // namespace korvane::dialog
