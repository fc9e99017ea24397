// The phases of an install run once every option is valid: input
// resolution, the existing-install decision and the install road.
#include "Setup.Bootstrapper/InstallRun.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "Setup.Bootstrapper/HostTurn.h"
#include "Setup.Bootstrapper/InstallTexts.h"
#include "Setup.Bootstrapper/Program.h"
#include "Setup.Bootstrapper/Telemetry/SetupTelemetry.h"
#include "Setup.Bootstrapper/Terminal.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Deploy/FrameworkDeployer.h"
#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"
#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Core/Install/Root/UnfinishedInstall.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Core/Logging/Logger.h"
#include "Setup.Core/Services/InstallLogTee.h"
#include "Support/Console.h"
#include "Support/Error.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Bootstrapper {
using Setup::Core::Logging::Logger;
using namespace Setup::Core::Input;
namespace Install = Setup::Core::Install;
using Setup::Core::Services::InstallerOrchestrator;
using namespace Support::Text;

// The instance appeared while this run waited for the install root.
struct InstalledMeanwhile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The terminal's questions of a run that may hold the host's install lock:
// a person may take their time, so a question asked under the lock lets it
// go while it waits for the answer (installs into other roots go on
// meanwhile) and takes it back once answered. What the run found and planned
// before is then out of date: LetGo tells whether that happened.
class HostFreeQuestions final : public IInstallInputSource {
public:
    // letGo: gives the lock up, true when it was held; takeBack: takes it
    // again (waiting as the first take does).
    HostFreeQuestions(IInstallInputSource& terminal, std::function<bool()> letGo, std::function<void()> takeBack)
        : terminal_(terminal), letGo_(std::move(letGo)), takeBack_(std::move(takeBack)) {}
    bool CanPrompt() const override { return terminal_.CanPrompt(); }
    std::string Ask(const std::string& label, const std::optional<std::string>& defaultValue) override {
        return Unheld([&] { return terminal_.Ask(label, defaultValue); });
    }
    bool Confirm(const std::string& label, bool defaultValue) override {
        return Unheld([&] { return terminal_.Confirm(label, defaultValue); });
    }
    // Whether a question let the lock go since the last call.
    bool LetGo() { return std::exchange(wasLetGo_, false); }

private:
    template <class Question>
    auto Unheld(const Question& question) -> decltype(question()) {
        if (!terminal_.CanPrompt() || !letGo_()) return Answered(question());
        wasLetGo_ = true;
        auto answer = Answered(question());
        takeBack_();
        return answer;
    }
    // A line read once a termination signal arrived (the Enter typed after a
    // Ctrl-C) is no answer: the interrupt handler ends the run with the
    // record of how far it got, and this thread waits for that rather than
    // act on the line (a "no" taken from it would end the run as declined).
    template <class Answer>
    static Answer Answered(Answer answer) {
        for (int i = 0; i < 600 && Support::ReceivedTerminationSignal(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return answer;
    }
    IInstallInputSource& terminal_;
    std::function<bool()> letGo_;
    std::function<void()> takeBack_;
    bool wasLetGo_ = false;
};

namespace {
// The install log's last line: the run's result code and the first line of
// its message (a longer report stands above it in the log, line by line).
std::string OutcomeLine(const std::string& code, const std::string& message) {
    const std::string first = Trim(message.substr(0, message.find('\n')));
    return "=== Install end: " + code + (first.empty() ? std::string() : " - " + first) + " ===";
}

// How far the run got: its root held (taken before the first write) or the
// road's install log opened (right before its first checkpoint).
InstallTexts::Written HowFar(InstallEnd& end) {
    std::lock_guard lock(end.Gate);
    if (end.Log) return InstallTexts::Written::Begun;
    if (end.RootHeld) return InstallTexts::Written::Perhaps;
    return end.ExistingFound ? InstallTexts::Written::NothingOverExisting : InstallTexts::Written::Nothing;
}

std::string PortsText(const InstallationOptions& o) {
    return std::to_string(o.AppPort) + "/" + std::to_string(o.WorkflowPort) + "/" + std::to_string(o.MgmtPort);
}
}  // namespace

void InstallEnd::CloseLog(const std::string& code, const std::string& message) {
    std::shared_ptr<Setup::Core::Services::InstallLogTee> log;
    {
        std::lock_guard lock(Gate);
        log = Log;
    }
    if (log) log->Close(OutcomeLine(code, message));
}

InstallRun::InstallRun() = default;
InstallRun::~InstallRun() = default;

// Whether anything was written yet is the run's to say: the note of its
// start is its first write.
int InstallRun::Give(RunStop stop, bool* given) const {
    stop.Written = stop.Written || noted_;
    return GiveStop(stop, Json, CorrelationId, given);
}

// ---- The stops ----

RunStop InstallRun::Refusal(const InstallFailure& failure) {
    // The daily log the failure block points to says why the run stopped.
    return RunStop{.Code = failure.Code, .Message = failure.Message, .FailureCode = failure.FailureCode,
                   .IsMain = failure.IsMain, .Refused = true,
                   .Log = "Install stopped (" + failure.Code + "): " + failure.Message};
}

// Result record with the planned install's fields, failure block naming the
// install log, the install log's last line and the daily log's: how an
// install that stopped after its inputs were resolved ends. Nothing is
// written when the run's outcome was given already.
RunStop InstallRun::Failed(const std::string& code, const std::string& message, const std::string& log,
                           int exit) const {
    return RunStop{.Code = code, .Message = message, .Planned = End, .Exit = exit, .Once = true, .Log = log};
}

RunStop InstallRun::Interrupted(int sig, const std::string& command) const {
    const std::string message = InstallTexts::Interrupted(sig, command, HowFar(*End));
    auto stop = Failed("INSTALL_INTERRUPTED", message, message, 128 + sig);
    stop.ExitIfGivenAlready = 128 + sig;
    stop.Interruption = true;
    return stop;
}

// The install's own stop before the road, with nothing written.
RunStop InstallRun::StoppedBeforeTheRoad(const std::exception& e) {
    {
        std::lock_guard lock(End->Gate);
        End->IsMain = Options.IsMainInstance;
        End->Ports = Program::DescribePorts(Options);
        End->FederationStatus = Program::DescribeFederationStatus(Options, false, "INSTALL_ERROR");
    }
    return Failed("INSTALL_ERROR", e.what(), std::string("Install failed: ") + e.what(), 1);
}

// The root, judged again once the run held it, is another user's.
RunStop InstallRun::RootRefused(const Install::UntrustedInstallRootError& e) const {
    const std::string code = Install::InstallRootRefusalCode(e.Why());
    const std::string message = Install::UntrustedInstallRootMessage(EscapeControl(ShownDir()), e.Why());
    return Refusal({code, message, code, Options.IsMainInstance});
}

RunStop InstallRun::LockFailed(const std::exception& e) const {
    if (const auto* foreign = dynamic_cast<const Install::UntrustedInstallRootError*>(&e)) return RootRefused(*foreign);
    const auto* held = dynamic_cast<const Install::InstallRootBusy*>(&e);
    const bool busy = held != nullptr;
    const std::string code = busy ? "RUN_IN_PROGRESS" : "INSTALL_ERROR";
    // A run on another root says itself what to do; one on this root is
    // told here.
    const std::string message = !busy ? "The install root cannot be locked for this run: " + std::string(e.what())
                                : dynamic_cast<const Install::HostInstallBusy*>(&e)
                                    ? std::string(e.what())
                                    : InstallTexts::RootInUse(held->Root(), held->Holder());
    return RunStop{.Code = code, .Message = message, .FailureCode = code, .IsMain = Options.IsMainInstance,
                   .Refused = busy, .Log = message};
}

// A lock this run cannot take while it may write where the lock is stops it
// before it plans.
RunStop InstallRun::HostLockFailed(const HostLockUnavailable& e) const {
    // The remedy first: the failure block keeps the message's start.
    const std::string message = "The host's install lock " + HostLockPath() +
                                " cannot be taken, and no install plans its ports without it: remove what is "
                                "at that path, then run setup again (" + e.what() + ").";
    return RunStop{.Code = "INSTALL_ERROR", .Message = message, .FailureCode = "INSTALL_ERROR",
                   .IsMain = Options.IsMainInstance, .Log = message};
}

RunStop InstallRun::InputsRejected(const InputErrors& rejected) const {
    const std::string code = rejected.front().Code;
    const std::string message = Program::DescribeInputErrors(&rejected);
    return RunStop{.Code = code, .Message = message, .FailureCode = code, .IsMain = Options.IsMainInstance,
                   .Refused = true, .Log = "Install inputs rejected (" + code + "): " + message};
}

// ---- What the phases share ----

// The install directory as the operator gave it: what texts name.
std::string InstallRun::ShownDir() const {
    return Options.InstallDirShown.empty() ? Options.InstallDir : Options.InstallDirShown;
}

void InstallRun::HoldHost() {
    if (hostLock_.Held() || unguarded_) return;
    unguarded_ = !TakeHostLock(hostLock_, Options.InstallDir, HostWait, Install::HostWork::Install, progress_);
}

void InstallRun::UnderHost(const std::function<void()>& step) {
    try {
        step();
    } catch (const Install::InstallRootBusy& e) {
        throw LockFailed(e);
    } catch (const HostLockUnavailable& e) {
        throw HostLockFailed(e);
    } catch (const Install::UntrustedInstallRootError& e) {
        throw RootRefused(e);
    }
}

// Planning's lines go to out (the terminal, or, once the road has opened it,
// the install log as well), each shown once: what was found of an existing
// install and the ports others reserve, looked at again (after a question,
// or as the resolver's steps each look), are shown only where they changed.
Support::ProgressSink InstallRun::PlanningTo(const Support::ProgressSink& out) {
    return [this, out](const std::string& line) {
        const bool existing = line.starts_with("[input] Existing install ");
        if (existing && !Json) return;
        // The ports this instance's own manifest reserves are the ones a
        // reinstall keeps: only other installations' are worth a line.
        const InstalledPortReservation own{.InstallRoot = Options.InstallDir, .InstanceName = Options.InstanceName};
        if (line.starts_with("[ports] " + own.Holder() + " reserves ")) return;
        // A port accepted as this installation's, and one moved, are named
        // once, however often the run plans (a reinstall plans again once
        // its old hosts are stopped).
        const bool onceOnly = existing || line.starts_with("[ports] ") || line.starts_with("[warn] [ports] ") ||
                              line.find(" is in use but belongs to this installation (") != std::string::npos ||
                              line.find(" and no port was requested, so this instance takes ") != std::string::npos;
        if (onceOnly && !shownOnce_.insert(line).second) return;
        out(line);
    };
}

// An existing install is logged when it is found (the log line is what the
// terminal shows of it; machine output keeps its progress record).
void InstallRun::LogExisting(const ExistingInstall& existing) {
    if (loggedExisting_.insert(existing.Describe()).second) Logger::Info(existing.Describe());
}

// What the run installs where, said at the terminal once it goes on to
// install (after the reinstall question), and again when the ports planned
// again once the old hosts stopped differ.
void InstallRun::Announce() {
    const std::string ports = PortsText(Options);
    if (Json || ports == shownPorts_) return;
    shownPorts_ = ports;
    Terminal::WriteMarkupLine("[grey]Installing[/] " + Markup::Escape(Options.InstanceName) + " [grey]to[/] " +
                              Markup::Escape(ShownDir()) + " [grey]on ports[/] " + ports);
}

// ---- 1: the host's turn ----

// One run per install root, and ports and unit names are host-wide: the
// host's install lock is taken once the questions every run asks are
// answered, before an existing install is looked for and ports are planned,
// and held until the result record is out. A question at the terminal after
// that (a port asked again, the reinstall question) lets it go until
// answered (HostFreeQuestions); what was found and planned is then looked at
// again. A run waits for it as long as the holder runs (or up to
// --host-wait, then RUN_IN_PROGRESS); a holder on the same root, like the
// root's own lock, only 10 s.
void InstallRun::TakeHostTurn() {
    progress_ = Json ? Program::JsonSink(CorrelationId) : Program::TerminalSink();
    source_.emplace(NonInteractive);
    questions_ = std::make_unique<HostFreeQuestions>(
        *source_,
        [this, told = false]() mutable {
            if (!hostLock_.Held()) return false;
            hostLock_.Release();
            // Said once: every later question lets it go the same way.
            if (!std::exchange(told, true))
                Logger::Info("The host's install lock is let go while a question waits for its answer.");
            return true;
        },
        [this] { HoldHost(); });
    // Input resolution reports through the run's sink: a MAIN address
    // switched by discovery or a default port moved is the operator's to see.
    planning_ = PlanningTo(progress_);
    // What the resolver finds of an existing install is kept for the check
    // (asking the service manager again costs a listing).
    with_.DetectExisting = [this](const std::string& installDir, const std::string& instanceName) {
        HoldHost();
        // Judged again before a manifest there is read: another user may
        // have made the root while this run waited.
        if (const auto untrusted = Install::UntrustedInstallRoot(installDir))
            throw Install::UntrustedInstallRootError(*untrusted);
        detected_ = Detected{installDir, instanceName, ExistingInstallProbe::Detect(installDir, instanceName)};
        if (detected_->Existing) LogExisting(*detected_->Existing);
        return detected_->Existing;
    };
    with_.PlanPorts = [this, plan = with_.PlanPorts](InstallationOptions& options, IInstallInputSource& asked,
                                                     InputErrors& planErrors, const Support::ProgressSink& sink) {
        HoldHost();
        return plan(options, asked, planErrors, sink);
    };
    with_.PlanAgain = [this] { return questions_->LetGo(); };
}

// ---- 2: the inputs ----

void InstallRun::ResolveInputs() {
    InputErrors errors;
    bool resolved = false;
    try {
        UnderHost([&] {
            resolved = InstallInputResolver::Resolve(&Options, questions_.get(), errors, planning_,
                                                     EnvironmentExplicit, nullptr, with_);
            if (resolved) HoldHost();
        });
    } catch (const Setup::Core::Errors::InstallationAbortedException& e) {
        // An offline payload that cannot serve.
        throw StoppedBeforeTheRoad(e);
    }
    if (!resolved) throw InputsRejected(errors);
    const bool sameTarget =
        detected_ && detected_->InstallDir == Options.InstallDir && detected_->InstanceName == Options.InstanceName;
    found_ = sameTarget ? detected_->Existing : ExistingInstallProbe::Detect(Options.InstallDir, Options.InstanceName);
}

// ---- 3: the checks of the resolved inputs ----

// The stop they give, none when they pass; run again once the host's lock
// was let go for the reinstall question, and once a reinstall planned its
// ports again, when others may have changed the host. The plan is logged
// (and kept for the record) when it is new.
std::optional<InstallFailure> InstallRun::ResolvedRefusal() {
    auto& o = Options;
    // Units are host-wide by name: those of another root are never taken
    // over, whatever --force or the terminal's answer says.
    if (found_ && found_->ServicesInOtherRoot())
        return InstallFailure{"INSTANCE_NAME_IN_USE", InstallTexts::InstanceNameInUse(o.InstanceName, *found_->ServicesRoot),
                              "INSTANCE_NAME_IN_USE", o.IsMainInstance};
    // A home standing where the service account's would be, with no
    // account: nothing is made over it, and nothing there is removed.
    if (const auto refusal =
            Install::FrameworkDeployer::ServiceAccountRefusal(o.InstallDir, o.InstanceName, o.Deploy.ServiceUser))
        return InstallFailure{"SERVICE_USER_HOME_IN_USE", *refusal, "SERVICE_USER_HOME_IN_USE", o.IsMainInstance};
    const std::string ports = PortsText(o);
    if (ports != loggedPorts_) {
        loggedPorts_ = ports;
        Logger::Info("Inputs resolved: dir=" + o.InstallDir + ", instance=" + o.InstanceName +
                     ", isMain=" + (o.IsMainInstance ? "True" : "False") + ", ports=" + ports +
                     ", mainUrl=" + Program::ShownMainInstanceUrl(o).value_or("-"));
        if (End) {
            std::lock_guard lock(End->Gate);
            End->IsMain = o.IsMainInstance;
            End->Ports = Program::DescribePorts(o);
            End->MainUrl = Program::ShownMainInstanceUrl(o);
            // What an interrupted run reports until the registration step has run.
            End->FederationStatus = Program::DescribeFederationStatus(o, false, "INSTALL_INTERRUPTED");
        }
    }
    // A credential of this instance that the root's shared files would have
    // to hold while another instance holds its own there stops the run here.
    if (o.SkipServices) return std::nullopt;
    using Install::SharedHostSettings;
    Install::ConfigValues values;
    if (!o.IsMainInstance)
        values.push_back({"Settings:Federation:MainServiceUrl", Trim(o.MainInstanceUrl.value_or(""))});
    try {
        std::string store = Trim(InstallerOrchestrator::ResolveStoreBaseUrl(o));
        while (!store.empty() && store.back() == '/') store.pop_back();
        values.push_back({"Update:StoreBaseUrl", store});
    } catch (const std::exception&) {
        // No store address: the install road reports it.
    }
    if (const auto conflict = SharedHostSettings::SecretConflict(o.InstallDir, o.InstanceName,
                                                                 SharedHostSettings::Host::ApplicationService, values))
        return InstallFailure{"SHARED_CONFIG_CONFLICT", *conflict, "SHARED_CONFIG_CONFLICT", o.IsMainInstance};
    return std::nullopt;
}

// Before anything is written, a refusal is an input refused (exit 2).
void InstallRun::ThrowIfRefused() {
    if (const auto failure = ResolvedRefusal()) throw Refusal(*failure);
}

void InstallRun::CheckResolved() {
    ThrowIfRefused();
    forcedReinstall_ = found_ && Options.Framework.OverwriteExisting;
}

// ---- 4: an existing install ----

void InstallRun::SettleExisting() {
    if (!found_) return;
    const auto& existing = *found_;
    if (End) {
        std::lock_guard lock(End->Gate);
        End->ExistingFound = true;
    }
    LogExisting(existing);
    // A manifest still "partial" is what a failed or stopped install leaves
    // behind: the operator is told so and how to retry.
    const bool unfinished = existing.Status && EqualsIgnoreCase(Trim(*existing.Status), "partial");
    // Units a deleted root left behind (or that name no root) are no
    // installation in this directory: the texts say what is there.
    const bool onlyServices = existing.OnlyServicesLeft();
    const std::string goneRoot = existing.ServicesRootGone.value_or(std::string());
    if (questions_->CanPrompt()) return AskAboutExisting(existing, unfinished, onlyServices, goneRoot);
    if (!Options.Framework.OverwriteExisting)
        throw Refusal({"ALREADY_INSTALLED",
                       onlyServices ? InstallTexts::ServicesLeft(Options.InstanceName, goneRoot)
                                    : InstallTexts::AlreadyInstalled(Options.InstanceName, unfinished),
                       "ALREADY_INSTALLED", Options.IsMainInstance});
}

// The reinstall question.
void InstallRun::AskAboutExisting(const ExistingInstall& existing, bool unfinished, bool onlyServices,
                                  const std::string& goneRoot) {
    const std::string question =
        unfinished     ? "A previous install of instance '" + Options.InstanceName +
                             "' did not finish (its install manifest says \"partial\"). Remove and reinstall?"
        : onlyServices ? InstallTexts::ServicesLeftQuestion(Options.InstanceName, goneRoot)
                       : "An instance named '" + Options.InstanceName + "' is already installed. Remove and reinstall?";
    bool yes = false;
    UnderHost([&] { yes = questions_->Confirm(question, false); });
    if (!yes)
        throw RunStop{.Code = "ALREADY_INSTALLED", .Message = InstallTexts::ExistingKept(unfinished, onlyServices),
                      .Shows = RunStop::Shown::BlockOnly, .Refused = true,
                      .Note = "Operator declined to remove the existing installation; nothing was changed."};
    reinstall_ = true;
    // The question let the host's lock go: what another run did meanwhile
    // is looked at, and the ports planned, again. An answer given to what is
    // no longer there removes nothing.
    if (!questions_->LetGo()) return;
    InputErrors planErrors;
    std::optional<ExistingInstall> now;
    UnderHost([&] { now = InstallInputResolver::PlanOnHost(Options, *questions_, planErrors, planning_, with_); });
    if (now != existing)
        throw Refusal({"RUN_IN_PROGRESS", InstallTexts::ChangedMeanwhile(Options.InstanceName), "RUN_IN_PROGRESS",
                       Options.IsMainInstance});
    if (!planErrors.empty()) throw InputsRejected(planErrors);
    ThrowIfRefused();
}

// ---- 5: the root and the run's note ----

// One run per install root: the lock is taken before the first write (here,
// before an existing instance is taken down; otherwise by the road once its
// host checks passed) and held until the result record is out.
void InstallRun::HoldRoot(const std::string& installDir) {
    if (rootLock_.Held()) return;
    rootLock_ = Install::InstallRootLock::Acquire(installDir);
    if (!End) return;
    std::lock_guard lock(End->Gate);
    End->RootHeld = true;
}

// Before the run's first write: from here on the files this install makes
// are told from the ones it finds (a file the service account linked into
// its tree).
void InstallRun::NoteInstallBegun(const std::string& installDir) {
    noted_ = true;
    if (!Install::UnfinishedInstall::Begin(installDir, Options.InstanceName))
        Logger::Warn("The install could not note its start in " + installDir +
                     "/Setup: only what this run makes counts as the install's own.");
}

void InstallRun::HoldRootAndNote() {
    // The boundary before the run's first write: a signal that a step before
    // it read as something else (a child cut short) stops the run here.
    Support::ThrowIfInterrupted();
    if (reinstall_) TakeExistingDown();
    Announce();
}

// The operator chose to reinstall: the root is held and the run noted, then
// the existing install's services go; its files stay and the install
// overwrites them.
void InstallRun::TakeExistingDown() {
    // A mount point in a host directory stops the run before it takes
    // anything down, as the road would stop it.
    try {
        if (!Options.TemplateDir || IsBlank(*Options.TemplateDir))
            Install::InstallLayoutRouter::RefuseMountedHostDirectories(Options.InstallDir);
    } catch (const std::exception& e) {
        throw StoppedBeforeTheRoad(e);
    }
    Announce();
    try {
        HoldRoot(Options.InstallDir);
    } catch (const std::exception& e) {
        throw LockFailed(e);
    }
    NoteInstallBegun(Options.InstallDir);
    try {
        Install::InstanceUninstaller().UninstallAsync(Options.InstanceName, Options.InstallDir, false,
                                                      Install::UninstallScope::Services, progress_);
    } catch (const std::exception& e) {
        Logger::Warn(std::string("Could not fully remove the existing installation: ") + e.what());
        progress_("Existing installation could not be fully removed; continuing.");
    }
    Options.Framework.OverwriteExisting = true;
}

// ---- 6: the road's collaborators ----

void InstallRun::HoldInstallRoot(const std::string& installDir) {
    HoldRoot(installDir);
    // What another run finished while this one waited is looked at again.
    if (rootLock_.Waited() && !Options.Framework.OverwriteExisting &&
        ExistingInstallProbe::Detect(Options.InstallDir, Options.InstanceName))
        throw InstalledMeanwhile(InstallTexts::InstalledMeanwhile(Options.InstanceName));
    // Port planning on this host reads the manifests of the listed roots, so
    // it sees this install whether or not it registers units. A run the list
    // stops has noted nothing in the root.
    const Install::InstallRootList roots;
    try {
        roots.Add(installDir);
    } catch (const std::system_error& e) {
        // As at the host's install lock: only a run without the right to
        // write there goes on without the list; whatever else is in the way
        // (something other than the list's lock file at its ".lock", a full
        // file system) stops the run before its first manifest.
        const int error = e.code().value();
        if (e.code().category() == std::generic_category() && (error == ENOSPC || error == EDQUOT))
            throw std::runtime_error(InstallTexts::RootListFull(roots.Directory(), e.what()));
        if (e.code().category() != std::generic_category() || (error != EACCES && error != EPERM && error != EROFS))
            throw std::runtime_error(InstallTexts::RootListBlocked(roots.LockPath(), e.what()));
        progress_(InstallTexts::RootListNotUpdated(e.what(), Options.SkipServices));
    } catch (const std::exception& e) {
        progress_(InstallTexts::RootListNotUpdated(e.what(), Options.SkipServices));
    }
    NoteInstallBegun(installDir);
    if (forcedReinstall_)
        Support::Console::Err("[WARN] --force honored: an existing framework version directory will be overwritten.");
}

// A reinstall plans its ports again once its old hosts are stopped (the
// existing install was found already). The run has written by then: what
// planning refuses, and the checks of the inputs run again, end it as a
// failure of the install (the manifest records a refused port), never as an
// input refused before anything was written.
void InstallRun::PlanPortsAgain(const Support::ProgressSink& sink) {
    auto plan = with_;
    plan.DetectExisting = {};
    InputErrors planErrors;
    try {
        InstallInputResolver::PlanOnHost(Options, *questions_, planErrors, PlanningTo(sink), plan, false);
    } catch (const HostLockUnavailable& e) {
        throw std::runtime_error(InstallTexts::StoppedWhenPlannedAgain(
            "the host's install lock could not be taken back after a question (" + std::string(e.what()) + ")."));
    } catch (const Install::InstallRootBusy& e) {
        throw std::runtime_error(InstallTexts::StoppedWhenPlannedAgain(e.what()));
    } catch (const Install::UntrustedInstallRootError& e) {
        throw std::runtime_error(InstallTexts::StoppedWhenPlannedAgain(
            Install::UntrustedInstallRootMessage(EscapeControl(ShownDir()), e.Why())));
    }
    if (!planErrors.empty())
        throw Setup::Core::Errors::InstallationAbortedException(
            Setup::Core::Errors::SetupErrorCode::PortConflict,
            InstallTexts::PortsRefusedWhenPlannedAgain(Program::DescribeInputErrors(&planErrors)));
    if (const auto failure = ResolvedRefusal()) throw std::runtime_error(InstallTexts::StoppedWhenPlannedAgain(failure->Message));
    Announce();
}

void InstallRun::WireRoad() {
    // The store token of the base apps comes only from the environment (a
    // command line is readable by every local user); Main took it out of the
    // environment so that no program the install starts inherits it.
    instanceStoreToken_ = Program::NullIfBlank(Program::TakeEnvironmentSecrets().InstanceStoreToken);
    road_.HoldInstallRoot = [this](const std::string& installDir) { HoldInstallRoot(installDir); };
    if (found_)
        road_.PlanPortsAgain = [this](InstallationOptions&, const Support::ProgressSink& sink) { PlanPortsAgain(sink); };
    // The install log is kept past the road: the run's outcome is its last line.
    if (!End) End = std::make_shared<InstallEnd>();
    road_.WrapInstallLog = [end = End](const Support::ProgressSink& inner, const std::string& installDir,
                                       std::string& logPath) {
        auto tee = Setup::Core::Services::InstallLogTee::Wrap(inner, installDir);
        logPath = tee->LogPath();
        std::lock_guard lock(end->Gate);
        end->Log = tee;
        end->LogPath = logPath;
        return tee->AsSink();
    };
    // The manifest records that the registration is sent before it is: an
    // interrupted run reports so from before that write on.
    road_.WriteInstallManifest = [inner = road_.WriteInstallManifest, end = End](
                                     InstallationOptions& options, const Install::FrameworkDeployResult* deployResult,
                                     InstallerOrchestrator::ManifestStatus status,
                                     const std::optional<std::string>& failureCode, const Support::ProgressSink& sink) {
        if (options.FederationRegisterStarted) {
            const std::string shown = Program::DescribeFederationStatus(options, false, "INSTALL_INTERRUPTED");
            std::lock_guard lock(end->Gate);
            end->FederationStatus = shown;
        }
        return inner(options, deployResult, status, failureCode, sink);
    };
    // What the registration step recorded is what an interrupted run reports
    // from then on.
    road_.RegisterWithMain = [inner = road_.RegisterWithMain, end = End](
                                 InstallationOptions& options, const Install::FrameworkInstallResult& framework,
                                 const Support::ProgressSink& sink, std::stop_token cancellation) {
        inner(options, framework, sink, cancellation);
        const std::string status = Program::DescribeFederationStatus(options, false, "INSTALL_INTERRUPTED");
        std::lock_guard lock(end->Gate);
        end->FederationStatus = status;
    };
}

// ---- 7: the road ----

void InstallRun::RunRoad() {
    try {
        // The closing summary is shown once the road has run its last steps
        // (the ownership passes and their gate after it), so that it closes
        // what the operator reads; the install log keeps the road's order.
        std::optional<Support::ProgressBlock> summary;
        const Support::ProgressSink held = [&](const std::string& line) {
            if (const auto* lines = Support::ProgressBlock::LinesOf(line)) summary.emplace(*lines);
            else progress_(line);
        };
        InstallerOrchestrator(road_).RunAsync(Options, held, {}, instanceStoreToken_);
        Support::ThrowIfInterrupted();
        if (summary) summary->Report(progress_);
        Install::UnfinishedInstall::Finish(Options.InstallDir, Options.InstanceName);
    } catch (const Install::InstallRootBusy& e) {
        throw LockFailed(e);
    } catch (const Install::UntrustedInstallRootError& e) {
        throw RootRefused(e);
    } catch (const InstalledMeanwhile& e) {
        throw RunStop{.Code = "ALREADY_INSTALLED", .Message = e.what(), .FailureCode = "ALREADY_INSTALLED",
                      .IsMain = Options.IsMainInstance, .Refused = true};
    } catch (const std::exception& e) {
        // A signal stopped the road at a step boundary (or a child it cut
        // short made the step fail): the run ends as interrupted.
        if (const int sig = Support::ReceivedTerminationSignal()) {
            {
                std::lock_guard lock(End->Gate);
                End->FederationStatus = Program::DescribeFederationStatus(Options, false, "INSTALL_INTERRUPTED");
            }
            // What the stopped step made of it stays in the daily log only.
            throw InPlaceOf(Interrupted(sig, CommandCutShort(e)), e);
        }
        const std::string message = e.what();
        {
            // The road's own values, the federation status it recorded included.
            std::lock_guard lock(End->Gate);
            End->Ports = Program::DescribePorts(Options);
            End->FederationStatus = Program::DescribeFederationStatus(Options, false, "INSTALL_ERROR");
        }
        throw Failed("INSTALL_ERROR", message, "Install failed: " + message, 1);
    }
}

// ---- 8: the outcome ----

int InstallRun::ReportOutcome() {
    auto& o = Options;
    // The version the road installed; the --version value only when no route
    // reported one.
    const std::string installed = IsBlank(o.InstalledFrameworkVersion) ? o.Version : o.InstalledFrameworkVersion;
    // Provisioning that stopped does not fail the install (callers go by the
    // exit code), but the record and the closing line say what is missing.
    const std::string missing = Join(o.NotProvisioned, ", ");
    if (!Program::WriteResult(Json, CorrelationId, true, "OK", std::nullopt, installed,
                              "http://localhost:" + std::to_string(o.AppPort), o.IsMainInstance,
                              Program::DescribePorts(o), Program::ShownMainInstanceUrl(o), std::nullopt,
                              Program::DescribeFederationStatus(o, true, std::nullopt), o.NotProvisioned,
                              std::string(InstallerOrchestrator::NotProvisionedRemedy)))
        return 128 + Support::ReceivedTerminationSignal();
    End->CloseLog("OK", "installed version " + installed + (missing.empty() ? "" : "; not provisioned: " + missing));
    if (!Json) {
        if (missing.empty())
            Terminal::WriteMarkupLine("[green]Installation successful[/]");
        else
            Terminal::WriteMarkupLine("[yellow]Installed, but not provisioned: " + Markup::Escape(missing) + ". " +
                                      Markup::Escape(InstallerOrchestrator::NotProvisionedRemedy) + "[/]");
    }
    Logger::Info("Install finished: ok=True, dir=" + o.InstallDir);
    SetupTelemetry::Shutdown();
    return 0;
}

void InstallRun::Release() {
    rootLock_.Release();
    hostLock_.Release();
}

}  // namespace Setup::Bootstrapper
