/*
 * Copies, hard links, lists, walks and removes directory trees through held descriptors and *at
 * calls, so each name is resolved below a directory already opened without following links. Every
 * file written here passes through WriteNew, which creates the name with O_EXCL, or fills a
 * temporary sibling and renames it over a name that is taken. Walk and HardLinkTreeAt drive
 * Support::WalkBelow with callbacks and keep their own stacks in step with its Entered and Left
 * events. Display strings serve only as error text.
 */
#include "Orvantis.Common/InstanceLayout/FileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "Setup.Platform/HostLaunchCore.h"

namespace fs = std::filesystem;

namespace Orvantis::Common::InstanceLayout::FileTree {

namespace {

// Every failure leaves as std::system_error carrying the errno value and a message such as "cannot
// create 'dir/file'".
[[noreturn]] void Fail(int error, const std::string& what, const std::string& display) {
    throw std::system_error(error, std::generic_category(), what + " '" + display + "'");
}

// Adds a name to a display path without doubling the separator: Join("/a/", "b") and Join("/a",
// "b") both give "/a/b".
std::string Join(const std::string& display, const std::string& name) {
    if (display.empty()) return name;
    return display.back() == '/' ? display + name : display + "/" + name;
}

// A name no other writer uses: ".{name}.{random}.tmp".
std::string TemporaryName(const std::string& name) {
    // The counter, a per-process random salt and the pid make the name differ between calls and
    // processes; names are cut to 64 characters, and the leading dot hides the file.
    static std::atomic<unsigned long long> counter{0};
    static const unsigned long long salt = std::random_device{}();
    return fmt::format(".{}.{:x}{:x}.tmp", name.size() > 64 ? name.substr(0, 64) : name, salt,
                       counter.fetch_add(1) + static_cast<unsigned long long>(::getpid()) * 1000003ULL);
}


// Creates dstDir/name through fill: directly with O_EXCL when the name is
// free, otherwise as a temporary file renamed over it. A failed fill leaves
// nothing behind.
void WriteNew(int dstDir, const std::string& name, const std::string& display, const std::function<void(int)>& fill) {
    std::string created = name;
    // O_EXCL with O_NOFOLLOW makes the open fail with EEXIST on anything already at name, a link
    // included, so nothing existing is opened for writing.
    int fd = ::openat(dstDir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool replacing = false;
    if (fd < 0 && errno == EEXIST) {
        replacing = true;
        // A taken name is written under a temporary name and renamed over it only after fill
        // succeeds, so the old file stays whole until then.
        created = TemporaryName(name);
        fd = ::openat(dstDir, created.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) Fail(errno, "cannot create", display);
    UniqueFd out(fd);
    // Any failure in fill or in the rename unlinks the name this call created, which is name
    // itself when it was free and the temporary name otherwise, and then passes the error on.
    try {
        fill(out.Get());
        if (replacing && ::renameat(dstDir, created.c_str(), dstDir, name.c_str()) != 0)
            Fail(errno, "cannot replace", display);
    } catch (...) {
        ::unlinkat(dstDir, created.c_str(), 0);
        throw;
    }
}

EntryKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISLNK(mode)) return EntryKind::Link;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    return EntryKind::Other;
}

}  // namespace

void CopyBytes(int from, int to, const std::string& display) { Support::CopyKeepingHoles(from, to, display); }

UniqueFd OpenDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail(errno, "cannot open the directory", path);
    return UniqueFd(fd);
}

UniqueFd OpenDirectoryAt(int dirFd, const std::string& name, const std::string& display) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail(errno, "cannot open the directory", display);
    return UniqueFd(fd);
}

UniqueFd OpenOrMakeDirectoryAt(int dirFd, const std::string& name, const std::string& display, mode_t mode) {
    // An existing entry is accepted here and judged by the open that follows, which refuses a link
    // or a non-directory.
    if (::mkdirat(dirFd, name.c_str(), mode) != 0 && errno != EEXIST) Fail(errno, "cannot create the directory", display);
    return OpenDirectoryAt(dirFd, name, display);
}

