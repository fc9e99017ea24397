// The uninstall driver: the instance's own trusted uninstall script when it
// has one, otherwise the in-process steps in their fixed order, each finished
// step recorded in the manifest so that a stopped run can be repeated.
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Core/Install/Root/UnfinishedInstall.h"
#include "Setup.Core/Install/Uninstall/UninstallScriptTrust.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/AtomicFile.h"
#include "Support/Cancellation.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

using Support::Text::EqualsIgnoreCase;
using Support::Text::IsBlank;

namespace {

using Support::Report;

bool FileExists(const std::string& path) {
    std::error_code ec;
    // fs::is_regular_file follows links, so a link to a regular file counts, while a blank path
    // never does.
    return !IsBlank(path) && fs::is_regular_file(path, ec);
}

// Why the instance's own manifest, present at its known path, could not be
// read; none when nothing is there.
std::optional<std::string> UnreadableManifestReason(const std::string& path) {
    struct stat st {};
    // Called only after the manifest failed to load; lstat makes a link at the path count as "not
    // a regular file".
    if (IsBlank(path) || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
    if (st.st_size == 0) return std::string("it is empty");
    try {
        // The file is read without following a link, then parsed only to name the cause.
        const auto json = nlohmann::ordered_json::parse(Support::ReadFileNoFollow(path));
        if (!json.is_object()) return std::string("it does not hold a JSON object");
    } catch (const std::exception& e) {
        return "it is not valid JSON: " + std::string(e.what());
    }
    // Valid JSON holding an object, and still not accepted as a manifest: no narrower cause is
    // given.
    return std::string("it is not a readable install manifest");
}

}  // namespace

bool InstanceUninstaller::ForgetRootWithoutManifest(const std::string& installDir, bool rootLockHeld,
                                                    const Support::ProgressSink& progress) {
    if (IsBlank(installDir)) return false;
    try {
        // rootLockHeld is passed on to InstallRootList unchanged.
        return InstallRootList().ForgetIfWithoutManifest(installDir, rootLockHeld);
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn] The host's list of install roots still names ") + installDir + ": " +
                             e.what() + ". It holds no install manifest any more, so port planning passes it over.");
        // A failure to update the list is reported, but it is not counted as a failed uninstall.
        return false;
    }
}

std::optional<std::string> InstanceUninstaller::ResolveScriptPath(const std::optional<InstallManifest>& manifest,
                                                                  const std::string& installDir) {
    std::optional<std::string> recorded;
    if (manifest && manifest->Paths) recorded = manifest->Paths->ScriptPath;
    // A recorded script is used only when it exists as a regular file.
    if (recorded && FileExists(*recorded)) return recorded;
    // Without an install root there is no fallback location, so the recorded path comes back as it
    // is, missing or unset.
    if (IsBlank(installDir)) return recorded;
    // The fallback is "<installDir>/Services/Application Service/Scripts/" followed by the
    // script's file name.
    return (fs::path(installDir) / "Services" / "Application Service" / "Scripts" /
            InstallManifestWriter::UninstallScriptName)
        .string();
}

