#include "Setup.Core/Install/Instance/TreeCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Support/Cancellation.h"
#include "Support/Guid.h"
#include "Support/Text.h"

namespace Setup::Core::Install::TreeCopy {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Removes whatever stands at name in the held directory dirFd (a directory
// with its content), never leaving dirFd.
void RemoveEntry(int dirFd, const std::string& name, const std::string& path) {
    Support::RemoveTreeAt(dirFd, name, path);
}

// What one copy carries: the account whose tree is copied from (none: a
// tree of root's) and what was left out of the copy.
struct Walk {
    std::optional<uid_t> Account;
    LeftOut Left;
};

void CopyFile(int srcDir, int dstDir, const std::string& name, const struct stat& st, const std::string& srcPath,
              const std::string& dstPath, Walk& walk) {
    Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) Fail("cannot open", srcPath);
    struct stat opened {};
    if (::fstat(in.fd, &opened) != 0) Fail("cannot read", srcPath);
    if (!S_ISREG(opened.st_mode)) {
        errno = EINVAL;
        Fail("not a regular file:", srcPath);
    }
    // Someone else's file that the account linked into its tree: no copy of
    // it is made, so its content never reaches a file the account can read.
    if (walk.Account && Support::IsForeignFile(in.fd, opened, *walk.Account)) {
        walk.Left.Files.push_back(srcPath);
        return;
    }
    // A fresh file every time: an existing entry (perhaps a link or a hard
    // link to someone else's file) is unlinked, never written through.
    const mode_t mode = st.st_mode & 0777;
    Fd out(::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0 && errno == EEXIST) {
        RemoveEntry(dstDir, name, dstPath);
        out.fd = ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (out.fd < 0) Fail("cannot create", dstPath);
    Support::CopyKeepingHoles(in.fd, out.fd, dstPath);
    // The umask may have narrowed the mode given at creation.
    if (::fchmod(out.fd, mode) != 0) Fail("cannot set the mode of", dstPath);
}

void CopyLink(int srcDir, int dstDir, const std::string& name, const std::string& srcPath, const std::string& dstPath) {
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
    if (n < 0 || size_t(n) >= target.size()) Fail("cannot read the link", srcPath);
    const std::string text(target.data(), size_t(n));
    if (::symlinkat(text.c_str(), dstDir, name.c_str()) == 0) return;
    if (errno != EEXIST) Fail("cannot create the link", dstPath);
    RemoveEntry(dstDir, name, dstPath);
    if (::symlinkat(text.c_str(), dstDir, name.c_str()) != 0) Fail("cannot create the link", dstPath);
}

// Opens (creating when needed) the directory name in dstDir, replacing a
// link or a non-directory that stands there.
int OpenDestinationDir(int dstDir, const std::string& name, mode_t mode, const std::string& dstPath) {
    if (::mkdirat(dstDir, name.c_str(), mode) != 0 && errno != EEXIST) Fail("cannot create", dstPath);
    int fd = ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ELOOP && errno != ENOTDIR) Fail("cannot open", dstPath);
    RemoveEntry(dstDir, name, dstPath);
    if (::mkdirat(dstDir, name.c_str(), mode) != 0) Fail("cannot create", dstPath);
    fd = ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("cannot open", dstPath);
    return fd;
}

// The one walk (Support::WalkBelow) through the source: no link followed,
// on its own file system (a mount point met is not copied: it goes to the
// mount points left out), someone else's file left out.
void CopyDir(int srcFd, int dstFd, const std::string& srcPath, const std::string& dstPath,
             const std::stop_token& cancellation, const Filter& filter, Walk& walk) {
    // The destination directory of each source directory walked into.
    struct Level {
        Support::UniqueFd Owned;
        int Fd;
        std::string Path, Name;
    };
    std::vector<Level> levels;
    levels.push_back({Support::UniqueFd(), dstFd, dstPath, ""});
    const auto keep = [&](const Support::WalkEntry& e, bool isDir) {
        Support::ThrowIfCancellationRequested(cancellation);
        const int depth = static_cast<int>(levels.size());
        return !filter || filter(Entry{depth, depth == 1 ? std::string_view() : std::string_view(levels.back().Name),
                                       e.Name, isDir});
    };
    Support::WalkVisitor copy;
    copy.Entered = [&](const Support::WalkEntry& e) {
        if (!keep(e, true)) return false;
        const std::string to = levels.back().Path + "/" + e.Name;
        Support::UniqueFd target(OpenDestinationDir(levels.back().Fd, e.Name, e.St.st_mode & 0777, to));
        const int fd = target.Get();
        levels.push_back({std::move(target), fd, to, e.Name});
        return true;
    };
    copy.Left = [&](const Support::WalkEntry&, bool) { levels.pop_back(); };
    copy.File = [&](const Support::WalkEntry& e) {
        if (!S_ISLNK(e.St.st_mode) && !S_ISREG(e.St.st_mode)) return;
        if (!keep(e, false)) return;
        const std::string to = levels.back().Path + "/" + e.Name;
        if (S_ISLNK(e.St.st_mode)) CopyLink(e.ParentFd, levels.back().Fd, e.Name, e.Shown, to);
        else CopyFile(e.ParentFd, levels.back().Fd, e.Name, e.St, e.Shown, to, walk);
    };
    Support::ThrowIfCancellationRequested(cancellation);
    Support::WalkBelow(srcFd, srcPath, copy, walk.Left.MountPoints);
}

// Copies the held directory sourceFd into destinationFd, judged by the
// account that owns the source; returns what was left out.
LeftOut CopyOwnedTree(int sourceFd, const std::string& sourceDisplay, int destinationFd,
                      const std::string& destinationDisplay, const std::stop_token& cancellation,
                      const Filter& filter) {
    Walk walk{Support::AccountOwning(sourceFd), {}};
    CopyDir(sourceFd, destinationFd, sourceDisplay, destinationDisplay, cancellation, filter, walk);
    return std::move(walk.Left);
}

}  // namespace