UniqueFd MakeAndOpenDirectory(const std::string& path, mode_t mode) {
    const fs::path full = FullPath(path);
    if (full.has_parent_path() && full.parent_path() != full) fs::create_directories(full.parent_path());
    if (::mkdir(full.c_str(), mode) != 0 && errno != EEXIST) Fail(errno, "cannot create the directory", full.string());
    return OpenDirectory(full.string());
}

std::vector<Entry> List(int dirFd, const std::string& display) {
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a fresh
    // descriptor for the same directory is opened and dirFd stays usable by the caller.
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) Fail(errno, "cannot list", display);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        int error = errno;
        ::close(copy);
        Fail(error, "cannot list", display);
    }
    std::vector<Entry> entries;
    // errno is cleared before each readdir because a null result means both the end of the
    // directory and a failure; only a non-zero errno afterwards marks an error.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{name, EntryKind::Other};
        switch (d->d_type) {
            case DT_REG: entry.Kind = EntryKind::File; break;
            case DT_LNK: entry.Kind = EntryKind::Link; break;
            case DT_DIR: entry.Kind = EntryKind::Directory; break;
            case DT_UNKNOWN: {
                struct stat st {};
                // File systems that report no type are asked with fstatat, without following a
                // link; if that fails, the entry stays Other.
                if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entry.Kind = KindOf(st.st_mode);
                break;
            }
            default: break;
        }
        entries.push_back(std::move(entry));
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) Fail(error, "cannot list", display);
    // The comparison is by bytes, so "B" sorts before "a".
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
    return entries;
}

UniqueFd OpenSourceFile(int srcDir, const std::string& srcName, const std::string& display, struct stat& st) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; it is removed once fstat on the descriptor
    // shows a regular file, so later reads block normally.
    int fd = ::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) Fail(errno, "cannot open the source of", display);
    UniqueFd in(fd);
    if (::fstat(in.Get(), &st) != 0) Fail(errno, "cannot read the source of", display);
    if (!S_ISREG(st.st_mode)) Fail(EINVAL, "the source is not a regular file for", display);
    ::fcntl(in.Get(), F_SETFL, ::fcntl(in.Get(), F_GETFL) & ~O_NONBLOCK);
    return in;
}

std::vector<std::string> Walk(int dirFd, const std::string& display, const Visitor& visit) {
    // The path below the walk's root of each directory walked into.
    std::vector<std::string> rels{""};
    // rels holds one entry per directory the walk is inside, starting with the empty root;
    // entering "a" and then "b" gives files within the rel "a/b".
    const auto relOf = [&](const std::string& name) { return rels.back().empty() ? name : rels.back() + "/" + name; };
    Support::WalkVisitor walk;
    walk.Entered = [&](const Support::WalkEntry& e) {
        const std::string rel = relOf(e.Name);
        // A directory is reported before it is pushed, so its own rel is built from its parent's;
        // Left pops it after its content.
        visit(rel, e.ParentFd, Entry{e.Name, EntryKind::Directory});
        rels.push_back(rel);
        return true;
    };
    walk.Left = [&](const Support::WalkEntry&, bool) { rels.pop_back(); };
    walk.File = [&](const Support::WalkEntry& e) {
        visit(relOf(e.Name), e.ParentFd, Entry{e.Name, KindOf(e.St.st_mode)});
    };
    std::vector<std::string> mountPoints;
    Support::WalkBelow(dirFd, display, walk, mountPoints);
    return mountPoints;
}

bool CopyFile(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
              const std::string& display) {
    struct stat st {};
    UniqueFd in = OpenSourceFile(srcDir, srcName, display, st);
    return CopyOpenedFile(in.Get(), st, dstDir, dstName, display);
}

