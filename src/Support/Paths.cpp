/*
 * Finds the running program's path by reading the /proc/self/exe link, and its directory, falling
 * back to the current directory when the link cannot be read.
 */
#include "Support/Paths.h"

#include <filesystem>

namespace Support::Paths {
std::string ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}
std::string ExecutableDirectory() {
    auto exe = ExecutablePath();
    if (exe.empty()) return std::filesystem::current_path().string();
    return std::filesystem::path(exe).parent_path().string();
}
}  // namespace Support::Paths
