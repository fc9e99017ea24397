#include "Setup.Core/Install/Root/InstallRootLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Platform/HostPaths.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace {
constexpr const char* SetupDirectory = "Setup";

constexpr const char* UninstallWord = "uninstall";

// The holder's pid (first line), the root it noted (second line) and what it
// does there (third line: "uninstall", or none for an install).
std::optional<long> ReadHolder(int fd, std::string* root = nullptr, HostWork* work = nullptr) {
    char buffer[4096 + 64] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return std::nullopt;
    const std::string text(buffer, static_cast<size_t>(n));
    if (work) *work = HostWork::Install;
    if (root) {
        const auto first = text.find('\n');
        if (first != std::string::npos) {
            const auto second = text.find('\n', first + 1);
            if (second != std::string::npos) {
                *root = text.substr(first + 1, second - first - 1);
                const auto third = text.find('\n', second + 1);
                if (work && third != std::string::npos && text.substr(second + 1, third - second - 1) == UninstallWord)
                    *work = HostWork::Uninstall;
            }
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
    : InstallRootBusy("another setup run" + (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                          " is working on " + root,
                      root, holder) {}

HostInstallBusy::HostInstallBusy(const std::string& root, std::optional<long> holder, HostWork holderWork)
    : InstallRootBusy("another setup run" + (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                          " is " + InstallRootLock::DescribeHolder(holderWork, root) +
                          ", and installs on one host take turns. Run setup again once it has finished, or give "
                          "--host-wait a longer time (without it a run waits as long as the other one runs).",
                      root, holder) {}

std::string InstallRootLock::DescribeHolder(HostWork holderWork, const std::string& root) {
    return (holderWork == HostWork::Uninstall ? "uninstalling from " : "installing into ") +
           (root.empty() ? std::string("another root") : root);
}

bool InstallRootLock::SameRoot(const std::string& a, const std::string& b) {
    auto normal = [](const std::string& path) {
        std::string text = fs::path(path).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    return normal(a) == normal(b);
}

InstallRootLock::~InstallRootLock() { Release(); }

void InstallRootLock::Release() {
    // The host's lock goes while still held (a run waiting on the removed
    // file sees it replaced and tries again); a root's stays, empty: what a
    // finished run leaves does not depend on which process it was.
    if (fd_ && removeFrom_)
        (void)::unlinkat(removeFrom_.Get(), std::string(Setup::Platform::HostPaths::HostInstallLockName).c_str(), 0);
    else if (fd_) (void)::ftruncate(fd_.Get(), 0);
    fd_ = {};
    removeFrom_ = {};
    setup_ = {};
}

void InstallRootLock::RemoveFile() {
    // Only the file this run holds goes, never one put in its place.
    struct stat held {}, named {};
    if (fd_ && setup_ && ::fstat(fd_.Get(), &held) == 0 &&
        ::fstatat(setup_.Get(), FileName, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
        (void)::unlinkat(setup_.Get(), FileName, 0);
}

InstallRootLock InstallRootLock::AcquireHost(const std::string& root, std::optional<std::chrono::milliseconds> wait,
                                             const HostWaitNotice& waiting, HostWork work) {
    using namespace Setup::Platform;
    using Clock = std::chrono::steady_clock;
    const std::string directory(HostPaths::HostInstallLockDirectory);
    bool told = false;
    std::optional<long> toldHolder;
    std::string toldRoot;
    HostWork toldWork = HostWork::Install;
    std::optional<Clock::time_point> sameRootSince;
    auto lock = AcquireIn(
        [&] {
            Support::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd) Fail("cannot open " + directory, errno);
            return fd;
        },
        directory + "/" + std::string(HostPaths::HostInstallLockName), std::string(HostPaths::HostInstallLockName),
        work == HostWork::Uninstall ? root + "\n" + UninstallWord : root,
        [&](std::optional<long> holder, const std::string& noted, HostWork notedWork, Clock::duration waited) {
            // One run per root: a holder on this root is waited for as long
            // as the root's own lock would be.
            if (!noted.empty() && SameRoot(noted, root)) {
                if (!sameRootSince) sameRootSince = Clock::now();
                if (Clock::now() - *sameRootSince >= DefaultWait) throw InstallRootBusy(root, holder);
            } else {
                sameRootSince.reset();
            }
            if (wait && waited >= *wait)
                throw HostInstallBusy(noted.empty() ? std::string("another root") : noted, holder, notedWork);
            // Said when the holder's note can be read (it writes it just
            // after taking the lock), or after a second without; said again
            // when another run holds it (another pid, root or work), so the
            // line never names a run that is gone. A note read half written
            // or between two holders (no pid, or no root) changes nothing.
            if (!waiting) return;
            const bool whole = holder && !noted.empty();
            const bool first = !told && (whole || waited >= std::chrono::seconds(1));
            const bool changed = told && whole &&
                                 (holder != toldHolder || noted != toldRoot || notedWork != toldWork);
            if (first || changed) {
                told = true;
                toldHolder = holder;
                toldRoot = noted;
                toldWork = notedWork;
                waiting(holder, noted, notedWork);
            }
        });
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
    Support::UniqueFd heldRoot, heldSetup;
    auto lock = AcquireIn(
        [&] {
            // Made again on every try: the run before may have removed the
            // last instance, and with it the directory and the root. What
            // is missing is made from a held, trusted level above it.
            heldRoot = OpenTrustedInstallRoot(root, true);
            Support::BeneathRoot base(Support::UniqueFd(::fcntl(heldRoot.Get(), F_DUPFD_CLOEXEC, 0)), root);
            base.CreateDirectories(SetupDirectory, 0755);
            auto setup = base.OpenDirectory(SetupDirectory);
            heldSetup = Support::UniqueFd(::fcntl(setup.Get(), F_DUPFD_CLOEXEC, 0));
            return setup;
        },
        (fs::path(root) / SetupDirectory / FileName).string(), FileName, std::string(),
        [&](std::optional<long> holder, const std::string&, HostWork, std::chrono::steady_clock::duration waited) {
            if (waited >= wait) throw InstallRootBusy(root, holder);
        });
    // Judged again on what the lock is held in: the run works on these.
    JudgeHeldInstallRoot(heldRoot.Get(), root, heldSetup.Get());
    lock.setup_ = std::move(heldSetup);
    return lock;
}

InstallRootLock InstallRootLock::AcquireFile(const std::function<Support::UniqueFd()>& open, const std::string& display,
                                             const std::string& fileName, std::chrono::milliseconds wait) {
    return AcquireIn(open, display, fileName, std::string(),
                     [&](std::optional<long>, const std::string&, HostWork, std::chrono::steady_clock::duration waited) {
                         if (waited >= wait) Fail(display + " stays locked by another run", EWOULDBLOCK);
                     });
}

InstallRootLock InstallRootLock::AcquireIn(const std::function<Support::UniqueFd()>& openDirectory,
                                           const std::string& display, const std::string& fileName,
                                           const std::string& note, const BusyHandler& busy) {
    const auto started = std::chrono::steady_clock::now();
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
        if (!fd && errno != EACCES && errno != EPERM && errno != EROFS && errno != ENOSPC && errno != EDQUOT) {
            // Something that is no file to open blocks the name (a link, a
            // directory, a socket): it is never followed, but goes. A
            // directory that still holds something is not ours to empty.
            const int openError = errno;
            struct stat there {};
            const int found = ::fstatat(directory.Get(), FileName, &there, AT_SYMLINK_NOFOLLOW);
            if (found != 0 && errno == ENOENT) {
                ++replaced;  // gone meanwhile: tried again, a bounded number of times
                continue;
            }
            // A plain file this run cannot open now is never removed.
            if (found != 0 || S_ISREG(there.st_mode)) Fail("cannot open " + display, openError);
            const bool isDirectory = S_ISDIR(there.st_mode);
            if (::unlinkat(directory.Get(), FileName, isDirectory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
                Fail("cannot replace " + display + (isDirectory ? " (a directory in the lock's place)" : ""), errno);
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
            std::string noted;
            HostWork notedWork = HostWork::Install;
            const auto holder = ReadHolder(fd.Get(), &noted, &notedWork);
            busy(holder, noted, notedWork, std::chrono::steady_clock::now() - started);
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
        // Pid and root in one write, so a waiting run reads both or neither.
        const std::string text = std::to_string(::getpid()) + "\n" + (note.empty() ? std::string() : note + "\n");
        if (::ftruncate(fd.Get(), 0) != 0 || ::pwrite(fd.Get(), text.data(), text.size(), 0) < 0) {
            // A full disk must not stop the run: the lock is held all the same.
        }
        lock.fd_ = std::move(fd);
        return lock;
    }
}

}  // namespace Setup::Core::Install
