#pragma once
// One install or uninstall per install root at a time. A run takes an
// exclusive flock on "<root>/Setup/.setup.lock" (root's own file, 0600,
// reached from a held descriptor of the root without following links)
// before its first write and holds it until its result record is out. A
// second run waits a bounded time, then gives up naming the holder.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "Support/Beneath.h"

namespace Setup::Core::Install {

// Another run holds the root's lock past the wait.
class InstallRootBusy : public std::runtime_error {
public:
    InstallRootBusy(const std::string& root, std::optional<long> holder);
};

class InstallRootLock {
public:
    static constexpr const char* FileName = ".setup.lock";
    // How long a second run waits for the first one.
    static constexpr std::chrono::seconds DefaultWait{10};

    InstallRootLock() = default;
    InstallRootLock(InstallRootLock&&) = default;
    InstallRootLock& operator=(InstallRootLock&&) = default;
    ~InstallRootLock();

    // Takes the lock of root, making root and its "Setup" directory when they
    // are missing. Throws InstallRootBusy when another run still holds it
    // after wait, and the file system's error when it cannot be taken.
    static InstallRootLock Acquire(const std::string& root, std::chrono::milliseconds wait = DefaultWait);
    // As Acquire, for a run that must not make the root: none when
    // "<root>/Setup" does not exist (there is nothing of an install to guard).
    static std::optional<InstallRootLock> AcquireExisting(const std::string& root,
                                                          std::chrono::milliseconds wait = DefaultWait);

    bool Held() const { return static_cast<bool>(fd_); }
    // The lock had to wait for another run first.
    bool Waited() const { return waited_; }

private:
    Support::UniqueFd fd_;
    bool waited_ = false;
};

}  // namespace Setup::Core::Install
