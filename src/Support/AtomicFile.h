#pragma once
// The one way stored documents are written: a fresh temporary file in the
// target's directory (O_CREAT|O_EXCL|O_NOFOLLOW, random name, so no planted
// link or stale file is ever written through), mode and owner set on the
// descriptor, data flushed with fsync, then renamed over the target and the
// directory synced. When any step fails the temporary file is removed, the
// target is left exactly as it was, and the error is thrown. A temporary file
// of the same target that a write cut off by a kill left behind is removed
// by the next write (each writer locks its own until it is renamed).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Support {

struct AtomicWriteOptions {
    // Mode of the new file; when unset, the existing target's mode is kept,
    // else 0644.
    std::optional<mode_t> Mode;
    // Owner of the new file; when unset and running as root, the existing
    // target's owner is kept.
    std::optional<uid_t> Uid;
    std::optional<gid_t> Gid;
    // Suffix of the temporary name ("<target><suffix>.<random>").
    std::string TempSuffix = ".tmp";
};

void WriteFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& options = {});

// A document handed over in pieces (one too large to build whole first):
// produce calls the sink with each piece in order; the pieces go through a
// buffer to the temporary file. An exception from produce leaves the target
// as it was.
using ContentSink = std::function<void(std::string_view piece)>;
using ContentProducer = std::function<void(const ContentSink& sink)>;
void WriteFileAtomic(const std::string& path, const ContentProducer& produce, const AtomicWriteOptions& options = {});

// The same, for the entry name of the opened directory dirFd (renameat); a
// link or a file of another kind at name is replaced, never followed. display
// names the target in errors.
void WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view content,
                       const AtomicWriteOptions& options, const std::string& display);
void WriteFileAtomicAt(int dirFd, const std::string& name, const ContentProducer& produce,
                       const AtomicWriteOptions& options, const std::string& display);

// Removes the entry name of dirFd when it is the temporary file of an atomic
// write with the default suffix ("<target>.tmp.<12 hex digits>") that no
// writer holds any more; true when removed.
bool RemoveIfAbandonedTemporary(int dirFd, const std::string& name);
// Removes every temporary file of an atomic write of the entry name of dirFd
// (default suffix) that no writer holds any more and, when owner is given,
// that user's file; returns how many went.
int RemoveAbandonedTemporariesAt(int dirFd, const std::string& name, std::optional<uid_t> owner = std::nullopt);
// Removes every temporary file of an atomic write of path (default suffix)
// that no writer holds any more: what a write cut off part-way left beside
// a target the caller owns by name. Nothing happens when the directory
// cannot be opened.
void RemoveAbandonedTemporariesOf(const std::string& path);

// Writes a file in place without following a link at the final component
// (O_NOFOLLOW): for files that are written where they stand.
void WriteFileNoFollow(const std::string& path, std::string_view content, mode_t mode = 0644);

// Reads a whole file; throws std::system_error when it cannot.
std::string ReadFile(const std::string& path);

// Reads a whole regular file without following a link at the final component
// (and without waiting on a pipe planted there), up to 16 MiB; throws
// std::system_error.
std::string ReadFileNoFollow(const std::string& path);

}  // namespace Support
