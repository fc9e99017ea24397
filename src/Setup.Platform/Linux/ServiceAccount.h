#pragma once
// The one rule for service account names: every place that takes an account
// (the install options, the service units, the account tool, the polkit rule)
// checks it here before the name reaches a file or a command.
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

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

    // The home directory "useradd --system --create-home" gives a service
    // account: <ServiceAccountHomeParent>/<name>.
    static std::string HomeOf(const std::string& name);

    // What of an account the local account files and its home hold. An
    // account tool cut off part-way leaves some of these and not others.
    struct Remains {
        bool Passwd = false;
        bool Shadow = false;
        bool Group = false;         // the group of the account's name
        bool GroupShadow = false;
        bool Home = false;          // anything at HomeOf(name)
        bool Entries() const { return Passwd || Shadow || Group || GroupShadow; }
        bool Any() const { return Entries() || Home; }
        // "passwd, group, home ...": the parts that are there.
        std::string Describe() const;
    };
    static Remains Inspect(const std::string& name);

    // Whether the account is as an uncut "useradd --system --create-home"
    // leaves it: its entries in every account file there is, its home a
    // directory of the account's, with the mode the account tools give a
    // new home, holding every start file of the skeleton directory whole
    // and owned by the account.
    static bool IsWhole(const std::string& name);

    // Takes away every remain of the account, as an uncut "userdel -r"
    // would: userdel while the passwd entry is there, groupdel while the
    // group is, then entries left only in shadow or gshadow (under the
    // account files' lock) and the home directory. Returns what is still
    // there afterwards (nothing when it worked); the tools' failures are
    // appended to problems.
    static Remains RemoveRemains(const std::string& name, std::string& problems);
};

}  // namespace Setup::Platform::Linux
