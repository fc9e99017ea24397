#include "Setup.Core/Install/Root/PathTrust.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Platform/HostPaths.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace {

using Support::UniqueFd;

// More links on one path than this is a loop, or someone playing.
constexpr int LinkLimit = 40;
constexpr const char* SetupDirectory = "Setup";

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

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
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path).relative_path())
        if (!part.empty() && part != ".") parts.push_back(part.string());
    return parts;
}

}  // namespace

std::string OwnerName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

std::string DistrustedPath::Text() const { return Path + " " + Problem; }

std::string DistrustedPath::Detailed() const {
    if (!Owner) return Text();
    return Text() + " (owner " + OwnerName(*Owner) + (Mode ? ", mode " + Octal(*Mode) : std::string()) + ")";
}

namespace {

bool OwnerTrusted(uid_t owner, TrustedOwners owners) {
    const uid_t self = ::geteuid();
    return owners == TrustedOwners::Root          ? owner == 0
           : owners == TrustedOwners::RunningUser ? owner == self
                                                  : owner == 0 || owner == self;
}

// Why owner is not one of owners, as a sentence's end.
std::string UntrustedOwnerText(uid_t owner, TrustedOwners owners) {
    if (owners == TrustedOwners::Root) return "not owned by root";
    if (owners == TrustedOwners::RunningUser) return "not owned by " + OwnerName(::geteuid()) + ", the user running setup";
    return "owned by " + OwnerName(owner) + ", neither root nor the user running setup";
}

DistrustedPath ForeignLink(const std::string& path, std::string problem, uid_t owner) {
    return DistrustedPath{path, std::move(problem), owner, std::nullopt, PathFault::ForeignLink};
}

DistrustedPath Unexaminable(const std::string& path, const std::string& reason) {
    return DistrustedPath{path, reason.empty() ? "cannot be examined" : "cannot be examined (" + reason + ")",
                          std::nullopt, std::nullopt, PathFault::Unexaminable};
}

}  // namespace

std::optional<DistrustedPath> DistrustOf(const std::string& path, const struct stat& st, TrustedOwners owners,
                                         bool stickyTrusted) {
    if (!OwnerTrusted(st.st_uid, owners)) return Refusal(path, "is " + UntrustedOwnerText(st.st_uid, owners), &st);
    // A sticky directory of root's lets others add names, never replace or
    // remove this run's.
    const bool rootsSticky = stickyTrusted && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !rootsSticky)
        return Refusal(path, "is writable by group or others", &st);
    return std::nullopt;
}

