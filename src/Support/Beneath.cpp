/*
 * Works on files and directories strictly beneath a held directory descriptor. Each relative path
 * is split into components, refusing a leading "/" and any "..", and walked one openat at a time
 * with O_NOFOLLOW, so no link met on the way is followed. BeneathRoot keeps the root descriptor
 * and its display path; OpenParent is the shared step that reads, writes, removals, renames, stats
 * and ownership changes go through, yielding the last directory's descriptor and the leaf name.
 * Walk descends held directories, stops at mount points and collects them, and RemoveTreeAt and
 * HandOverTreeAt build on it. Further helpers read with a size cap or only a tail, judge by birth
 * time against a recorded install start whether a file was someone else's, and copy files keeping
 * their holes; every error is thrown as std::system_error carrying errno and a message naming the
 * path.
 */
#include "Support/Beneath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Support {
namespace {
// The generic category lets callers compare e.code() with std::errc values, as TryRead and
// TryOpenParent do for a missing file.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
    throw std::system_error(err, std::generic_category(), what + " " + path);
}

// The components of a relative path; "", "." and ".." are refused so that a
// walk never leaves the directory it starts from.
std::vector<std::string> Components(std::string_view rel, const std::string& display) {
    // Empty pieces and "." are skipped, so "a//./b/" gives {"a", "b"} and "" or "." gives no
    // parts; callers treat no parts as the root itself or as an error.
    std::vector<std::string> parts;
    if (!rel.empty() && rel.front() == '/') Fail("Not a relative path:", display, EINVAL);
    size_t pos = 0;
    // The <= lets the piece after the last slash be examined too; for an empty rel the loop runs
    // once on an empty piece.
    while (pos <= rel.size()) {
        size_t next = rel.find('/', pos);
        if (next == std::string_view::npos) next = rel.size();
        std::string_view part = rel.substr(pos, next - pos);
        // Refused wherever it appears, even where a lexical reading would stay inside, as in
        // "a/../b".
        if (part == "..") Fail("Leaves its directory:", display, EINVAL);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        pos = next + 1;
    }
    return parts;
}

// O_DIRECTORY with O_NOFOLLOW makes a link or a non-directory at name fail instead of being
// opened; the result tests false on failure and errno is left for the caller to report.
UniqueFd OpenDirAt(int dirFd, const std::string& name) {
    return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Checks the descriptor already opened, so the check applies to the very file that will be read or
// written, not to whatever the name points to later.
void RequireRegular(int fd, const std::string& display) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) Fail("Cannot read", display, errno);
    if (!S_ISREG(st.st_mode)) Fail("Not a regular file:", display, EINVAL);
}

// Opens the directory name in dirFd; with create, makes it first when it is
// missing, with mode and owner set on its descriptor. It is made with its
// permission bits already (never more than mode): a run killed before the
// mode is set leaves the directory a rerun finds as it would have made it,
// and a rerun keeps a directory that exists as it is.
UniqueFd OpenOrMakeDirAt(int dirFd, const std::string& name, bool create, mode_t mode, std::optional<uid_t> uid,
                         std::optional<gid_t> gid, const std::string& display) {
    UniqueFd dir = OpenDirAt(dirFd, name);
    // Only a missing entry with create set leads to mkdirat; any other failure falls through to
    // the throw below with openat's errno.
    if (!dir && errno == ENOENT && create) {
        // EEXIST is accepted: another process made the directory between the open and mkdirat, and
        // it is simply opened.
        if (::mkdirat(dirFd, name.c_str(), mode & 0777) != 0 && errno != EEXIST) Fail("Cannot create", display, errno);
        dir = OpenDirAt(dirFd, name);
        // Owner and mode are applied only on this path, whenever the open follows mkdirat, even
        // when mkdirat met EEXIST; a directory found open at the first try keeps its own.
        if (dir) {
            if ((uid || gid) &&
                ::fchown(dir.Get(), uid.value_or(static_cast<uid_t>(-1)), gid.value_or(static_cast<gid_t>(-1))) != 0)
                Fail("Cannot set the owner of", display, errno);
            // Set after the owner because a chown may clear set-user-ID and set-group-ID bits;
            // fchmod also restores any bits the umask took at mkdirat.
            if (::fchmod(dir.Get(), mode) != 0) Fail("Cannot set the mode of", display, errno);
        }
    }
    if (!dir) Fail("Cannot open", display, errno);
    return dir;
}

