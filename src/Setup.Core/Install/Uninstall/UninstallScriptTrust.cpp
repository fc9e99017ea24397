#include "Setup.Core/Install/Uninstall/UninstallScriptTrust.h"

#include "Setup.Core/Install/Root/PathTrust.h"

#include <cerrno>
#include <fcntl.h>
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
    const fs::path script = fs::absolute(scriptPath).lexically_normal();
    const fs::path root = fs::absolute(installRoot).lexically_normal();
    auto rel = Support::RelativeBelow(root.string(), script.string());
    if (!rel || rel->empty()) {
        why = scriptPath + " does not lie under the install root " + installRoot;
        return {};
    }
    auto walk = WalkTrusted(script.string(), TrustedOwners::Root, LinkPolicy::Refuse, true);
    if (walk.Refused) {
        why = walk.Refused->Text();
        return {};
    }
    if (!walk.Complete) {
        why = scriptPath + " cannot be examined";
        return {};
    }
    return std::move(walk.Fd);
}

std::optional<std::string> UntrustedScriptReason(const std::string& scriptPath, const std::string& installRoot) {
    std::string why;
    if (OpenTrustedScript(scriptPath, installRoot, why)) return std::nullopt;
    return why;
}

}  // namespace Setup::Core::Install
