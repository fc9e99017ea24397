/*
 * Replaces files whole: the content goes into a randomly named temporary file beside the target,
 * which is then owned, given its mode, flushed and renamed over the target, after which the
 * directory is flushed. A writer holds an exclusive flock on its temporary file from creation
 * until after the rename. The cleanup helpers rely on that lock: they remove only temporaries of
 * the target that they can lock themselves. Plain and no-follow writes and whole-file reads
 * complete the set.
 */
#include "Support/AtomicFile.h"

#include "Support/Beneath.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Support {
namespace {
// Carries errno in the exception, with a message such as "Cannot open /some/dir".
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
    throw std::system_error(err, std::generic_category(), what + " " + path);
}

constexpr size_t RandomSuffixLength = 12;

std::string RandomSuffix() {
    // Six random bytes make the twelve hex digits, two digits per byte.
    unsigned char b[RandomSuffixLength / 2];
    // RAND_bytes returns 1 on success; any other result throws instead of producing a guessable
    // name.
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("The system's random source failed.");
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 0xF];
    }
    return s;
}

// Removes the regular file name of dirFd (of owner, when given) when nobody
// holds a lock on it.
bool RemoveIfUnheld(int dirFd, const std::string& name, std::optional<uid_t> owner = std::nullopt) {
    // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO from blocking the open.
    // The unlink happens while the lock is held; a writer that locks afterwards sees a link count
    // of 0 and picks another name.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!owner || st.st_uid == *owner) &&
                         ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dirFd, name.c_str(), 0) == 0;
    ::close(fd);
    return removed;
}

// Temporary files of this target that a write cut off part-way (a kill, a
// power cut) left behind: "<name><suffix>.<12 hex digits>". A writer holds an
// exclusive lock on its temporary file from creation until it has been
// renamed, so one that can be locked has no writer left and is removed;
// another process writing the same target at the moment keeps its own.
int RemoveAbandonedTemporaries(int dirFd, const std::string& name, const std::string& suffix,
                               std::optional<uid_t> owner = std::nullopt) {
    // With name "unit" and suffix S, only entries of the form "unitS." followed by exactly twelve
    // lower-case hex digits match.
    const std::string prefix = name + suffix + ".";
    const int listing = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return 0;
    }
    // Names are gathered first and removed only after the listing is closed, so the directory is
    // not changed while it is being read.
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName(entry->d_name);
        if (entryName.size() == prefix.size() + RandomSuffixLength && entryName.starts_with(prefix) &&
            entryName.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos)
            abandoned.emplace_back(entryName);
    }
    ::closedir(dir);
    int removed = 0;
    for (const auto& entry : abandoned) removed += RemoveIfUnheld(dirFd, entry, owner) ? 1 : 0;
    return removed;
}

void WriteAllFd(int fd, std::string_view content, const std::string& path) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        // Short writes continue from where they stopped, and EINTR is retried.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot write", path, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}
}  // namespace

bool RemoveIfAbandonedTemporary(int dirFd, const std::string& name) {
    // The default suffix of the writer above, then its random part.
    const std::string marker = AtomicWriteOptions{}.TempSuffix + ".";
    // The name needs at least one character before the marker and the twelve digits; a name made
    // only of those is refused.
    if (name.size() <= marker.size() + RandomSuffixLength) return false;
    // Example: for a 30-character name and a marker of length m, the marker must start at 30 - 12
    // - m.
    const size_t at = name.size() - RandomSuffixLength - marker.size();
    if (name.compare(at, marker.size(), marker) != 0 ||
        name.find_first_not_of("0123456789abcdef", at + marker.size()) != std::string::npos)
        return false;
    return RemoveIfUnheld(dirFd, name);
}

// With owner set, only temporaries that belong to that user id are removed.
int RemoveAbandonedTemporariesAt(int dirFd, const std::string& name, std::optional<uid_t> owner) {
    return RemoveAbandonedTemporaries(dirFd, name, AtomicWriteOptions{}.TempSuffix, owner);
}

void RemoveAbandonedTemporariesOf(const std::string& path) {
    const std::filesystem::path target(path);
    if (!target.has_filename()) return;
    // A bare file name uses "." as its directory. The directory is opened with O_NOFOLLOW, and any
    // failure to open it simply removes nothing.
    const std::string parent = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    const int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    RemoveAbandonedTemporaries(dirFd, target.filename().string(), AtomicWriteOptions{}.TempSuffix);
    ::close(dirFd);
}

void WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view content,
                       const AtomicWriteOptions& options, const std::string& display) {
    WriteFileAtomicAt(dirFd, name, [content](const ContentSink& sink) { sink(content); }, options, display);
}

