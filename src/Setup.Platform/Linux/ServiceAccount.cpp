#include "Setup.Platform/Linux/ServiceAccount.h"

#include <grp.h>
#include <pwd.h>
#include <vector>

namespace Setup::Platform::Linux {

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

}  // namespace Setup::Platform::Linux
