/*
 * Copies a directory tree into a destination without following symbolic links below the source
 * root, and without following them on the way to a destination below an install root. Copy opens
 * the source, removes a link standing at the destination and opens the destination through
 * InstanceTreeFiles. CopyDir then walks each level through open directory descriptors, reaching
 * every entry with *at calls relative to its parent. Regular files are created anew, links are
 * recreated with their target text, directories are created or reused, and other kinds are
 * skipped. Destination entries missing from the source stay in place.
 */
#include "Setup.Core/Install/TreeCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Support/Cancellation.h"

namespace Setup::Core::Install::TreeCopy {
namespace {

// Reads errno when it throws, so it must be called right after the failing system call.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

// Owns one descriptor, where -1 means none. It cannot be copied, so each descriptor is closed
// exactly once.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Removes whatever stands at name in dir (a directory with its content).
void RemoveEntry(int dirFd, const std::string& name, const std::string& path) {
    // With flags 0, unlinkat removes a file or a link. A directory fails with EISDIR on Linux or
    // EPERM elsewhere and is then removed by path with remove_all.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno != EISDIR && errno != EPERM) Fail("cannot remove", path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) throw std::system_error(ec, "cannot remove '" + path + "'");
}

void CopyFile(int srcDir, int dstDir, const std::string& name, const struct stat& st, const std::string& srcPath,
              const std::string& dstPath) {
    // O_NOFOLLOW refuses a link swapped in after fstatat. O_NONBLOCK keeps the open from hanging
    // if the entry has meanwhile become a FIFO.
    Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) Fail("cannot open", srcPath);
    // A fresh file every time: an existing entry (perhaps a link or a hard
    // link to someone else's file) is unlinked, never written through.
    const mode_t mode = st.st_mode & 0777;
    // O_EXCL with O_NOFOLLOW fails with EEXIST even for a dangling link, which is why a second
    // attempt follows the removal.
    Fd out(::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0 && errno == EEXIST) {
        RemoveEntry(dstDir, name, dstPath);
        out.fd = ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (out.fd < 0) Fail("cannot create", dstPath);
    // The fast path copies at most the size fstatat saw, so data appended to the source after that
    // is not copied here.
    off_t left = st.st_size;
    bool fallback = false;
    while (left > 0 && !fallback) {
        ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t(left), 0);
        if (n < 0 && errno == EINTR) continue;
        // These errors mean copy_file_range cannot serve this pair of files. Both file offsets
        // have already advanced past anything copied, so the read/write loop resumes where it
        // stopped.
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) fallback = true;
        else if (n < 0) Fail("cannot copy", srcPath);
        else if (n == 0) break;  // the source shrank
        else left -= n;
    }
    if (fallback) {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail("cannot read", srcPath);
            if (n == 0) break;
            // write may accept only part of the buffer, so the rest is written until the chunk is
            // done.
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out.fd, buffer.data() + done, size_t(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) Fail("cannot write", dstPath);
                done += w;
            }
        }
    }
    // The umask may have narrowed the mode given at creation.
    if (::fchmod(out.fd, mode) != 0) Fail("cannot set the mode of", dstPath);
}

void CopyLink(int srcDir, int dstDir, const std::string& name, const std::string& srcPath, const std::string& dstPath) {
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
    // readlinkat neither terminates the text nor reports truncation, so a result that fills the
    // whole buffer is treated as a failure.
    if (n < 0 || size_t(n) >= target.size()) Fail("cannot read the link", srcPath);
    const std::string text(target.data(), size_t(n));
    // The target text is copied verbatim, relative or absolute, and is never resolved.
    if (::symlinkat(text.c_str(), dstDir, name.c_str()) == 0) return;
    if (errno != EEXIST) Fail("cannot create the link", dstPath);
    RemoveEntry(dstDir, name, dstPath);
    if (::symlinkat(text.c_str(), dstDir, name.c_str()) != 0) Fail("cannot create the link", dstPath);
}

