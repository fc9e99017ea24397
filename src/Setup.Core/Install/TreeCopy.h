#pragma once
// Copies a directory tree without ever following a symbolic link: links in
// the source are copied as links, and an entry at the destination (a link,
// a file, or a link where a directory belongs) is removed and made anew, so
// nothing is written through a link a service account planted. Regular
// files keep their permission bits; other special files are skipped.
// Existing files of the same relative path are replaced; other files at the
// destination stay.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace Setup::Core::Install::TreeCopy {

struct Entry {
    int Depth;                    // 1 for the source's own entries
    std::string_view ParentName;  // name of the directory holding the entry ("" at depth 1)
    std::string_view Name;
    bool IsDirectory;
};

// Decides which entries are copied (a skipped directory is skipped whole).
using Filter = std::function<bool(const Entry&)>;

// Copies everything below source into destination (created when missing).
// The source itself may be reached through a link; nothing below it is
// followed. Cancellation is checked per directory and per file. Errors are
// std::system_error naming the path.
void Copy(const std::string& source, const std::string& destination, std::stop_token cancellation = {},
          const Filter& filter = {});

// Number of regular files and links below a directory (not following links).
size_t CountFiles(const std::string& directory);

}  // namespace Setup::Core::Install::TreeCopy