void WarnLeftOut(const Support::ProgressSink& progress, const LeftOut& left) {
    for (const auto& path : left.Files)
        Support::Report(progress, "[warn] '" + path +
                                      "' was not copied: it is neither the service account's nor made by this "
                                      "install, or another name links it (someone else's file linked into the "
                                      "account's tree); no copy of it is made.");
    for (const auto& path : left.MountPoints)
        Support::Report(progress, "[warn] '" + path +
                                      "' is a mount point: it was left with everything on it and was not copied "
                                      "across; nothing on it is part of the copy.");
}

LeftOut CopyBetween(int sourceFd, const std::string& sourceDisplay, int destinationFd,
                    const std::string& destinationDisplay, std::stop_token cancellation, const Filter& filter) {
    return CopyOwnedTree(sourceFd, sourceDisplay, destinationFd, destinationDisplay, cancellation, filter);
}

LeftOut Copy(const Support::BeneathRoot& sourceRoot, std::string_view sourceRel,
             const Support::BeneathRoot& destinationRoot, std::string_view destinationRel,
             std::stop_token cancellation, const Filter& filter) {
    const Support::UniqueFd source = sourceRoot.OpenDirectory(sourceRel);
    const std::string to = destinationRoot.Display(destinationRel);
    Support::UniqueFd destination;
    if (std::string_view(destinationRel).find_first_not_of("/.") == std::string_view::npos) {
        destination = destinationRoot.OpenDirectory(destinationRel);
    } else {
        // Every directory on the way is walked, a link there fails; at the
        // last component a link or file is replaced by a directory.
        auto [parent, leaf] = destinationRoot.OpenParent(destinationRel, true);
        destination = Support::UniqueFd(OpenDestinationDir(parent.Get(), leaf, 0755, to));
    }
    return CopyOwnedTree(source.Get(), sourceRoot.Display(sourceRel), destination.Get(), to, cancellation, filter);
}

LeftOut Copy(const std::string& source, const std::string& destination, std::stop_token cancellation,
             const Filter& filter) {
    auto [from, fromRel] = Support::OpenBeneath(InstanceTreeFiles::InstallRootAbove(source), source);
    const std::string destinationRoot = InstanceTreeFiles::InstallRootAbove(destination);
    // Outside an install root no directory is the account's: missing
    // parents are made by path.
    if (destinationRoot.empty())
        if (const auto parent = std::filesystem::path(destination).parent_path(); !parent.empty())
            std::filesystem::create_directories(parent);
    auto [to, toRel] = Support::OpenBeneath(destinationRoot, destination);
    return Copy(from, fromRel, to, toRel, cancellation, filter);
}