// "a/" with "b" gives "a/b", "a" with "b" gives "a/b", and an empty display gives just "b".
std::string Join(const std::string& display, const std::string& name) {
    if (display.empty()) return name;
    return display.back() == '/' ? display + name : display + "/" + name;
}

// The names in the held directory dirFd with their kind (d_type, or lstat's
// when the file system gives none); "." and ".." left out.
std::vector<std::pair<std::string, mode_t>> ListAt(int dirFd, const std::string& display) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a fresh
    // descriptor of "." is opened and dirFd stays with the caller.
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) Fail("Cannot list", display, errno);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        // Saved first because close may overwrite errno.
        int error = errno;
        ::close(copy);
        Fail("Cannot list", display, error);
    }
    std::vector<std::pair<std::string, mode_t>> entries;
    // readdir returns null both at the end and on error; only a nonzero errno afterwards tells
    // them apart, so it is cleared before each call.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        // Any type other than directory, link or regular file is recorded as 0 unless the file
        // system gave none at all.
        mode_t kind = d->d_type == DT_DIR ? S_IFDIR : d->d_type == DT_LNK ? S_IFLNK : d->d_type == DT_REG ? S_IFREG : 0;
        if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            // When the entry vanished before fstatat, its kind stays 0.
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) kind = st.st_mode & S_IFMT;
        }
        entries.emplace_back(std::move(name), kind);
        // Cleared again because fstatat may have set errno for an entry that is still listed.
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) Fail("Cannot list", display, error);
    return entries;
}

// Regular file reads block as usual once it is known not to be a FIFO.
void ClearNonBlocking(int fd) {
    // The opens use O_NONBLOCK so that a FIFO at the name cannot make open wait; once the file is
    // known to be regular the flag is dropped. Failures of fcntl are ignored.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
}  // namespace

