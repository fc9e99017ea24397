// The phases of an uninstall run: the target and the scope read, the root
// held, the instance found, the removal (by the instance's own uninstall
// script or the built-in remover) and its outcome.
#include "Setup.Bootstrapper/UninstallRun.h"

#include <dirent.h>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <unistd.h>

#include "Setup.Bootstrapper/HostTurn.h"
#include "Setup.Bootstrapper/Terminal.h"
#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Install/Root/UnfinishedInstall.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Core/Install/Uninstall/UninstallScriptTrust.h"
#include "Setup.Core/Logging/Logger.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Error.h"
#include "Support/Guid.h"
#include "Support/Process.h"

namespace Setup::Bootstrapper {
using Setup::Core::Install::InstallManifestWriter;
using Setup::Core::Install::UninstallScope;
using Setup::Core::Logging::Logger;
namespace fs = std::filesystem;
namespace Install = Setup::Core::Install;
using Setup::Platform::Services::ServiceNameHelper;

namespace {

// The names in a directory below the root ("" is the root); none when it
// cannot be read.
std::optional<std::vector<std::string>> NamesIn(const Support::BeneathRoot& root, std::string_view rel) {
    try {
        DIR* dir = ::fdopendir(root.OpenDirectory(rel).Release());
        if (!dir) return std::nullopt;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        return names;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An install cut before its first record leaves only its own traces in the
// root: the run's lock file, its note of an unfinished install and its
// install log. When the root holds nothing else, they go, and so does the
// root once empty; true when so.
bool RemoveTracesOfACutInstall(const std::string& installRoot, const Support::ProgressSink& progress) {
    try {
        const Support::BeneathRoot root(installRoot);
        auto isA = [&](const std::string& rel, mode_t type) {
            const auto st = root.Stat(rel);
            return st && (st->st_mode & S_IFMT) == type;
        };
        const auto top = NamesIn(root, "");
        const auto setup = NamesIn(root, "Setup");
        if (!top || !setup || !isA("Setup", S_IFDIR)) return false;
        for (const auto& name : *top)
            if (name != "Setup" && name != "Logs") return false;
        using Setup::Core::Install::InstallRootLock;
        namespace UnfinishedInstall = Setup::Core::Install::UnfinishedInstall;
        for (const auto& name : *setup)
            if ((name != InstallRootLock::FileName && !UnfinishedInstall::IsNote(name)) ||
                !isA("Setup/" + name, S_IFREG))
                return false;
        std::vector<std::string> logs;
        if (isA("Logs", S_IFDIR)) {
            const auto names = NamesIn(root, "Logs");
            if (!names) return false;
            for (const auto& name : *names) {
                if (!name.starts_with("setup-install-") || !name.ends_with(".log") || !isA("Logs/" + name, S_IFREG))
                    return false;
                logs.push_back("Logs/" + name);
            }
        } else if (std::find(top->begin(), top->end(), "Logs") != top->end()) {
            return false;
        }
        for (const auto& log : logs) root.Remove(log);
        if (!logs.empty() || root.Stat("Logs")) root.Remove("Logs", true);
        for (const auto& name : *setup) root.Remove("Setup/" + name);
        root.Remove("Setup", true);
        if (progress)
            progress("An install cut before its first record left only its lock file and " +
                     std::to_string(logs.size()) + " install log(s) in " + installRoot + "; they were removed.");
    } catch (const std::exception& e) {
        if (progress) progress("[warn] What a cut install left in " + installRoot + " could not be removed: " + e.what());
        return false;
    }
    Setup::Core::Install::InstanceUninstaller::PruneInstallRootIfEmpty(installRoot, progress);
    return true;
}
// A path as one shell word: quoted only when it needs to be.
std::string ShellWord(const std::string& path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
    });
    return plain ? path : Support::ShellQuote(path);
}

std::string NonBlankValue(const OptionMap& map, const char* name) {
    auto it = map.find(name);
    return it == map.end() ? std::string() : Support::Text::Trim(it->second);
}

std::string TypedInstance(const OptionMap& map) {
    auto typed = NonBlankValue(map, "instance");
    return typed.empty() ? NonBlankValue(map, "instance-name") : typed;
}

// The install stores instance names reduced to their letters and digits;
// none for a name that could step out of the install root.
std::string InstalledName(const std::string& typed) {
    return Install::IsUnsafeInstanceName(typed) ? std::string() : ServiceNameHelper::SanitizeWindowsServiceName(typed);
}

}  // namespace

UninstallRun::UninstallRun(const OptionMap& map)
    : map_(map),
      json_(map.contains("json")),
      correlationId_(Support::NewGuid()),
      progress_(json_ ? Program::JsonSink(correlationId_) : Program::TerminalSink()),
      typed_(TypedInstance(map)),
      name_(InstalledName(typed_)),
      dryRun_(map.contains("dry-run")) {}

void UninstallRun::WarnUnknownOptions(const std::vector<std::string>& unknownOptions) const {
    Program::WarnUnknownOptions(unknownOptions, progress_);
}

int UninstallRun::Give(RunStop stop, bool* given) const {
    stop.Written = stop.Written || removing_;
    return GiveStop(stop, json_, correlationId_, given);
}

// ---- The stops: each gives its outcome once (the interrupt handler's
// thread may have ended the run meanwhile) and leaves its reason in the
// daily log ----

RunStop UninstallRun::Stopped(const std::string& code, const std::string& message, int exit) const {
    return RunStop{.Code = code, .Message = message, .FailureCode = code, .Exit = exit, .Once = true, .Log = message};
}

RunStop UninstallRun::Refused(const std::string& code, const std::string& message) const {
    auto stop = Stopped(code, message, 1);
    stop.Refused = true;
    return stop;
}

RunStop UninstallRun::RefuseRoot(const Install::DistrustedPath& why) const {
    return Refused(Install::InstallRootRefusalCode(why),
                   Install::UntrustedInstallRootMessage(Support::Text::EscapeControl(givenRoot_), why,
                                                        Install::RootUse::Uninstall));
}

RunStop UninstallRun::Interrupted(int sig, const std::string& command) const {
    return InterruptedStop(sig, removed_ ? "; the removal may be incomplete." : NothingRemoved(), command);
}

// Said of a run cut short before it changed anything: the same uninstall
// removes the instance, unless it names none; a dry run removes nothing
// whenever it is cut, and the same run shows what it would remove.
std::string UninstallRun::NothingRemoved() const {
    const std::string head = dryRun_ ? "; a dry run removes nothing. " : " before it removed anything. ";
    if (typed_.empty())
        return head + "Run it again with --instance set to the name of the installed instance: none was given.";
    if (InstalledName(typed_).empty())
        return head +
               "Run it again with --instance set to the letters and digits the instance was installed under: '" +
               Support::Text::EscapeControl(typed_) + "' is not a valid instance name.";
    return head + (dryRun_ ? "Run the same uninstall again to see what it would remove."
                           : "Run the same uninstall again to remove it.");
}

// The removal is about to change something. A signal that came before
// stops it there, nothing removed; one that comes after the change began
// reads the removal as perhaps incomplete (the interrupt handler's thread
// may read removed_ at any time: it is never false once a change may have
// been made).
void UninstallRun::Changing() {
    Support::ThrowIfInterrupted();
    removed_ = true;
    if (Support::ReceivedTerminationSignal()) {
        removed_ = false;
        Support::ThrowIfInterrupted();
    }
}

// "The uninstall ... was interrupted by signal n", the command it cut short
// (if any), then how far it got.
RunStop UninstallRun::InterruptedStop(int sig, const std::string& howFar, const std::string& command) const {
    std::string name;
    {
        std::lock_guard lock(nameGate_);
        name = name_;
    }
    const std::string head = (name.empty() ? std::string("The uninstall") : "The uninstall of instance '" + name + "'") +
                             " was interrupted by signal " + std::to_string(sig);
    auto stop = Stopped("UNINSTALL_INTERRUPTED",
                        command.empty() ? head + howFar : Program::WhileCommandRan(head, command, howFar), 128 + sig);
    stop.Interruption = true;
    return stop;
}

RunStop UninstallRun::Failed(const std::exception& e) const {
    // A signal stopped the removal at a step boundary, or cut short the
    // command a step ran (named): nothing after that step ran or was
    // recorded as done.
    if (const int sig = Support::ReceivedTerminationSignal())
        return InterruptedStop(sig,
                               removed_ ? "; the removal is incomplete. Run the same uninstall again to finish it."
                                        : NothingRemoved(),
                               CommandCutShort(e));
    auto stop = Stopped("UNINSTALL_FAILED", e.what(), 1);
    stop.Log = "Uninstall failed: " + Support::FullText(e);
    stop.LogAlways = true;
    return stop;
}

// ---- 1: what to remove, and where ----

void UninstallRun::ReadTarget() {
    if (typed_.empty()) throw Refused("MISSING_ARGUMENT", "uninstall requires --instance <name>.");
    // A name that could step out of the install root is refused outright, as
    // the install refuses it.
    if (name_.empty())
        throw Refused("INVALID_ARGUMENT", "Instance name '" + Support::Text::EscapeControl(typed_) +
                                              "' is not a valid instance name: use the letters and digits it was "
                                              "installed under.");
    installRoot_ = NonBlankValue(map_, "install-dir");
    if (installRoot_.empty()) installRoot_ = "/opt/orvantis";
    // A root another user could change is not read, locked or run from: a
    // manifest planted there would name what the uninstall removes. The run
    // works on the directory the root resolves to (the install recorded that
    // one); texts name the path given.
    givenRoot_ = installRoot_;
    const auto judged = Install::JudgeInstallRoot(givenRoot_);
    if (judged.Refused) throw RefuseRoot(*judged.Refused);
    installRoot_ = judged.Directory;
    throughLink_ = judged.ThroughLink;
    if (judged.ThroughLink)
        progress_("[input] " + Install::LinkedInstallRootLine(Support::Text::EscapeControl(givenRoot_), installRoot_));
}

// ---- 2: how much to remove ----

void UninstallRun::ReadScope() {
    all_ = map_.contains("all");
    deleteFiles_ = all_ || map_.contains("delete-files");
    removeWebSite_ = all_ || map_.contains("remove-web-site");
    removePolkitRule_ = all_ || map_.contains("remove-polkit-rule");
    removeUser_ = all_ || map_.contains("remove-user");
    const bool yes = map_.contains("yes");
    if (deleteFiles_) scope_ = scope_ | UninstallScope::Files;
    if (removeWebSite_) scope_ = scope_ | UninstallScope::WebSite;
    if (removePolkitRule_) scope_ = scope_ | UninstallScope::PolkitRule;
    if (removeUser_) scope_ = scope_ | UninstallScope::ServiceUser;
    // Destructive flags are confirmed at a terminal, once what there is to
    // remove is known: a refusal or a report of nothing found comes first.
    confirm_ = scope_ != UninstallScope::Services && !yes && !dryRun_;
    if (confirm_ && (json_ || Terminal::StdinIsRedirected()))
        throw Refused("CONFIRMATION_REQUIRED",
                      "Destructive uninstall flags were requested without a terminal to confirm on. Re-run with "
                      "--yes.");
}

// ---- 3: the host and the root ----

// The host's install lock, then one run per install root, both held until
// the result record is out; a plan changes nothing and needs neither. The
// manifest, the service account's making and users, the polkit rule's users
// and the other installations' files are host-wide: an uninstall reads and
// judges them only while no install or other uninstall changes them, and
// takes the two locks in the install's order, so that no two runs wait on
// each other. A root without its "Setup" directory holds no install to
// guard and is not made here.
void UninstallRun::HoldRoot() {
    if (name_ != typed_) progress_("[input] Instance name '" + typed_ + "' normalised to '" + name_ + "'.");
    TakeLocks();
}

void UninstallRun::TakeLocks() {
    if (dryRun_) return;
    try {
        if (!hostLock_.Held() && !unguarded_)
            unguarded_ = !TakeHostLock(hostLock_, installRoot_, std::nullopt, Install::HostWork::Uninstall, progress_);
        rootLock_ = Install::InstallRootLock::AcquireExisting(installRoot_);
    } catch (const Install::InstallRootBusy& e) {
        // The remedy first: what follows it is the reason.
        auto stop = Refused("RUN_IN_PROGRESS",
                            "Wait for the other setup run" +
                                (e.Holder() ? " (pid " + std::to_string(*e.Holder()) + ")" : std::string()) +
                                " to finish, then run this uninstall again: that run is working on " + e.Root() + ".");
        stop.LogFirst = true;
        throw stop;
    } catch (const Install::UntrustedInstallRootError& e) {
        throw RefuseRoot(e.Why());
    } catch (const HostLockUnavailable& e) {
        auto stop = Stopped("UNINSTALL_FAILED",
                            "The host's install lock " + HostLockPath() +
                                " cannot be taken, and no uninstall reads what installations share without it: "
                                "remove what is at that path, then run the uninstall again (" + e.what() + ").",
                            1);
        stop.LogFirst = true;
        throw stop;
    } catch (const std::exception& e) {
        auto stop =
            Stopped("UNINSTALL_FAILED", "The install root cannot be locked for this run: " + std::string(e.what()), 1);
        stop.LogFirst = true;
        throw stop;
    }
}

// ---- 4: the instance ----

void UninstallRun::FindInstance() {
    std::error_code ec;
    manifestFound_ = fs::exists(fs::path(installRoot_) / "Setup" / ("instance-" + name_ + ".json"), ec);
    if (!manifestFound_) {
        // The install keeps the letter case of the name; one typed in another
        // case names the same instance, whose units carry the installed case.
        auto installed = Install::InstanceUninstaller::TryLoadManifest(installRoot_, name_);
        const std::string stored =
            installed ? ServiceNameHelper::SanitizeWindowsServiceName(installed->InstanceName.value_or(""))
                      : std::string();
        if (!stored.empty() && stored != name_ && Support::Text::EqualsIgnoreCase(stored, name_) &&
            !Install::IsUnsafeInstanceName(stored)) {
            progress_("[input] Instance name '" + name_ + "' matches the installed instance '" + stored + "'.");
            std::lock_guard lock(nameGate_);
            name_ = stored;
            manifestFound_ = true;
        }
    }
    // Units are named for the whole host: those of this name that run from
    // another root are that root's instance, and an uninstall aimed here
    // touches nothing of it (nor its site, its account or its MAIN).
    existing_ = Setup::Core::Input::ExistingInstallProbe::Detect(installRoot_, name_);
    if (existing_ && existing_->ServicesInOtherRoot()) {
        const std::string& holder = *existing_->ServicesRoot;
        std::string command = "setup uninstall --instance " + name_ + " --install-dir " + ShellWord(holder);
        for (const char* flag : {"all", "delete-files", "remove-web-site", "remove-polkit-rule", "remove-user",
                                 "dry-run", "yes"})
            if (map_.contains(flag)) command += std::string(" --") + flag;
        throw Refused("INSTANCE_IN_OTHER_ROOT",
                      "Instance '" + name_ + "' is installed in '" + holder + "' (its services run from there), " +
                          "not in '" + givenRoot_ + "'; nothing was touched. To remove it, run: " + command);
    }
    nothingFound_ = !manifestFound_ && !existing_;
    const std::string line =
        manifestFound_ ? "Using install manifest for instance '" + name_ + "'."
        : !nothingFound_
            ? "No install manifest for instance '" + name_ +
                  "'; falling back to derived names. Reverse-proxy site, polkit rule and service account may not be "
                  "removed."
            : std::string();
    if (!line.empty() && line != foundLine_) progress_(line);
    foundLine_ = line;
}

// ---- 5: the removal ----

void UninstallRun::Remove() {
    std::error_code ec;
    ChooseRemover();
    // The question let the locks go: what another run did meanwhile is read
    // again, under the locks taken again.
    if (Confirm()) {
        TakeLocks();
        FindInstance();
        ChooseRemover();
    }
    removing_ = true;
    const bool rootThere = fs::is_directory(installRoot_, ec);
    if (useScript_)
        RunScript();
    else if (nothingFound_)
        RemoveTracesOnly();
    else
        RemoveBuiltIn();
    // The directory a link led to went with the install: the link stays,
    // and the next install through it stops until it leads somewhere.
    if (throughLink_ && rootThere && !fs::exists(fs::symlink_status(installRoot_, ec)))
        progress_(Support::Text::EscapeControl(givenRoot_) + " now leads nowhere: " + installRoot_ +
                  ", the directory it links to, was removed with the install. Remove the link, or create " +
                  installRoot_ + " before you install through it again.");
    // A root left holding no install keeps no lock file of its runs, though
    // its "Setup" directory stays for what else is in it (a volume mounted
    // there, or the directory it was mounted on).
    if (!dryRun_ && rootLock_ && rootLock_->Held() && !Install::InstallRootList::HoldsManifest(installRoot_))
        rootLock_->RemoveFile();
    Support::ThrowIfInterrupted();
}

// The instance's own uninstall script when there is one (as root, only one
// nobody else could have changed), otherwise the built-in remover.
void UninstallRun::ChooseRemover() {
    std::error_code ec;
    scriptFd_ = {};
    script_ = InstallManifestWriter::ResolveUninstallScriptPath(installRoot_);
    useScript_ = fs::exists(fs::symlink_status(script_, ec));
    if (useScript_ && ::geteuid() == 0) {
        std::string why;
        scriptFd_ = Program::OpenTrustedScript(script_, installRoot_, why);
        if (!scriptFd_) {
            progress_("[warn] The installation's uninstall script is not run as root: " + why +
                      ". Using the built-in remover instead.");
            useScript_ = false;
        }
    }
}

// Nothing of the name and no script: nothing to confirm. A person may take
// their time: the locks are let go while the question waits for its answer
// (as the install's questions let the host's go); true when so.
bool UninstallRun::Confirm() {
    if (!confirm_ || (!useScript_ && nothingFound_)) return false;
    Terminal::WriteMarkupLine("[yellow]About to remove:[/] " + Markup::Escape(Program::DescribeScope(scope_)));
    const bool held = hostLock_.Held() || (rootLock_ && rootLock_->Held());
    if (held) {
        Logger::Info("The host's install lock and the root's are let go while a question waits for its answer.");
        Release();
    }
    if (!Terminal::AskYesNo("Remove instance '" + Markup::Escape(name_) + "'?", false))
        throw RunStop{.Code = {}, .Message = {}, .Shows = RunStop::Shown::Nothing, .Refused = true,
                      .Note = "Uninstall cancelled by the operator."};
    return held;
}

void UninstallRun::RunScript() {
    if (!dryRun_) Changing();
    const int code = Program::RunUninstallScriptAsync(script_, name_, installRoot_, deleteFiles_, removeWebSite_,
                                                      removePolkitRule_, removeUser_, all_, dryRun_, progress_,
                                                      scriptFd_.Get());
    if (const int sig = Support::ReceivedTerminationSignal())
        throw InterruptedStop(sig, " while its uninstall script ran" +
                                       (dryRun_ ? NothingRemoved() : "; the removal may be incomplete."));
    if (code == 4)
        throw Stopped("UNINSTALL_NEIGHBOUR_DAMAGED",
                      "Uninstalling instance '" + name_ +
                          "' left ANOTHER instance unable to run or to be removed (uninstall script exit code "
                          "4). Nothing on this box can repair that automatically - inspect the other instance "
                          "before running any further uninstall.",
                      code);
    if (code != 0)
        throw Stopped("UNINSTALL_FAILED",
                      "The uninstall script for instance '" + name_ + "' exited with code " + std::to_string(code) +
                          ".",
                      code);
}

// What an install cut before its first record left is its own.
void UninstallRun::RemoveTracesOnly() {
    std::error_code ec;
    if (!dryRun_) Changing();
    // A write of its manifest cut off before the rename left the writer's
    // temporary file: the install's own, beside other instances too.
    const int unfinishedWrites =
        !dryRun_ && rootLock_ && rootLock_->Held()
            ? Install::InstanceUninstaller::RemoveAbandonedManifestWrites(installRoot_, name_)
            : 0;
    if (unfinishedWrites > 0)
        progress_("A write of the install manifest of instance '" + name_ + "' cut off part-way left " +
                  (unfinishedWrites == 1 ? std::string("its temporary file")
                                         : std::to_string(unfinishedWrites) + " temporary files") +
                  " in " + givenRoot_ + "/Setup; " + (unfinishedWrites == 1 ? "it was" : "they were") + " removed.");
    const bool traces = !dryRun_ && rootLock_ && RemoveTracesOfACutInstall(installRoot_, progress_);
    // Beside other instances, its note of an unfinished install is all of
    // it: it goes, so a later install of the name does not take the cut
    // run's start for its own.
    const bool noted = !dryRun_ && !traces && rootLock_ && rootLock_->Held() &&
                       Install::UnfinishedInstall::Finish(installRoot_, name_);
    if (noted)
        progress_("An install of instance '" + name_ + "' cut before its first record left only its note of an "
                  "unfinished install in " + givenRoot_ + "; it was removed.");
    // Such an install may have listed its root already; a root holding no
    // manifest (or gone) goes off the host's list.
    const bool unlisted =
        !dryRun_ && Install::InstanceUninstaller::ForgetRootWithoutManifest(installRoot_, rootLock_ && rootLock_->Held(),
                                                                             progress_);
    if (unlisted)
        progress_("The host's list of install roots named " + installRoot_ +
                  ", which holds no install manifest; it was taken off the list.");
    // A removal cut after the manifest went leaves the root's empty
    // directories: the listed root is the install's, and only what is empty
    // goes, under the root's lock (taken now when the cut had already taken
    // "Setup" with it).
    if (unlisted && !traces && !rootLock_ && fs::is_directory(installRoot_, ec)) try {
            rootLock_ = Install::InstallRootLock::Acquire(installRoot_);
        } catch (const std::exception& e) {
            progress_("[warn] The empty directories of " + installRoot_ + " are left: " + e.what());
        }
    if (unlisted && !traces && rootLock_ && rootLock_->Held()) {
        Install::InstanceUninstaller::PruneEmptyDirectories(installRoot_, {}, progress_);
        Install::InstanceUninstaller::PruneInstallRootIfEmpty(installRoot_, progress_);
    }
    if (!traces && !unlisted && !noted && unfinishedWrites == 0)
        progress_("Nothing was found for instance '" + name_ + "' under " + givenRoot_ +
                  ": no install manifest, no service and no instance directory of that name, so nothing was "
                  "removed. Check the instance name and --install-dir.");
}

void UninstallRun::RemoveBuiltIn() {
    std::error_code ec;
    if (!fs::exists(script_, ec))
        progress_("Uninstall script not found in the installation; using the built-in remover.");
    if (dryRun_) {
        progress_("[dry-run] Would remove: " + Program::DescribeScope(scope_));
        return;
    }
    Install::InstanceUninstaller::UninstallOutcome outcome;
    Install::InstanceUninstaller remover;
    remover.BeforeChanges = [this] { Changing(); };
    remover.UninstallAsync(name_, installRoot_, deleteFiles_, scope_, progress_, {}, &outcome);
    // An incomplete removal is reported as a script's would be.
    if (outcome.Complete) return;
    if (outcome.NeighbourDamaged)
        throw Stopped("UNINSTALL_NEIGHBOUR_DAMAGED",
                      "Uninstalling instance '" + name_ +
                          "' left ANOTHER instance unable to run or to be removed. Nothing on this box can "
                          "repair that automatically - inspect the other instance before running any further "
                          "uninstall.",
                      4);
    throw Stopped("UNINSTALL_FAILED",
                  !outcome.Reason.empty()
                      ? outcome.Reason
                      : "The built-in remover could not complete the uninstall of instance '" + name_ +
                            "'; see the lines above, fix the cause and run the same uninstall again.",
                  1);
}

// ---- 6: the outcome ----

int UninstallRun::ReportOutcome() {
    if (!Program::WriteResult(json_, correlationId_, true, "OK")) return 128 + Support::ReceivedTerminationSignal();
    if (!json_)
        Terminal::WriteMarkupLine(!useScript_ && nothingFound_ ? "[yellow]Nothing to uninstall[/]"
                                  : dryRun_                    ? "[green]Uninstall plan printed[/]"
                                                               : "[green]Uninstall complete[/]");
    Logger::Info("Uninstall finished: instance=" + name_ + ", scope=" + Install::ToString(scope_) +
                 ", dryRun=" + (dryRun_ ? "True" : "False"));
    return 0;
}

}  // namespace Setup::Bootstrapper