// Opens (creating when needed) the directory name in dstDir, replacing a
// link or a non-directory that stands there.
int OpenDestinationDir(int dstDir, const std::string& name, mode_t mode, const std::string& dstPath) {
    // If a directory already exists, it keeps its own mode. The mode argument applies only to a
    // newly created directory, narrowed by the umask.
    if (::mkdirat(dstDir, name.c_str(), mode) != 0 && errno != EEXIST) Fail("cannot create", dstPath);
    int fd = ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // ELOOP means a link stands there and ENOTDIR means a non-directory; both are removed and
    // replaced by a fresh directory.
    if (errno != ELOOP && errno != ENOTDIR) Fail("cannot open", dstPath);
    RemoveEntry(dstDir, name, dstPath);
    if (::mkdirat(dstDir, name.c_str(), mode) != 0) Fail("cannot create", dstPath);
    fd = ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("cannot open", dstPath);
    return fd;
}

void CopyDir(int srcFd, int dstFd, int depth, std::string_view selfName, const std::string& srcPath,
             const std::string& dstPath, const std::stop_token& cancellation, const Filter& filter) {
    Support::ThrowIfCancellationRequested(cancellation);
    // fdopendir takes ownership of the descriptor it is given, and closedir closes it. A duplicate
    // is listed instead, so srcFd stays open for the fstatat and openat calls below.
    const int listFd = ::dup(srcFd);
    if (listFd < 0) Fail("cannot list", srcPath);
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        Fail("cannot list", srcPath);
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    // errno is cleared before each readdir so that the end of the list (null with errno 0) can be
    // told apart from a listing error.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Support::ThrowIfCancellationRequested(cancellation);
        struct stat st {};
        const std::string from = srcPath + "/" + name, to = dstPath + "/" + name;
        if (::fstatat(srcFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) Fail("cannot read", from);
        const bool isDir = S_ISDIR(st.st_mode);
        // The filter sees the entry before anything is made, and a rejected directory is not
        // descended. Example: source/a/b.txt yields Entry{2, "a", "b.txt", false}, and a top-level
        // entry gets an empty parent name.
        if (filter && !filter(Entry{depth, depth == 1 ? std::string_view() : selfName, name, isDir})) continue;
        if (isDir) {
            Fd child(::openat(srcFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.fd < 0) Fail("cannot open", from);
            Fd target(OpenDestinationDir(dstFd, name, st.st_mode & 0777, to));
            CopyDir(child.fd, target.fd, depth + 1, name, from, to, cancellation, filter);
        } else if (S_ISLNK(st.st_mode)) {
            CopyLink(srcFd, dstFd, name, from, to);
        } else if (S_ISREG(st.st_mode)) {
            CopyFile(srcFd, dstFd, name, st, from, to);
        }
        // Successful copies can leave errno set, for example EEXIST or a fallback error, so it is
        // cleared again before the next readdir.
        errno = 0;
    }
    if (errno != 0) Fail("cannot list", srcPath);
}

}  // namespace

void Copy(const std::string& source, const std::string& destination, std::stop_token cancellation,
          const Filter& filter) {
    // The source root is opened without O_NOFOLLOW, so a link naming the root itself is followed;
    // only entries below it are not.
    Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (src.fd < 0) Fail("cannot open", source);
    // A link where the destination belongs is replaced, not followed.
    struct stat st {};
    // A failed lstat, for instance a missing destination, skips the removal.
    if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(destination.c_str()) != 0)
        Fail("cannot remove", destination);
    // Below an install root, no link on the way to the destination is followed either.
    Support::UniqueFd destinationFd = InstanceTreeFiles::CreateDirectoryBelow(InstanceTreeFiles::InstallRootAbove(destination), destination);
    // Release hands the descriptor to Fd, which closes it when Copy returns or throws.
    Fd dst(destinationFd.Release());
    CopyDir(src.fd, dst.fd, 1, {}, source, destination, cancellation, filter);
}

size_t CountFiles(const std::string& directory) {
    size_t count = 0;
    std::error_code ec;
    // Any error ends the count quietly and returns what was counted so far, so a missing directory
    // gives 0.
    for (std::filesystem::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // is_directory follows links while the iterator does not descend into them. A link to a
        // directory is therefore counted once as a single entry, and a dangling link is counted
        // too.
        if (!it->is_directory(typeError) || it->is_symlink(typeError)) ++count;
    }
    return count;
}

}  // namespace Setup::Core::Install::TreeCopy
