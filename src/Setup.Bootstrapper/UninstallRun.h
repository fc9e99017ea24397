#pragma once
// One uninstall run: its options and what it found, and its phases
// (UninstallRun.cpp) in the order they happen. Each phase ends the run short
// by throwing a RunStop.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/Program.h"
#include "Setup.Bootstrapper/RunStop.h"
#include "Setup.Core/Input/ExistingInstallProbe.h"
#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Setup.Core/Install/Uninstall/UninstallScope.h"
#include "Support/Beneath.h"
#include "Support/Progress.h"

namespace Setup::Bootstrapper {

class UninstallRun {
public:
    explicit UninstallRun(const OptionMap& map);

    // The phases, in their order.
    void WarnUnknownOptions(const std::vector<std::string>& unknownOptions) const;
    void ReadTarget();
    void ReadScope();
    void HoldRoot();
    void FindInstance();
    void Remove();
    int ReportOutcome();
    // Lets the root's lock go, then the host's.
    void Release() {
        rootLock_.reset();
        hostLock_.Release();
    }

    // A signal ended the run; command: what it cut short, if anything.
    RunStop Interrupted(int sig, const std::string& command) const;
    // An exception ended the removal.
    RunStop Failed(const std::exception& e) const;
    // Gives the stop; whether anything was written yet is the run's to say.
    int Give(RunStop stop, bool* given = nullptr) const;

private:
    // A stop before anything was removed (exit 2), and one with its own exit
    // code; the message goes to the daily log too.
    RunStop Refused(const std::string& code, const std::string& message) const;
    RunStop Stopped(const std::string& code, const std::string& message, int exit) const;
    RunStop InterruptedStop(int sig, const std::string& howFar, const std::string& command = {}) const;
    RunStop RefuseRoot(const Setup::Core::Install::DistrustedPath& why) const;
    std::string NothingRemoved() const;
    void Changing();
    void TakeLocks();
    void ChooseRemover();
    bool Confirm();
    void RunScript();
    void RemoveTracesOnly();
    void RemoveBuiltIn();

    const OptionMap& map_;
    bool json_;
    std::string correlationId_;
    Support::ProgressSink progress_;

    // The instance as typed, and its name as installed: read as the run
    // begins, so that an interruption from its first line on names it (none
    // for a name ReadTarget refuses). The interrupt handler's thread reads
    // name_ under nameGate_ while FindInstance may change it.
    std::string typed_, name_;
    mutable std::mutex nameGate_;
    std::string installRoot_, givenRoot_;
    // The root given is a link (to installRoot_).
    bool throughLink_ = false;
    // A plan only: read as the run begins, as the interrupt handler's
    // thread may say what a cut dry run did.
    const bool dryRun_;
    bool all_ = false, deleteFiles_ = false, removeWebSite_ = false, removePolkitRule_ = false, removeUser_ = false;
    Setup::Core::Install::UninstallScope scope_ = Setup::Core::Install::UninstallScope::Services;
    bool confirm_ = false;
    // The removal has begun (at the question, while the root's lock is
    // awaited, nothing was removed).
    std::atomic<bool> removing_{false};
    // The removal may have changed something (Changing).
    std::atomic<bool> removed_{false};
    // The host's install lock, taken before the root's (as the install
    // takes them) and held until the result record is out; none for a plan,
    // nor for a run that may not write where it is (unguarded_).
    Setup::Core::Install::InstallRootLock hostLock_;
    bool unguarded_ = false;
    std::optional<Setup::Core::Install::InstallRootLock> rootLock_;
    bool manifestFound_ = false;
    std::optional<Setup::Core::Input::ExistingInstall> existing_;
    // Nothing of that name at all: no manifest, no unit, no instance
    // directory.
    bool nothingFound_ = false;
    // What FindInstance last said it goes by, said again only when it changed.
    std::string foundLine_;
    std::string script_;
    bool useScript_ = false;
    Support::UniqueFd scriptFd_;
};

}  // namespace Setup::Bootstrapper