LeftOut CopyIntoPlace(const Support::BeneathRoot& sourceRoot, std::string_view sourceRel,
                      const Support::BeneathRoot& destinationRoot, std::string_view destinationRel,
                      std::stop_token cancellation, const std::function<void(const std::string&)>& complete) {
    const Support::UniqueFd source = sourceRoot.OpenDirectory(sourceRel);
    auto [parent, leaf] = destinationRoot.OpenParent(destinationRel, true);
    const std::string to = destinationRoot.Display(destinationRel);
    const std::string partial =
        std::string(PartialCopyPrefix) + leaf + "-" + Support::Text::ReplaceAll(Support::NewGuid(), "-", "");
    const std::string partialShown = to.substr(0, to.size() - leaf.size()) + partial;

    struct stat existing {};
    const bool present = ::fstatat(parent.Get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) Fail("cannot read", to);
    const bool keep = present && S_ISDIR(existing.st_mode);
    LeftOut leftOut;
    // Nobody else enters the copy while it is built.
    if (::mkdirat(parent.Get(), partial.c_str(), 0700) != 0) Fail("cannot create", partialShown);
    try {
        Fd into(::openat(parent.Get(), partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (into.fd < 0) Fail("cannot open", partialShown);
        if (keep) {
            Fd current(::openat(parent.Get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (current.fd < 0) Fail("cannot open", to);
            leftOut = CopyOwnedTree(current.fd, to, into.fd, partialShown, cancellation, {});
            // Swapped out, the directory would carry a volume mounted in it
            // away under another name: nothing is changed.
            if (!leftOut.MountPoints.empty()) {
                errno = EBUSY;
                Fail("'" + leftOut.MountPoints.front() +
                         "' is a mount point, left with everything on it, so no copy is moved into place at",
                     to);
            }
        }
        LeftOut copied = CopyOwnedTree(source.Get(), sourceRoot.Display(sourceRel), into.fd, partialShown,
                                       cancellation, {});
        for (auto& path : copied.Files) leftOut.Files.push_back(std::move(path));
        for (auto& path : copied.MountPoints) leftOut.MountPoints.push_back(std::move(path));
        if (complete) complete(partial);
        if (::fchmod(into.fd, keep ? existing.st_mode & 07777 : 0755) != 0) Fail("cannot set the mode of", partialShown);
        Support::ThrowIfCancellationRequested(cancellation);
        // Whole or not at all: a new name appears complete; one already
        // there is exchanged for its completed copy in one step.
        if (::renameat2(parent.Get(), partial.c_str(), parent.Get(), leaf.c_str(),
                        present ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0)
            Fail("cannot move into place", to);
    } catch (...) {
        try {
            Support::RemoveTreeAt(parent.Get(), partial, partialShown);
        } catch (...) {
        }
        throw;
    }
    // What stood there before, now under the sibling's name.
    if (present) Support::RemoveTreeAt(parent.Get(), partial, partialShown);
    return leftOut;
}

size_t RemovePartialCopies(const Support::BeneathRoot& root, std::string_view dirRel) {
    if (InstanceTreeFiles::KindBelow(root, dirRel) != InstanceTreeFiles::EntryKind::Directory) return 0;
    const Support::UniqueFd dir = root.OpenDirectory(dirRel);
    std::vector<std::string> stale;
    for (const auto& e : Orvantis::Common::InstanceLayout::FileTree::List(dir.Get(), root.Display(dirRel)))
        if (e.Name.starts_with(PartialCopyPrefix)) stale.push_back(e.Name);
    for (const auto& name : stale) Support::RemoveTreeAt(dir.Get(), name, root.Display(dirRel) + "/" + name);
    return stale.size();
}

size_t CountFiles(int dirFd, const std::string& display) {
    namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;
    size_t count = 0;
    for (const auto& e : FileTree::List(dirFd, display)) {
        if (e.Kind != FileTree::EntryKind::Directory) {
            ++count;
            continue;
        }
        const std::string shown = display + "/" + e.Name;
        count += CountFiles(FileTree::OpenDirectoryAt(dirFd, e.Name, shown).Get(), shown);
    }
    return count;
}

}  // namespace Setup::Core::Install::TreeCopy
