#pragma once
// Copies a directory tree from a held directory into a held directory without
// ever following a symbolic link: links in the source are copied as links,
// and an entry at the destination (a link, a file, or a link where a
// directory belongs) is removed below the held destination directory and
// made anew, so nothing is written through, or removed beyond, a link a
// service account planted. Regular files keep their permission bits and
// their holes; other special files are skipped. Existing files of the same
// relative path are replaced; other files at the destination stay.
//
// A tree whose top directory an account (not root) owns may hold files of
// others that the account linked into it: a regular file that is neither the
// account's nor made by this install, or that another name links too
// (Support::IsForeignFile), is never copied. The source is walked by the one
// walker (Support::WalkBelow): a mount point in it is not copied across.
// Each copy returns the paths of the files and of the mount points it left
// out that way (LeftOut), for the caller's warning (WarnLeftOut).
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Beneath.h"
#include "Support/Progress.h"

namespace Setup::Core::Install::TreeCopy {

struct Entry {
    int Depth;                    // 1 for the source's own entries
    std::string_view ParentName;  // name of the directory holding the entry ("" at depth 1)
    std::string_view Name;
    bool IsDirectory;
};

// Decides which entries are copied (a skipped directory is skipped whole).
using Filter = std::function<bool(const Entry&)>;

// What a copy left out.
struct LeftOut {
    std::vector<std::string> Files;        // someone else's files (Support::IsForeignFile)
    std::vector<std::string> MountPoints;  // mount points met, left with everything on them
    bool Empty() const { return Files.empty() && MountPoints.empty(); }
};

// Names each path left out in one [warn] line: a file as someone else's
// file of which no copy is made, a mount point as one, left with everything
// on it and not copied across.
void WarnLeftOut(const Support::ProgressSink& progress, const LeftOut& left);

// Copies everything below the held directory sourceFd into the held
// directory destinationFd. Cancellation is checked per directory and per
// file. Errors are std::system_error naming the path.
LeftOut CopyBetween(int sourceFd, const std::string& sourceDisplay, int destinationFd,
                    const std::string& destinationDisplay, std::stop_token cancellation = {},
                    const Filter& filter = {});

// Copies the directory sourceRel below sourceRoot into destinationRel below
// destinationRoot, both walked from their held roots without following a
// link. The destination is made when missing; a link or file standing at its
// last component is replaced by a directory, one on the way fails the copy.
LeftOut Copy(const Support::BeneathRoot& sourceRoot, std::string_view sourceRel,
             const Support::BeneathRoot& destinationRoot, std::string_view destinationRel,
             std::stop_token cancellation = {}, const Filter& filter = {});

// The same for two paths, each walked from the install root it lies in (or,
// outside one, from its own parent directory, its last component never
// followed).
LeftOut Copy(const std::string& source, const std::string& destination,
             std::stop_token cancellation = {}, const Filter& filter = {});

// The prefix of the sibling directory a copy into place is built in.
inline constexpr std::string_view PartialCopyPrefix = ".setup-partial-";

// Copies the directory sourceRel below sourceRoot to destinationRel below
// destinationRoot so that the destination is there whole or not at all: the
// copy is built in a fresh sibling directory (PartialCopyPrefix + the name +
// a random part, 0700 while it is built) and renamed into place. A directory
// already at the destination keeps what it holds (copied first, the source's
// files over it) and is swapped out by one rename, then removed. complete,
// when given, runs on the finished copy before the rename with the sibling's
// name (in the destination's parent). On any failure the sibling is removed.
// A destination holding a mount point stops the copy before the swap (EBUSY,
// naming it): swapped out, the volume would be carried away with it.
LeftOut CopyIntoPlace(const Support::BeneathRoot& sourceRoot, std::string_view sourceRel,
                      const Support::BeneathRoot& destinationRoot, std::string_view destinationRel,
                      std::stop_token cancellation = {},
                      const std::function<void(const std::string& partialName)>& complete = {});

// Removes what a copy into place that was cut off (a kill, a power cut) left
// in the directory dirRel below root: every entry named PartialCopyPrefix...
// A missing directory is nothing to do. Returns how many were removed.
size_t RemovePartialCopies(const Support::BeneathRoot& root, std::string_view dirRel);

// Number of entries other than directories below the held directory dirFd,
// walked from it without following a link.
size_t CountFiles(int dirFd, const std::string& display);

}  // namespace Setup::Core::Install::TreeCopy
