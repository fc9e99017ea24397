#pragma once
// Whether what a run reads, runs or writes could have been changed by a user
// it does not trust. A path is walked from "/" one component at a time, each
// opened without following a link and looked at on its descriptor: every
// component must belong to an owner the run trusts and be writable by its
// owner alone (a sticky directory of root's, such as /tmp, above an install
// root aside: others may add names there but not replace this run's). The
// uninstall script root runs, the install root with its "Setup" directory and
// manifests, the roots port planning reads and the other installations an
// uninstall counts all go through this one walk.
#include <optional>
#include <stdexcept>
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

// What kind of fault a refused component has: it decides the remedy a
// refusal gives and, for an install root, its result code.
enum class PathFault {
    Changeable,    // another user may change it (owner, mode, a link where none may be)
    ForeignLink,   // a link on the way that another user made or may replace
    Dangling,      // a link on the way that leads to nothing
    Unexaminable,  // it could not be looked at
    LinkLoop,      // too many links on the way
};

// A component of a path a run must not trust, and why.
struct DistrustedPath {
    std::string Path;
    // Follows the path in a sentence: "is not owned by root", "is writable by
    // group or others", "is a symbolic link", ...
    std::string Problem;
    // The owner and mode, when the component could be looked at (a link's
    // mode says nothing and is left out).
    std::optional<uid_t> Owner;
    std::optional<mode_t> Mode;
    PathFault Fault = PathFault::Changeable;
    // For a link that leads to nothing: where it leads.
    std::string LeadsTo;

    // Path + " " + Problem.
    std::string Text() const;
    // Text and, when known, " (owner <name>, mode 0NNN)".
    std::string Detailed() const;
};

// The account name of a user id, or the id itself when it has none.
std::string OwnerName(uid_t uid);

// Why the component at path (st as fstat gives it) is not to be trusted;
// none when it may be. stickyTrusted: a sticky directory of root's may be
// writable by others (what lies above an install root; never the root itself
// nor what is in it).
std::optional<DistrustedPath> DistrustOf(const std::string& path, const struct stat& st, TrustedOwners owners,
                                         bool stickyTrusted = true);

// How a walk treats a symbolic link on the way.
enum class LinkPolicy {
    Refuse,   // any link is a refusal
    // A link is followed only when its owner is trusted and the directory it
    // sits in is one no other user may write (no sticky exception): its text
    // is read on the held directory and walked, with the rest of the path,
    // from there (or from "/"), one link at a time. One that leads to nothing
    // is a refusal of its own (PathFault::Dangling).
    Resolve,
};

struct TrustWalk {
    // The last component reached: the path itself, or its nearest existing
    // ancestor when part of it does not exist, is a file or may not be
    // entered by this user (Complete false).
    Support::UniqueFd Fd;
    bool Complete = false;
    // Set when something on the way is not to be trusted (Fd is then empty).
    std::optional<DistrustedPath> Refused;
    // The path walked, lexically normal, with every link on the way resolved
    // (its missing levels as given).
    std::string Resolved;
    // How many components of Resolved Fd stands for.
    std::size_t Depth = 0;
    // Whether a link was followed on the way.
    bool ThroughLink = false;
};

// Walks the absolute path from "/". lastIsFile: the path names a regular
// file (opened without blocking or taking a terminal); otherwise every
// component is a directory.
TrustWalk WalkTrusted(const std::string& path, TrustedOwners owners, LinkPolicy links, bool lastIsFile = false);

// Why a run must not use root as an install root: root or a directory above
// it that a user other than root and the running user can change (links on
// the way followed as LinkPolicy::Resolve says; only a directory
// above root may be a sticky one of root's), or a "Setup" directory, or a
// manifest ("Setup/instance-*.json") in it, that is not the running user's,
// is writable by group or others, or is not a directory or a regular file.
// None when it may be used; a root that does not exist yet is judged by its
// nearest existing ancestor.
std::optional<DistrustedPath> UntrustedInstallRoot(const std::string& root);