void WriteFileAtomicAt(int dirFd, const std::string& name, const ContentProducer& produce,
                       const AtomicWriteOptions& options, const std::string& display) {
    // A new file gets 0644. An existing regular file keeps its permission bits, including setuid,
    // setgid and sticky, unless Mode is given. Its owner and group are kept only when running as
    // effective uid 0, because only root can give a file to another user.
    mode_t mode = options.Mode.value_or(0644);
    std::optional<uid_t> uid = options.Uid;
    std::optional<gid_t> gid = options.Gid;
    struct stat existing {};
    // Because of AT_SYMLINK_NOFOLLOW, a link at the target name never supplies the mode or owner.
    if (::fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
        if (!options.Mode) mode = existing.st_mode & 07777;
        if (::geteuid() == 0) {
            if (!uid) uid = existing.st_uid;
            if (!gid) gid = existing.st_gid;
        }
    }

    RemoveAbandonedTemporaries(dirFd, name, options.TempSuffix);
    std::string temp;
    int fd = -1;
    // There are up to eight tries; O_EXCL turns a name collision into EEXIST and another try,
    // while any other error fails at once. The file is created 0600 and gets its final mode only
    // after it is filled.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = name + options.TempSuffix + "." + RandomSuffix();
        fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) Fail("Cannot create", display + options.TempSuffix, errno);
        // Locked until renamed (see RemoveAbandonedTemporaries). Another
        // writer of the target may have taken it for abandoned in the instant
        // before the lock: then it is, or is about to be, gone; take another.
        struct stat st {};
        // A link count of 0 means a cleaner unlinked the file between openat and flock, so writing
        // to it would be lost.
        if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    // Reported as EEXIST once all eight tries have failed.
    if (fd < 0) Fail("Cannot create", display + options.TempSuffix, EEXIST);

    try {
        constexpr std::size_t BufferBytes = 64 * 1024;
        std::string buffer;
        buffer.reserve(BufferBytes);
        produce([&](std::string_view piece) {
            // Example: with 60 KiB buffered and a 10 KiB piece arriving, the buffer is written
            // first and the piece starts a new buffer. A piece of 64 KiB or more is written
            // directly after the flushed buffer, so order is kept.
            if (buffer.size() + piece.size() > BufferBytes) {
                WriteAllFd(fd, buffer, display);
                buffer.clear();
            }
            if (piece.size() >= BufferBytes) WriteAllFd(fd, piece, display);
            else buffer += piece;
        });
        WriteAllFd(fd, buffer, display);
        // An id of -1 leaves that part of the ownership unchanged.
        if ((uid || gid) && ::fchown(fd, uid.value_or(static_cast<uid_t>(-1)), gid.value_or(static_cast<gid_t>(-1))) != 0)
            Fail("Cannot set the owner of", display, errno);
        if (::fchmod(fd, mode) != 0) Fail("Cannot set the mode of", display, errno);
        // The data is flushed before the rename, so the target name never points at content that
        // is not yet on disk.
        if (::fsync(fd) != 0) Fail("Cannot flush", display, errno);
        if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) Fail("Cannot replace", display, errno);
    } catch (...) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        ::close(fd);
        // The temporary is removed and closed before rethrowing, so a failed write leaves the
        // target as it was.
        throw;
    }
    ::close(fd);  // after the rename: the lock guards the temporary name; the data is flushed
    ::fsync(dirFd);
}

void WriteFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& options) {
    WriteFileAtomic(path, [content](const ContentSink& sink) { sink(content); }, options);
}

void WriteFileAtomic(const std::string& path, const ContentProducer& produce, const AtomicWriteOptions& options) {
    std::filesystem::path target(path);
    // A path with no directory part is written in the current directory.
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) Fail("Cannot open", dir.string(), errno);
    // The directory descriptor is closed on both the success path and the failure path.
    try {
        WriteFileAtomicAt(dfd, target.filename().string(), produce, options, path);
    } catch (...) {
        ::close(dfd);
        throw;
    }
    ::close(dfd);
}

void WriteFileNoFollow(const std::string& path, std::string_view content, mode_t mode) {
    // O_TRUNC rewrites the file in place, so a reader can see it part-written. O_NOFOLLOW refuses
    // a link as the last component, and mode applies only when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) Fail("Cannot open", path, errno);
    try {
        WriteAllFd(fd, content, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A close error is reported, because some write errors surface only at close.
    if (::close(fd) != 0) Fail("Cannot close", path, errno);
}

namespace {
// Takes ownership of fd and closes it on every path, the error path included, and reads until end
// of file.
std::string ReadAllFd(int fd, const std::string& path) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            Fail("Cannot read", path, err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}
}  // namespace

std::string ReadFile(const std::string& path) {
    // Unlike ReadFileNoFollow, this follows a link at the path.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("Cannot open", path, errno);
    return ReadAllFd(fd, path);
}

std::string ReadFileNoFollow(const std::string& path) { return ReadRegularFile(path); }

}  // namespace Support