TrustWalk WalkTrusted(const std::string& path, TrustedOwners owners, LinkPolicy links, bool lastIsFile) {
    TrustWalk out;
    if (path.empty() || path.front() != '/') {
        out.Refused = Refusal(path, "is not an absolute path");
        out.Refused->Fault = PathFault::Unexaminable;
        return out;
    }
    // The levels reached, each held open: "/" first. A link's text is read
    // on the level it sits in, and ".." in it steps back to the held level
    // above, so what the walk stands on is never looked up by name again.
    struct Level {
        std::string Name;
        UniqueFd Fd;
    };
    std::vector<Level> held;
    {
        UniqueFd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!top || ::fstat(top.Get(), &st) != 0) {
            out.Refused = Unexaminable("/", "");
            return out;
        }
        if (auto bad = DistrustOf("/", st, owners)) {
            out.Refused = bad;
            return out;
        }
        held.push_back({"/", std::move(top)});
    }
    const auto walked = [&held] {
        fs::path p = "/";
        for (std::size_t i = 1; i < held.size(); ++i) p /= held[i].Name;
        return p;
    };
    // What is left to walk; a name that came from a link's text carries the
    // index of that link in followed (-1: the path as given).
    struct Pending {
        std::string Name;
        int Link;
    };
    std::deque<Pending> pending;
    for (auto& part : Components(fs::path(path).lexically_normal().string())) pending.push_back({part, -1});
    struct Followed {
        std::string Path, Target;  // the link, and where its text leads (lexically)
    };
    std::vector<Followed> followed;
    // The walk stops short: Fd is the level reached, Resolved that level
    // with what was left of the path.
    const auto stopShort = [&] {
        fs::path rest = walked();
        for (const auto& p : pending) rest /= p.Name;
        out.Resolved = rest.lexically_normal().string();
        out.Depth = held.size() - 1;
        out.Fd = std::move(held.back().Fd);
        return std::move(out);
    };
    const auto refuse = [&](DistrustedPath why) {
        out.Resolved = walked().string();
        out.Refused = std::move(why);
        return std::move(out);
    };
    while (!pending.empty()) {
        const Pending part = pending.front();
        pending.pop_front();
        if (part.Name == "." || part.Name.empty()) continue;
        if (part.Name == "..") {
            if (held.size() > 1) held.pop_back();
            continue;
        }
        const int dir = held.back().Fd.Get();
        const fs::path here = walked() / part.Name;
        const bool last = pending.empty();
        const int flags =
            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last && lastIsFile ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
        UniqueFd next(::openat(dir, part.Name.c_str(), flags));
        if (!next) {
            const int error = errno;
            if (error == ENOENT && part.Link >= 0) {
                // Where a followed link leads is not there: the run has no
                // directory to work on, whoever may change what.
                const auto& link = followed[static_cast<std::size_t>(part.Link)];
                pending.push_front(part);
                out.Resolved = link.Target;
                DistrustedPath why{link.Path, "is a symbolic link to " + link.Target + ", which does not exist",
                                   std::nullopt, std::nullopt, PathFault::Dangling, link.Target};
                out.Refused = std::move(why);
                return out;
            }
            // What is missing, or what this user may not enter, holds
            // nothing this run could read or write.
            if (error == ENOENT || error == EACCES) {
                pending.push_front(part);
                return stopShort();
            }
            struct stat link {};
            const bool isLink =
                ::fstatat(dir, part.Name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            if (isLink && links == LinkPolicy::Resolve) {
                if (followed.size() >= LinkLimit) {
                    DistrustedPath why{path, "passes through too many symbolic links", std::nullopt, std::nullopt,
                                       PathFault::LinkLoop};
                    return refuse(std::move(why));
                }
                // Only a link its owner alone may replace, and that only a
                // trusted user made, is followed: in a sticky directory
                // others may add a link of their own under any free name.
                if (!OwnerTrusted(link.st_uid, owners))
                    return refuse(ForeignLink(here.string(), "is a symbolic link of another user's", link.st_uid));
                struct stat parent {};
                if (::fstat(dir, &parent) != 0) return refuse(Unexaminable(walked().string(), ""));
                if (DistrustOf(walked().string(), parent, owners, false))
                    return refuse(ForeignLink(here.string(),
                                              "is a symbolic link in " + walked().string() +
                                                  ", a directory others may write",
                                              link.st_uid));
                std::vector<char> text(static_cast<std::size_t>(PATH_MAX) + 1);
                const ssize_t length = ::readlinkat(dir, part.Name.c_str(), text.data(), text.size());
                if (length < 0 || static_cast<std::size_t>(length) >= text.size())
                    return refuse(Unexaminable(here.string(), length < 0 ? std::strerror(errno) : "link too long"));
                const fs::path target(std::string(text.data(), static_cast<std::size_t>(length)));
                followed.push_back(
                    {here.string(), (target.is_absolute() ? target : walked() / target).lexically_normal().string()});
                out.ThroughLink = true;
                const int index = static_cast<int>(followed.size() - 1);
                std::vector<std::string> names;
                for (const auto& name : target.relative_path()) names.push_back(name.string());
                for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_front({*it, index});
                if (target.is_absolute()) held.resize(1);
                continue;
            }
            // Every link has mode 0777: its owner is what tells.
            if (isLink)
                return refuse(DistrustedPath{here.string(), "is a symbolic link", link.st_uid, std::nullopt});
            // Nothing lies below a file: what the path names is not there.
            if (error == ENOTDIR) {
                pending.push_front(part);
                return stopShort();
            }
            return refuse(Unexaminable(here.string(), std::strerror(error)));
        }
        struct stat st {};
        if (::fstat(next.Get(), &st) != 0) return refuse(Unexaminable(here.string(), std::strerror(errno)));
        if (last && lastIsFile && !S_ISREG(st.st_mode))
            return refuse(Refusal(here.string(), "is not a regular file", &st));
        if (auto bad = DistrustOf(here.string(), st, owners)) return refuse(*bad);
        held.push_back({part.Name, std::move(next)});
    }
    out.Resolved = walked().string();
    out.Depth = held.size() - 1;
    out.Fd = std::move(held.back().Fd);
    out.Complete = true;
    return out;
}

