#pragma once
// Small helpers for tests that lay out directory trees.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

// Writes text to path, creating its parent directories.
inline void WriteTreeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace TestSupport
