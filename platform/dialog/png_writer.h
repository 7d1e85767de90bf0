// A PNG file from 8-bit RGB pixels, written without an image library: rows unfiltered, the
// whole deflated with the fixed Huffman codes and matches found through a hash of three
// bytes, which packs a chart's or a window's flat colours well.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane::dialog {

// rgb holds height rows of width pixels, top row first, three bytes each.
std::vector<std::uint8_t> EncodePng(const std::vector<std::uint8_t>& rgb, int width, int height);

}  // namespace korvane::dialog
