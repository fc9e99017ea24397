#pragma once
// One install run: what the command's opening steps hand on, and the phases
// of the run once every option is valid (InstallRun.cpp), in the order they
// happen. Each phase ends the run short by throwing a RunStop.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/ConsoleInputSource.h"
#include "Setup.Bootstrapper/Records.h"
#include "Setup.Bootstrapper/RunStop.h"
#include "Setup.Core/Input/ExistingInstallProbe.h"
#include "Setup.Core/Input/InstallInputError.h"
#include "Setup.Core/Input/InstallInputResolver.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Progress.h"

namespace Setup::Core::Services {
class InstallLogTee;
}

namespace Setup::Bootstrapper {

// Why a check of the install command stopped the run: the result code, the
// message, and the two record fields the check supplies.
struct InstallFailure {
    std::string Code;
    std::string Message;
    std::optional<std::string> FailureCode;
    std::optional<bool> IsMain;
};

// What an install has planned and opened so far: the interrupt handler's
// thread reads it while the run's own thread goes on, so it is kept behind
// one lock.
struct InstallEnd {
    std::mutex Gate;
    // The record fields of the planned install, once its inputs are resolved.
    std::optional<bool> IsMain;
    std::optional<ResultPortsRecord> Ports;
    std::optional<std::string> MainUrl, FederationStatus;
    // The per-install log, once the road opened it.
    std::shared_ptr<Setup::Core::Services::InstallLogTee> Log;
    std::string LogPath;
    // The run holds its install root: it may have written there.
    bool RootHeld = false;
    // An install of the instance is there already: until the run holds its
    // root, that install is as it was.
    bool ExistingFound = false;
    // Ends the install log, when one was opened, with the run's outcome.
    void CloseLog(const std::string& code, const std::string& message);
};

class HostFreeQuestions;
struct HostLockUnavailable;

class InstallRun {
public:
    // What the opening steps hand on.
    bool Json = false;
    bool NonInteractive = false;
    std::string CorrelationId;
    bool EnvironmentExplicit = false;
    Setup::Core::Input::InstallationOptions Options;
    std::shared_ptr<InstallEnd> End;
    // --host-wait: how long to wait while another install holds the host's
    // lock; none waits as long as that run lives.
    std::optional<std::chrono::seconds> HostWait;

    InstallRun();
    ~InstallRun();
    InstallRun(const InstallRun&) = delete;
    InstallRun& operator=(const InstallRun&) = delete;

    // The phases, in their order.
    void TakeHostTurn();
    void ResolveInputs();
    void CheckResolved();
    void SettleExisting();
    void HoldRootAndNote();
    void WireRoad();
    void RunRoad();
    int ReportOutcome();
    // Lets the root's lock go, then the host's.
    void Release();

    // A check of the opening steps (or of the resolved inputs) refused the
    // run before anything was written.
    static RunStop Refusal(const InstallFailure& failure);
    // A signal ended the run; command: what it cut short, if anything.
    RunStop Interrupted(int sig, const std::string& command) const;
    // Gives the stop; given: whether it was the run's outcome.
    int Give(RunStop stop, bool* given = nullptr) const;

private:
    using ExistingInstall = Setup::Core::Input::ExistingInstall;
    using InputErrors = std::vector<Setup::Core::Input::InstallInputError>;

    std::string ShownDir() const;
    void HoldHost();
    // Runs a step that takes (or takes back) the host's lock; the lock's
    // failures stop the run.
    void UnderHost(const std::function<void()>& step);
    Support::ProgressSink PlanningTo(const Support::ProgressSink& out);
    void LogExisting(const ExistingInstall& existing);
    std::optional<InstallFailure> ResolvedRefusal();
    void ThrowIfRefused();
    void Announce();
    void HoldRoot(const std::string& installDir);
    void NoteInstallBegun(const std::string& installDir);
    void HoldInstallRoot(const std::string& installDir);
    void PlanPortsAgain(const Support::ProgressSink& sink);
    void AskAboutExisting(const ExistingInstall& existing, bool unfinished, bool onlyServices,
                          const std::string& goneRoot);
    void TakeExistingDown();

    // The stops.
    RunStop Failed(const std::string& code, const std::string& message, const std::string& log, int exit) const;
    RunStop StoppedBeforeTheRoad(const std::exception& e);
    RunStop RootRefused(const Setup::Core::Install::UntrustedInstallRootError& e) const;
    RunStop LockFailed(const std::exception& e) const;
    RunStop HostLockFailed(const HostLockUnavailable& e) const;
    RunStop InputsRejected(const InputErrors& rejected) const;

    Support::ProgressSink progress_;
    std::optional<ConsoleInputSource> source_;
    std::unique_ptr<HostFreeQuestions> questions_;
    Setup::Core::Install::InstallRootLock hostLock_;
    bool unguarded_ = false;  // this run may not write where the host's lock is
    Setup::Core::Install::InstallRootLock rootLock_;
    std::atomic<bool> noted_{false};  // the run noted its start in the root: its first write
    bool reinstall_ = false;  // the operator chose to remove and reinstall
    // What was shown (and logged) once.
    std::set<std::string> shownOnce_, loggedExisting_;
    std::string loggedPorts_, shownPorts_;
    Support::ProgressSink planning_;
    Setup::Core::Input::InstallInputResolver::Collaborators with_;
    // What the resolver found of an existing install, and for which target.
    struct Detected {
        std::string InstallDir, InstanceName;
        std::optional<ExistingInstall> Existing;
    };
    std::optional<Detected> detected_;
    std::optional<ExistingInstall> found_;
    bool forcedReinstall_ = false;
    std::optional<std::string> instanceStoreToken_;
    Setup::Core::Services::InstallerOrchestrator::Collaborators road_;
};

}  // namespace Setup::Bootstrapper
