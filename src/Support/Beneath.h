#pragma once
// Files below an install root. The service account owns directories there and
// can plant links, FIFOs or devices in any component, so nothing below a root
// is opened by path: every path is walked from a held descriptor of the root,
// one component at a time with O_NOFOLLOW, and "..", "." or an absolute path
// is refused. A link in any component fails with ELOOP or ENOTDIR. Files are
// opened with O_NONBLOCK (a FIFO never blocks), reads accept regular files
// only and stop at a size cap, and writes go to a fresh temporary file that is
// renamed over the target with renameat.
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "Support/AtomicFile.h"

namespace Support {

// The most a configuration file or record is read into memory.
inline constexpr std::size_t DefaultReadCap = std::size_t{16} << 20;

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class BeneathRoot {
public:
    // Opens the root directory itself. The root's own path is the operator's
    // choice and is followed as given; everything below it is not.
    explicit BeneathRoot(const std::string& rootPath);
    // Holds an already opened directory.
    BeneathRoot(UniqueFd directory, std::string displayPath);

    const std::string& Path() const { return path_; }
    int Fd() const { return fd_.Get(); }
    // The absolute path of rel below the root, for messages.
    std::string Display(std::string_view rel) const;

    // Opens the directory at rel ("" is the root).
    UniqueFd OpenDirectory(std::string_view rel) const;
    // Makes every missing directory of rel with mode (and owner, when given);
    // directories that exist are left as they are.
    void CreateDirectories(std::string_view rel, mode_t mode = 0755, std::optional<uid_t> uid = {},
                           std::optional<gid_t> gid = {}) const;
    // Opens a regular file for reading (blocking reads once opened).
    UniqueFd OpenRegular(std::string_view rel) const;
    // The whole file; EFBIG when it is larger than cap.
    std::string Read(std::string_view rel, std::size_t cap = DefaultReadCap) const;
    // As Read; none when the file (or a directory on the way) does not exist.
    std::optional<std::string> TryRead(std::string_view rel, std::size_t cap = DefaultReadCap) const;
    // At most the last maxBytes of the file (for logs), found by seeking.
    std::string ReadTail(std::string_view rel, std::size_t maxBytes) const;
    // Replaces the file at rel: a fresh O_EXCL temporary file in the same
    // directory, owner and mode set on its descriptor, fsync, renameat. Mode
    // and owner default to the existing regular file's, as WriteFileAtomic.
    void WriteAtomic(std::string_view rel, std::string_view content, const AtomicWriteOptions& options = {}) const;
    // The same with the content handed over in pieces (see ContentProducer).
    void WriteAtomic(std::string_view rel, const ContentProducer& produce, const AtomicWriteOptions& options = {}) const;
    // Opens a regular file for appending, made with mode when missing.
    UniqueFd OpenAppend(std::string_view rel, mode_t mode) const;
    // Removes a file or link (never what it points to), or an empty directory
    // when directory is set; false when nothing was there.
    bool Remove(std::string_view rel, bool directory = false) const;
    // renameat2 from one entry to another; flags as renameat2 takes them
    // (RENAME_NOREPLACE, RENAME_EXCHANGE).
    void Rename(std::string_view from, std::string_view to, unsigned flags = 0) const;
    // Removes rel with everything below it (a link is removed itself, never
    // followed); false when nothing was there.
    bool RemoveTree(std::string_view rel) const;
    // Gives the directory rel and everything below it to uid:gid (see
    // HandOverTreeAt); returns the paths of the files left alone, and the
    // mount points left go to mountPoints (without it, to the paths too).
    std::vector<std::string> HandOver(std::string_view rel, uid_t uid, gid_t gid,
                                      std::vector<std::string>* mountPoints = nullptr) const;
    // What is at rel itself (a link is reported as a link); none when missing.
    std::optional<struct stat> Stat(std::string_view rel) const;
    // Sets owner and/or mode on the file or directory at rel; a link is refused.
    void SetOwnerAndMode(std::string_view rel, std::optional<uid_t> uid, std::optional<gid_t> gid,
                         std::optional<mode_t> mode) const;

    // The directory holding rel's last component (opened by the same walk,
    // missing directories made when create is set), and that component.
    std::pair<UniqueFd, std::string> OpenParent(std::string_view rel, bool create = false, mode_t mode = 0755,
                                                std::optional<uid_t> uid = {}, std::optional<gid_t> gid = {}) const;

private:

    UniqueFd fd_;
    std::string path_;
};

// The path of target relative to root when target lies below root (both taken
// lexically); none otherwise.
std::optional<std::string> RelativeBelow(const std::string& root, const std::string& target);

// Where to walk from for path, and path below it: trustedRoot (opened as
// given) when path lies below it, else path's own directory, so that at least
// its last component is never followed.
std::pair<BeneathRoot, std::string> OpenBeneath(const std::string& trustedRoot, const std::string& path);

// Opens a regular file at an absolute path for reading: a link at the last
// component is refused, O_NONBLOCK, regular files only.
UniqueFd OpenRegularNoFollow(const std::string& path);
// Reads it whole; EFBIG when it is larger than cap.
std::string ReadRegularFile(const std::string& path, std::size_t cap = DefaultReadCap);
// Reads what an opened descriptor holds, up to cap; EFBIG beyond.
std::string ReadCapped(int fd, std::size_t cap, const std::string& display);
// At most the last maxBytes of an opened regular file.
std::string ReadTailOf(int fd, std::size_t maxBytes, const std::string& display);

// The one walk through a tree the service account can write or an operator
// filled (removal, ownership handover, copies into and out of backups, the
// inventory and overlay of a host directory, the pool stage). Its
// three rules hold for every caller, which only says what is done with what
// it meets:
//  - held descriptors, no link followed: each entry is opened from its held
//    directory with O_NOFOLLOW (O_PATH, so nothing is opened for I/O), a
//    directory is entered through that very descriptor, so one swapped for a
//    link meanwhile is never entered;
//  - one file system: the walk stays on the mount of the directory it starts
//    from; a mount point it meets (another file system, a bind mount of a
//    directory, a file bound over a file: the mount-root attribute, another
//    mount id or device than its directory's) is left with everything on it,
//    named once in mountPoints and given to no visitor;
//  - a file not provably the install's (IsForeignFile) keeps its owner and
//    stays where it is: the walk hands each file to the caller with what
//    fstat says of it, and the callers that hand over, copy or move ask
//    IsForeignFile before they do.
struct WalkEntry {
    int ParentFd = -1;         // the held directory the entry is in
    const std::string& Name;   // its name there
    const std::string& Shown;  // its path, for messages
    int Fd = -1;               // the entry itself: O_PATH, or a directory opened for reading
    const struct stat& St;     // what fstat says of Fd
};
struct WalkVisitor {
    // A directory met; whether to walk into it (no Left call when not).
    std::function<bool(const WalkEntry&)> Entered;
    // A directory walked through; clean when no mount point was left below it.
    std::function<void(const WalkEntry&, bool clean)> Left;
    // Anything else: a regular file, link, FIFO, socket or device.
    std::function<void(const WalkEntry&)> File;
};
// Whether name in the held directory dirFd (a link itself, never followed)
// is a mount point, by the walk's own test: the mount-root attribute, else
// another mount id or device than dirFd's. False when nothing is there or it
// cannot be examined.
bool IsMountPointAt(int dirFd, const std::string& name);
// Walks everything below the held directory dirFd. Mount points met are added
// to mountPoints; true when there were none.
bool WalkBelow(int dirFd, const std::string& display, const WalkVisitor& visit,
               std::vector<std::string>& mountPoints);
// Walks the entry name of dirFd itself (and below it, a directory) as
// WalkBelow would meet it. None when nothing was there, else whether no
// mount point was met.
std::optional<bool> WalkEntryAt(int dirFd, const std::string& name, const std::string& display,
                                const WalkVisitor& visit, std::vector<std::string>& mountPoints);

// Removes name below the held directory dirFd with everything under it
// (WalkEntryAt): a link is removed itself, never followed. A mount point it
// meets (name itself included) is left with everything on it, and so is
// every directory above it. Their paths are added to mountPoints; without
// mountPoints a mount point left throws (EBUSY) naming them, once the rest
// is removed. False when nothing was there.
bool RemoveTreeAt(int dirFd, const std::string& name, const std::string& display,
                  std::vector<std::string>* mountPoints = nullptr);

// The moment from which a file counts as made by this install: the birth of
// the note of the earliest of its runs that has not finished (the install
// command sets it once it holds its root's lock), taken from the note's own
// statx, so that it comes from the same clock as the birth times it is
// compared with; until set, the start of this process.
void SetInstallBegan(const struct timespec& since);
struct timespec InstallBegan();

// Whether a file in a tree that uid owns (or is given) is someone else's file
// there: it is not uid's, and either another name links it too or, a regular
// file, this install did not make it (its birth time, statx, in seconds and
// nanoseconds, is at or before InstallBegan; a file system that keeps no
// birth time proves nothing). The link count alone says nothing once the
// file's other name was replaced by a rename (as every password change
// replaces /etc/shadow). Such a file is never handed over to uid nor copied
// out of the tree, so its content never reaches a file uid can read. fd is
// the file itself (an O_PATH descriptor will do), st what fstat says of it.
bool IsForeignFile(int fd, const struct stat& st, uid_t uid);

// The account that owns the tree whose top directory is dirFd (and so may
// have linked other files into it): the directory's owner, none when that
// is root.
std::optional<uid_t> AccountOwning(int dirFd);

// Ownership handover of the directory dirFd and everything below it to
// uid:gid (WalkBelow): links are changed themselves (never what they point
// to), FIFOs, sockets and devices are left alone, and so is someone else's
// file (IsForeignFile) in a directory uid could write into before the
// handover; in one it could not (root's, as the install made it or found it
// laid out), only a file another name links too is left alone. Each
// directory is handed over once everything in it was, so one uid could not
// write stays closed to it while it is walked. A mount point met is left
// with everything on it and its owners. Returns the paths of the files left
// alone, for the caller's warning; the mount points go to mountPoints, and
// without it to the returned paths as well.
std::vector<std::string> HandOverTreeAt(int dirFd, uid_t uid, gid_t gid, const std::string& display,
                                        std::vector<std::string>* mountPoints = nullptr);

// Copies the bytes of the regular file in from its file offset to its size
// (taken once, so a file growing meanwhile is not followed) to out at out's
// offset, keeping holes: only the data ranges (SEEK_DATA/SEEK_HOLE) are
// copied, and a trailing hole is made by the size alone. A source that is not
// a regular file is copied by reads and writes to its end.
void CopyKeepingHoles(int in, int out, const std::string& display);

}  // namespace Support