struct InstallRootJudgement {
    std::optional<DistrustedPath> Refused;
    // The directory the root names, every link on the way resolved: what a
    // run works on once the root was judged.
    std::string Directory;
    // Whether a link was followed to reach it.
    bool ThroughLink = false;
};
// UntrustedInstallRoot's judgement, with the directory the root resolves to.
InstallRootJudgement JudgeInstallRoot(const std::string& root);

// An install root, or what is in it, found not to be trusted once the run
// held it (made by another user while the run waited, ...).
class UntrustedInstallRootError : public std::runtime_error {
public:
    explicit UntrustedInstallRootError(DistrustedPath why)
        : std::runtime_error(why.Detailed()), why_(std::move(why)) {}
    const DistrustedPath& Why() const noexcept { return why_; }

private:
    DistrustedPath why_;
};

// Opens the resolved install root directory (JudgeInstallRoot's Directory)
// from "/" without following a link, each level judged; when create is set,
// its missing levels are made (0755) from the held parent above them, and a
// level someone else made meanwhile is judged as found. The root itself and
// its "Setup" directory (when there) are judged on their descriptors without
// the sticky exception. Throws UntrustedInstallRootError, or the file
// system's error (ENOENT when create is not set and the root is missing).
Support::UniqueFd OpenTrustedInstallRoot(const std::string& directory, bool create);

// Judges a held install root and its held "Setup" directory (-1: none) again:
// the owner is root or the running user (the running user's alone for
// "Setup"), neither is writable by group or others. Throws
// UntrustedInstallRootError.
void JudgeHeldInstallRoot(int rootFd, const std::string& rootPath, int setupFd);

// Another installation's "Setup" directory, held: what is read of a
// neighbour, and written back into it, goes through Fd alone.
struct HeldSetup {
    // Empty when there is no "Setup" directory there, or it is refused.
    Support::UniqueFd Fd;
    // Why the root or its "Setup" is not to be trusted; PathFault::Unexaminable
    // when it could not be looked at, which proves nothing either way.
    std::optional<DistrustedPath> Refused;
};
// Opens the "Setup" directory of root, judged as an install root's own:
// root is walked from "/" (links as LinkPolicy::Resolve), the root itself and
// "Setup" are owned by root or the running user and writable by their owner
// alone (no sticky exception), and "Setup" is no link. A root that does not
// exist or holds no "Setup" gives neither Fd nor Refused, whoever owns it;
// one this user may not enter is Unexaminable.
HeldSetup OpenHeldSetup(const std::string& root);

// A manifest in a held "Setup" directory, opened without following a link
// (nor waiting on a pipe): Fd when it is a regular file of root's or the
// running user's that only its owner may write, else Refused (Unexaminable
// when it could not be looked at); neither when it is gone. display names it.
struct HeldManifest {
    Support::UniqueFd Fd;
    std::optional<DistrustedPath> Refused;
};
HeldManifest OpenHeldManifest(int setupFd, const std::string& name, const std::string& display);

// The result codes of a run refused such a root (exit code 2): one another
// user could change, and one a link on the way leaves without a directory.
inline constexpr const char* UntrustedInstallRootCode = "INSTALL_DIR_UNTRUSTED";
inline constexpr const char* MissingInstallRootCode = "INSTALL_DIR_MISSING";
// The code of the refusal why.
const char* InstallRootRefusalCode(const DistrustedPath& why);
// Whether code is one of those.
bool IsInstallRootRefusal(const std::string& code);

// The refusal of such a root for the operator: what to do, mostly first (the
// failure block keeps the message's start), and the path with what is wrong
// with it. Another user's directory is never taken from them first: another
// directory comes before the chown. A command names its path as a shell
// reads it, and is given only where the text shows that path as it is (no
// control character in it); one only root may run is asked of root. An
// uninstall is told how to make the root trustworthy and run again: another
// directory holds nothing of the install to remove.
enum class RootUse { Install, Uninstall };
std::string UntrustedInstallRootMessage(const std::string& root, const DistrustedPath& why,
                                        RootUse use = RootUse::Install);

// The line a run through a linked root says once: "<given> is a link to
// <directory>: the units and the manifest name <directory>".
std::string LinkedInstallRootLine(const std::string& given, const std::string& directory);

}  // namespace Setup::Core::Install
