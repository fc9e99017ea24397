#pragma once
// The one rule for service account names: every place that takes an account
// (the install options, the service units, the account tool, the polkit rule)
// checks it here before the name reaches a file or a command.
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace Setup::Platform::Linux {

struct ServiceAccount {
    // [A-Za-z_][A-Za-z0-9_.-]*, 1 to 32 characters.
    static bool IsValidPosixAccountName(const std::string& name);
    // "root", or an account of the passwd database with user id 0.
    static bool IsSuperuserAccount(const std::string& name);
    // Why the name cannot serve as a service account, or none when it can.
    static std::optional<std::string> Refusal(const std::string& name);
    // The account's user id and the id of the group of its name (its primary
    // group when there is none), as "chown name:name" takes them; none when
    // the passwd database does not know it.
    static std::optional<std::pair<uid_t, gid_t>> Ids(const std::string& name);
};

}  // namespace Setup::Platform::Linux
