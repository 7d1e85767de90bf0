// A file's whole text, and a file written from a text, for tests that check what a program
// saved or hand it a file.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace korvane::testsupport {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace korvane::testsupport
