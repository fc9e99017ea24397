#pragma once
// A private scratch directory for fuzz targets that need files: made once per
// process with mkdtemp, emptied between inputs, removed at exit.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace FuzzScratch {

inline const std::string& Base() {
    // Never destroyed, so the removal at exit can still name it.
    static const std::string* base = [] {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/setup-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Base(), ec);
        });
        return new std::string(pattern);
    }();
    return *base;
}

inline void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) std::abort();
}

// Empties dir (made when missing), leaving the directory itself.
inline void Reset(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
}

}  // namespace FuzzScratch
