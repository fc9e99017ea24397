/*
 * Implements TreeWriter. The constructor creates and opens the root and records the process umask
 * and a random salt. OpenDir walks the segments one at a time from the root with O_NOFOLLOW,
 * creating missing directories and replacing links with directories. WriteFile keeps the last
 * directory's descriptor (dirFd_ with dirSegments_), so a run of files in one directory walks the
 * path once. It then either creates the leaf exclusively or, when the name is taken and overwrite
 * is set, writes a temporary name and renames it over the leaf.
 */
#include "Orvantis.Common/Zip/TreeWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Orvantis::Common::Zip {

namespace {

[[noreturn]] void ThrowErrno(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// The process's umask without changing it (umask(2) would, for a moment,
// for every thread).
mode_t CurrentUmask()
{
    // The Umask line is parsed as octal; the loop ends quietly when the file cannot be read.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    // With 0777, any nonzero mode counts as masked, so WriteFile always calls fchmod on a new
    // file.
    return 0777;  // unknown: always set the mode explicitly
}

}  // namespace

void WriteAll(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        // A partial write just advances done, and the next write sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw WriteError(errno, std::generic_category(), "write");
        done += static_cast<std::size_t>(n);
    }
}

TreeWriter::TreeWriter(const std::string& root)
{
    std::filesystem::create_directories(root);
    root_ = std::filesystem::absolute(root).lexically_normal().string();
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) ThrowErrno(errno, "open of '" + root_ + "'");
    umask_ = CurrentUmask();
    salt_ = std::random_device{}();
    // Two draws from random_device fill both halves of the salt, which keeps temporary names of
    // writers sharing a root apart.
    salt_ = (salt_ << 32) ^ std::random_device{}();
}

TreeWriter::~TreeWriter()
{
    if (dirFd_ >= 0) ::close(dirFd_);
    if (rootFd_ >= 0) ::close(rootFd_);
}

std::string TreeWriter::PathOf(const std::vector<std::string>& segments) const
{
    // For the root "/", the prefix is empty, so the segments give "/a" rather than "//a".
    std::string path = root_ == "/" ? std::string() : root_;
    for (auto& s : segments) path += "/" + s;
    return path;
}

int TreeWriter::OpenDir(const std::vector<std::string>& segments)
{
    // The walk starts from a fresh descriptor of the root, so closing fd on each step never closes
    // rootFd_.
    int fd = ::openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowErrno(errno, "open of '" + root_ + "'");
    std::vector<std::string> walked;
    for (auto& segment : segments) {
        walked.push_back(segment);
        int next = -1;
        // After a mkdir or the removal of a link, the open is tried again; three tries allow for
        // another writer changing the name in between.
        for (int attempt = 0; attempt < 3 && next < 0; ++attempt) {
            next = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0) break;
            int err = errno;
            if (err == ENOENT) {
                // EEXIST is accepted because another writer on the same root may have just created
                // the directory; the next try opens it.
                if (::mkdirat(fd, segment.c_str(), 0755) != 0 && errno != EEXIST) {
                    err = errno;
                    ::close(fd);
                    ThrowErrno(err, "creation of '" + PathOf(walked) + "'");
                }
            } else if (err == ELOOP || err == ENOTDIR) {
                // A link is replaced by a directory; a file is left alone.
                struct stat st {};
                if (::fstatat(fd, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    ::unlinkat(fd, segment.c_str(), 0);
                } else {
                    ::close(fd);
                    ThrowErrno(ENOTDIR, "'" + PathOf(walked) + "' is needed as a directory");
                }
            } else {
                ::close(fd);
                ThrowErrno(err, "open of '" + PathOf(walked) + "'");
            }
        }
        // The tries ran out without an open directory.
        if (next < 0) {
            int err = errno;
            ::close(fd);
            ThrowErrno(err, "open of '" + PathOf(walked) + "'");
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

void TreeWriter::CreateDirectory(const std::vector<std::string>& segments) { ::close(OpenDir(segments)); }

void TreeWriter::WriteFile(const std::vector<std::string>& segments, mode_t mode, bool overwrite,
                           const std::function<void(int fd)>& fill)
{
    if (segments.empty()) throw std::invalid_argument("A file below the root needs a name.");
    const std::string& leaf = segments.back();
    // The cached descriptor is reused only when the parent segments match: writing a/b/x and then
    // a/b/y walks a/b once.
    if (dirFd_ < 0 || !std::equal(segments.begin(), segments.end() - 1, dirSegments_.begin(), dirSegments_.end())) {
        std::vector<std::string> dir(segments.begin(), segments.end() - 1);
        if (dirFd_ >= 0) ::close(dirFd_);
        // dirFd_ is reset before OpenDir, so a throw there leaves no closed descriptor cached.
        dirFd_ = -1;
        dirFd_ = OpenDir(dir);
        dirSegments_ = std::move(dir);
    }
    // Throws err for the file; its path is made only then.
    auto fail = [&](int err, const char* what) { ThrowErrno(err, what + PathOf(segments) + "'"); };
    // fill's content goes into the file: a write of it that fails names it.
    auto fillNamed = [&](int fd) {
        try {
            fill(fd);
        } catch (const WriteError& e) {
            fail(e.code().value(), "write of '");
        }
    };
    // A new name is created in place (O_EXCL never follows a link); when the
    // name is taken, the file is written aside and renamed over it.
    int fd = ::openat(dirFd_, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd >= 0) {
        try {
            fillNamed(fd);
            // umask 022 with mode 0644 gives 0644 & 022 = 0, so no fchmod; mode 0666 gives 022, so
            // fchmod restores the masked bits.
            if ((mode & umask_) != 0 && ::fchmod(fd, mode) != 0) fail(errno, "mode of '");
            int rc = ::close(fd);
            fd = -1;
            if (rc != 0) fail(errno, "write of '");
        } catch (...) {
            if (fd >= 0) ::close(fd);
            ::unlinkat(dirFd_, leaf.c_str(), 0);
            throw;
        }
        return;
    }
    if (errno != EEXIST) fail(errno, "creation of '");
    if (!overwrite) fail(EEXIST, "'");

    std::string temp;
    fd = -1;
    // Only a taken name (EEXIST) moves on to another candidate; any other error stops at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char text[40];
        // The rising counter keeps the names from one writer distinct; the salt separates writers.
        std::snprintf(text, sizeof text, ".zx-%016llx", (salt_ ^ (++counter_ * 0x9E3779B97F4A7C15ull)));
        temp = text;
        fd = ::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail(errno, "creation of a file for '");
    try {
        fillNamed(fd);
        // The temporary file was created 0600, so the requested mode is always set.
        if (::fchmod(fd, mode) != 0) fail(errno, "mode of '");
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) fail(errno, "write of '");
        // rename replaces whatever stands at the name, a link included,
        // without following it.
        if (::renameat(dirFd_, temp.c_str(), dirFd_, leaf.c_str()) != 0)
            fail(errno, "placing '");
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dirFd_, temp.c_str(), 0);
        throw;
    }
}

}  // namespace Orvantis::Common::Zip
