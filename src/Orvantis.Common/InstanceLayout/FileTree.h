#pragma once
// Directory trees that the service account owns (host directories, their
// backups, the instance pool), handled from held descriptors so that root
// never follows a link planted in them: every directory is opened one
// component at a time with O_NOFOLLOW, files are opened with O_NOFOLLOW and
// O_NONBLOCK, links are carried or removed as links, and deletions use
// unlinkat below a directory descriptor, so nothing outside the tree is ever
// read, written or removed.
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "Support/Beneath.h"

namespace Orvantis::Common::InstanceLayout::FileTree {

using Support::UniqueFd;

enum class EntryKind { File, Link, Directory, Other };

struct Entry {
    std::string Name;
    EntryKind Kind = EntryKind::Other;
};

// Opens the directory at path; a link at its last component is refused
// (ELOOP/ENOTDIR). Throws std::system_error.
UniqueFd OpenDirectory(const std::string& path);
// Opens the subdirectory name of dirFd without following a link.
UniqueFd OpenDirectoryAt(int dirFd, const std::string& name, const std::string& display);
// Opens the subdirectory name of dirFd, making it (mode, umask applied) when
// missing; a link or file standing there is an error.
UniqueFd OpenOrMakeDirectoryAt(int dirFd, const std::string& name, const std::string& display, mode_t mode = 0755);
// Makes path (and its missing parents) a directory and opens it; the last
// component is never followed.
UniqueFd MakeAndOpenDirectory(const std::string& path, mode_t mode = 0755);

// The entries of an opened directory, sorted by name (byte order).
std::vector<Entry> List(int dirFd, const std::string& display);

// Visits everything below the directory dirFd, depth first, through the one
// walker (Support::WalkBelow): no link followed, each directory visited
// itself before its content. rel is the path below the walk's root ("a/b").
// A mount point met is left with everything on it and visited not at all;
// the paths of those met are returned, for the caller to name.
using Visitor = std::function<void(const std::string& rel, int parentFd, const Entry& entry)>;
std::vector<std::string> Walk(int dirFd, const std::string& display, const Visitor& visit);

// Copies from's remaining bytes (from its file offset) to to, keeping holes
// (Support::CopyKeepingHoles): in the kernel where it can (copy_file_range; a
// clone where the file system shares extents), else by reads and writes.
// Throws std::system_error naming display.
void CopyBytes(int from, int to, const std::string& display);

// The regular file srcDir/srcName opened for a copy (never through a link,
// never waiting on a FIFO), with its status taken from the descriptor.
UniqueFd OpenSourceFile(int srcDir, const std::string& srcName, const std::string& display, struct stat& st);

// Copies the regular file srcDir/srcName to dstDir/dstName through
// copy_file_range: a new name is created with O_EXCL, an existing one is
// replaced by renaming a complete temporary file over it (a link standing
// there is replaced, never followed). The copy keeps the source's 0777 bits;
// returns true when its executable mode was carried.
bool CopyFile(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
              const std::string& display);
// The same from a source opened by OpenSourceFile (in, with its status st).
bool CopyOpenedFile(int in, const struct stat& st, int dstDir, const std::string& dstName, const std::string& display);
// Copies the link srcDir/srcName as a link (same target text) to
// dstDir/dstName, replacing what stands there.
void CopyLink(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
              const std::string& display);
// The bits a kept configuration file carries over: its own read bits (a
// file written 0640 for its secrets stays 0640, one written 0644 stays so),
// never write for group or others, nor a special bit.
inline constexpr mode_t PrivateFileMode = 0755;
// Copies a file that may hold secrets like CopyFile, but the copy keeps the
// source's owner and group (when running as root) and its mode within
// PrivateFileMode; both are set on the new file before it takes its name.
void CopyPrivateFile(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                     const std::string& display);
// The same from a source opened by OpenSourceFile.
void CopyOpenedPrivateFile(int in, const struct stat& st, int dstDir, const std::string& dstName,
                           const std::string& display);

// Writes dstDir/name through fill (given the new file's descriptor): created
// with O_EXCL when the name is free, else as a temporary file renamed over
// what stands there. A failed fill leaves nothing behind.
void WriteFileAt(int dstDir, const std::string& name, const std::string& display, const std::function<void(int fd)>& fill);

// Removes name below dirFd with everything under it; a link is removed
// itself, and a mount point is left with everything on it (added to
// mountPoints, or thrown without them: Support::RemoveTreeAt). False when
// nothing was there. Throws std::system_error.
bool RemoveTreeAt(int dirFd, const std::string& name, const std::string& display,
                  std::vector<std::string>* mountPoints = nullptr);
// The same for a path: its parent is opened as given, the last component is
// never followed.
bool RemoveTree(const std::string& path);

// Gives directory dst the same subtree as src, with every regular file hard
// linked (not copied), links carried as links and directory modes kept
// without group or other write; dst must not exist yet. Files of other kinds
// are left out. src is walked by the one walker (Support::WalkBelow): a
// mount point in it is left with everything on it, never linked into dst;
// its path goes to mountPoints, and without them it throws (EBUSY) naming
// it, once the rest is linked.
void HardLinkTree(const std::string& src, const std::string& dst, std::vector<std::string>* mountPoints = nullptr);
// The same from held descriptors: the directory srcFd (shown as srcDisplay)
// to the new directory name below dstParentFd (shown as display).
void HardLinkTreeAt(int srcFd, const std::string& srcDisplay, int dstParentFd, const std::string& name,
                    const std::string& display, std::vector<std::string>* mountPoints = nullptr);

// The lexically normal absolute form of path without a trailing "/".
std::string FullPath(const std::string& path);

}  // namespace Orvantis::Common::InstanceLayout::FileTree
