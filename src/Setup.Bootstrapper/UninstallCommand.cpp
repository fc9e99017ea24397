// setup uninstall: options, confirmation, and removal through the instance's
// own uninstall script or the built-in remover.
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "Setup.Bootstrapper/Program.h"
#include "Setup.Bootstrapper/Terminal.h"
#include "Setup.Core/Input/ExistingInstallProbe.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Setup.Core/Install/Root/UnfinishedInstall.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Core/Install/Uninstall/UninstallScriptTrust.h"
#include "Setup.Core/Logging/Logger.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Beneath.h"
#include "Support/Error.h"
#include "Support/Guid.h"
#include "Support/Process.h"

namespace Setup::Bootstrapper {
using Setup::Core::Install::HasFlag;
using Setup::Core::Install::InstallManifestWriter;
using Setup::Core::Install::UninstallScope;
using Setup::Core::Logging::Logger;
namespace fs = std::filesystem;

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

}  // namespace

std::string Program::DescribeScope(UninstallScope scope) {
    std::vector<std::string> parts{"services"};
    if (HasFlag(scope, UninstallScope::Files)) parts.emplace_back("files");
    if (HasFlag(scope, UninstallScope::WebSite)) parts.emplace_back("web site");
    if (HasFlag(scope, UninstallScope::PolkitRule)) parts.emplace_back("polkit rule");
    if (HasFlag(scope, UninstallScope::ServiceUser)) parts.emplace_back("service account");
    return Support::Text::Join(parts, ", ");
}

Support::UniqueFd Program::OpenTrustedScript(const std::string& scriptPath, const std::string& installRoot,
                                            std::string& why) {
    return Setup::Core::Install::OpenTrustedScript(scriptPath, installRoot, why);
}

std::optional<std::string> Program::UntrustedScriptReason(const std::string& scriptPath, const std::string& installRoot) {
    return Setup::Core::Install::UntrustedScriptReason(scriptPath, installRoot);
}

int Program::RunUninstallScriptAsync(const std::string& scriptPath, const std::string& instanceName,
                                     const std::string& installRoot, bool deleteFiles, bool removeWebSite,
                                     bool removePolkitRule, bool removeUser, bool all, bool dryRun,
                                     const Support::ProgressSink& progress, int scriptFd) {
    auto fileName = fs::path(scriptPath).filename().string();
    Support::ProcessStartInfo info;
    info.Program = "bash";
    // Only the file that was checked runs; it runs by its path, so it sees
    // that path as $0.
    if (scriptFd >= 0 && !Setup::Core::Install::NamesCheckedScript(scriptPath, scriptFd))
        throw std::runtime_error("Could not start " + fileName + ": it was replaced after it was checked. Run the "
                                 "uninstall again.");
    info.Arguments = {scriptPath, "--instance", instanceName, "--install-dir", installRoot};
    // The script may ask the operator: it gets the terminal and its input.
    info.InheritStdin = true;
    info.Foreground = true;
    if (all) info.Arguments.emplace_back("--all");
    if (deleteFiles) info.Arguments.emplace_back("--delete-files");
    if (removeWebSite) info.Arguments.emplace_back("--remove-web-site");
    if (removePolkitRule) info.Arguments.emplace_back("--remove-polkit-rule");
    if (removeUser) info.Arguments.emplace_back("--remove-user");
    if (dryRun) info.Arguments.emplace_back("--dry-run");
    info.Arguments.emplace_back("--yes");
    info.CaptureOutput = false;
    auto forward = [&progress](const std::string& line) {
        if (!line.empty()) progress(line);
    };
    info.OnStdoutLine = forward;
    info.OnStderrLine = forward;
    progress("Running " + fileName + "...");
    auto result = Support::Process::Run(info);
    if (result.InterruptSignal) return 128 + result.InterruptSignal;
    if (!result.Started) throw std::runtime_error("Could not start " + fileName + ".");
    return result.ExitCode;
}