namespace {

// Opens the "Setup" directory of the held root into setup and judges it on
// its descriptor: owned by one of owners, writable by its owner alone, no
// link. setup stays empty when there is none (or it is refused).
std::optional<DistrustedPath> OpenSetupJudged(int rootFd, const std::string& setupPath, TrustedOwners owners,
                                              UniqueFd& setup) {
    UniqueFd opened(::openat(rootFd, SetupDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP || errno == ENOTDIR) return Refusal(setupPath, "is a symbolic link or not a directory");
        return Unexaminable(setupPath, std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(opened.Get(), &st) != 0) return Unexaminable(setupPath, "");
    if (auto bad = DistrustOf(setupPath, st, owners, false)) return bad;
    setup = std::move(opened);
    return std::nullopt;
}

// Why a manifest (st as fstat gives it) is not to be trusted.
std::optional<DistrustedPath> DistrustOfManifest(const std::string& file, const struct stat& st,
                                                 TrustedOwners owners) {
    if (!S_ISREG(st.st_mode)) return Refusal(file, "is not a regular file", &st);
    return DistrustOf(file, st, owners);
}

// Why the "Setup" directory in the held root, when there, or its manifests
// (when listed is set) are not to be trusted.
std::optional<DistrustedPath> UntrustedSetup(int rootFd, const std::string& root, bool listed) {
    const std::string setupPath = (fs::path(root) / SetupDirectory).lexically_normal().string();
    UniqueFd setup;
    if (auto bad = OpenSetupJudged(rootFd, setupPath, TrustedOwners::RunningUser, setup)) return bad;
    if (!setup || !listed) return std::nullopt;
    struct stat st {};
    using Orvantis::Common::InstanceLayout::FileTree::List;
    try {
        for (const auto& entry : List(setup.Get(), setupPath)) {
            if (!entry.Name.starts_with("instance-") || !entry.Name.ends_with(".json")) continue;
            const std::string file = setupPath + "/" + entry.Name;
            if (::fstatat(setup.Get(), entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return Unexaminable(file, "");
            }
            if (auto bad = DistrustOfManifest(file, st, TrustedOwners::RunningUser)) return bad;
        }
    } catch (const std::exception& e) {
        auto why = Unexaminable(setupPath, e.what());
        why.Problem = "cannot be read (" + std::string(e.what()) + ")";
        return why;
    }
    return std::nullopt;
}

// Why the held root itself is not to be trusted: no sticky exception here.
std::optional<DistrustedPath> UntrustedRootItself(int rootFd, const std::string& root) {
    struct stat st {};
    if (::fstat(rootFd, &st) != 0) return Unexaminable(root, "");
    return DistrustOf(root, st, TrustedOwners::RootOrRunningUser, false);
}

}  // namespace

InstallRootJudgement JudgeInstallRoot(const std::string& given) {
    InstallRootJudgement out;
    std::error_code ec;
    const std::string root = fs::absolute(given, ec).lexically_normal().string();
    out.Directory = root;
    if (ec) {
        out.Refused = Unexaminable(given, ec.message());
        return out;
    }
    auto walk = WalkTrusted(root, TrustedOwners::RootOrRunningUser, LinkPolicy::Resolve);
    if (!walk.Resolved.empty()) out.Directory = walk.Resolved;
    out.ThroughLink = walk.ThroughLink;
    while (out.Directory.size() > 1 && out.Directory.back() == '/') out.Directory.pop_back();
    if (walk.Refused) {
        out.Refused = walk.Refused;
        return out;
    }
    if (!walk.Complete) return out;
    // What setup reads of its own records is the running user's alone.
    out.Refused = UntrustedRootItself(walk.Fd.Get(), out.Directory);
    if (!out.Refused) out.Refused = UntrustedSetup(walk.Fd.Get(), out.Directory, true);
    return out;
}

std::optional<DistrustedPath> UntrustedInstallRoot(const std::string& given) { return JudgeInstallRoot(given).Refused; }

UniqueFd OpenTrustedInstallRoot(const std::string& directory, bool create) {
    auto walk = WalkTrusted(directory, TrustedOwners::RootOrRunningUser, LinkPolicy::Refuse);
    if (walk.Refused) throw UntrustedInstallRootError(*walk.Refused);
    const auto parts = Components(walk.Resolved);
    UniqueFd dir = std::move(walk.Fd);
    fs::path reached = "/";
    for (std::size_t i = 0; i < walk.Depth; ++i) reached /= parts[i];
    // The missing levels are made here, each from the held level above it:
    // one that someone else made meanwhile is judged as any found level.
    for (std::size_t i = walk.Depth; i < parts.size(); ++i) {
        reached /= parts[i];
        const bool last = i + 1 == parts.size();
        if (!create) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + reached.string());
        const bool made = ::mkdirat(dir.Get(), parts[i].c_str(), 0755) == 0;
        if (!made && errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot make " + reached.string());
        UniqueFd next(::openat(dir.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next) {
            const int error = errno;
            if (::fstatat(dir.Get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                throw UntrustedInstallRootError(
                    DistrustedPath{reached.string(), "is a symbolic link", st.st_uid, std::nullopt});
            throw std::system_error(error, std::generic_category(), "cannot open " + reached.string());
        }
        // A level this run made has its mode whatever the caller's mask.
        if (made) (void)::fchmod(next.Get(), 0755);
        if (::fstat(next.Get(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot examine " + reached.string());
        if (auto bad = DistrustOf(reached.string(), st, TrustedOwners::RootOrRunningUser, !last))
            throw UntrustedInstallRootError(*bad);
        dir = std::move(next);
    }
    JudgeHeldInstallRoot(dir.Get(), reached.string(), -1);
    if (auto bad = UntrustedSetup(dir.Get(), reached.string(), false)) throw UntrustedInstallRootError(*bad);
    return dir;
}

void JudgeHeldInstallRoot(int rootFd, const std::string& rootPath, int setupFd) {
    if (auto bad = UntrustedRootItself(rootFd, rootPath)) throw UntrustedInstallRootError(*bad);
    if (setupFd < 0) return;
    const std::string setupPath = (fs::path(rootPath) / SetupDirectory).lexically_normal().string();
    struct stat st {};
    if (::fstat(setupFd, &st) != 0) throw UntrustedInstallRootError(Unexaminable(setupPath, ""));
    if (auto bad = DistrustOf(setupPath, st, TrustedOwners::RunningUser, false)) throw UntrustedInstallRootError(*bad);
}

HeldSetup OpenHeldSetup(const std::string& root) {
    HeldSetup out;
    std::error_code ec;
    const std::string given = fs::absolute(root, ec).lexically_normal().string();
    if (ec) {
        out.Refused = Unexaminable(root, ec.message());
        return out;
    }
    // Where nothing called "Setup" that could hold manifests lies, there is
    // nothing to judge: a directory of another user's beside a root is no
    // installation, and nothing to name either.
    struct stat st {};
    const std::string named = (fs::path(given) / SetupDirectory).string();
    if (::lstat(named.c_str(), &st) != 0 ? errno == ENOENT || errno == ENOTDIR
                                         : !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return out;
    auto walk = WalkTrusted(given, TrustedOwners::RootOrRunningUser, LinkPolicy::Resolve);
    if (walk.Refused) {
        out.Refused = std::move(walk.Refused);
        return out;
    }
    if (!walk.Complete) {
        // Missing, or not for this user to enter: only the latter hides
        // what may be an installation.
        const auto parts = Components(walk.Resolved);
        if (walk.Depth < parts.size() &&
            ::fstatat(walk.Fd.Get(), parts[walk.Depth].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            out.Refused = Unexaminable(walk.Resolved, std::strerror(EACCES));
        return out;
    }
    if ((out.Refused = UntrustedRootItself(walk.Fd.Get(), walk.Resolved))) return out;
    out.Refused = OpenSetupJudged(walk.Fd.Get(), (fs::path(walk.Resolved) / SetupDirectory).string(),
                                  TrustedOwners::RootOrRunningUser, out.Fd);
    return out;
}

HeldManifest OpenHeldManifest(int setupFd, const std::string& name, const std::string& display) {
    HeldManifest out;
    UniqueFd file(::openat(setupFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file) {
        const int error = errno;
        if (error == ENOENT) return out;
        if (::fstatat(setupFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            out.Refused = DistrustedPath{display, "is a symbolic link", st.st_uid, std::nullopt};
        else
            out.Refused = Unexaminable(display, std::strerror(error));
        return out;
    }
    if (::fstat(file.Get(), &st) != 0) {
        out.Refused = Unexaminable(display, std::strerror(errno));
        return out;
    }
    if ((out.Refused = DistrustOfManifest(display, st, TrustedOwners::RootOrRunningUser))) return out;
    out.Fd = std::move(file);
    return out;
}

const char* InstallRootRefusalCode(const DistrustedPath& why) {
    return why.Fault == PathFault::Dangling ? MissingInstallRootCode : UntrustedInstallRootCode;
}

bool IsInstallRootRefusal(const std::string& code) {
    return code == UntrustedInstallRootCode || code == MissingInstallRootCode;
}

std::string UntrustedInstallRootMessage(const std::string& root, const DistrustedPath& why, RootUse use) {
    const bool uninstall = use == RootUse::Uninstall;
    const std::string again = ", then run the same uninstall again";
    // The paths as the terminal shows them: a control character in one is
    // escaped, so no command can name it.
    DistrustedPath shown = why;
    shown.Path = Support::Text::EscapeControl(why.Path);
    shown.LeadsTo = Support::Text::EscapeControl(why.LeadsTo);
    const bool typeable = shown.Path == why.Path;
    // The failure block keeps the message's start: a link's remedy, which
    // names a path of its own (long, as often as not), comes before the
    // fault; the others follow it.
    const std::string refused = "install directory '" + root + "' refused: " + shown.Detailed();
    const std::string fault = "Install directory '" + root + "' refused: " + shown.Detailed() + ". ";
    switch (why.Fault) {
        case PathFault::Dangling:
            if (uninstall) return "Mount the disk " + shown.LeadsTo + " is on" + again + ": " + refused + ".";
            return "Create " + shown.LeadsTo + " or mount its disk, or pass an existing directory: " + refused + ".";
        case PathFault::ForeignLink:
            return "Pass the directory " + shown.Path + " leads to, or a link of root's: " + refused +
                   ". Setup follows a link only when root or you own it and no other user may write the directory it "
                   "is in.";
        case PathFault::Unexaminable:
            return fault + "Check the file system it is on and that you may read it" +
                   (uninstall ? again + "." : ", or use another directory.");
        case PathFault::LinkLoop:
            return fault + "Its links lead in a circle or too deep: pass the directory itself.";
        case PathFault::Changeable:
            break;
    }
    // Another user's directory, or one others may write: the commands that
    // end it come first, naming the directory as a shell reads it.
    const bool othersWrite = why.Mode && (*why.Mode & (S_IWGRP | S_IWOTH));
    const bool foreignOwner = why.Owner && why.Problem.find("owned by") != std::string::npos;
    const std::string changeable =
        ". A user other than root and you can change it: check what it holds before you fix it.";
    if (why.Mode && S_ISDIR(*why.Mode) && (*why.Mode & S_ISVTX) && othersWrite && !foreignOwner) {
        // No install is made where every user may add names: the uninstall
        // was given a directory that holds none.
        if (uninstall)
            return "Check --install-dir: no install is made in a directory every user may add names to, such as " +
                   shown.Path + ": " + refused + ".";
        return "Use a directory of its own below " + shown.Path + ", or another directory: " + refused +
               ". Every user may add names there.";
    }
    if (!foreignOwner && !othersWrite)
        return fault +
               "A user other than root and you can change it: check what it holds and fix it (chown root:root, chmod "
               "go-w)" +
               (uninstall ? again + "." : ", or use another directory.");
    // Only root gives a directory away; its owner or root changes its mode.
    const uid_t self = ::geteuid();
    const auto run = [](bool mayRun, bool first) {
        return std::string(mayRun ? (first ? "Run " : "run ") : (first ? "Ask root to run " : "ask root to run "));
    };
    // Another user's (a home, as often as not) is meant to be root's, or, for
    // "Setup", the running user's.
    const bool own = foreignOwner && self != 0 && why.Problem.find("the user running setup") != std::string::npos;
    // The default as the example, unless it is what was refused.
    const fs::path fallback(Setup::Platform::HostPaths::DefaultInstallRoot);
    const auto within = [](const fs::path& inner, const fs::path& outer) {
        return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
    };
    const fs::path path = fs::path(why.Path).lexically_normal();
    const std::string another = !foreignOwner ? "another directory"
                                : own         ? "another directory of your own"
                                              : "another directory of root's" +
                                            (within(fallback, path) || within(path, fallback)
                                                 ? std::string()
                                                 : ", such as " + fallback.string());
    // A name with a control character shows escaped: a command naming it so
    // would name another directory.
    if (!typeable) {
        const std::string unnamed = "(no command: its name holds a control character)";
        if (!uninstall) return "Use " + another + " " + unnamed + ": " + refused + changeable;
        return "Make the refused directory " +
               (foreignOwner ? std::string(own ? "yours and " : "root's and ") : std::string()) +
               "writable by its owner alone " + unnamed + again + ": " + refused + changeable;
    }
    const auto command = [&why](const std::string& words) {
        return Support::ShownCommand("/bin/sh", {"-c", words + " " + Support::ShellQuote(why.Path)});
    };
    // A directory of root's that others may write is made root's alone.
    if (!foreignOwner) {
        const bool mayChmod = self == 0 || (why.Owner && *why.Owner == self);
        return run(mayChmod, true) + command("chmod go-w") + (uninstall ? again : ", or use " + another) + ": " +
               refused + changeable;
    }
    // Another user's: taking it from them is the second way, for a directory
    // that is meant to be root's (or the running user's); for the uninstall
    // it is the way, as another directory holds nothing of the install.
    std::string remedy = command("chown " + (own ? OwnerName(self) : std::string("root:root")));
    if (othersWrite) remedy += " and " + command("chmod go-w");
    const std::string meant = own ? " if it is meant to be yours" : " if it is meant to be root's";
    if (uninstall) return run(self == 0, true) + remedy + meant + again + ": " + refused + changeable;
    return "Use " + another + ", or " + run(self == 0, false) + remedy + meant + ": " + refused + changeable;
}

std::string LinkedInstallRootLine(const std::string& given, const std::string& directory) {
    return given + " is a link to " + directory + ": the units and the manifest name " + directory + ".";
}

}  // namespace Setup::Core::Install
