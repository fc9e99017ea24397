#include "Setup.Core/Install/UnfinishedInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Setup.Core/Install/InstallRootList.h"
#include "Setup.Core/Install/StoredManifest.h"
#include "Support/Beneath.h"
#include "Support/Text.h"

namespace Setup::Core::Install::UnfinishedInstall {

namespace {
constexpr const char* SetupDirectory = "Setup";

// The note in the held directory: the one there when it is this user's own
// plain file, else a new one (whatever else stood at the name goes).
Support::UniqueFd OpenNote(int dirFd) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        Support::UniqueFd fd(::openat(dirFd, FileName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            ::fsync(fd.Get());
            ::fsync(dirFd);
            return fd;
        }
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot make the note");
        fd = Support::UniqueFd(::openat(dirFd, FileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
            return fd;
        struct stat there {};
        const bool directory = ::fstatat(dirFd, FileName, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode);
        if (::unlinkat(dirFd, FileName, directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "cannot replace the note");
    }
    throw std::system_error(EEXIST, std::generic_category(), "cannot keep the note this run's own");
}
}  // namespace

std::optional<std::time_t> Begin(const std::string& root) {
    try {
        const Support::BeneathRoot held(root);
        const Support::UniqueFd setup = held.OpenDirectory(SetupDirectory);
        const Support::UniqueFd note = OpenNote(setup.Get());
        // Never written after it was made: without a birth time, its last
        // change says the same.
        struct statx born {};
        if (::statx(note.Get(), "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &born) != 0) return std::nullopt;
        const std::time_t since = (born.stx_mask & STATX_BTIME) ? born.stx_btime.tv_sec : born.stx_mtime.tv_sec;
        Support::SetInstallBegan(since);
        return since;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Finish(const std::string& root) {
    try {
        // Another instance of the root whose install did not finish still
        // needs the note: its rerun hands over what its cut run made.
        const Support::BeneathRoot held(root);
        for (const auto& name : InstallRootList::ManifestNames(held)) {
            const auto manifest = TryReadStoredManifest(held.Display(std::string(SetupDirectory) + "/" + name));
            if (!manifest || Support::Text::EqualsIgnoreCase(manifest->Status.value_or(""), "partial")) return false;
        }
        return held.Remove(std::string(SetupDirectory) + "/" + FileName);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace Setup::Core::Install::UnfinishedInstall