int Program::RunUninstallAsync(const OptionMap& map, const std::vector<std::string>& unknownOptions) {
    const bool json = map.contains("json");
    const auto correlationId = Support::NewGuid();
    auto progress = json ? JsonSink(correlationId) : TerminalSink();
    WarnUnknownOptions(unknownOptions, progress);

    // Every stop also leaves its reason in the daily log, unless the caller
    // logs a fuller text itself.
    // A run's outcome is given once: false when it was given already (the
    // interrupt handler's thread ended the run meanwhile).
    auto give = [&](const std::string& code, const std::string& message, bool log) {
        if (!WriteResult(json, correlationId, false, code, message, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, code, std::nullopt))
            return false;
        WriteFatal(code, message, correlationId, json);
        if (log) LogStop(message);
        return true;
    };
    auto fail = [&](const std::string& code, const std::string& message, int exitCode, bool log = true) {
        return give(code, message, log) ? exitCode : 128 + Support::ReceivedTerminationSignal();
    };

    std::string typed = NonBlankValue(map, "instance");
    if (typed.empty()) typed = NonBlankValue(map, "instance-name");
    if (typed.empty()) return fail("MISSING_ARGUMENT", "uninstall requires --instance <name>.", 2);

    // The install stores instance names reduced to their letters and digits;
    // a name that could step out of the install root is refused outright, as
    // the install refuses it.
    std::string name = Setup::Platform::Services::ServiceNameHelper::SanitizeWindowsServiceName(typed);
    if (Setup::Core::Install::IsUnsafeInstanceName(typed) || name.empty())
        return fail("INVALID_ARGUMENT",
                    "Instance name '" + Support::Text::EscapeControl(typed) +
                        "' is not a valid instance name: use the letters and digits it was "
                    "installed under.",
                    2);

    std::string installRoot = NonBlankValue(map, "install-dir");
    if (installRoot.empty()) installRoot = "/opt/orvantis";
    // A root another user could change is not read, locked or run from: a
    // manifest planted there would name what the uninstall removes. The run
    // works on the directory the root resolves to (the install recorded that
    // one); texts name the path given.
    const std::string givenRoot = installRoot;
    const auto judged = Setup::Core::Install::JudgeInstallRoot(givenRoot);
    auto refuseRoot = [&](const Setup::Core::Install::DistrustedPath& why) {
        return fail(Setup::Core::Install::InstallRootRefusalCode(why),
                    Setup::Core::Install::UntrustedInstallRootMessage(Support::Text::EscapeControl(givenRoot), why),
                    2);
    };
    if (judged.Refused) return refuseRoot(*judged.Refused);
    installRoot = judged.Directory;
    if (judged.ThroughLink)
        progress("[input] " +
                 Setup::Core::Install::LinkedInstallRootLine(Support::Text::EscapeControl(givenRoot), installRoot));
    const bool all = map.contains("all");
    const bool deleteFiles = all || map.contains("delete-files");
    const bool removeWebSite = all || map.contains("remove-web-site");
    const bool removePolkitRule = all || map.contains("remove-polkit-rule");
    const bool removeUser = all || map.contains("remove-user");
    const bool dryRun = map.contains("dry-run");
    const bool yes = map.contains("yes");
    UninstallScope scope = UninstallScope::Services;
    if (deleteFiles) scope = scope | UninstallScope::Files;
    if (removeWebSite) scope = scope | UninstallScope::WebSite;
    if (removePolkitRule) scope = scope | UninstallScope::PolkitRule;
    if (removeUser) scope = scope | UninstallScope::ServiceUser;

    // Destructive flags are confirmed at a terminal, once what there is to
    // remove is known: a refusal or a report of nothing found comes first.
    const bool confirm = scope != UninstallScope::Services && !yes && !dryRun;
    if (confirm && (json || Terminal::StdinIsRedirected()))
        return fail("CONFIRMATION_REQUIRED",
                    "Destructive uninstall flags were requested without a terminal to confirm on. Re-run with "
                    "--yes.",
                    2);

    // Interrupted between children: the run still ends with its record.
    // Once the result is out, the run ends with it. Until the removal has
    // begun (at the question, while the root's lock is awaited) nothing was
    // removed.
    std::atomic<bool> removing{false};
    Support::InterruptHandlerScope interrupted([&](int sig) {
        const std::string message =
            "The uninstall of instance '" + name + "' was interrupted by signal " + std::to_string(sig) +
            (removing ? "; the removal may be incomplete."
                      : " before it removed anything. Run the same uninstall again to remove it.");
        return give("UNINSTALL_INTERRUPTED", message, true);
    });

    if (name != typed) progress("[input] Instance name '" + typed + "' normalised to '" + name + "'.");

    // One run per install root, held until the result record is out; a plan
    // changes nothing and needs none. A root without its "Setup" directory
    // holds no install to guard and is not made here.
    std::optional<Setup::Core::Install::InstallRootLock> rootLock;
    if (!dryRun) {
        try {
            rootLock = Setup::Core::Install::InstallRootLock::AcquireExisting(installRoot);
        } catch (const Setup::Core::Install::InstallRootBusy& e) {
            // The remedy first: what follows it is the reason.
            const std::string message =
                "Wait for the other setup run" +
                (e.Holder() ? " (pid " + std::to_string(*e.Holder()) + ")" : std::string()) +
                " to finish, then run this uninstall again: that run is working on " + e.Root() + ".";
            Logger::Error(message);
            return fail("RUN_IN_PROGRESS", message, 2, false);
        } catch (const Setup::Core::Install::UntrustedInstallRootError& e) {
            return refuseRoot(e.Why());
        } catch (const std::exception& e) {
            const std::string message = "The install root cannot be locked for this run: " + std::string(e.what());
            Logger::Error(message);
            return fail("UNINSTALL_FAILED", message, 1, false);
        }
    }
    auto manifest = fs::path(installRoot) / "Setup" / ("instance-" + name + ".json");
    std::error_code ec;
    bool manifestFound = fs::exists(manifest, ec);
    if (!manifestFound) {
        // The install keeps the letter case of the name; one typed in another
        // case names the same instance, whose units carry the installed case.
        auto installed = Setup::Core::Install::InstanceUninstaller::TryLoadManifest(installRoot, name);
        const std::string stored = installed ? Setup::Platform::Services::ServiceNameHelper::SanitizeWindowsServiceName(
                                                   installed->InstanceName.value_or(""))
                                             : std::string();
        if (!stored.empty() && stored != name && Support::Text::EqualsIgnoreCase(stored, name) &&
            !Setup::Core::Install::IsUnsafeInstanceName(stored)) {
            progress("[input] Instance name '" + name + "' matches the installed instance '" + stored + "'.");
            name = stored;
            manifestFound = true;
        }
    }
    // Units are named for the whole host: those of this name that run from
    // another root are that root's instance, and an uninstall aimed here
    // touches nothing of it (nor its site, its account or its MAIN).
    const auto existing = Setup::Core::Input::ExistingInstallProbe::Detect(installRoot, name);
    if (existing && existing->ServicesInOtherRoot()) {
        const std::string& holder = *existing->ServicesRoot;
        std::string command = "setup uninstall --instance " + name + " --install-dir " + ShellWord(holder);
        for (const char* flag : {"all", "delete-files", "remove-web-site", "remove-polkit-rule", "remove-user",
                                 "dry-run", "yes"})
            if (map.contains(flag)) command += std::string(" --") + flag;
        return fail("INSTANCE_IN_OTHER_ROOT",
                    "Instance '" + name + "' is installed in '" + holder + "', not in '" + givenRoot + "': run `" +
                        command + "` to remove it. Nothing was touched: its services (" +
                        Support::Text::Join(existing->RegisteredServices, ", ") + ") run from there.",
                    2);
    }
    // Nothing of that name at all: no manifest, no unit, no instance
    // directory.
    const bool nothingFound = !manifestFound && !existing;
    if (manifestFound)
        progress("Using install manifest for instance '" + name + "'.");
    else if (!nothingFound)
        progress("No install manifest for instance '" + name +
                 "'; falling back to derived names. Reverse-proxy site, polkit rule and service account may not be "
                 "removed.");

    try {
        auto script = InstallManifestWriter::ResolveUninstallScriptPath(installRoot);
        bool useScript = fs::exists(fs::symlink_status(script, ec));
        Support::UniqueFd scriptFd;
        if (useScript && ::geteuid() == 0) {
            std::string why;
            scriptFd = OpenTrustedScript(script, installRoot, why);
            if (!scriptFd) {
                progress("[warn] The installation's uninstall script is not run as root: " + why +
                         ". Using the built-in remover instead.");
                useScript = false;
            }
        }
        // Nothing of the name and no script: nothing to confirm.
        if (confirm && (useScript || !nothingFound)) {
            Terminal::WriteMarkupLine("[yellow]About to remove:[/] " + Markup::Escape(DescribeScope(scope)));
            if (!Terminal::AskYesNo("Remove instance '" + Markup::Escape(name) + "'?", false)) {
                Logger::Info("Uninstall cancelled by the operator.");
                return 2;
            }
        }
        removing = true;
        if (useScript) {
            int code = RunUninstallScriptAsync(script, name, installRoot, deleteFiles, removeWebSite,
                                               removePolkitRule, removeUser, all, dryRun, progress, scriptFd.Get());
            if (int sig = Support::ReceivedTerminationSignal()) {
                const std::string message = "The uninstall of instance '" + name +
                                            "' was interrupted by signal " + std::to_string(sig) +
                                            " while its uninstall script ran; the removal may be incomplete.";
                return fail("UNINSTALL_INTERRUPTED", message, 128 + sig);
            }
            if (code != 0) {
                std::string resultCode, message;
                if (code == 4) {
                    resultCode = "UNINSTALL_NEIGHBOUR_DAMAGED";
                    message = "Uninstalling instance '" + name +
                              "' left ANOTHER instance unable to run or to be removed (uninstall script exit code "
                              "4). Nothing on this box can repair that automatically - inspect the other instance "
                              "before running any further uninstall.";
                } else {
                    resultCode = "UNINSTALL_FAILED";
                    message = "The uninstall script for instance '" + name + "' exited with code " +
                              std::to_string(code) + ".";
                }
                return fail(resultCode, message, code);
            }
        } else if (nothingFound) {
            // What an install cut before its first record left is its own.
            const bool traces = !dryRun && rootLock && RemoveTracesOfACutInstall(installRoot, progress);
            // Beside other instances, its note of an unfinished install is
            // all of it: it goes, so a later install of the name does not
            // take the cut run's start for its own.
            const bool noted = !dryRun && !traces && rootLock && rootLock->Held() &&
                               Setup::Core::Install::UnfinishedInstall::Finish(installRoot, name);
            if (noted)
                progress("An install of instance '" + name + "' cut before its first record left only its note of an "
                         "unfinished install in " + givenRoot + "; it was removed.");
            // Such an install may have listed its root already; a root
            // holding no manifest (or gone) goes off the host's list.
            const bool unlisted = !dryRun && Setup::Core::Install::InstanceUninstaller::ForgetRootWithoutManifest(
                                                 installRoot, rootLock && rootLock->Held(), progress);
            if (unlisted)
                progress("The host's list of install roots named " + installRoot +
                         ", which holds no install manifest; it was taken off the list.");
            // A removal cut after the manifest went leaves the root's empty
            // directories: the listed root is the install's, and only what
            // is empty goes, under the root's lock (taken now when the cut
            // had already taken "Setup" with it).
            if (unlisted && !traces && !rootLock && fs::is_directory(installRoot, ec)) try {
                    rootLock = Setup::Core::Install::InstallRootLock::Acquire(installRoot);
                } catch (const std::exception& e) {
                    progress("[warn] The empty directories of " + installRoot + " are left: " + e.what());
                }
            if (unlisted && !traces && rootLock && rootLock->Held()) {
                Setup::Core::Install::InstanceUninstaller::PruneEmptyDirectories(installRoot, {}, progress);
                Setup::Core::Install::InstanceUninstaller::PruneInstallRootIfEmpty(installRoot, progress);
            }
            if (!traces && !unlisted && !noted)
                progress("Nothing was found for instance '" + name + "' under " + givenRoot +
                     ": no install manifest, no service and no instance directory of that name, so nothing was "
                     "removed. Check the instance name and --install-dir.");
        } else {
            if (!fs::exists(script, ec))
                progress("Uninstall script not found in the installation; using the built-in remover.");
            if (dryRun) {
                progress("[dry-run] Would remove: " + DescribeScope(scope));
            } else {
                Setup::Core::Install::InstanceUninstaller::UninstallOutcome outcome;
                Setup::Core::Install::InstanceUninstaller().UninstallAsync(name, installRoot, deleteFiles, scope,
                                                                           progress, {}, &outcome);
                // An incomplete removal is reported as a script's would be.
                if (!outcome.Complete) {
                    std::string resultCode = "UNINSTALL_FAILED", message;
                    int exitCode = 1;
                    if (outcome.NeighbourDamaged) {
                        resultCode = "UNINSTALL_NEIGHBOUR_DAMAGED";
                        exitCode = 4;
                        message = "Uninstalling instance '" + name +
                                  "' left ANOTHER instance unable to run or to be removed. Nothing on this box can "
                                  "repair that automatically - inspect the other instance before running any further "
                                  "uninstall.";
                    } else if (!outcome.Reason.empty()) {
                        message = outcome.Reason;
                    } else {
                        message = "The built-in remover could not complete the uninstall of instance '" + name +
                                  "'; see the lines above, fix the cause and run the same uninstall again.";
                    }
                    return fail(resultCode, message, exitCode);
                }
            }
        }
        // A root left holding no install keeps no lock file of its runs,
        // though its "Setup" directory stays for what else is in it (a
        // volume mounted there, or the directory it was mounted on).
        using Setup::Core::Install::InstallRootList;
        if (!dryRun && rootLock && rootLock->Held() && !InstallRootList::HoldsManifest(installRoot))
            rootLock->RemoveFile();
        Support::ThrowIfInterrupted();
        if (!WriteResult(json, correlationId, true, "OK")) return 128 + Support::ReceivedTerminationSignal();
        if (!json)
            Terminal::WriteMarkupLine(!useScript && nothingFound ? "[yellow]Nothing to uninstall[/]"
                                      : dryRun                   ? "[green]Uninstall plan printed[/]"
                                                                 : "[green]Uninstall complete[/]");
        Logger::Info("Uninstall finished: instance=" + name + ", scope=" + Setup::Core::Install::ToString(scope) +
                     ", dryRun=" + (dryRun ? "True" : "False"));
        return 0;
    } catch (const std::exception& e) {
        // A signal stopped the removal at a step boundary: nothing after the
        // step it cut short ran or was recorded as done.
        if (const int sig = Support::ReceivedTerminationSignal()) {
            const std::string message = "The uninstall of instance '" + name + "' was interrupted by signal " +
                                        std::to_string(sig) +
                                        "; the removal is incomplete. Run the same uninstall again to finish it.";
            return fail("UNINSTALL_INTERRUPTED", message, 128 + sig);
        }
        int rc = fail("UNINSTALL_FAILED", e.what(), 1, false);
        Logger::Error("Uninstall failed: " + Support::FullText(e));
        return rc;
    }
}

}  // namespace Setup::Bootstrapper
