/*
 * Decides whether an install directory, and the records setup keeps in it, may be trusted.
 * WalkTrusted opens each level from "/" down, relative to the level before, without following
 * links. It checks each level's owner and group or other write bits through DistrustOf; by policy
 * a link is refused, or resolved and the walk restarted. JudgeInstallRoot uses it to report on a
 * given directory, and OpenTrustedInstallRoot to hand back a held descriptor after making missing
 * levels one by one. Both then hold the root itself to a stricter rule and require the Setup
 * directory to be the running user's.
 */
#include "Setup.Core/Install/PathTrust.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Orvantis.Common/InstanceLayout/FileTree.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace {

using Support::UniqueFd;

// More links on one path than this is a loop, or someone playing.
constexpr int LinkLimit = 40;
constexpr const char* SetupDirectory = "Setup";

// Keeps only the permission and special bits, as four octal digits: mode 040755 gives "0755" and
// 041777 gives "1777".
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Owner and mode are filled in only when a stat is given, and Detailed shows them only then.
DistrustedPath Refusal(const std::string& path, std::string problem, const struct stat* st = nullptr) {
    DistrustedPath d{path, std::move(problem), std::nullopt, std::nullopt};
    if (st) {
        d.Owner = st->st_uid;
        d.Mode = st->st_mode;
    }
    return d;
}

// The components of an absolute, lexically normal path.
std::vector<std::string> Components(const std::string& path) {
    // relative_path drops the leading root, so "/opt/app" gives {"opt", "app"}; empty and "."
    // parts are skipped.
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path).relative_path())
        if (!part.empty() && part != ".") parts.push_back(part.string());
    return parts;
}

}  // namespace

std::string OwnerName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    // If the lookup fails or the uid has no entry, the numeric uid is returned instead, such as
    // "1001".
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

std::string DistrustedPath::Text() const { return Path + " " + Problem; }

std::string DistrustedPath::Detailed() const {
    // Without both owner and mode recorded, only path and problem are given.
    if (!Owner || !Mode) return Text();
    return Text() + " (owner " + OwnerName(*Owner) + ", mode " + Octal(*Mode) + ")";
}

std::optional<DistrustedPath> DistrustOf(const std::string& path, const struct stat& st, TrustedOwners owners,
                                         bool stickyTrusted) {
    const uid_t self = ::geteuid();
    // Root accepts only uid 0, RunningUser only the effective uid, and the third policy either of
    // them. Running as uid 1000, a path owned by 1001 is refused under every policy.
    const bool ownerTrusted = owners == TrustedOwners::Root          ? st.st_uid == 0
                              : owners == TrustedOwners::RunningUser ? st.st_uid == self
                                                                     : st.st_uid == 0 || st.st_uid == self;
    if (!ownerTrusted) {
        if (owners == TrustedOwners::Root) return Refusal(path, "is not owned by root", &st);
        return Refusal(path,
                       owners == TrustedOwners::RunningUser
                           ? "is not owned by " + OwnerName(self) + ", the user running setup"
                           : "is owned by " + OwnerName(st.st_uid) + ", neither root nor the user running setup",
                       &st);
    }
    // A sticky directory of root's lets others add names, never replace or
    // remove this run's.
    const bool rootsSticky = stickyTrusted && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
    // Any group or other write bit refuses: mode 0775 is refused, while a root-owned directory
    // with mode 01777 passes only when stickyTrusted is set.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !rootsSticky)
        return Refusal(path, "is writable by group or others", &st);
    return std::nullopt;
}