bool CopyOpenedFile(int in, const struct stat& st, int dstDir, const std::string& dstName, const std::string& display) {
    bool carried = false;
    // The mode is set inside fill, so it is in place before the file takes its final name; the
    // 0777 mask drops the setuid, setgid and sticky bits.
    WriteNew(dstDir, dstName, display, [&](int out) {
        CopyBytes(in, out, display);
        carried = HostRuntime::HostLaunchCore::CarryExecutableMode(in, out);
        if (!carried && ::fchmod(out, st.st_mode & 0777) != 0) Fail(errno, "cannot set the mode of", display);
    });
    return carried;
}

void CopyLink(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
              const std::string& display) {
    // readlinkat writes no terminating NUL, so the buffer is cut to the returned length, leaving
    // exactly the target text.
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(srcDir, srcName.c_str(), target.data(), target.size());
    if (n < 0) Fail(errno, "cannot read the link", display);
    target.resize(static_cast<std::size_t>(n));
    // A free name gets the link directly; a taken one gets a temporary link renamed over it, which
    // replaces whatever stood there without following it.
    if (::symlinkat(target.c_str(), dstDir, dstName.c_str()) == 0) return;
    if (errno != EEXIST) Fail(errno, "cannot create the link", display);
    std::string temporary = TemporaryName(dstName);
    if (::symlinkat(target.c_str(), dstDir, temporary.c_str()) != 0) Fail(errno, "cannot create the link", display);
    if (::renameat(dstDir, temporary.c_str(), dstDir, dstName.c_str()) != 0) {
        int error = errno;
        ::unlinkat(dstDir, temporary.c_str(), 0);
        Fail(error, "cannot replace", display);
    }
}

void CopyPrivateFile(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                     const std::string& display) {
    struct stat st {};
    UniqueFd in = OpenSourceFile(srcDir, srcName, display, st);
    CopyOpenedPrivateFile(in.Get(), st, dstDir, dstName, display);
}

void CopyOpenedPrivateFile(int in, const struct stat& st, int dstDir, const std::string& dstName,
                           const std::string& display) {
    WriteNew(dstDir, dstName, display, [&](int out) {
        CopyBytes(in, out, display);
        // Owner and group are copied only when the effective uid is 0; otherwise the new file
        // keeps the caller's ownership.
        if (::geteuid() == 0 && ::fchown(out, st.st_uid, st.st_gid) != 0) Fail(errno, "cannot set the owner of", display);
        // The mask keeps the read and execute bits but clears group and other write and the
        // special bits: 0664 becomes 0644, and 0640 stays 0640.
        if (::fchmod(out, st.st_mode & PrivateFileMode) != 0) Fail(errno, "cannot set the mode of", display);
    });
}

bool RemoveTreeAt(int dirFd, const std::string& name, const std::string& display,
                  std::vector<std::string>* mountPoints) {
    return Support::RemoveTreeAt(dirFd, name, display, mountPoints);
}

bool RemoveTree(const std::string& path) {
    const fs::path full = FullPath(path);
    // Only the parent is opened by path; the last component is then removed by name below that
    // descriptor.
    auto parent = OpenDirectory(full.parent_path().string());
    return RemoveTreeAt(parent.Get(), full.filename().string(), full.string());
}

namespace {
// A directory made for root from one the service account may have set up:
// its bits, but never writable by group or others.
mode_t StagedDirectoryMode(mode_t mode) { return mode & 0755; }

}  // namespace

void HardLinkTree(const std::string& src, const std::string& dst, std::vector<std::string>* mountPoints) {
    const std::string from = FullPath(src);
    auto source = OpenDirectory(from);
    const fs::path full = FullPath(dst);
    auto parent = OpenDirectory(full.parent_path().string());
    HardLinkTreeAt(source.Get(), from, parent.Get(), full.filename().string(), full.string(), mountPoints);
}

