/*
 * Checks whether an instance name could escape a path it is joined to, and whether root may run an
 * uninstall script. The script and each parent directory up to the one equivalent to the canonical
 * install root must be root's and not writable by group or others.
 */
#include "Setup.Core/Install/UninstallScriptTrust.h"

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace Setup::Core::Install {

bool IsUnsafeInstanceName(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return true;
    if (name.find("..") != std::string::npos) return true;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::optional<std::string> UntrustedScriptReason(const std::string& scriptPath, const std::string& installRoot) {
    auto unsafe = [](const std::string& path, const struct stat& st) -> std::optional<std::string> {
        if (st.st_uid != 0) return path + " is not owned by root";
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by group or others";
        return std::nullopt;
    };
    struct stat st {};
    // lstat is used, so a link at the script path fails the regular-file check.
    if (::lstat(scriptPath.c_str(), &st) != 0) return scriptPath + " cannot be examined";
    if (!S_ISREG(st.st_mode)) return scriptPath + " is not a regular file";
    if (auto why = unsafe(scriptPath, st)) return why;

    std::error_code ec;
    auto root = fs::canonical(installRoot, ec);
    if (ec) return installRoot + " cannot be resolved";
    fs::path dir = fs::path(scriptPath).parent_path();
    // The walk gives up after 64 levels or at the top of the path, and then reports the script as
    // outside the install root.
    for (int depth = 0; depth < 64; ++depth) {
        if (::lstat(dir.c_str(), &st) != 0) return dir.string() + " cannot be examined";
        bool isRoot = fs::equivalent(dir, root, ec);
        if (!isRoot && !S_ISDIR(st.st_mode)) return dir.string() + " is not a directory";
        // The install root may itself be a link, so its owner and mode are taken from stat, which
        // follows it.
        if (isRoot && ::stat(dir.c_str(), &st) != 0) return dir.string() + " cannot be examined";
        if (auto why = unsafe(dir.string(), st)) return why;
        if (isRoot) return std::nullopt;
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    return scriptPath + " does not lie under the install root " + installRoot;
}

}  // namespace Setup::Core::Install