TrustWalk WalkTrusted(const std::string& path, TrustedOwners owners, LinkPolicy links, bool lastIsFile) {
    TrustWalk out;
    // Only absolute paths are walked; a relative one is refused before anything is opened.
    if (path.empty() || path.front() != '/') {
        out.Refused = Refusal(path, "is not an absolute path");
        return out;
    }
    // Lexical normalisation removes ".", ".." and doubled slashes without touching the file
    // system.
    std::string current = fs::path(path).lexically_normal().string();
    // Each pass walks from "/" and a resolved link starts the next pass, so at most LinkLimit
    // links are followed before the walk gives up.
    for (int followed = 0; followed <= LinkLimit; ++followed) {
        out.Resolved = current;
        // Resolved and Depth describe the current pass, so a result reports how far that pass got.
        out.Depth = 0;
        UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!dir || ::fstat(dir.Get(), &st) != 0) {
            out.Refused = Refusal("/", "cannot be examined");
            return out;
        }
        // The root directory itself is judged by the same owner policy.
        if (auto bad = DistrustOf("/", st, owners)) {
            out.Refused = bad;
            return out;
        }
        const auto parts = Components(current);
        fs::path walked = "/";
        std::optional<std::string> resolved;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            walked /= parts[i];
            const bool last = i + 1 == parts.size();
            // The last level of a file walk opens without O_DIRECTORY but with O_NONBLOCK and
            // O_NOCTTY, so a FIFO or terminal there neither blocks nor becomes the controlling
            // terminal before the regular-file check refuses it.
            const int flags =
                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last && lastIsFile ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
            UniqueFd next(::openat(dir.Get(), parts[i].c_str(), flags));
            if (!next) {
                const int error = errno;
                // What is missing, or what this user may not enter, holds
                // nothing this run could read or write.
                if (error == ENOENT || error == EACCES) {
                    // Fd is then the deepest level held and Depth how many levels below "/" it
                    // lies; Complete stays false.
                    out.Fd = std::move(dir);
                    return out;
                }
                struct stat link {};
                // Whatever errno the refused open gave, a no-follow stat decides whether the name
                // is a link.
                const bool isLink = ::fstatat(dir.Get(), parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    S_ISLNK(link.st_mode);
                if (isLink && links == LinkPolicy::Resolve) {
                    // The link sits in a directory found trusted, so only a
                    // trusted user made it; where it leads (and the rest of
                    // the path) is walked again from "/".
                    char target[PATH_MAX];
                    // realpath resolves the whole walked prefix, this link included, to a path
                    // without links; a target that cannot be resolved refuses the walk.
                    if (!::realpath(walked.c_str(), target)) {
                        out.Refused = Refusal(walked.string(), "is a symbolic link that leads nowhere", &link);
                        return out;
                    }
                    fs::path rest = target;
                    // The unwalked parts are appended: for /a/l/c, where l leads to /x/y, the next
                    // pass walks /x/y/c.
                    for (std::size_t j = i + 1; j < parts.size(); ++j) rest /= parts[j];
                    resolved = rest.lexically_normal().string();
                    break;
                }
                if (isLink) {
                    out.Refused = Refusal(walked.string(), "is a symbolic link", &link);
                    return out;
                }
                // Nothing lies below a file: what the path names is not there.
                if (error == ENOTDIR) {
                    // ENOTDIR here means a non-directory stood mid-path, and it is treated like a
                    // missing name.
                    out.Fd = std::move(dir);
                    return out;
                }
                // Any other open error refuses the walk, quoting the system's message.
                out.Refused =
                    Refusal(walked.string(), "cannot be examined (" + std::string(std::strerror(error)) + ")");
                return out;
            }
            if (::fstat(next.Get(), &st) != 0) {
                out.Refused = Refusal(walked.string(), "cannot be examined");
                return out;
            }
            // With lastIsFile the final level must be a regular file; directories and devices are
            // refused.
            if (last && lastIsFile && !S_ISREG(st.st_mode)) {
                out.Refused = Refusal(walked.string(), "is not a regular file", &st);
                return out;
            }
            if (auto bad = DistrustOf(walked.string(), st, owners)) {
                out.Refused = bad;
                return out;
            }
            // The new level replaces the held one, so every openat happens relative to a
            // descriptor already judged.
            dir = std::move(next);
            out.Depth = i + 1;
        }
        // No link was met: the whole path is held and judged.
        if (!resolved) {
            out.Fd = std::move(dir);
            out.Complete = true;
            return out;
        }
        current = *resolved;
    }
    // Reached only when the last pass resolved yet another link.
    out.Refused = Refusal(path, "passes through too many symbolic links");
    return out;
}