// Self-assignment is skipped; otherwise the held descriptor is closed before the other one's is
// taken.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// The root path itself is resolved as usual; only what lies beneath it is walked without following
// links. Trailing slashes are trimmed: "/srv//" becomes "/srv", while "/" stays "/".
BeneathRoot::BeneathRoot(const std::string& rootPath)
    : fd_(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path_(rootPath) {
    if (!fd_) Fail("Cannot open", rootPath, errno);
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

// The display path is kept exactly as passed, without trimming.
BeneathRoot::BeneathRoot(UniqueFd directory, std::string displayPath)
    : fd_(std::move(directory)), path_(std::move(displayPath)) {}

// rel is shown as given: with path_ "/srv" and rel "a/b" the result is "/srv/a/b"; with path_ "/"
// it is "/a/b".
std::string BeneathRoot::Display(std::string_view rel) const {
    if (rel.empty()) return path_;
    return path_ == "/" ? "/" + std::string(rel) : path_ + "/" + std::string(rel);
}

std::pair<UniqueFd, std::string> BeneathRoot::OpenParent(std::string_view rel, bool create, mode_t mode,
                                                         std::optional<uid_t> uid, std::optional<gid_t> gid) const {
    auto display = Display(rel);
    auto parts = Components(rel, display);
    // A path naming nothing, such as "" or "./", has no leaf to return.
    if (parts.empty()) Fail("No file named in", display, EINVAL);
    std::string leaf = parts.back();
    parts.pop_back();
    // The root descriptor is duplicated so the walk can replace dir step by step without ever
    // closing fd_.
    UniqueFd dir(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) Fail("Cannot open", path_, errno);
    // Each move assignment closes the previous directory's descriptor; for "a/b/c" the result
    // holds "a/b" and the leaf "c". With create, missing directories on the way are made with mode
    // and owner.
    for (const auto& part : parts) dir = OpenOrMakeDirAt(dir.Get(), part, create, mode, uid, gid, display);
    return {std::move(dir), std::move(leaf)};
}

UniqueFd BeneathRoot::OpenDirectory(std::string_view rel) const {
    // An empty path means the root itself, returned as an independent duplicate the caller may
    // close.
    if (Components(rel, Display(rel)).empty()) {
        UniqueFd dup(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
        if (!dup) Fail("Cannot open", path_, errno);
        return dup;
    }
    auto [parent, leaf] = OpenParent(rel);
    // The leaf is only opened, never made; a link or non-directory there throws.
    return OpenOrMakeDirAt(parent.Get(), leaf, false, 0, {}, {}, Display(rel));
}

void BeneathRoot::CreateDirectories(std::string_view rel, mode_t mode, std::optional<uid_t> uid,
                                    std::optional<gid_t> gid) const {
    // Every missing component, the leaf included, is made with the same mode and owner; existing
    // ones are left as they are.
    if (Components(rel, Display(rel)).empty()) return;
    auto [parent, leaf] = OpenParent(rel, true, mode, uid, gid);
    OpenOrMakeDirAt(parent.Get(), leaf, true, mode, uid, gid, Display(rel));
}

UniqueFd BeneathRoot::OpenRegular(std::string_view rel) const {
    auto [parent, leaf] = OpenParent(rel);
    // O_NOCTTY keeps a terminal at the name from becoming the controlling terminal; anything but a
    // regular file is refused right after opening.
    UniqueFd fd(::openat(parent.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) Fail("Cannot open", Display(rel), errno);
    RequireRegular(fd.Get(), Display(rel));
    ClearNonBlocking(fd.Get());
    return fd;
}

std::string BeneathRoot::Read(std::string_view rel, std::size_t cap) const {
    UniqueFd fd = OpenRegular(rel);
    return ReadCapped(fd.Get(), cap, Display(rel));
}

// A missing file and a missing directory on the way both give none; every other error, a size over
// cap included, is rethrown.
std::optional<std::string> BeneathRoot::TryRead(std::string_view rel, std::size_t cap) const {
    try {
        return Read(rel, cap);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

std::string BeneathRoot::ReadTail(std::string_view rel, std::size_t maxBytes) const {
    UniqueFd fd = OpenRegular(rel);
    return ReadTailOf(fd.Get(), maxBytes, Display(rel));
}

void BeneathRoot::WriteAtomic(std::string_view rel, std::string_view content, const AtomicWriteOptions& options) const {
    // The producer calls the sink once with the whole content; content is a view and is used only
    // during this call.
    WriteAtomic(rel, [content](const ContentSink& sink) { sink(content); }, options);
}

void BeneathRoot::WriteAtomic(std::string_view rel, const ContentProducer& produce,
                              const AtomicWriteOptions& options) const {
    // Parent directories must already exist, since OpenParent is called without create.
    auto [parent, leaf] = OpenParent(rel);
    WriteFileAtomicAt(parent.Get(), leaf, produce, options, Display(rel));
}

UniqueFd BeneathRoot::OpenAppend(std::string_view rel, mode_t mode) const {
    auto [parent, leaf] = OpenParent(rel);
    // A missing file is made with mode (less the umask); O_NOFOLLOW refuses a link at the leaf,
    // and an existing non-regular file is refused after opening.
    UniqueFd fd(::openat(parent.Get(), leaf.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) Fail("Cannot open", Display(rel), errno);
    RequireRegular(fd.Get(), Display(rel));
    ClearNonBlocking(fd.Get());
    return fd;
}

namespace {

// The parent of rel and its last component; none when a component on the way
// is missing.
std::optional<std::pair<UniqueFd, std::string>> TryOpenParent(const BeneathRoot& root, std::string_view rel) {
    // Any other failure on the way, such as a link or a non-directory as a component, is rethrown.
    try {
        return root.OpenParent(rel);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

}  // namespace

bool BeneathRoot::Remove(std::string_view rel, bool directory) const {
    auto at = TryOpenParent(*this, rel);
    if (!at) return false;
    // With directory set, unlinkat only removes an empty directory.
    if (::unlinkat(at->first.Get(), at->second.c_str(), directory ? AT_REMOVEDIR : 0) == 0) return true;
    // Gone already counts as nothing removed, not as an error.
    if (errno == ENOENT) return false;
    Fail("Cannot remove", Display(rel), errno);
}

// flags go straight to renameat2; both sides are resolved beneath the root, and a failure names
// only the source.
void BeneathRoot::Rename(std::string_view from, std::string_view to, unsigned flags) const {
    auto [fromDir, fromLeaf] = OpenParent(from);
    auto [toDir, toLeaf] = OpenParent(to);
    if (::renameat2(fromDir.Get(), fromLeaf.c_str(), toDir.Get(), toLeaf.c_str(), flags) != 0)
        Fail("Cannot rename", Display(from), errno);
}

bool BeneathRoot::RemoveTree(std::string_view rel) const {
    auto at = TryOpenParent(*this, rel);
    if (!at) return false;
    // Returns false when nothing is there; otherwise the walk removes what it can and RemoveTreeAt
    // reports mount points met below.
    return RemoveTreeAt(at->first.Get(), at->second, Display(rel));
}

std::vector<std::string> BeneathRoot::HandOver(std::string_view rel, uid_t uid, gid_t gid,
                                               std::vector<std::string>* mountPoints) const {
    // The directory must exist; it is opened without following a link and handed over through its
    // descriptor.
    UniqueFd dir = OpenDirectory(rel);
    return HandOverTreeAt(dir.Get(), uid, gid, Display(rel), mountPoints);
}

std::optional<struct stat> BeneathRoot::Stat(std::string_view rel) const {
    struct stat st {};
    // The root itself is stat'ed through its descriptor.
    if (Components(rel, Display(rel)).empty()) {
        if (::fstat(fd_.Get(), &st) != 0) Fail("Cannot read", path_, errno);
        return st;
    }
    auto at = TryOpenParent(*this, rel);
    if (!at) return std::nullopt;
    // AT_SYMLINK_NOFOLLOW: a link at the leaf is reported as the link itself.
    if (::fstatat(at->first.Get(), at->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    Fail("Cannot read", Display(rel), errno);
}

void BeneathRoot::SetOwnerAndMode(std::string_view rel, std::optional<uid_t> uid, std::optional<gid_t> gid,
                                  std::optional<mode_t> mode) const {
    UniqueFd fd;
    if (Components(rel, Display(rel)).empty()) {
        fd = OpenDirectory(rel);
    } else {
        // Setting an empty path works on the root through a fresh descriptor of it.
        auto [parent, leaf] = OpenParent(rel);
        // O_PATH first: a device or FIFO planted there is never opened.
        UniqueFd probe(::openat(parent.Get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!probe) Fail("Cannot open", Display(rel), errno);
        struct stat st {};
        if (::fstat(probe.Get(), &st) != 0) Fail("Cannot read", Display(rel), errno);
        // Only regular files and directories are changed; a link at the leaf is refused here since
        // O_PATH with O_NOFOLLOW holds the link itself.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) Fail("Not a regular file or directory:", Display(rel), EINVAL);
        fd = UniqueFd(::openat(parent.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) Fail("Cannot open", Display(rel), errno);
        struct stat again {};
        // Device and inode must match what the probe saw; a name swapped between the two opens
        // makes the call fail with EAGAIN rather than change another file.
        if (::fstat(fd.Get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
            Fail("Changed while opened:", Display(rel), EAGAIN);
    }
    // -1 for an unset id leaves that id as it is.
    if ((uid || gid) && ::fchown(fd.Get(), uid.value_or(static_cast<uid_t>(-1)), gid.value_or(static_cast<gid_t>(-1))) != 0)
        Fail("Cannot set the owner of", Display(rel), errno);
    // Applied after the owner because a chown may clear set-user-ID and set-group-ID bits.
    if (mode && ::fchmod(fd.Get(), *mode) != 0) Fail("Cannot set the mode of", Display(rel), errno);
}

// Purely lexical, no link is resolved: root "/srv" with target "/srv/a/b" gives "a/b", target
// "/srv" gives "", target "/etc/x" gives none.
std::optional<std::string> RelativeBelow(const std::string& root, const std::string& target) {
    namespace fs = std::filesystem;
    auto r = fs::path(root).lexically_normal();
    auto t = fs::path(target).lexically_normal();
    auto rel = t.lexically_relative(r);
    // Empty when no relative path can be formed, such as between an absolute and a relative path.
    if (rel.empty()) return std::nullopt;
    auto first = *rel.begin();
    if (first == "..") return std::nullopt;
    if (rel == ".") return std::string();
    return rel.string();
}

// When path lies strictly below trustedRoot, every component under the root is walked without
// following links: ("/srv", "/srv/a/b") gives root "/srv" with "a/b". Otherwise the parent is
// opened as usual and only the file name is walked: "/etc/x" gives "/etc" with "x", "x" gives "."
// with "x", and a path ending in "/" gives an empty name that later calls refuse.
std::pair<BeneathRoot, std::string> OpenBeneath(const std::string& trustedRoot, const std::string& path) {
    if (!trustedRoot.empty())
        if (auto rel = RelativeBelow(trustedRoot, path); rel && !rel->empty())
            return {BeneathRoot(trustedRoot), *rel};
    namespace fs = std::filesystem;
    fs::path p(path);
    auto dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    return {BeneathRoot(dir.string()), p.filename().string()};
}

UniqueFd OpenRegularNoFollow(const std::string& path) {
    // The full path is resolved as usual except its final component, which must not be a link.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) Fail("Cannot open", path, errno);
    RequireRegular(fd.Get(), path);
    ClearNonBlocking(fd.Get());
    return fd;
}

std::string ReadRegularFile(const std::string& path, std::size_t cap) {
    UniqueFd fd = OpenRegularNoFollow(path);
    return ReadCapped(fd.Get(), cap, path);
}

std::string ReadCapped(int fd, std::size_t cap, const std::string& display) {
    struct stat st {};
    // A file already larger than cap is refused before any read; a failed fstat leaves st zeroed
    // and the loop's own check applies.
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > cap)
        Fail("Too large to read:", display, EFBIG);
    std::string data;
    // Reading starts at the descriptor's current offset.
    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot read", display, errno);
        }
        if (n == 0) break;
        // Checked again on each chunk because a file can grow while read or report size 0; a 20
        // MiB file against a 16 MiB cap fails with EFBIG.
        if (data.size() + static_cast<size_t>(n) > cap) Fail("Too large to read:", display, EFBIG);
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

std::string ReadTailOf(int fd, std::size_t maxBytes, const std::string& display) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) Fail("Cannot read", display, errno);
    off_t start = 0;
    // With size 1000 and maxBytes 100 reading starts at 900; a file no larger than maxBytes is
    // read from 0.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes)
        start = st.st_size - static_cast<off_t>(maxBytes);
    if (::lseek(fd, start, SEEK_SET) < 0) Fail("Cannot read", display, errno);
    std::string data;
    char buf[65536];
    while (data.size() < maxBytes) {
        // Each read asks only for what is left, so the result never exceeds maxBytes even when the
        // file grew after fstat.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot read", display, errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

namespace {
// Where the held directory dirFd lies: its mount and device, to tell a mount
// point met below it.
struct Place {
    // The mount id is used only when the kernel reported STATX_MNT_ID in stx_mask.
    bool HasMountId = false;
    std::uint64_t MountId = 0;
    std::uint32_t Major = 0, Minor = 0;
};

// Examines the descriptor itself through AT_EMPTY_PATH; mountRoot is set only when the kernel both
// supports the attribute and reports it set. On failure none is returned with statx's errno.
std::optional<Place> PlaceOf(int fd, bool& mountRoot) {
    struct statx at {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &at) != 0)
        return std::nullopt;
    mountRoot = (at.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (at.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return Place{(at.stx_mask & STATX_MNT_ID) != 0, at.stx_mnt_id, at.stx_dev_major, at.stx_dev_minor};
}

// Whether the entry held by fd is the root of a mount (a file system, or a
// bind mount of part of one or of a file, mounted there) rather than part of
// the mount of its directory: the kernel's mount-root attribute, else another
// mount id or device than the directory's.
bool IsMountRoot(const Place& directory, int fd) {
    bool root = false;
    const auto self = PlaceOf(fd, root);
    // An entry that cannot be examined is taken as not a mount root.
    if (!self) return false;
    if (root) return true;
    if (self->HasMountId && directory.HasMountId && self->MountId != directory.MountId) return true;
    return self->Major != directory.Major || self->Minor != directory.Minor;
}

// Entry and Below call each other to recurse; mount points from the whole walk go into the one
// shared list.
struct Walk {
    const WalkVisitor& Visit;
    std::vector<std::string>& MountPoints;

    // One entry of the held directory dirFd (at place); false when a mount
    // point was left at or below it; none when nothing was there.
    std::optional<bool> Entry(int dirFd, const Place& place, const std::string& name, const std::string& shown) {
        // O_PATH holds the entry without opening it for reading, so a device or FIFO is never
        // opened, and with O_NOFOLLOW a link is held as itself. An entry removed since listing
        // gives none.
        UniqueFd held(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!held) {
            if (errno == ENOENT) return std::nullopt;
            Fail("Cannot open", shown, errno);
        }
        // A mount point is recorded once and never entered; false tells every directory above it
        // that something stayed.
        if (IsMountRoot(place, held.Get())) {
            if (std::find(MountPoints.begin(), MountPoints.end(), shown) == MountPoints.end())
                MountPoints.push_back(shown);
            return false;
        }
        struct stat st {};
        if (::fstat(held.Get(), &st) != 0) Fail("Cannot read", shown, errno);
        // Links, devices and other non-directories reach File with the O_PATH descriptor and their
        // stat.
        if (!S_ISDIR(st.st_mode)) {
            if (Visit.File) Visit.File(WalkEntry{dirFd, name, shown, held.Get(), st});
            return true;
        }
        // Entered through the descriptor just checked: what was looked at is
        // what is walked.
        UniqueFd dir(::openat(held.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) Fail("Cannot open", shown, errno);
        const WalkEntry entry{dirFd, name, shown, dir.Get(), st};
        // When Entered declines, the contents and Left are skipped and the entry counts as clean.
        if (Visit.Entered && !Visit.Entered(entry)) return true;
        const bool clean = Below(dir.Get(), shown);
        // Left learns whether everything below stayed free of mount points; RemoveTreeAt removes a
        // directory only then.
        if (Visit.Left) Visit.Left(entry, clean);
        return clean;
    }

    bool Below(int dirFd, const std::string& display) {
        bool ignored = false;
        const auto place = PlaceOf(dirFd, ignored);
        // Without the directory's own place, no entry could be compared against it.
        if (!place) Fail("Cannot read", display, errno);
        bool clean = true;
        // The listed kind is not used: each entry is examined again through its held descriptor.
        // The loop keeps going after a mount point so every one is collected.
        for (const auto& [name, kind] : ListAt(dirFd, display)) {
            (void)kind;
            if (Entry(dirFd, *place, name, Join(display, name)) == false) clean = false;
        }
        return clean;
    }
};
}  // namespace

bool IsMountPointAt(int dirFd, const std::string& name) {
    bool ignored = false;
    const auto place = PlaceOf(dirFd, ignored);
    // A directory that cannot be examined, or a name that cannot be opened, counts as no mount
    // point.
    if (!place) return false;
    const UniqueFd held(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return held && IsMountRoot(*place, held.Get());
}

bool WalkBelow(int dirFd, const std::string& display, const WalkVisitor& visit,
               std::vector<std::string>& mountPoints) {
    // Walks only the contents; no callback is made for dirFd itself.
    return Walk{visit, mountPoints}.Below(dirFd, display);
}

std::optional<bool> WalkEntryAt(int dirFd, const std::string& name, const std::string& display,
                                const WalkVisitor& visit, std::vector<std::string>& mountPoints) {
    bool ignored = false;
    const auto place = PlaceOf(dirFd, ignored);
    if (!place) Fail("Cannot read", display, errno);
    // Walks the single entry name of dirFd, shown as display, reaching its contents when it is a
    // directory.
    return Walk{visit, mountPoints}.Entry(dirFd, *place, name, display);
}

bool RemoveTreeAt(int dirFd, const std::string& name, const std::string& display,
                  std::vector<std::string>* mountPoints) {
    std::vector<std::string> left;
    WalkVisitor remove;
    remove.File = [&](const WalkEntry& e) {
        // Already gone counts as removed.
        if (::unlinkat(e.ParentFd, e.Name.c_str(), 0) == 0 || errno == ENOENT) return;
        const int error = errno;
        // Made a directory since it was looked at: walked as one.
        struct stat now {};
        if ((error == EISDIR || error == EPERM) && ::fstatat(e.ParentFd, e.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(now.st_mode)) {
            // Its contents are removed through the same visitor and list; the result is not needed
            // since Left already handles the directory.
            WalkEntryAt(e.ParentFd, e.Name, e.Shown, remove, left);
            return;
        }
        Fail("Cannot remove", e.Shown, error);
    };
    remove.Left = [&](const WalkEntry& e, bool clean) {
        // A directory with a mount point below it is kept, as is every directory above it.
        if (clean && ::unlinkat(e.ParentFd, e.Name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            Fail("Cannot remove", e.Shown, errno);
    };
    // False only when nothing was at name.
    const bool found = WalkEntryAt(dirFd, name, display, remove, left).has_value();
    // With a list, mount points are passed on quietly; without one, the call throws EBUSY naming
    // all of them, as "a/m1, a/m2", after the rest was removed.
    if (mountPoints) {
        mountPoints->insert(mountPoints->end(), left.begin(), left.end());
    } else if (!left.empty()) {
        std::string names;
        for (const auto& path : left) names += (names.empty() ? "" : ", ") + path;
        Fail("Another file system is mounted at " + names + ", which is left with everything on it, and so is",
             display, EBUSY);
    }
    return found;
}

namespace {
struct timespec ProcessStart() {
    // The clock file systems take their timestamps from.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}
// Guards installBegan, which SetInstallBegan and InstallBegan may touch from different threads.
std::mutex installBeganGate;
// Until SetInstallBegan moves it, the mark is the time the process started.
struct timespec installBegan = ProcessStart();
}  // namespace

void SetInstallBegan(const struct timespec& since) {
    std::lock_guard lock(installBeganGate);
    installBegan = since;
}

struct timespec InstallBegan() {
    std::lock_guard lock(installBeganGate);
    return installBegan;
}

bool IsForeignFile(int fd, const struct stat& st, uid_t uid) {
    // A file already owned by uid is never foreign.
    if (st.st_uid == uid) return false;
    // A file of another owner with more than one link is always foreign.
    if (st.st_nlink > 1) return true;
    // Links and other non-regular files of another owner are not judged foreign here.
    if (!S_ISREG(st.st_mode)) return false;
    struct statx born {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) != 0) return true;
    // A birth time the file system cannot give makes the file foreign.
    if ((born.stx_mask & STATX_BTIME) == 0) return true;
    // Born at or before the note: not this install's.
    const struct timespec began = InstallBegan();
    // With the mark at 100 s 500 ns, a birth at 100 s 400 ns or 99 s is foreign, one at 100 s 600
    // ns or 101 s is not.
    if (born.stx_btime.tv_sec != began.tv_sec) return born.stx_btime.tv_sec < began.tv_sec;
    return static_cast<long>(born.stx_btime.tv_nsec) <= began.tv_nsec;
}

std::optional<uid_t> AccountOwning(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) Fail("Cannot read", "a directory", errno);
    // A root-owned directory gives none, so no account is taken to own it.
    if (st.st_uid == 0) return std::nullopt;
    return st.st_uid;
}

std::vector<std::string> HandOverTreeAt(int dirFd, uid_t uid, gid_t gid, const std::string& display,
                                        std::vector<std::string>* mountPoints) {
    // Only into a directory uid could already write can it have linked a file
    // of someone else's: in any other, only root put names. Judged on what
    // the walk saw of each directory as it met it, and each directory is
    // handed over only after everything in it (after the walk left it): one
    // uid could not write stays closed to it while it is walked, so no name
    // appears there that root did not put there (a root-only file of one
    // name moved in from elsewhere, for one).
    const auto writable = [&](const struct stat& dir) {
        // Only the owner, any user through the other bits, or the group gid through the group bits
        // count; supplementary groups of uid are not consulted.
        return dir.st_uid == uid || (dir.st_mode & S_IWOTH) != 0 || (dir.st_gid == gid && (dir.st_mode & S_IWGRP) != 0);
    };
    const auto give = [&](int fd, const std::string& shown) {
        if (::fchown(fd, uid, gid) != 0) Fail("Cannot set the owner of", shown, errno);
    };
    struct stat top {};
    if (::fstat(dirFd, &top) != 0) Fail("Cannot read", display, errno);
    // A stack of judgments: the top directory's first, one pushed as each directory is entered and
    // popped as it is left, so back() always judges the directory holding the current file.
    std::vector<bool> open{writable(top)};

    std::vector<std::string> leftAlone, mounts;
    WalkVisitor handOver;
    handOver.Entered = [&](const WalkEntry& e) {
        open.push_back(writable(e.St));
        // Always true, so every directory is walked.
        return true;
    };
    // The directory the walk held and judged: what was walked is what is given.
    handOver.Left = [&](const WalkEntry& e, bool) {
        // Popped before the give so the directory is handed over only after everything in it.
        open.pop_back();
        give(e.Fd, e.Shown);
    };
    handOver.File = [&](const WalkEntry& e) {
        // Devices, FIFOs and sockets keep their owner and are not reported.
        if (!S_ISREG(e.St.st_mode) && !S_ISLNK(e.St.st_mode)) return;
        // Where uid could write, IsForeignFile decides; in a directory closed to uid only a
        // multiply linked file of another owner is skipped. Skipped files are returned to the
        // caller.
        if (open.back() ? IsForeignFile(e.Fd, e.St, uid) : e.St.st_nlink > 1 && e.St.st_uid != uid) {
            leftAlone.push_back(e.Shown);
            return;
        }
        // The file held by the walk: what was checked is what is changed.
        if (::fchownat(e.Fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            Fail("Cannot set the owner of", e.Shown, errno);
    };
    WalkBelow(dirFd, display, handOver, mounts);
    // The top directory is handed over last.
    give(dirFd, display);
    if (mountPoints) mountPoints->insert(mountPoints->end(), mounts.begin(), mounts.end());
    else leftAlone.insert(leftAlone.end(), mounts.begin(), mounts.end());
    return leftAlone;
}

namespace {
// Writes all of len bytes of in at inAt to out at outAt: in the kernel where
// it can, else by preads and pwrites.
void CopyRange(int in, off_t inAt, int out, off_t outAt, off_t len, const std::string& display) {
    bool kernel = true;
    while (len > 0 && kernel) {
        // copy_file_range advances inAt and outAt itself; each call asks for at most 1 GiB.
        ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, static_cast<size_t>(std::min<off_t>(len, off_t{1} << 30)), 0);
        if (n > 0) {
            len -= n;
            continue;
        }
        if (n == 0) return;  // the source shrank
        if (errno == EINTR) continue;
        // These errors mean the kernel cannot copy between these files, so the rest goes through
        // the buffer from the offsets reached.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) Fail("Cannot copy to", display, errno);
        kernel = false;
    }
    char buffer[1 << 16];
    while (len > 0) {
        // pread and pwrite leave both file offsets unmoved; the positions are tracked in inAt and
        // outAt.
        ssize_t n = ::pread(in, buffer, static_cast<size_t>(std::min<off_t>(len, sizeof buffer)), inAt);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("Cannot read the source of", display, errno);
        if (n == 0) return;
        // Partial writes are repeated until the whole chunk is written.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(out, buffer + done, static_cast<size_t>(n - done), outAt);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) Fail("Cannot write", display, errno);
            done += w;
            outAt += w;
        }
        inAt += n;
        len -= n;
    }
}
}  // namespace

void CopyKeepingHoles(int in, int out, const std::string& display) {
    struct stat st {};
    if (::fstat(in, &st) != 0) Fail("Cannot read the source of", display, errno);
    // A pipe or other non-regular source is copied by plain reads until its end, with no hole
    // handling.
    if (!S_ISREG(st.st_mode)) {
        char buffer[1 << 16];
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail("Cannot read the source of", display, errno);
            if (n == 0) return;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) Fail("Cannot write", display, errno);
                done += w;
            }
        }
    }
    // Copying runs from the input's current offset to the output's current offset, keeping the
    // same distances between them.
    const off_t start = ::lseek(in, 0, SEEK_CUR);
    const off_t outStart = ::lseek(out, 0, SEEK_CUR);
    if (start < 0 || outStart < 0) Fail("Cannot copy to", display, errno);
    // An input offset already past the size copies nothing.
    const off_t end = std::max(start, st.st_size);
    for (off_t at = start; at < end;) {
        // ENXIO means no data lies at or after at: only a hole remains.
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) data = at;                // no hole support: all data
        if (data >= end) break;
        // The end of the data run found; a virtual hole always sits at the end of the file.
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        // With data at 0..4096 and 8192..10000 and a hole between, two ranges are written at the
        // same distances from outStart and the gap stays unwritten, so the output keeps the hole.
        CopyRange(in, data, out, outStart + (data - start), hole - data, display);
        at = hole;
    }
    // The size carries a trailing hole; data already copied is not touched.
    struct stat now {};
    if (::fstat(out, &now) != 0) Fail("Cannot write", display, errno);
    // Only extends: data at the first 4 KiB of a 1 MiB file leaves the output short, and ftruncate
    // brings it to 1 MiB; a longer output is never cut.
    if (now.st_size < outStart + (end - start) && ::ftruncate(out, outStart + (end - start)) != 0)
        Fail("Cannot write", display, errno);
    ::lseek(in, end, SEEK_SET);
    ::lseek(out, outStart + (end - start), SEEK_SET);
}

}  // namespace Support
