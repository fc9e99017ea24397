#include "Setup.Core/Install/Root/UnfinishedInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Beneath.h"

namespace Setup::Core::Install::UnfinishedInstall {

namespace {
constexpr const char* SetupDirectory = "Setup";

// The note in the held directory: the one there when it is this user's own
// plain file, else a new one (whatever else stood at the name goes).
Support::UniqueFd OpenNote(int dirFd, const std::string& name) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        Support::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            ::fsync(fd.Get());
            ::fsync(dirFd);
            return fd;
        }
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot make the note");
        fd = Support::UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
            return fd;
        struct stat there {};
        const bool directory =
            ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode);
        if (::unlinkat(dirFd, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "cannot replace the note");
    }
    throw std::system_error(EEXIST, std::generic_category(), "cannot keep the note this run's own");
}
}  // namespace

std::string NoteName(const std::string& instanceName) {
    // As the instance's manifest is named, so that no name reaches a path
    // unchecked.
    const auto sanitised = Setup::Platform::Services::ServiceNameHelper::SanitizeWindowsServiceName(instanceName);
    return std::string(FileName) + "-" + (sanitised.empty() ? "Default" : sanitised);
}

bool IsNote(std::string_view name) { return name.starts_with(FileName); }

std::optional<struct timespec> Begin(const std::string& root, const std::string& instanceName) {
    try {
        const Support::BeneathRoot held(root);
        const Support::UniqueFd setup = held.OpenDirectory(SetupDirectory);
        const Support::UniqueFd note = OpenNote(setup.Get(), NoteName(instanceName));
        // Never written after it was made: without a birth time, its last
        // change says the same.
        struct statx born {};
        if (::statx(note.Get(), "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &born) != 0) return std::nullopt;
        const struct statx_timestamp& at = (born.stx_mask & STATX_BTIME) ? born.stx_btime : born.stx_mtime;
        const struct timespec since {static_cast<std::time_t>(at.tv_sec), static_cast<long>(at.tv_nsec)};
        Support::SetInstallBegan(since);
        return since;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Finish(const std::string& root, const std::string& instanceName) {
    try {
        return Support::BeneathRoot(root).Remove(std::string(SetupDirectory) + "/" + NoteName(instanceName));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace Setup::Core::Install::UnfinishedInstall