namespace {

// Why the "Setup" directory in the held root, when there, or its manifests
// (when listed is set) are not to be trusted.
std::optional<DistrustedPath> UntrustedSetup(int rootFd, const std::string& root, bool listed) {
    // This path is only built for messages; every check goes through the held root descriptor.
    const std::string setupPath = (fs::path(root) / SetupDirectory).lexically_normal().string();
    UniqueFd setup(::openat(rootFd, SetupDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!setup) {
        if (errno == ENOENT) return std::nullopt;
        // ELOOP and ENOTDIR, which a link or a non-directory can give under these flags, are
        // reported as one problem.
        return Refusal(setupPath, errno == ELOOP || errno == ENOTDIR ? "is a symbolic link or not a directory"
                                                                     : "cannot be examined");
    }
    struct stat st {};
    if (::fstat(setup.Get(), &st) != 0) return Refusal(setupPath, "cannot be examined");
    // Setup must belong to the running user, with no sticky exception, so a root-owned Setup is
    // refused when setup runs as someone else.
    if (auto bad = DistrustOf(setupPath, st, TrustedOwners::RunningUser, false)) return bad;
    if (!listed) return std::nullopt;
    using Orvantis::Common::InstanceLayout::FileTree::List;
    try {
        for (const auto& entry : List(setup.Get(), setupPath)) {
            if (!entry.Name.starts_with("instance-") || !entry.Name.ends_with(".json")) continue;
            const std::string file = setupPath + "/" + entry.Name;
            // Each manifest is examined without following links; a name that has vanished since
            // the listing is skipped.
            if (::fstatat(setup.Get(), entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return Refusal(file, "cannot be examined");
            }
            // A link or any other non-regular entry with a manifest name refuses the whole root.
            if (!S_ISREG(st.st_mode)) return Refusal(file, "is not a regular file", &st);
            if (auto bad = DistrustOf(file, st, TrustedOwners::RunningUser)) return bad;
        }
    } catch (const std::exception& e) {
        // A failed listing becomes a refusal rather than an exception.
        return Refusal(setupPath, "cannot be read (" + std::string(e.what()) + ")");
    }
    return std::nullopt;
}

// Why the held root itself is not to be trusted: no sticky exception here.
std::optional<DistrustedPath> UntrustedRootItself(int rootFd, const std::string& root) {
    struct stat st {};
    if (::fstat(rootFd, &st) != 0) return Refusal(root, "cannot be examined");
    // A root-owned world-writable sticky directory lets other users add names, so as an install
    // root it is refused.
    return DistrustOf(root, st, TrustedOwners::RootOrRunningUser, false);
}

}  // namespace

InstallRootJudgement JudgeInstallRoot(const std::string& given) {
    InstallRootJudgement out;
    std::error_code ec;
    // A relative path is made absolute against the current directory; Directory holds that path
    // even if the check fails.
    const std::string root = fs::absolute(given, ec).lexically_normal().string();
    out.Directory = root;
    if (ec) {
        out.Refused = Refusal(given, "cannot be examined (" + ec.message() + ")");
        return out;
    }
    auto walk = WalkTrusted(root, TrustedOwners::RootOrRunningUser, LinkPolicy::Resolve);
    // The reported directory is the link-free path the walk reached, with trailing slashes dropped
    // but "/" kept.
    if (!walk.Resolved.empty()) out.Directory = walk.Resolved;
    while (out.Directory.size() > 1 && out.Directory.back() == '/') out.Directory.pop_back();
    if (walk.Refused) {
        out.Refused = walk.Refused;
        return out;
    }
    // A root that does not exist yet, or that this user cannot enter, gets no refusal: there is
    // nothing in it to judge.
    if (!walk.Complete) return out;
    // What setup reads of its own records is the running user's alone.
    out.Refused = UntrustedRootItself(walk.Fd.Get(), out.Directory);
    // The Setup check, with its manifests listed, runs only when the root itself passed.
    if (!out.Refused) out.Refused = UntrustedSetup(walk.Fd.Get(), out.Directory, true);
    return out;
}

std::optional<DistrustedPath> UntrustedInstallRoot(const std::string& given) { return JudgeInstallRoot(given).Refused; }

UniqueFd OpenTrustedInstallRoot(const std::string& directory, bool create) {
    // Links are refused here, so Resolved is the normalised input and its components line up with
    // Depth.
    auto walk = WalkTrusted(directory, TrustedOwners::RootOrRunningUser, LinkPolicy::Refuse);
    if (walk.Refused) throw UntrustedInstallRootError(*walk.Refused);
    const auto parts = Components(walk.Resolved);
    UniqueFd dir = std::move(walk.Fd);
    fs::path reached = "/";
    // reached is rebuilt up to the deepest held level, for messages.
    for (std::size_t i = 0; i < walk.Depth; ++i) reached /= parts[i];
    // The missing levels are made here, each from the held level above it:
    // one that someone else made meanwhile is judged as any found level.
    for (std::size_t i = walk.Depth; i < parts.size(); ++i) {
        reached /= parts[i];
        const bool last = i + 1 == parts.size();
        // Without create, the first missing level fails with ENOENT.
        if (!create) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + reached.string());
        const bool made = ::mkdirat(dir.Get(), parts[i].c_str(), 0755) == 0;
        // EEXIST is tolerated: a level made by someone else meanwhile is opened and judged like
        // any other.
        if (!made && errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot make " + reached.string());
        UniqueFd next(::openat(dir.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next) {
            const int error = errno;
            if (::fstatat(dir.Get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                throw UntrustedInstallRootError(Refusal(reached.string(), "is a symbolic link", &st));
            throw std::system_error(error, std::generic_category(), "cannot open " + reached.string());
        }
        // A level this run made has its mode whatever the caller's mask.
        if (made) (void)::fchmod(next.Get(), 0755);
        if (::fstat(next.Get(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot examine " + reached.string());
        // Levels above the root may pass as root's sticky directories; the final level may not.
        if (auto bad = DistrustOf(reached.string(), st, TrustedOwners::RootOrRunningUser, !last))
            throw UntrustedInstallRootError(*bad);
        dir = std::move(next);
    }
    // The root is judged again without the sticky exception, which matters when the walk found it
    // already there; -1 skips the Setup descriptor check.
    JudgeHeldInstallRoot(dir.Get(), reached.string(), -1);
    // Only the Setup directory itself is judged here; its manifests are not listed.
    if (auto bad = UntrustedSetup(dir.Get(), reached.string(), false)) throw UntrustedInstallRootError(*bad);
    return dir;
}

void JudgeHeldInstallRoot(int rootFd, const std::string& rootPath, int setupFd) {
    if (auto bad = UntrustedRootItself(rootFd, rootPath)) throw UntrustedInstallRootError(*bad);
    // A negative setupFd means no Setup descriptor is held, so only the root is checked.
    if (setupFd < 0) return;
    const std::string setupPath = (fs::path(rootPath) / SetupDirectory).lexically_normal().string();
    struct stat st {};
    if (::fstat(setupFd, &st) != 0) throw UntrustedInstallRootError(Refusal(setupPath, "cannot be examined"));
    // The held Setup directory meets the same rule as in UntrustedSetup: it must be the running
    // user's, with no sticky exception.
    if (auto bad = DistrustOf(setupPath, st, TrustedOwners::RunningUser, false)) throw UntrustedInstallRootError(*bad);
}

std::string UntrustedInstallRootMessage(const std::string& root, const DistrustedPath& why) {
    // The fault first, the remedy after it: the failure block keeps the
    // message's start.
    return "Install directory '" + root + "' refused: " + why.Detailed() +
           ". A user other than root and you can change it: check what it holds and fix it (chown root:root, chmod "
           "go-w), or use another directory.";
}

}  // namespace Setup::Core::Install
