#include "Support/AtomicFile.h"

#include "Support/Beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Support {
namespace {
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
    throw std::system_error(err, std::generic_category(), what + " " + path);
}

std::string RandomSuffix() {
    unsigned char b[6];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("The system's random source failed.");
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 0xF];
    }
    return s;
}

void WriteAllFd(int fd, std::string_view content, const std::string& path) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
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

void WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view content,
                       const AtomicWriteOptions& options, const std::string& display) {
    mode_t mode = options.Mode.value_or(0644);
    std::optional<uid_t> uid = options.Uid;
    std::optional<gid_t> gid = options.Gid;
    struct stat existing {};
    if (::fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
        if (!options.Mode) mode = existing.st_mode & 07777;
        if (::geteuid() == 0) {
            if (!uid) uid = existing.st_uid;
            if (!gid) gid = existing.st_gid;
        }
    }

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = name + options.TempSuffix + "." + RandomSuffix();
        fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) Fail("Cannot create", display + options.TempSuffix, errno);
    }
    if (fd < 0) Fail("Cannot create", display + options.TempSuffix, EEXIST);

    try {
        WriteAllFd(fd, content, display);
        if ((uid || gid) && ::fchown(fd, uid.value_or(static_cast<uid_t>(-1)), gid.value_or(static_cast<gid_t>(-1))) != 0)
            Fail("Cannot set the owner of", display, errno);
        if (::fchmod(fd, mode) != 0) Fail("Cannot set the mode of", display, errno);
        if (::fsync(fd) != 0) Fail("Cannot flush", display, errno);
        if (::close(fd) != 0) {
            fd = -1;
            Fail("Cannot close", display, errno);
        }
        fd = -1;
        if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) Fail("Cannot replace", display, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dirFd, temp.c_str(), 0);
        throw;
    }
    ::fsync(dirFd);
}

void WriteFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& options) {
    std::filesystem::path target(path);
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) Fail("Cannot open", dir.string(), errno);
    try {
        WriteFileAtomicAt(dfd, target.filename().string(), content, options, path);
    } catch (...) {
        ::close(dfd);
        throw;
    }
    ::close(dfd);
}

void WriteFileNoFollow(const std::string& path, std::string_view content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) Fail("Cannot open", path, errno);
    try {
        WriteAllFd(fd, content, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) Fail("Cannot close", path, errno);
}

namespace {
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("Cannot open", path, errno);
    return ReadAllFd(fd, path);
}

std::string ReadFileNoFollow(const std::string& path) { return ReadRegularFile(path); }

}  // namespace Support
