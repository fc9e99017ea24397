#pragma once
// Small helpers for tests that lay out directory trees.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace TestSupport {

// Writes text to path, creating its parent directories.
inline void WriteTreeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The whole file's bytes; empty when it cannot be read.
inline std::string ReadTreeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a write, chmod or chown through a link would change in one entry.
struct EntryState {
    std::string Content;  // regular files only
    mode_t Mode = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
    bool operator==(const EntryState&) const = default;
};

// dir itself (as ".") and every entry below it, links not followed.
inline std::map<std::string, EntryState> TreeState(const std::filesystem::path& dir) {
    std::map<std::string, EntryState> out;
    auto add = [&](const std::filesystem::path& p, const std::string& rel) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        out[rel] = {S_ISREG(st.st_mode) ? ReadTreeFile(p) : "", st.st_mode, st.st_uid, st.st_gid};
    };
    add(dir, ".");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        add(e.path(), std::filesystem::relative(e.path(), dir).string());
    return out;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace TestSupport
