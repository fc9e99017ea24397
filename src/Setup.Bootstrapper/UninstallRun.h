#pragma once
// One uninstall run: its options and what it found, and its phases
// (UninstallRun.cpp) in the order they happen. Each phase ends the run short
// by throwing a RunStop.
#include <atomic>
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
    UninstallRun(const OptionMap& map, const std::vector<std::string>& unknownOptions);

    // The phases, in their order.
    void ReadTarget();
    void ReadScope();
    void HoldRoot();
    void FindInstance();
    void Remove();
    int ReportOutcome();
    // Lets the root's lock go.
    void Release() { rootLock_.reset(); }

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
    RunStop InterruptedStop(int sig, const std::string& howFar) const;
    RunStop RefuseRoot(const Setup::Core::Install::DistrustedPath& why) const;
    void Confirm();
    void RunScript();
    void RemoveTracesOnly();
    void RemoveBuiltIn();

    const OptionMap& map_;
    bool json_;
    std::string correlationId_;
    Support::ProgressSink progress_;

    std::string typed_, name_, installRoot_, givenRoot_;
    // The root given is a link (to installRoot_).
    bool throughLink_ = false;
    bool all_ = false, deleteFiles_ = false, removeWebSite_ = false, removePolkitRule_ = false, removeUser_ = false,
         dryRun_ = false;
    Setup::Core::Install::UninstallScope scope_ = Setup::Core::Install::UninstallScope::Services;
    bool confirm_ = false;
    // The removal has begun (at the question, while the root's lock is
    // awaited, nothing was removed).
    std::atomic<bool> removing_{false};
    std::optional<Setup::Core::Install::InstallRootLock> rootLock_;
    bool manifestFound_ = false;
    std::optional<Setup::Core::Input::ExistingInstall> existing_;
    // Nothing of that name at all: no manifest, no unit, no instance
    // directory.
    bool nothingFound_ = false;
    std::string script_;
    bool useScript_ = false;
    Support::UniqueFd scriptFd_;
};

}  // namespace Setup::Bootstrapper
