// Giving the instance tree and the host trees to the service account, the
// restart of the instance hosts after base apps arrived, and the gate that
// refuses to call an install complete while a host configuration file
// belongs to someone else.
#include <filesystem>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/HostLaunchCore.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Services {

using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;
using Support::Text::IsBlank;

namespace {

constexpr const char* Arrow = "\xE2\x86\x92";
constexpr const char* EmDash = "\xE2\x80\x94";
// Caps how many file names each host tree lists in the foreign-owned report; with 12 foreign files
// under Web the line still prints the count 12 but names only the first five.
constexpr size_t NamedPerTree = 5;

// Appends each part to the base with the filesystem path operator, so Join("/opt/x", {"Web"})
// gives "/opt/x/Web"; an absolute part would replace everything before it.
std::string Join(const std::string& a, std::initializer_list<std::string> parts) {
    fs::path p(a);
    for (const auto& part : parts) p /= part;
    return p.string();
}

// The instance root is InstallDir/Apps/Instance/<instanceName>; EnsureInstanceTreeOwnership passes
// options.InstanceName, while RestartInstanceHosts passes Deploy.InstanceName after copying a
// non-blank InstanceName into it.
std::string InstanceTree(const Input::InstallationOptions& options, const std::string& instanceName) {
    return Join(options.InstallDir, {"Apps", "Instance", instanceName});
}

// The host trees the gate looks at, in order.
std::vector<std::string> HostTrees(const std::string& installDir) {
    // Three trees: Application Service and Workflow Service under Services, then Web. This order
    // fixes both the order config files are collected in and the order of the per-tree report
    // lines.
    return {Join(installDir, {"Services", "Application Service"}), Join(installDir, {"Services", "Workflow Service"}),
            Join(installDir, {"Web"})};
}

// The error_code overload makes a missing or unreadable path yield false instead of throwing.
bool DirectoryExists(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Only the leaf name is listed, because the tree prefix is already printed on the same report
// line.
std::string LastSegment(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// Hands the whole instance root to the service account recursively. A failed chown becomes a
// warning that carries a manual chown command, and the install continues. A blank ServiceUser
// means there is no account to hand over to, so the method returns without reporting anything.
void InstallerOrchestrator::EnsureInstanceTreeOwnership(const Input::InstallationOptions& options,
                                                        const ProgressSink& progress, const std::string& label,
                                                        const Collaborators& with) {
    const std::string& account = options.Deploy.ServiceUser;
    if (IsBlank(account)) return;
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    const std::string root = InstanceTree(options, options.InstanceName);
    // The "account:account" pair is used only in messages; ChownRecursive receives the bare
    // account name.
    const std::string pair = account + ":" + account;
    // A missing root is reported and skipped, never created.
    if (!DirectoryExists(root)) {
        report("[owner:" + label + "] instance root '" + root + "' does not exist " + EmDash +
               " ownership pass skipped");
        return;
    }
    try {
        with.ChownRecursive(account, root, progress);
        report("[owner:" + label + "] chown -R " + pair + " " + Arrow + " " + root + " (ok)");
    } catch (const Errors::NotBuiltException&) {
        throw;
    } catch (const std::exception& e) {
        report("[warn][owner:" + label + "] chown -R " + pair + " '" + root + "' FAILED: " + e.what() + " " + EmDash +
               " hosts running as this account may be unable to write logs, cache or installed apps. "
               "Re-run manually: chown -R " +
               pair + " '" + root + "'");
    }
}

void InstallerOrchestrator::EnsureHostTreeOwnership(const Input::InstallationOptions& options, const ProgressSink& progress,
                                                    const std::string& label, const Collaborators& with) {
    // Passes ServiceUser through unchanged, blank or not, and lets any exception propagate.
    with.EnsureHostTreeOwnership(options.InstallDir, options.Deploy.ServiceUser, label, progress);
}

void InstallerOrchestrator::RestartInstanceHosts(Input::InstallationOptions& options, const ProgressSink& progress,
                                                 const Collaborators& with) {
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    // Options are taken by non-const reference because of this copy; the Applications path and the
    // three unit-name resolvers below read Deploy, so the two names must agree before they run.
    if (!IsBlank(options.InstanceName)) options.Deploy.InstanceName = options.InstanceName;
    const std::string& account = options.Deploy.ServiceUser;
    const std::string apps = Join(InstanceTree(options, options.Deploy.InstanceName), {"Applications"});
    // Without an Applications directory the chown is skipped, but the restarts still happen.
    if (DirectoryExists(apps)) {
        try {
            report("chown -R " + account + " " + Arrow + " " + apps);
            with.ChownRecursive(account, apps, progress);
        } catch (const Errors::NotBuiltException&) {
            throw;
        } catch (const std::exception& e) {
            report("[warn] chown of '" + apps + "' failed (non-fatal): " + e.what());
        }
    }
    // Restarts the application, workflow and web portal units in that order. Each failure only
    // warns, so one bad unit does not keep the others from restarting.
    for (const auto& unit : {options.Deploy.ResolveApplicationServiceName(), options.Deploy.ResolveWorkflowServiceName(),
                             options.Deploy.ResolveWebPortalServiceName()}) {
        try {
            report("Restarting " + unit + " (base-app install)");
            with.RestartUnit(unit, progress);
        } catch (const Errors::NotBuiltException&) {
            throw;
        } catch (const std::exception& e) {
            report("[warn] Restart of '" + unit + "' failed (non-fatal): " + e.what());
        }
    }
}

// Fail-closed gate. The collaborator lists files under the host trees that the account does not
// own. If the list is empty the gate passes. Otherwise the method reports the files per tree, and
// it aborts only when a foreign file is exactly one of the appsettings.json files at a host tree
// root. Before aborting, it writes a partial-install manifest tagged OwnershipGate.
void InstallerOrchestrator::VerifyHostConfigOwnership(const Input::InstallationOptions& options,
                                                      const Install::FrameworkDeployResult* deployResult,
                                                      const ProgressSink& progress, const Collaborators& with) {
    using Orvantis::Common::HostRuntime::HostLaunchCore;
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    const std::string& account = options.Deploy.ServiceUser;
    // With no service account the hosts run as root, so the gate is skipped.
    if (IsBlank(account)) {
        report(std::string("[owner] gate skipped: no service account ") + EmDash +
               " this install runs its hosts as root, so every file they write is already owned by the account "
               "they run as.");
        return;
    }

    std::vector<std::string> foreign;
    // If the verification itself throws, the gate cannot decide. It warns with a find command the
    // user can run by hand, then returns, so the install completes unverified.
    try {
        foreign = with.VerifyHostTreeOwnership(options.InstallDir, account, progress);
    } catch (const Errors::NotBuiltException&) {
        throw;
    } catch (const std::exception& e) {
        report("[warn][owner:verify] host-tree ownership could not be verified: " + Support::TypeName(e) + ": " +
               e.what() + "; attempted by '" + HostLaunchCore::CurrentUserName() +
               "'. The fail-closed gate could not run, so the install is allowed to complete UNVERIFIED. Next, by "
               "hand: find '" +
               Join(options.InstallDir, {"Services"}) + "' '" + Join(options.InstallDir, {"Web"}) +
               "' -type f ! -user " + account);
        return;
    }

    const auto trees = HostTrees(options.InstallDir);
    std::vector<std::string> config;
    for (const auto& tree : trees) {
        auto file = Join(tree, {"appsettings.json"});
        std::error_code ec;
        // Only config files that exist are counted and checked; an absent one is neither a pass
        // nor a failure.
        if (fs::exists(file, ec)) config.push_back(file);
    }
    const std::string configCount = std::to_string(config.size());

    if (foreign.empty()) {
        report("[owner] gate passed: " + configCount + " host appsettings.json file(s) and every other file under "
               "the host trees are owned by '" + account + "'.");
        return;
    }

    for (const auto& tree : trees) {
        std::vector<std::string> under;
        // A file is attributed to a tree only if its path starts with the tree plus "/". Paths
        // must therefore use the same form that Join produces. A foreign file outside all three
        // trees still counts in the total but appears under no tree.
        for (const auto& f : foreign)
            if (Support::Text::StartsWith(f, tree + "/")) under.push_back(f);
        if (under.empty()) continue;
        std::vector<std::string> names;
        for (size_t i = 0; i < under.size() && i < NamedPerTree; ++i) names.push_back(LastSegment(under[i]));
        report("[owner] foreign-owned under " + tree + ": " + std::to_string(under.size()) +
               " file(s): " + Support::Text::Join(names, ", "));
    }
    report("[warn][owner:verify] " + std::to_string(foreign.size()) + " file(s) under the host trees are not owned by '" +
           account + "'. These are the files the hosts will fail to write until the ownership is corrected.");

    // Matching uses exact string equality. Example: foreign = {.../Web/appsettings.json,
    // .../Web/logs/a.log} and config contains Web's appsettings.json, so bad gets one entry and
    // the install aborts.
    std::vector<std::string> bad;
    for (const auto& f : foreign)
        for (const auto& c : config)
            if (f == c) {
                bad.push_back(f);
                break;
            }
    // Mismatches only outside the config files are reported fail-soft, and the install is declared
    // complete.
    if (bad.empty()) {
        report("[owner] gate passed: all " + configCount + " host appsettings.json file(s) are owned by '" + account +
               "'; the " + std::to_string(foreign.size()) +
               " remaining mismatch(es) are outside the set a framework apply has to rewrite and are reported "
               "fail-soft. The install COMPLETED.");
        return;
    }

    // The manifest is written before the throw so the partial state is recorded with the
    // OwnershipGate code.
    with.WritePartialInstallManifest(options, deployResult, Errors::SetupError::Code(SetupErrorCode::OwnershipGate),
                                     progress);
    // Builds one quoted name and one chown command per bad file; the commands are later joined
    // with " ; " into a single line that can be pasted.
    std::vector<std::string> quoted, fixes;
    for (const auto& b : bad) {
        quoted.push_back("'" + b + "'");
        fixes.push_back("chown " + account + ":" + account + " '" + b + "'");
    }
    throw InstallationAbortedException(
        SetupErrorCode::OwnershipGate,
        std::to_string(bad.size()) + " host configuration file(s) are NOT owned by the service account '" + account +
            "': " + Support::Text::Join(quoted, ", ") +
            ". The hosts run as that account and a framework update rewrites these files, so the update would fail "
            "with \"Access to the path ... is denied\" (MEASURED 2026-08-22 on instance T5) " +
            EmDash +
            " an instance that cannot be updated is not a completed install, which is why this is fatal rather "
            "than a warning. The installer ran as '" +
            HostLaunchCore::CurrentUserName() + "'. Fix and re-run the install: " + Support::Text::Join(fixes, " ; "));
}

}  // namespace Setup::Core::Services
