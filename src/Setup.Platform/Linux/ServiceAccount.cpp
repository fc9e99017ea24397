#include "Setup.Platform/Linux/ServiceAccount.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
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

// The mode the account tools give a new home: HOME_MODE of the login
// defaults, else 0777 less their UMASK (022 when unset).
mode_t NewHomeMode() {
    std::optional<mode_t> homeMode, umask;
    try {
        std::istringstream in(Support::ReadFile(std::string(HostPaths::LoginDefaults)));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string key, value;
            if (!(words >> key >> value) || key.starts_with("#")) continue;
            const mode_t number = static_cast<mode_t>(std::stoul(value, nullptr, 8));
            if (key == "HOME_MODE") homeMode = number;
            if (key == "UMASK") umask = number;
        }
    } catch (...) {
    }
    return homeMode.value_or(0777 & ~umask.value_or(022)) & 07777;
}

// Every start file of the skeleton directory is in the home, of the same
// kind, mode and content, and the account's.
bool HoldsSkeleton(const std::string& home, uid_t uid) {
    const std::string skeleton(HostPaths::SkeletonDirectory);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(skeleton, ec))) return true;
    for (auto it = fs::recursive_directory_iterator(skeleton, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string from = it->path().string();
        const std::string to = home + from.substr(skeleton.size());
        struct stat a {}, b {};
        if (::lstat(from.c_str(), &a) != 0 || ::lstat(to.c_str(), &b) != 0) return false;
        if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT) || b.st_uid != uid) return false;
        if (S_ISREG(a.st_mode)) {
            if ((a.st_mode & 07777) != (b.st_mode & 07777)) return false;
            try {
                if (Support::ReadFile(from) != Support::ReadFile(to)) return false;
            } catch (...) {
                return false;
            }
        } else if (S_ISLNK(a.st_mode) && fs::read_symlink(from, ec) != fs::read_symlink(to, ec)) {
            return false;
        }
    }
    return !ec;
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
    const std::string home = HomeOf(name);
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ids->first || st.st_gid != ids->second || (st.st_mode & 07777) != NewHomeMode()) return false;
    return HoldsSkeleton(home, ids->first);
}

ServiceAccount::Remains ServiceAccount::RemoveRemains(const std::string& name, std::string& problems) {
    if (!IsValidPosixAccountName(name) || IsSuperuserAccount(name)) {
        problems += "'" + name + "' is not an account this installer removes";
        return Inspect(name);
    }
    if (HasEntry(HostPaths::AccountDatabase, name)) RunTool("userdel", {"-r", name}, problems);
    if (HasEntry(HostPaths::GroupDatabase, name)) RunTool("groupdel", {name}, problems);
    if (!HasEntry(HostPaths::AccountDatabase, name) && HasEntry(HostPaths::ShadowDatabase, name))
        DropEntry(HostPaths::ShadowDatabase, name, problems);
    if (!HasEntry(HostPaths::GroupDatabase, name) && HasEntry(HostPaths::GroupShadowDatabase, name))
        DropEntry(HostPaths::GroupShadowDatabase, name, problems);
    auto left = Inspect(name);
    if (!left.Entries() && left.Home) {
        std::error_code ec;
        fs::remove_all(HomeOf(name), ec);
        if (ec) problems += (problems.empty() ? "" : "; ") + HomeOf(name) + ": " + ec.message();
        left = Inspect(name);
    }
    return left;
}

}  // namespace Setup::Platform::Linux
