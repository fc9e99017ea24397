#pragma once
// Writes files below one root directory that the writer holds open, never
// through a link: directories are opened one component at a time with
// O_NOFOLLOW (a link or stray file planted where a directory belongs is
// replaced by a directory), and each file is written under a fresh temporary
// name (O_EXCL|O_NOFOLLOW) in its directory and renamed into place only once
// it is complete; a name not taken yet is created directly (O_EXCL, which
// never follows a link) and removed again when its write fails. So a
// replaced file is always a new file, a link standing at the file's name is
// replaced and never followed, and a failed write leaves nothing under the
// file's name.
//
// Paths are given as segments below the root; callers pass only checked
// segments (see Support::IsSafeSegment). One writer may be used by one thread
// at a time; several writers may share a root.
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace Orvantis::Common::Zip {

class TreeWriter {
public:
    // Creates root with its parents when missing and holds it open.
    explicit TreeWriter(const std::string& root);
    ~TreeWriter();
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    const std::string& Root() const noexcept { return root_; }

    // Creates the directory (and its parents) below the root.
    void CreateDirectory(const std::vector<std::string>& segments);

    // Writes the file at segments (directories created): fill receives the
    // descriptor of the new temporary file and writes its content; then the
    // mode is set (umask not applied) and the file is renamed into place.
    // Without overwrite, an existing name fails with EEXIST and is kept.
    // Throws std::system_error naming the file (a WriteError of fill's
    // included); whatever else fill throws propagates.
    void WriteFile(const std::vector<std::string>& segments, mode_t mode, bool overwrite,
                   const std::function<void(int fd)>& fill);

    // The root joined with the segments, for messages and results.
    std::string PathOf(const std::vector<std::string>& segments) const;

private:
    int OpenDir(const std::vector<std::string>& dirSegments);

    std::string root_;
    int rootFd_ = -1;
    int dirFd_ = -1;  // the last directory written into
    std::vector<std::string> dirSegments_;
    mode_t umask_ = 0777;
    unsigned long long counter_ = 0;
    unsigned long long salt_ = 0;
};

// A write(2) that failed (a full disk, say). TreeWriter::WriteFile turns
// one raised by its fill into an error that names the file.
class WriteError : public std::system_error {
public:
    using std::system_error::system_error;
};

// Writes all of data to fd (EINTR retried); throws WriteError.
void WriteAll(int fd, const char* data, std::size_t size);

}  // namespace Orvantis::Common::Zip
