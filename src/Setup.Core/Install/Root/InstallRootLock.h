#pragma once
// One install or uninstall per install root at a time. A run takes an
// exclusive flock on "<root>/Setup/.setup.lock" (root's own file, 0600,
// reached from a held descriptor of the root without following links)
// before its first write and holds it until its result record is out. A
// second run waits a bounded time, then gives up naming the holder.
//
// Ports and unit names are host-wide: an install also holds the host's
// install lock (AcquireHost) from before it looks for an existing install
// and plans its ports until its result record is out, so installs into
// different roots take turns. A run waiting for it waits as long as the
// holder lives, or up to the bound the operator set.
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
    // The root both runs work on, and the holder's pid when it noted one:
    // the command that gave up says what its operator does next.
    const std::string& Root() const noexcept { return root_; }
    std::optional<long> Holder() const noexcept { return holder_; }

protected:
    InstallRootBusy(const std::string& message, const std::string& root, std::optional<long> holder)
        : std::runtime_error(message), root_(root), holder_(holder) {}

private:
    std::string root_;
    std::optional<long> holder_;
};

// What a holder of the host's lock does, noted in the lock for the runs
// that wait for it.
enum class HostWork { Install, Uninstall };

// Another run holds the host's lock past the bound the operator set.
class HostInstallBusy : public InstallRootBusy {
public:
    HostInstallBusy(const std::string& root, std::optional<long> holder, HostWork holderWork = HostWork::Install);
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

    // Takes the lock of root (a directory with every link resolved, as
    // JudgeInstallRoot gives it), making root and its "Setup" directory when
    // they are missing (OpenTrustedInstallRoot); once held, both are judged
    // again on their descriptors. Throws InstallRootBusy when another run
    // still holds it after wait, UntrustedInstallRootError for a root or
    // "Setup" another user could change, and the file system's error when it
    // cannot be taken.
    static InstallRootLock Acquire(const std::string& root, std::chrono::milliseconds wait = DefaultWait);
    // As Acquire, for a run that must not make the root: none when
    // "<root>/Setup" does not exist (there is nothing of an install to guard).
    static std::optional<InstallRootLock> AcquireExisting(const std::string& root,
                                                          std::chrono::milliseconds wait = DefaultWait);

    // Told while a run waits for the host's lock, once per holder: the
    // holder's pid (none when it noted none), the root it works on and what
    // it does there; told again when another run holds it.
    using HostWaitNotice =
        std::function<void(std::optional<long> holder, const std::string& root, HostWork holderWork)>;
    // "installing into <root>" or "uninstalling from <root>" ("another root"
    // when none was noted): what a waiting run is told of the holder.
    static std::string DescribeHolder(HostWork holderWork, const std::string& root);
    // The host's install lock ("/run/orvantis-setup.lock", removed again on
    // release), noting root and work for the message a waiting run gets. Waits as long
    // as another run holds it, or up to wait when one is given, then throws
    // HostInstallBusy naming the root the holder noted. A holder that noted
    // this same root is waited for as the root's own lock is (DefaultWait,
    // then InstallRootBusy): one run per root. Whatever else blocks
    // the name (a link, a directory, another user's file) is replaced, never
    // followed; what cannot be replaced is the file system's error.
    static InstallRootLock AcquireHost(const std::string& root,
                                       std::optional<std::chrono::milliseconds> wait = std::nullopt,
                                       const HostWaitNotice& waiting = {}, HostWork work = HostWork::Install);

    // A lock of the same kind on fileName in the directory that open gives
    // (called anew on every try), for another host-wide record (the host's
    // list of install roots): whatever else is at the name is treated as at
    // the root's lock. Throws std::system_error (EWOULDBLOCK) when another
    // run still holds it after wait, and whatever open throws.
    static InstallRootLock AcquireFile(const std::function<Support::UniqueFd()>& open, const std::string& display,
                                       const std::string& fileName, std::chrono::milliseconds wait);
    // Whether two spellings name one root ("/opt/a/" and "/opt/a").
    static bool SameRoot(const std::string& a, const std::string& b);

    bool Held() const { return static_cast<bool>(fd_); }
    // Gives the lock up now, as the end of the run does.
    void Release();
    // Removes the root's lock file while it is held (until Release), for a
    // root left without an install whose "Setup" directory stays for what
    // else is in it: no lock of a run is left there for good. A run waiting
    // on the file sees it gone once it is let go, and makes a fresh one.
    void RemoveFile();
    // The lock had to wait for another run first.
    bool Waited() const { return waited_; }

private:
    // The loop both locks share; directory is opened anew on every try.
    // note: the lines written after the pid once the lock is held (the
    // root, then what the run does there). busy: called on every try while
    // another run holds the lock, with the holder's pid, the root and work
    // it noted and how long this run has waited; it throws to give up.
    using BusyHandler =
        std::function<void(std::optional<long> holder, const std::string& noted, HostWork notedWork,
                           std::chrono::steady_clock::duration waited)>;
    static InstallRootLock AcquireIn(const std::function<Support::UniqueFd()>& directory, const std::string& display,
                                     const std::string& fileName, const std::string& note, const BusyHandler& busy);

    Support::UniqueFd fd_;
    // Set for the host lock: the directory whose lock file goes on release.
    Support::UniqueFd removeFrom_;
    // Set for a root's lock: its "Setup" directory, for RemoveFile.
    Support::UniqueFd setup_;
    bool waited_ = false;
};

}  // namespace Setup::Core::Install