void HardLinkTreeAt(int srcFd, const std::string& srcDisplay, int dstParentFd, const std::string& name,
                    const std::string& display, std::vector<std::string>* mountPoints) {
    struct stat st {};
    if (::fstat(srcFd, &st) != 0) Fail(errno, "cannot inspect", srcDisplay);
    // mkdirat fails with EEXIST when name exists, which enforces a new destination; it starts at
    // 0700 so no one else can enter it while it fills.
    if (::mkdirat(dstParentFd, name.c_str(), 0700) != 0) Fail(errno, "cannot create the directory", display);
    // The directory of the copy each source directory walked into has, its
    // path, and the mode it takes once filled.
    struct Level {
        UniqueFd Fd;
        std::string Shown;
        mode_t Mode;
    };
    std::vector<Level> levels;
    // levels mirrors the walker's depth: the bottom entry is the new root, and each entered source
    // directory pushes its copy with the mode that copy takes when left.
    levels.push_back({OpenDirectoryAt(dstParentFd, name, display), display, StagedDirectoryMode(st.st_mode)});
    Support::WalkVisitor link;
    link.Entered = [&](const Support::WalkEntry& e) {
        const std::string shown = Join(levels.back().Shown, e.Name);
        // Every copied directory is created 0700 and gets its final mode only from done, after its
        // content is linked.
        auto dir = OpenOrMakeDirectoryAt(levels.back().Fd.Get(), e.Name, shown, 0700);
        levels.push_back({std::move(dir), shown, StagedDirectoryMode(e.St.st_mode)});
        return true;
    };
    // done applies the saved mode to the innermost copy and pops it; it runs on each Left and once
    // more after the walk, for the root.
    const auto done = [&] {
        if (::fchmod(levels.back().Fd.Get(), levels.back().Mode) != 0)
            Fail(errno, "cannot set the mode of", levels.back().Shown);
        levels.pop_back();
    };
    link.Left = [&](const Support::WalkEntry&, bool) { done(); };
    link.File = [&](const Support::WalkEntry& e) {
        const std::string shown = Join(levels.back().Shown, e.Name);
        if (S_ISREG(e.St.st_mode)) {
            // linkat gives the copy a second name for the same inode, so a change to the file's
            // data through either tree shows in both.
            if (::linkat(e.ParentFd, e.Name.c_str(), levels.back().Fd.Get(), e.Name.c_str(), 0) != 0)
                Fail(errno, "cannot link", shown);
        } else if (S_ISLNK(e.St.st_mode)) {
            // Symbolic links are recreated with the same target text; entries of any other type
            // are skipped without a message.
            CopyLink(e.ParentFd, e.Name, levels.back().Fd.Get(), e.Name, shown);
        }
    };
    std::vector<std::string> left;
    Support::WalkBelow(srcFd, srcDisplay, link, left);
    done();
    // With a list to fill, mount points are handed back; without one, they fail the call after
    // everything else was linked, e.g. "'a', 'b' are mount points, left with everything on it and
    // not linked into '/dst'".
    if (mountPoints) {
        mountPoints->insert(mountPoints->end(), left.begin(), left.end());
    } else if (!left.empty()) {
        std::string names;
        for (const auto& path : left) names += (names.empty() ? "'" : ", '") + path + "'";
        Fail(EBUSY, names + (left.size() == 1 ? " is a mount point" : " are mount points") +
                        ", left with everything on it and not linked into",
             display);
    }
}

void WriteFileAt(int dstDir, const std::string& name, const std::string& display, const std::function<void(int)>& fill) {
    WriteNew(dstDir, name, display, fill);
}

std::string FullPath(const std::string& path) {
    // lexically_normal keeps a trailing separator, so the loop below removes it while leaving a
    // lone "/": "a/b/" under /x gives "/x/a/b".
    std::string s = fs::absolute(fs::path(path)).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace Orvantis::Common::InstanceLayout::FileTree
