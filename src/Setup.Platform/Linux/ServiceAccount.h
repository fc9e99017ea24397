#pragma once
// The one rule for service account names: every place that takes an account
// (the install options, the service units, the account tool, the polkit rule)
// checks it here before the name reaches a file or a command.
#include <functional>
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

    // Whether the account is whole: its entries in every account file there
    // is, and its home a directory of the account's. What the home holds and
    // its mode are the account's own business.
    static bool IsWhole(const std::string& name);

    // What RemoveRemains does with a home that userdel left (one it refused,
    // or one a cut left without entries).
    enum class LeftHome {
        Keep,              // never taken: nothing says the account's installer made it
        TakeTheAccounts,   // taken unless it belongs to another than the account
        Take,              // taken: a cut "useradd" of this installer made it
    };
    // Takes away every remain of the account, as an uncut "userdel -r"
    // would: userdel while the passwd entry is there, groupdel while the
    // group is, then entries left only in shadow or gshadow (under the
    // account files' lock) and the home as the rule says. Returns what is
    // still there afterwards (nothing when it worked; a home kept counts);
    // the tools' failures are appended to problems.
    static Remains RemoveRemains(const std::string& name, std::string& problems, LeftHome home);

    // What AddMissingParts did: the parts it added ("shadow entry", "group",
    // "gshadow entry", "home") and, one text each, a missing part it could
    // not add or a home it found that is not the account's.
    struct Completion {
        std::vector<std::string> Added;
        std::vector<std::string> Warnings;
    };
    // Adds to an account that the local passwd file holds the parts it lacks,
    // and changes or removes nothing of it: its shadow and gshadow lines
    // (where those files are; under the account files' lock), the group of
    // its name with the group id of its passwd entry (left out when that id
    // is another group's), and its home when nothing stands at its passwd
    // home and that is HomeOf(name). beforeHome is called with the path just
    // before the home is made. The home made is the account's from then on.
    static Completion AddMissingParts(const std::string& name,
                                      const std::function<void(const std::string&)>& beforeHome = {});
};

}  // namespace Setup::Platform::Linux
