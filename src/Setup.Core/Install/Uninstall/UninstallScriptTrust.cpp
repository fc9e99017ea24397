#include "Setup.Core/Install/Uninstall/UninstallScriptTrust.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace Setup::Core::Install {

bool IsUnsafeInstanceName(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return true;
    if (name.find("..") != std::string::npos) return true;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool NamesCheckedScript(const std::string& path, int fd) {
    struct stat byPath {}, byFd {};
    if (fd < 0 || ::lstat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0) return false;
    return S_ISREG(byPath.st_mode) && byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

Support::UniqueFd OpenTrustedScript(const std::string& scriptPath, const std::string& installRoot, std::string& why) {
    why.clear();
    // Root trusts only what nobody else could have changed: every directory
    // from "/" down is root's and not writable by group or others (unless
    // sticky), no component is a link, and the script is root's and written
    // by root alone. The descriptor opened here is what runs.
    auto unsafe = [](const std::string& path, const struct stat& st, bool directory) -> std::optional<std::string> {
        if (st.st_uid != 0) return path + " is not owned by root";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(directory && (st.st_mode & S_ISVTX)))
            return path + " is writable by group or others";
        return std::nullopt;
    };
    const fs::path script = fs::absolute(scriptPath).lexically_normal();
    const fs::path root = fs::absolute(installRoot).lexically_normal();
    auto rel = Support::RelativeBelow(root.string(), script.string());
    if (!rel || rel->empty()) {
        why = scriptPath + " does not lie under the install root " + installRoot;
        return {};
    }
    Support::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.Get(), &st) != 0) {
        why = "/ cannot be examined";
        return {};
    }
    if (auto bad = unsafe("/", st, true)) {
        why = *bad;
        return {};
    }
    fs::path walked = "/";
    std::vector<std::string> parts;
    for (const auto& part : script.relative_path()) parts.push_back(part.string());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        walked /= parts[i];
        const bool last = i + 1 == parts.size();
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
        Support::UniqueFd next(::openat(dir.Get(), parts[i].c_str(), flags));
        if (!next) {
            why = walked.string() + (errno == ELOOP || errno == ENOTDIR ? " is a symbolic link or not a directory"
                                                                         : " cannot be examined");
            return {};
        }
        if (::fstat(next.Get(), &st) != 0) {
            why = walked.string() + " cannot be examined";
            return {};
        }
        if (last && !S_ISREG(st.st_mode)) {
            why = scriptPath + " is not a regular file";
            return {};
        }
        if (auto bad = unsafe(walked.string(), st, !last)) {
            why = *bad;
            return {};
        }
        dir = std::move(next);
    }
    return dir;
}

std::optional<std::string> UntrustedScriptReason(const std::string& scriptPath, const std::string& installRoot) {
    std::string why;
    if (OpenTrustedScript(scriptPath, installRoot, why)) return std::nullopt;
    return why;
}

}  // namespace Setup::Core::Install
