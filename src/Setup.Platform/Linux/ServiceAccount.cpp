#include "Setup.Platform/Linux/ServiceAccount.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "Setup.Platform/HostPaths.h"
#include "Support/AtomicFile.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Platform::Linux {
namespace {
namespace fs = std::filesystem;

// Whether a line of the account file begins with name + ":". A file that is
// not there holds nothing; one that cannot be read counts as holding it, so
// that nothing is taken for gone that cannot be seen.
bool HasEntry(std::string_view file, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(std::string(file), ec))) return false;
    try {
        const std::string prefix = name + ":";
        for (const auto& line : Support::Text::Split(Support::ReadFile(std::string(file)), '\n'))
            if (line.starts_with(prefix)) return true;
        return false;
    } catch (...) {
        return true;
    }
}

bool Present(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

int RunTool(const std::string& program, const std::vector<std::string>& arguments, std::string& problems) {
    Support::ProcessStartInfo info;
    info.Program = program;
    info.Arguments = arguments;
    info.StdinText = std::string();
    info.Timeout = std::chrono::minutes(6);
    const auto result = Support::Process::Run(info);
    if (!result.Started) {
        problems += (problems.empty() ? "" : "; ") + program + ": " + result.StartError;
        return -1;
    }
    if (result.ExitCode != 0)
        problems += (problems.empty() ? "" : "; ") + program + " exited with " + std::to_string(result.ExitCode) +
                    (Support::Text::IsBlank(result.StdErr) ? "" : ": " + Support::Text::Trim(result.StdErr));
    return result.ExitCode;
}

// Takes the account's line out of a shadow file, holding the lock the
// account tools take before they edit any account file.
void DropEntry(std::string_view file, const std::string& name, std::string& problems) {
    if (::lckpwdf() != 0) {
        problems += (problems.empty() ? "" : "; ") + std::string("the account files' lock could not be taken");
        return;
    }
    try {
        const std::string path(file);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const std::string prefix = name + ":";
            std::string kept;
            for (const auto& line : Support::Text::Split(Support::ReadFileNoFollow(path), '\n'))
                if (!line.starts_with(prefix) && !line.empty()) kept += line + "\n";
            Support::WriteFileAtomic(path, kept, {.Mode = st.st_mode & 07777, .Uid = st.st_uid, .Gid = st.st_gid});
        }
    } catch (const std::exception& e) {
        problems += (problems.empty() ? "" : "; ") + std::string(file) + ": " + e.what();
    }
    ::ulckpwdf();
}

}  // namespace

bool ServiceAccount::IsValidPosixAccountName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(name.front()) && name.front() != '_') return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
    return true;
}

bool ServiceAccount::IsSuperuserAccount(const std::string& name) {
    if (name == "root") return true;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_uid == 0;
    return false;
}

std::optional<std::string> ServiceAccount::Refusal(const std::string& name) {
    if (!IsValidPosixAccountName(name))
        return "'" + name + "' is not a local account name ([A-Za-z_][A-Za-z0-9_.-]*, at most 32 characters)";
    if (IsSuperuserAccount(name)) return "'" + name + "' has user id 0; a service account must be unprivileged";
    return std::nullopt;
}

std::optional<std::pair<uid_t, gid_t>> ServiceAccount::Ids(const std::string& name) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    gid_t gid = found->pw_gid;
    struct group groupEntry {};
    struct group* group = nullptr;
    std::vector<char> groupBuffer(16384);
    if (::getgrnam_r(name.c_str(), &groupEntry, groupBuffer.data(), groupBuffer.size(), &group) == 0 && group)
        gid = group->gr_gid;
    return std::pair<uid_t, gid_t>{found->pw_uid, gid};
}

std::string ServiceAccount::HomeOf(const std::string& name) {
    return std::string(HostPaths::ServiceAccountHomeParent) + "/" + name;
}

std::string ServiceAccount::Remains::Describe() const {
    std::vector<std::string> parts;
    if (Passwd) parts.emplace_back("passwd entry");
    if (Shadow) parts.emplace_back("shadow entry");
    if (Group) parts.emplace_back("group");
    if (GroupShadow) parts.emplace_back("gshadow entry");
    if (Home) parts.emplace_back("home directory");
    return Support::Text::Join(parts, ", ");
}

ServiceAccount::Remains ServiceAccount::Inspect(const std::string& name) {
    Remains r;
    r.Passwd = HasEntry(HostPaths::AccountDatabase, name);
    r.Shadow = HasEntry(HostPaths::ShadowDatabase, name);
    r.Group = HasEntry(HostPaths::GroupDatabase, name);
    r.GroupShadow = HasEntry(HostPaths::GroupShadowDatabase, name);
    r.Home = Present(HomeOf(name));
    return r;
}

bool ServiceAccount::IsWhole(const std::string& name) {
    auto has = [&](std::string_view file) { return !Present(std::string(file)) || HasEntry(file, name); };
    if (!HasEntry(HostPaths::AccountDatabase, name) || !has(HostPaths::ShadowDatabase) ||
        !HasEntry(HostPaths::GroupDatabase, name) || !has(HostPaths::GroupShadowDatabase))
        return false;
    const auto ids = Ids(name);
    if (!ids) return false;
    struct stat st {};
    const std::string home = HomeOf(name);
    return ::lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ids->first;
}

ServiceAccount::Remains ServiceAccount::RemoveRemains(const std::string& name, std::string& problems, LeftHome rule) {
    if (!IsValidPosixAccountName(name) || IsSuperuserAccount(name)) {
        problems += "'" + name + "' is not an account this installer removes";
        return Inspect(name);
    }
    const auto ids = Ids(name);
    if (HasEntry(HostPaths::AccountDatabase, name)) RunTool("userdel", {"-r", name}, problems);
    if (HasEntry(HostPaths::GroupDatabase, name)) RunTool("groupdel", {name}, problems);
    if (!HasEntry(HostPaths::AccountDatabase, name) && HasEntry(HostPaths::ShadowDatabase, name))
        DropEntry(HostPaths::ShadowDatabase, name, problems);
    if (!HasEntry(HostPaths::GroupDatabase, name) && HasEntry(HostPaths::GroupShadowDatabase, name))
        DropEntry(HostPaths::GroupShadowDatabase, name, problems);
    auto left = Inspect(name);
    struct stat home {};
    const bool othersHome = rule == LeftHome::TakeTheAccounts && ids &&
                            ::lstat(HomeOf(name).c_str(), &home) == 0 && home.st_uid != ids->first;
    if (othersHome) problems += (problems.empty() ? "" : "; ") + HomeOf(name) + " is not the account's; kept";
    if (!left.Entries() && left.Home && rule != LeftHome::Keep && !othersHome) {
        std::error_code ec;
        fs::remove_all(HomeOf(name), ec);
        if (ec) problems += (problems.empty() ? "" : "; ") + HomeOf(name) + ": " + ec.message();
        left = Inspect(name);
    }
    return left;
}

}  // namespace Setup::Platform::Linux