InstanceUninstaller::ScriptRun InstanceUninstaller::RunUninstallScriptAsync(
    const std::string& scriptPath, const std::optional<InstallManifest>& manifest, const std::string& instanceName,
    const std::string& installDir, bool effectiveFileDelete, UninstallScope scope,
    const Support::ProgressSink& progress, std::stop_token cancellation, int scriptFd) {
    std::string instanceArgument = instanceName;
    if (manifest) {
        // The name the manifest records is sanitized first; the name given is used when the
        // manifest has none or when sanitizing leaves it blank.
        instanceArgument = Setup::Platform::Services::ServiceNameHelper::SanitizeWindowsServiceName(
            manifest->InstanceName.value_or(instanceName));
        if (IsBlank(instanceArgument)) instanceArgument = instanceName;
    }

    Support::ProcessStartInfo info;
    info.Program = "/bin/bash";
    info.Arguments = {scriptPath, "--instance", instanceArgument, "--yes"};
    if (!IsBlank(installDir)) {
        info.Arguments.emplace_back("--install-dir");
        info.Arguments.push_back(installDir);
    }
    // File deletion is asked of the script only when it was both requested and in scope; the other
    // flags follow the scope alone.
    if (effectiveFileDelete) info.Arguments.emplace_back("--delete-files");
    if (HasFlag(scope, UninstallScope::WebSite)) info.Arguments.emplace_back("--remove-web-site");
    if (HasFlag(scope, UninstallScope::PolkitRule)) info.Arguments.emplace_back("--remove-polkit-rule");
    if (HasFlag(scope, UninstallScope::ServiceUser)) info.Arguments.emplace_back("--remove-user");
    // Output is not collected: each stdout and stderr line goes to progress as it arrives.
    info.CaptureOutput = false;
    auto forward = [&progress](const std::string& line) { Report(progress, line); };
    info.OnStdoutLine = forward;
    info.OnStderrLine = forward;

    Report(progress, "[exec] /bin/bash " + Support::Text::Join(info.Arguments, " "));
    // Only the file that was checked runs.
    if (scriptFd >= 0 && !NamesCheckedScript(scriptPath, scriptFd)) {
        Report(progress, "[warn] Could not start " + scriptPath + ": it was replaced after it was checked.");
        return {};
    }
    // Cancellation is checked just before the start and again after the script ends, not while it
    // runs.
    Support::ThrowIfCancellationRequested(cancellation);
    const auto result = Support::Process::Run(info);
    if (!result.Started) {
        Report(progress, result.StartError.empty() ? "[warn] Could not start " + scriptPath + "."
                                                   : "[warn] Could not start " + scriptPath + ": " + result.StartError);
        return {};
    }
    Support::ThrowIfCancellationRequested(cancellation);

    // Only exit code 0 counts as success, so exit 1 (warnings) makes the uninstall incomplete.
    ScriptRun run{true, result.ExitCode == 0, result.ExitCode};
    switch (result.ExitCode) {
        case 0: Report(progress, "Uninstall script completed."); break;
        case 1: Report(progress, "[warn] Uninstall script completed with warnings."); break;
        case 3:
            Report(progress, "[warn] Uninstall script refused to run: it must be started as root. Re-run: sudo bash \"" +
                                 scriptPath + "\" --instance " + instanceArgument + " --yes ...");
            break;
        // Exit code 4 is what UninstallAsync records as damage to another instance.
        case 4:
            Report(progress,
                   "[error] The uninstall script reports that ANOTHER instance on this machine was left unusable: "
                   "shared files it depends on are gone. Nothing on the box can repair that by itself - restore the "
                   "Application Service payload before continuing.");
            break;
        default: Report(progress, "[warn] Uninstall script exited with " + std::to_string(result.ExitCode) + ".");
    }
    return run;
}

void InstanceUninstaller::WriteCompletedScopes(const std::string& manifestPath, const std::vector<std::string>& scopes,
                                               const Support::ProgressSink& progress) {
    // With no regular file at the path there is nothing to update, and nothing is reported.
    if (!FileExists(manifestPath)) return;
    try {
        const auto old = nlohmann::ordered_json::parse(Support::ReadFileNoFollow(manifestPath));
        if (!old.is_object()) return;
        nlohmann::ordered_json rewritten = nlohmann::ordered_json::object();
        // ordered_json keeps insertion order, so completedScopes comes first and the other keys
        // follow in their old order, the old completedScopes left out.
        rewritten["completedScopes"] = scopes;
        for (const auto& [key, value] : old.items())
            if (key != "completedScopes") rewritten[key] = value;
        const std::string text = rewritten.dump(2) + "\n";

        // The rewrite is installed only when it reads back as a manifest.
        const auto check = nlohmann::ordered_json::parse(text);
        if (!check.contains("instanceName") || !check.contains("schemaVersion")) {
            Report(progress, "[warn] Rewritten manifest failed its sanity check; " + manifestPath + " left unchanged.");
            return;
        }
        // Only text that re-parsed with instanceName and schemaVersion present is written, and it
        // is written atomically.
        Support::WriteFileAtomic(manifestPath, text);
        Report(progress, "Manifest updated: completedScopes = [" + Support::Text::Join(scopes, ", ") + "]");
    } catch (const std::exception& e) {
        // Any failure leaves the manifest as it was and is only reported.
        Report(progress, "[warn] Could not record completedScopes in " + manifestPath + ": " + e.what());
    }
}

