// The framework's PNG writer against an independent reader (Python's zlib, in
// png_check.py): flat colours that become long matches, noise that stays literals, runs
// farther back than the deflate window, and the smallest images.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/dialog/png_writer.h"
#include "tests/common/temp_dir.h"

namespace {

using Pixels = std::vector<std::uint8_t>;

Pixels Image(int width, int height, const char* kind) {
    Pixels rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        const std::size_t pixel = i / 3;
        const std::string k = kind;
        if (k == "flat")
            rgb[i] = i % 3 == 0 ? 250 : 240;
        else if (k == "noise")
            rgb[i] = static_cast<std::uint8_t>(random());
        else  // a chart: a white plot, a grid, a line that wanders
            rgb[i] = pixel % static_cast<std::size_t>(width) ==
                                 (pixel / static_cast<std::size_t>(width)) % 97 ||
                             (pixel / static_cast<std::size_t>(width)) % 40 == 0
                         ? static_cast<std::uint8_t>(i % 3 * 90)
                         : 255;
    }
    return rgb;
}

TEST(PngWriter, AnIndependentReaderGetsEveryPixelBack) {
    const struct {
        int width;
        int height;
        const char* kind;
    } cases[] = {
        {1, 1, "flat"},      {1, 300, "noise"},  {300, 1, "chart"},
        {727, 481, "chart"}, {640, 100, "flat"}, {200, 150, "noise"},
    };
    const korvane::testsupport::TempDir dir;
    for (const auto& c : cases) {
        const Pixels rgb = Image(c.width, c.height, c.kind);
        const auto png = korvane::dialog::EncodePng(rgb, c.width, c.height);
        const std::string base = dir.path() + "/" + c.kind + std::to_string(c.width);
        std::ofstream(base + ".png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
        std::ofstream(base + ".rgb", std::ios::binary)
            .write(reinterpret_cast<const char*>(rgb.data()),
                   static_cast<std::streamsize>(rgb.size()));
        const std::string command = std::string(KORVANE_PYTHON) + " " + KORVANE_PNG_CHECK + " " +
                                    base + ".png " + base + ".rgb " + std::to_string(c.width) +
                                    " " + std::to_string(c.height);
        EXPECT_EQ(std::system(command.c_str()), 0) << c.kind << " " << c.width << "x" << c.height;
        // Flat colours pack: a chart's picture is a small part of its pixels.
        if (std::string(c.kind) != "noise" && rgb.size() > 100000) {
            EXPECT_LT(png.size(), rgb.size() / 10) << c.kind;
        }
    }
}

}  // namespace
