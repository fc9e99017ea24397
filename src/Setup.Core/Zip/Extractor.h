#pragma once
// Unpacks a ZIP archive (framework package, offline payload) into a target
// directory without trusting it.
//
// Every name is checked before the first write, so a refused archive writes
// nothing: a ".." segment, a destination outside the target, a NUL in a name,
// two entries for the same path (after "\" -> "/", dropping "." and empty
// segments and folding ASCII case), a path used both as a file and as a
// directory, encrypted or unsupported entries, and the size and count caps.
// Then workers write the files, each with its own reader handle on the same
// open file. Writes go through directory descriptors held below the target
// and never follow a link; each file is written under a temporary name and
// renamed into place once its size and CRC checked out, so a replaced file is
// always a new file and a failed entry leaves nothing under its name.
// Files keep their owner permission bits and their execute bits, never a
// write bit for group or others (an archive zipped with umask 0 or from a
// share says 0777 or 0666) and never setuid, setgid or sticky; entries
// without a Unix mode get 0644; a link entry becomes a regular file holding
// the link text. Directory entries create nothing: directories exist
// only as parents of files.
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "Orvantis.Common/Zip/ZipReader.h"

namespace Setup::Core::Zip {

// Bounds against archives that expand without end, and the number of workers
// (1 writes the entries one after another).
// The bounds are the same for every archive an install opens, packages
// inside a payload included.
struct ExtractOptions : Orvantis::Common::Zip::ArchiveLimits {
    unsigned Workers = 4;
    static constexpr unsigned MaxWorkers = 64;
    // When set, only the files it accepts are written; it is asked once per
    // file, in archive order, with the path the file would take below the
    // target (see FileDigests), after every name of the archive passed the
    // checks above (a refused name refuses the archive whether or not it
    // would be written).
    std::function<bool(const std::string& relativePath)> Include;
    // When set, the returned digests hold only the files it accepts (asked
    // with the same path, once per written file); every file is still
    // written and checked. A caller that looks up a few of many files keeps
    // the archive's worth of paths and digests out of memory.
    std::function<bool(const std::string& relativePath)> KeepDigest;
};

// An entry or archive refused before anything was written. The message is
// the text for the operator; Archive() names the archive.
class ZipEntryRefusedError : public std::runtime_error {
public:
    ZipEntryRefusedError(std::string archive, const std::string& message)
        : std::runtime_error(message), archive_(std::move(archive)) {}
    const std::string& Archive() const noexcept { return archive_; }

private:
    std::string archive_;
};

// A refusal for a size or count bound (ExtractOptions): the message names the
// setting that sets it.
class ZipLimitExceededError : public ZipEntryRefusedError {
public:
    using ZipEntryRefusedError::ZipEntryRefusedError;
};

// The SHA-256 of every file written, taken from the bytes as they were
// written (no second read): the file's path below the target, its segments
// joined by "/" as they landed on disk ("\" read as "/", "." and empty
// segments dropped, case kept) -> lower-case hexadecimal digest.
using FileDigests = std::map<std::string, std::string>;

struct Extractor {
    // Opens the archive at archivePath and extracts it into targetDir (created
    // with its parents when missing). overwrite says whether an existing file
    // may be replaced; without it an existing file fails the entry.
    // Throws ZipEntryRefusedError for a refused name (ZipLimitExceededError
    // for a cap); reader errors (Orvantis::Common::Zip::ZipFormatError) and
    // file-system errors (std::system_error, std::filesystem::filesystem_error)
    // propagate.
    static FileDigests ExtractZip(const std::string& archivePath, const std::string& targetDir, bool overwrite,
                                  const ExtractOptions& options = {});
    // The same from an archive already open (the one a signature check read).
    static FileDigests ExtractZip(const Orvantis::Common::Zip::ZipReader& archive, const std::string& targetDir,
                                  bool overwrite, const ExtractOptions& options = {});
    // The same from a descriptor already open on the archive (the caller keeps
    // it; the reader works on its own duplicate). displayName names the
    // archive in messages.
    static FileDigests ExtractZip(int archiveFd, const std::string& displayName, const std::string& targetDir,
                                  bool overwrite, const ExtractOptions& options = {});
};

}  // namespace Setup::Core::Zip
