#pragma once
// Framework packages from the store are downloaded into one fixed directory,
// "<temp>/orvantis-setup/framework", that outlives the run: a transfer cut
// part-way leaves its ".part" file there and the next run continues it with
// a byte range. The directory is used only when both of its components are
// directories (not links) of the running user that no one else may write,
// and by one run at a time (a lock on the directory).
#include <memory>
#include <string>

#include "Support/Beneath.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

class KeptDownloadDirectory {
public:
    // Claims the directory, made 0700 where missing. None (with a line
    // saying why) when it is not private to the running user or another run
    // holds it: that run then downloads into a private directory of its own.
    static std::unique_ptr<KeptDownloadDirectory> Claim(const Support::ProgressSink& progress);

    // "<temp>/orvantis-setup/framework".
    static std::string DefaultPath();
    // Whether an unfinished download of at least one byte waits in the
    // directory (and the directory is one a run would use).
    static bool HasResumableDownload();

    const std::string& Path() const { return path_; }
    // After a failed run: everything but the unfinished downloads goes.
    void KeepOnlyPartials() noexcept;
    // After a successful install: the directory goes, and its parent when
    // nothing else is left there.
    void Remove() noexcept;

private:
    KeptDownloadDirectory(std::string path, Support::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::string path_;
    Support::UniqueFd lock_;
};

}  // namespace Setup::Core::Install
