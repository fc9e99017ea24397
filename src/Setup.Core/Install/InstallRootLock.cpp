#include "Setup.Core/Install/InstallRootLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Setup.Platform/HostPaths.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace {
constexpr const char* SetupDirectory = "Setup";

// The holder's pid (first line) and the root it noted (second line).
std::optional<long> ReadHolder(int fd, std::string* root = nullptr) {
    char buffer[4096 + 32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return std::nullopt;
    const std::string text(buffer, static_cast<size_t>(n));
    if (root) {
        const auto first = text.find('\n');
        if (first != std::string::npos) {
            const auto second = text.find('\n', first + 1);
            if (second != std::string::npos) *root = text.substr(first + 1, second - first - 1);
        }
    }
    try {
        size_t used = 0;
        const long pid = std::stol(text, &used);
        if (pid > 0) return pid;
    } catch (...) {
    }
    return std::nullopt;
}

[[noreturn]] void Fail(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}
}  // namespace

InstallRootBusy::InstallRootBusy(const std::string& root, std::optional<long> holder)
    : std::runtime_error("another setup run" + (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                         " is working on " + root) {}

InstallRootLock::~InstallRootLock() {
    // The host's lock goes while still held (a run waiting on the removed
    // file sees it replaced and tries again); a root's stays, empty: what a
    // finished run leaves does not depend on which process it was.
    if (fd_ && removeFrom_)
        (void)::unlinkat(removeFrom_.Get(), std::string(Setup::Platform::HostPaths::HostInstallLockName).c_str(), 0);
    else if (fd_) (void)::ftruncate(fd_.Get(), 0);
}

void InstallRootLock::NoteRoot(const std::string& root) const {
    if (!fd_) return;
    const std::string text = std::to_string(::getpid()) + "\n" + root + "\n";
    if (::ftruncate(fd_.Get(), 0) != 0 || ::pwrite(fd_.Get(), text.data(), text.size(), 0) < 0) {
        // Only the waiting run's message is the poorer for it.
    }
}

InstallRootLock InstallRootLock::AcquireHost(std::chrono::milliseconds wait) {
    using namespace Setup::Platform;
    const std::string directory(HostPaths::HostInstallLockDirectory);
    auto lock = AcquireIn(
        [&] {
            Support::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd) Fail("cannot open " + directory, errno);
            return fd;
        },
        directory + "/" + std::string(HostPaths::HostInstallLockName), std::string(HostPaths::HostInstallLockName),
        "this host", wait);
    lock.removeFrom_ = Support::UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return lock;
}

std::optional<InstallRootLock> InstallRootLock::AcquireExisting(const std::string& root,
                                                                std::chrono::milliseconds wait) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(root) / SetupDirectory, ec)) return std::nullopt;
    return Acquire(root, wait);
}

InstallRootLock InstallRootLock::Acquire(const std::string& root, std::chrono::milliseconds wait) {
    return AcquireIn(
        [&] {
            // Made again on every try: the run before may have removed the
            // last instance, and with it the directory and the root.
            std::error_code ec;
            fs::create_directories(root, ec);
            Support::BeneathRoot base(root);
            base.CreateDirectories(SetupDirectory, 0755);
            return base.OpenDirectory(SetupDirectory);
        },
        (fs::path(root) / SetupDirectory / FileName).string(), FileName, root, wait);
}

InstallRootLock InstallRootLock::AcquireIn(const std::function<Support::UniqueFd()>& openDirectory,
                                           const std::string& display, const std::string& fileName,
                                           const std::string& busyName, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const char* FileName = fileName.c_str();
    InstallRootLock lock;
    int replaced = 0;
    while (true) {
        // Someone planting files faster than they are removed gets an error,
        // not a run spinning for ever.
        if (replaced > 16) Fail("cannot keep " + display + " this run's own", EEXIST);
        Support::UniqueFd directory = openDirectory();
        Support::UniqueFd fd(::openat(directory.Get(), FileName,
                                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (!fd && errno == ELOOP) {
            // A link planted at the lock's name is never followed: it goes.
            if (::unlinkat(directory.Get(), FileName, 0) != 0 && errno != ENOENT) Fail("cannot replace " + display, errno);
            ++replaced;
            continue;
        }
        if (!fd) Fail("cannot open " + display, errno);
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) Fail("cannot look at " + display, errno);
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
            // Not this user's own plain file: whoever planted it does not get
            // to hold or redirect the lock. It goes, and a fresh one is made.
            if (::unlinkat(directory.Get(), FileName, 0) != 0 && errno != ENOENT) Fail("cannot replace " + display, errno);
            ++replaced;
            continue;
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) Fail("cannot lock " + display, errno);
            if (std::chrono::steady_clock::now() >= deadline) {
                // The root the holder noted, else the lock's own directory.
                std::string noted;
                const auto holder = ReadHolder(fd.Get(), &noted);
                throw InstallRootBusy(noted.empty() ? busyName : noted, holder);
            }
            lock.waited_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // The file may have been removed (or replaced) while this run waited
        // on it: only the lock of the file still at the path counts.
        struct stat now {};
        if (::fstatat(directory.Get(), FileName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
            now.st_dev != st.st_dev)
            continue;
        (void)::fchmod(fd.Get(), 0600);
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd.Get(), 0) != 0 || ::pwrite(fd.Get(), pid.data(), pid.size(), 0) < 0) {
            // A full disk must not stop the run: the lock is held all the same.
        }
        lock.fd_ = std::move(fd);
        return lock;
    }
}

}  // namespace Setup::Core::Install