void InstanceUninstaller::RecordScope(const std::optional<InstallManifest>& manifest,
                                      std::vector<std::string>& completed, const std::string& word,
                                      const Support::ProgressSink& progress) {
    // A scope already recorded is neither added nor written again.
    if (std::find(completed.begin(), completed.end(), word) != completed.end()) return;
    completed.push_back(word);
    // The whole list is written on each new scope, and only when the manifest records its own
    // path.
    if (manifest && manifest->Paths && manifest->Paths->ManifestPath)
        WriteCompletedScopes(*manifest->Paths->ManifestPath, completed, progress);
}

bool InstanceUninstaller::UninstallAsync(const std::string& instanceName, const std::string& installDir,
                                         bool deleteFiles, UninstallScope scope, const Support::ProgressSink& progress,
                                         std::stop_token cancellation, UninstallOutcome* outcome) {
    // The name is checked before anything is reported or touched.
    if (IsBlank(instanceName)) throw std::invalid_argument("Instance name is required.");
    if (IsUnsafeInstanceName(instanceName))
        throw std::invalid_argument("Instance name '" + instanceName + "' is not a valid instance name.");
    UninstallOutcome result;
    // Every return after this point goes through finish: it drops the root from the host's list
    // when no manifest is left there, and fills the outcome.
    auto finish = [&](bool complete) {
        ForgetRootWithoutManifest(installDir, true, progress);
        result.Complete = complete;
        if (outcome) *outcome = result;
        return complete;
    };

    // Files are deleted only when both the request and the Files scope allow it.
    const bool effectiveFileDelete = deleteFiles && HasFlag(scope, UninstallScope::Files);
    Report(progress, "Uninstalling instance '" + instanceName + "' (scope=" + ToString(scope) +
                         ", deleteFiles=" + (deleteFiles ? "True" : "False") +
                         ", effectiveFileDelete=" + (effectiveFileDelete ? "True" : "False") + ")");

    const auto manifest = TryLoadManifest(installDir, instanceName);
    // The instance's own manifest has a known path whether or not it reads:
    // a damaged one is this instance's, never another instance's, and it is
    // kept for whoever repairs it.
    const std::string ownManifestPath = IsBlank(installDir) ? std::string() : ResolveManifestPath(installDir, instanceName);
    // The cause is looked for only when loading failed and something stands at the known path.
    const auto damagedManifest = manifest ? std::nullopt : UnreadableManifestReason(ownManifestPath);
    std::optional<InstallManifest> counted = manifest;
    if (damagedManifest) {
        Report(progress, "[error] The install manifest " + ownManifestPath + " cannot be read (" + *damagedManifest +
                             "). It is this instance's own record: it is kept, and it is not counted as another "
                             "instance.");
        counted = InstallManifest();
        counted->InstallDir = installDir;
        counted->Paths = InstallManifestPaths();
        counted->Paths->ManifestPath = ownManifestPath;
    }
    if (manifest) {
        Report(progress, "Install manifest: " +
                             (manifest->Paths ? manifest->Paths->ManifestPath.value_or("") : std::string()));
        if (EqualsIgnoreCase(manifest->Status.value_or(""), "partial")) {
            std::string line = "[warn] This instance was left HALF-INSTALLED (manifest status=partial";
            if (!IsBlank(manifest->FailureCode.value_or(""))) line += ", failure " + *manifest->FailureCode;
            Report(progress, line + ") - cleaning up exactly what the manifest recorded.");
        }
    } else if (damagedManifest) {
        Report(progress, "[warn] Falling back to derived service names. The nginx site, the polkit rule and the "
                         "service account are recorded only in the unreadable manifest and will NOT be touched.");
    } else {
        Report(progress,
               "[warn] No install manifest found - falling back to derived service names. The nginx site, the polkit "
               "rule and the service account cannot be identified in this mode and will NOT be touched.");
    }

    std::vector<std::string> completed;
    std::vector<std::string> failed;

    // The script is run by root only from inside the install root and only
    // when nobody but root can have changed it.
    const auto script = ResolveScriptPath(manifest, installDir);
    // A missing script is no failure: the in-process steps run instead.
    if (!script || !FileExists(*script)) {
        const std::string where = script && !script->empty() ? *script : "<unresolved>";
        // Without a manifest the line above already said what the remover
        // goes by.
        if (manifest)
            Report(progress, "[warn] Uninstall script not found (" + where +
                                 ") - recovering in-process from the install manifest.");
        else
            Report(progress, "Uninstall script not found (" + where + ") - removing in-process by the derived names.");
    } else {
        std::optional<std::string> untrusted;
        Support::UniqueFd trusted;
        // A script outside the install root is never run.
        if (!IsInside(*script, installDir)) {
            untrusted = *script + " does not lie under the install root " + installDir;
        } else if (::geteuid() == 0) {
            std::string why;
            trusted = OpenTrustedScript(*script, installDir, why);
            if (!trusted) untrusted = why;
        }
        if (untrusted) {
            Report(progress, "[warn] The uninstall script is not run: " + *untrusted +
                                 ". Continuing in-process from the manifest.");
        } else {
            // The hook runs before the script, because the script changes the system itself.
            if (BeforeChanges) BeforeChanges();
            const auto run = RunUninstallScriptAsync(*script, manifest, instanceName, installDir, effectiveFileDelete,
                                                     scope, progress, cancellation, trusted ? trusted.Get() : -1);
            // When the script ran, its result ends the uninstall: none of the in-process steps
            // below run.
            if (run.Ran) {
                result.NeighbourDamaged = run.ExitCode == 4;
                // The instance's note of an unfinished install, and what cut
                // writes of its manifest left, go when the script took its
                // manifest.
                struct stat st {};
                // Only a manifest the script really removed (ENOENT) makes the note and cut
                // manifest writes go.
                if (!IsBlank(ownManifestPath) && ::lstat(ownManifestPath.c_str(), &st) != 0 && errno == ENOENT) {
                    UnfinishedInstall::Finish(installDir, instanceName);
                    RemoveAbandonedManifestWrites(installDir, instanceName);
                }
                return finish(run.Succeeded);
            }
            Report(progress, "[warn] The uninstall script could not be executed - continuing in-process from the "
                             "manifest.");
        }
    }

    // Other instances are recorded before any change, so DeleteFiles can compare against this
    // later.
    const auto snapshot = SnapshotOtherInstances(counted, installDir, progress);
    // Announced once, just before the first change: the MAIN told, or the
    // first step begun. A deregistration that told no MAIN changed nothing.
    bool changing = false;
    const auto beforeChanges = [&] {
        // The hook runs at most once, whichever caller comes first.
        if (changing) return;
        if (BeforeChanges) BeforeChanges();
        changing = true;
    };

    // A termination signal stops the removal at the next step boundary: the
    // step it cut short is not recorded as done and no later step runs.
    const bool deregistered =
        DeregisterFromMainAsync(manifest, installDir, progress, cancellation, DeregisterTimeout, beforeChanges);
    Support::ThrowIfInterrupted();
    // Deregistration is recorded only when it reports success.
    if (deregistered) RecordScope(manifest, completed, "deregister", progress);
    // Called in any case, so the hook has run before the first removal step.
    beforeChanges();

    // What became of the service account, for the closing summary.
    std::string accountSummary;
    // Mount points a removal left with what is on them.
    std::vector<std::string> mountPoints;
    struct Step {
        UninstallScope flag;
        const char* word;
        const char* what;  // as the progress lines name it
        std::function<bool()> run;
    };
    // The steps run in this fixed order, and each success is recorded before the next begins.
    const Step steps[] = {
        {UninstallScope::Services, "services", "services",
         [&] { return RemoveServices(manifest, instanceName, progress, cancellation); }},
        {UninstallScope::WebSite, "website", "nginx site",
         [&] { return RemoveNginxSite(manifest, installDir, progress); }},
        {UninstallScope::PolkitRule, "polkit", "polkit rule",
         [&] { return RemovePolkitRule(manifest, installDir, progress); }},
        {UninstallScope::ServiceUser, "user", "service account",
         [&] { return RemoveServiceUser(manifest, installDir, progress, &accountSummary, &mountPoints); }},
    };
    for (const auto& step : steps) {
        // A step out of scope is skipped without going into the failed list, so it never blocks
        // file deletion.
        if (!HasFlag(scope, step.flag)) {
            if (step.flag == UninstallScope::Services) Report(progress, "Services: untouched (not in scope).");
            continue;
        }
        // Only the services have names without the manifest: what else the
        // unread manifest records is neither looked for nor taken for absent.
        if (damagedManifest && step.flag != UninstallScope::Services) {
            Report(progress, std::string("[warn] ") + step.what +
                                 ": left in place - the install manifest that records it cannot be read.");
            failed.emplace_back(step.word);
            continue;
        }
        // The interrupt check after each step means a step cut short is never recorded as done.
        const bool done = step.run();
        Support::ThrowIfInterrupted();
        if (done) {
            RecordScope(manifest, completed, step.word, progress);
            // The instance's units are gone: the shared host files go to an
            // instance that remains when they held this one's values.
            if (step.flag == UninstallScope::Services)
                SharedHostSettings::HandOverSharedFiles(installDir, instanceName, progress);
        } else {
            // A failed step does not stop the later ones, but it blocks file deletion below.
            failed.emplace_back(step.word);
        }
    }

    // filesOk stays true when files are left untouched by choice.
    bool filesOk = true;
    if (damagedManifest) {
        // What to delete is what the manifest records; unread, nothing goes.
        filesOk = false;
        Report(progress, "[warn] Files: untouched - the install manifest that records them cannot be read.");
        // The remedy comes before the details: a failure block shows the
        // first 200 characters.
        result.Reason = "The install manifest " + ownManifestPath + " of instance '" + instanceName +
                        "' cannot be read: restore it (or remove what it records by hand) and run the same "
                        "uninstall again. Why: " + *damagedManifest +
                        ". Left in place: the manifest itself, the instance's files under " + installDir +
                        " and whatever the manifest records beyond the services (nginx site, polkit rule, service "
                        "account).";
    } else if (!effectiveFileDelete) {
        Report(progress, "Files: untouched.");
    } else if (!failed.empty()) {
        Report(progress, "[warn] REFUSING to delete files: these scope(s) did not complete: " +
                             Support::Text::Join(failed, ", ") +
                             ". Deleting the tree would remove the uninstall script and the install manifest - the "
                             "only records of what is still registered on this machine - and the leftovers could "
                             "never be identified again. Fix the cause above and run the same uninstall again; every "
                             "step is idempotent and the manifest records what is already done.");
        // The path is reported only when the manifest records one.
        if (manifest && manifest->Paths && !IsBlank(manifest->Paths->ManifestPath.value_or("")))
            Report(progress, "The manifest is kept at " + *manifest->Paths->ManifestPath +
                                 " (completedScopes: " + Support::Text::Join(completed, ", ") + ").");
    } else {
        bool damaged = false;
        // Damage to a neighbour found here replaces what the script path could have set.
        filesOk = DeleteFiles(manifest, instanceName, installDir, snapshot, progress, cancellation, &damaged,
                              &mountPoints);
        result.NeighbourDamaged = damaged;
        Support::ThrowIfInterrupted();
    }

    // A reason already set by the damaged-manifest case is kept; mount points add a reason only
    // when none exists.
    if (!mountPoints.empty() && result.Reason.empty()) {
        // The remedy comes first: a failure block shows the first 200
        // characters.
        const bool one = mountPoints.size() == 1;
        result.Reason = "Unmount " + Support::Text::Join(mountPoints, ", ") + ", then run the same uninstall again: " +
                        "instance '" + instanceName + "' is not fully removed, because another file system is " +
                        "mounted there and " + (one ? "it was" : "they were") + " left with everything on " +
                        (one ? "it." : "them.");
    }
    // Both failed steps and failed file removal make the run incomplete.
    const bool complete = failed.empty() && filesOk;
    if (!accountSummary.empty()) Report(progress, accountSummary);
    // An incomplete removal ends the run as a failure: it is not called done.
    Report(progress, "Uninstall of '" + instanceName + "' " + (complete ? "complete." : "did not complete."));
    // The same finish as the script path, so the host list is updated whatever the outcome.
    return finish(complete);
}

}  // namespace Setup::Core::Install
