#pragma once
// One install or uninstall per install root at a time. A run takes an
// exclusive flock on "<root>/Setup/.setup.lock" (root's own file, 0600,
// reached from a held descriptor of the root without following links)
// before its first write and holds it until its result record is out. A
// second run waits a bounded time, then gives up naming the holder.
//
// Ports are host-wide: an install also holds the host's install lock
// (AcquireHost) from before it plans its ports and looks for an existing
// install until its result record is out, so installs into different roots
// never plan at the same time either.
#include <chrono>
#include <functional>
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

    // The host's install lock ("/run/orvantis-setup.lock", removed again on
    // release). Throws InstallRootBusy naming the root the holder noted.
    static InstallRootLock AcquireHost(std::chrono::milliseconds wait = DefaultWait);
    // Notes the root this run works on in the lock file, for the message a
    // waiting run gets.
    void NoteRoot(const std::string& root) const;

    bool Held() const { return static_cast<bool>(fd_); }
    // The lock had to wait for another run first.
    bool Waited() const { return waited_; }

private:
    // The loop both locks share; directory is opened anew on every try.
    // busyName: what a waiting run is told the holder works on, when the
    // holder noted no root.
    static InstallRootLock AcquireIn(const std::function<Support::UniqueFd()>& directory, const std::string& display,
                                     const std::string& fileName, const std::string& busyName,
                                     std::chrono::milliseconds wait);

    Support::UniqueFd fd_;
    // Set for the host lock: the directory whose lock file goes on release.
    Support::UniqueFd removeFrom_;
    bool waited_ = false;
};

}  // namespace Setup::Core::Install
