#pragma once
// Whether what a run reads, runs or writes could have been changed by a user
// it does not trust. A path is walked from "/" one component at a time, each
// opened without following a link and looked at on its descriptor: every
// component must belong to an owner the run trusts and be writable by its
// owner alone (a sticky directory of root's, such as /tmp, aside: others may
// add names there but not replace this run's). The uninstall script root
// runs, the install root with its "Setup" directory and manifests, and the
// roots port planning reads all go through this one walk.
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "Support/Beneath.h"

namespace Setup::Core::Install {

// Whom a run trusts with a path besides nobody else.
enum class TrustedOwners {
    Root,               // root alone (what root runs)
    RunningUser,        // the user this run runs as
    RootOrRunningUser,  // either (the directories above an install root)
};

// A component of a path a run must not trust, and why.
struct DistrustedPath {
    std::string Path;
    // Follows the path in a sentence: "is not owned by root", "is writable by
    // group or others", "is a symbolic link", ...
    std::string Problem;
    // The owner and mode, when the component could be looked at.
    std::optional<uid_t> Owner;
    std::optional<mode_t> Mode;

    // Path + " " + Problem.
    std::string Text() const;
    // Text and, when known, " (owner <name>, mode 0NNN)".
    std::string Detailed() const;
};

// The account name of a user id, or the id itself when it has none.
std::string OwnerName(uid_t uid);

// Why the component at path (st as fstat gives it) is not to be trusted;
// none when it may be.
std::optional<DistrustedPath> DistrustOf(const std::string& path, const struct stat& st, TrustedOwners owners);

// How a walk treats a symbolic link on the way.
enum class LinkPolicy {
    Refuse,   // any link is a refusal
    Resolve,  // a link in a directory found trusted is resolved, and where it leads is walked again from "/"
};

struct TrustWalk {
    // The last component reached: the path itself, or its nearest existing
    // ancestor when part of it does not exist, is a file or may not be
    // entered by this user (Complete false).
    Support::UniqueFd Fd;
    bool Complete = false;
    // Set when something on the way is not to be trusted (Fd is then empty).
    std::optional<DistrustedPath> Refused;
};

// Walks the absolute path from "/". lastIsFile: the path names a regular
// file (opened without blocking or taking a terminal); otherwise every
// component is a directory.
TrustWalk WalkTrusted(const std::string& path, TrustedOwners owners, LinkPolicy links, bool lastIsFile = false);

// Why a run must not use root as an install root: root or a directory above
// it that a user other than root and the running user can change (links on
// the way resolved, the directories they sit in checked too), or a "Setup"
// directory, or a manifest ("Setup/instance-*.json") in it, that is not the
// running user's, is writable by group or others, or is not a directory or a
// regular file. None when it may be used; a root that does not exist yet is
// judged by its nearest existing ancestor.
std::optional<DistrustedPath> UntrustedInstallRoot(const std::string& root);

// The result code of a run refused such a root (exit code 2).
inline constexpr const char* UntrustedInstallRootCode = "INSTALL_DIR_UNTRUSTED";

// The refusal of such a root for the operator: what to do first, then which
// path and why.
std::string UntrustedInstallRootMessage(const std::string& root, const DistrustedPath& why);

}  // namespace Setup::Core::Install
