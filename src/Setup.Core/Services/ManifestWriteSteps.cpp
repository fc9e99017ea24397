/*
 * Writes and amends the instance's install manifest. WriteInstallManifest takes the writer's lock
 * and calls InstallManifestWriter::Write, which builds a new record from the options merged with
 * the previous manifest. RecordUpdateServiceInManifest then reads that file back and adds the
 * UpdateService role. CheckpointCallback wraps the same write with a partial status for use during
 * deployment. Facts recorded by earlier runs of the same instance are kept over what the host
 * shows now, and the JSON is replaced atomically. Failures become warning lines and an empty
 * result rather than exceptions.
 */
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include <unistd.h>

#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Manifest/UpdateServiceLayout.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Setup.Core/Services/InstallerOrchestratorManifest.h"
#include "Setup.Platform/HostPaths.h"
#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Beneath.h"
#include "Support/Http/HttpClient.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace Setup::Core::Services {
namespace {
using Install::InstallManifestWriter;
using Install::UpdateServiceLayout;

using Support::Report;

// Uses the same precedence as Write's instance name (options, then the deploy name, then
// "Default"), so the role is recorded under the name the manifest itself uses.
std::string UpdateServiceInstanceName(const Input::InstallationOptions& options) {
    if (!Support::Text::IsBlank(options.InstanceName)) return options.InstanceName;
    if (!Support::Text::IsBlank(options.Deploy.InstanceName)) return options.Deploy.InstanceName;
    return "Default";
}
}  // namespace

std::optional<std::string> InstallerOrchestratorManifest::WriteInstallManifest(
    Input::InstallationOptions& options, const Install::FrameworkDeployResult* deployResult,
    Install::InstallManifestStatus status, const std::optional<std::string>& failureCode,
    const Support::ProgressSink& progress) {
    try {
        // WriteLock is taken here and again on the same thread inside Write and
        // RecordUpdateServiceInManifest, so it has to allow re-entry.
        std::lock_guard lock(InstallManifestWriter::WriteLock());
        auto path = InstallManifestWriter::Write(&options, deployResult, status, failureCode, progress);
        // When Write fails it returns nullopt, and this call then returns at once because the path
        // is blank.
        RecordUpdateServiceInManifest(path, options, progress);
        return path;
    } catch (const std::exception& e) {
        // Only exceptions that escape both calls reach this handler; the status text in the
        // message names which write failed.
        Report(progress, "[warn] Install manifest (" + Install::ToString(status) + ") could not be written: " + e.what());
        return std::nullopt;
    }
}

void InstallerOrchestratorManifest::RecordUpdateServiceInManifest(const std::optional<std::string>& path,
                                                                  const Input::InstallationOptions& options,
                                                                  const Support::ProgressSink& progress) {
    // No path means Write produced no manifest, so there is nothing to amend.
    if (Support::Text::IsBlank(path.value_or(""))) return;
    try {
        std::lock_guard lock(InstallManifestWriter::WriteLock());
        // Reads back the file that Write just produced instead of reusing its in-memory record.
        auto manifest = InstallManifestWriter::TryReadPrevious(*path);
        if (!manifest) {
            Report(progress,
                   "[warn][update-svc] the install manifest could not be read back, so the UpdateService role was "
                   "not recorded \xE2\x80\x94 an uninstall will not remove that unit.");
            return;
        }
        const auto instance = UpdateServiceInstanceName(options);
        // When Record returns false, the file is left untouched and nothing is reported.
        if (!UpdateServiceLayout::Record(&*manifest, options.InstallDir, instance)) return;
        // The amended record is serialized with the same indented options that Write uses, and the
        // file is replaced atomically.
        InstallManifestWriter::WriteAtomic(
            *path, Serialization::JsonSerializer::Serialize(*manifest, Serialization::SetupJsonOptions::Indented));
        Report(progress, "[update-svc] manifest records role=UpdateService name=" +
                             UpdateServiceLayout::ResolveServiceName(instance) +
                             " hostDir=" + UpdateServiceLayout::ResolveDirectory(options.InstallDir));
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn][update-svc] the UpdateService role could not be recorded in the install "
                                     "manifest (") +
                             e.what() +
                             ") \xE2\x80\x94 the unit is registered, but an uninstall driven by this manifest will "
                             "leave it behind.");
    }
}

std::function<void()> InstallerOrchestratorManifest::CheckpointCallback(Input::InstallationOptions& options,
                                                                        Support::ProgressSink tee) {
    // Captures options by reference, so the callback must not outlive them, and each checkpoint
    // sees the options as they stand when it fires. No deploy result is passed, so BuildNginx
    // never finds reported hosts during a checkpoint.
    return [&options, tee = std::move(tee)] {
        WriteInstallManifest(options, nullptr, Install::InstallManifestStatus::Partial, std::nullopt, tee);
    };
}

}  // namespace Setup::Core::Services

// The install manifest of the options' instance: the writer's Write maps the
// install's options onto the stored record here, beside the other manifest
// steps of the install road, so the writer itself knows no options.
namespace Setup::Core::Install {
namespace {
namespace fs = std::filesystem;
namespace HostPaths = Setup::Platform::HostPaths;
using Setup::Platform::Services::ServiceNameHelper;
using Support::Text::IsBlank;

// Matched case-insensitively against the start of each registered host entry.
constexpr const char* kNginxPrefix = "nginx:";
// A fixed earlier site name; its available and enabled paths are recorded next to those of the
// current site.
constexpr const char* kLegacySiteName = "orvantis-web-portal";

using Support::Report;

// For example, unit "X" maps to <SystemdUnitDirectory>/X.service.
std::string UnitPath(const std::string& unit) {
    return std::string(HostPaths::SystemdUnitDirectory) + "/" + unit + ".service";
}

std::string NginxSitePath(std::string_view directory, const std::string& site) {
    return std::string(directory) + "/" + site + ".conf";
}

std::optional<bool> Exists(const std::string& path) { return UpdateServiceLayout::SafeExists(path); }

// Matches an earlier entry by role, ignoring case, or by exact name. Null entries are skipped and
// the first match wins, so a renamed unit with the same role still finds its earlier entry.
const InstallManifestService* FindPreviousService(const std::optional<InstallManifest>& previous,
                                                  const std::string& role, const std::string& name) {
    if (!previous || !previous->Services) return nullptr;
    for (const auto& s : *previous->Services) {
        if (!s) continue;
        if (Support::Text::EqualsIgnoreCase(s->Role.value_or(""), role) || s->Name == name) return &*s;
    }
    return nullptr;
}

InstallManifestService MakeService(const std::string& role, const std::string& name,
                                   const std::optional<InstallManifest>& previous) {
    InstallManifestService s;
    s.Role = role;
    s.Name = name;
    s.Kind = "systemd";
    s.UnitPath = UnitPath(name);
    s.LaunchdPlistPath = std::nullopt;
    const auto* before = FindPreviousService(previous, role, name);
    // Registered is passed through StickyTrue, together with the earlier entry's value and whether
    // the unit file exists now; an unreadable check passes none.
    s.Registered = InstallManifestWriter::StickyTrue(before ? before->Registered : std::nullopt, Exists(*s.UnitPath));
    return s;
}

Serialization::List<InstallManifestService> BuildServices(const FrameworkDeployOptions& deploy, const std::string& n,
                                                          const std::optional<InstallManifest>& previous) {
    // Configured names win, and blank ones fall back to instance-scoped composed names. The
    // WebPortal and UpdateService names are composed from the instance name in every case.
    auto app = !IsBlank(deploy.ApplicationServiceName)
                   ? deploy.ApplicationServiceName
                   : ServiceNameHelper::ComposeInstanceScopedName(n, "ApplicationService");
    auto workflow = !IsBlank(deploy.WorkflowServiceName)
                        ? deploy.WorkflowServiceName
                        : ServiceNameHelper::ComposeInstanceScopedName(n, "WorkflowService");
    // Four entries in a fixed order, each looked up in the previous manifest on its own.
    return {
        MakeService("ApplicationService", app, previous),
        MakeService("WorkflowService", workflow, previous),
        MakeService("WebPortal", ServiceNameHelper::ComposeInstanceScopedName(n, "WebPortal"), previous),
        MakeService("UpdateService", UpdateServiceLayout::ResolveServiceName(n), previous),
    };
}

bool ReportedHost(const FrameworkDeployResult* result, std::string_view prefix) {
    // A null result, as in a checkpoint write, never counts as a reported host.
    if (result == nullptr) return false;
    for (const auto& host : result->RegisteredHosts)
        if (Support::Text::StartsWithIgnoreCase(host, prefix)) return true;
    return false;
}

// Whether something stands at the path (a dangling link included); none
// when that cannot be told.
std::optional<bool> Stands(const std::string& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // A not-found outcome gives false, and any other error gives none. symlink_status does not
    // follow the link itself.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    return status.type() != fs::file_type::not_found;
}

// A fact about the host as the instance's first install began: taken by the
// first write that has no earlier value for the same account or site, then
// kept by every later write, whichever run (a rerun after a cut, a
// reinstall) makes it, so every manifest of the instance says the same.
std::optional<bool> AsTheInstallBegan(std::optional<bool> recorded, const std::function<std::optional<bool>()>& now) {
    // has_value decides here, so a recorded false is kept just as a recorded true is; now is
    // called only when nothing was recorded.
    return recorded ? recorded : now();
}

InstallManifestNginx BuildNginx(const std::string& n, const FrameworkDeployResult* result, bool servicesRegistered,
                                const std::optional<InstallManifest>& previous) {
    InstallManifestNginx nginx;
    auto site = InstallManifestWriter::ResolveNginxSiteName(n);
    nginx.SiteName = site;
    nginx.LegacySiteName = kLegacySiteName;
    nginx.LegacyAvailablePath = NginxSitePath(HostPaths::NginxSitesAvailable, kLegacySiteName);
    nginx.LegacyEnabledPath = NginxSitePath(HostPaths::NginxSitesEnabled, kLegacySiteName);
    nginx.AvailablePath = NginxSitePath(HostPaths::NginxSitesAvailable, site);
    nginx.EnabledPath = NginxSitePath(HostPaths::NginxSitesEnabled, site);
    // The earlier PresentBeforeInstall is reused only when the earlier manifest recorded the same
    // available path.
    const bool sameSite = previous && previous->Nginx && previous->Nginx->AvailablePath == nginx.AvailablePath;
    nginx.PresentBeforeInstall =
        AsTheInstallBegan(sameSite ? previous->Nginx->PresentBeforeInstall : std::nullopt, [&]() -> std::optional<bool> {
                              const auto file = Stands(*nginx.AvailablePath), link = Stands(*nginx.EnabledPath);
                              // If either the file or the link stands, the answer is true.
                              // Otherwise an unknown result for either makes the whole answer
                              // unknown, and only two clear absences give false.
                              if (file == true || link == true) return true;
                              if (!file || !link) return std::nullopt;
                              return false;
                          });
    // With services registered and a deploy result listing an "nginx:" host, the site counts as
    // created. Otherwise an earlier true is kept, or the site is claimed when it was recorded
    // absent before the install and stands now.
    if (servicesRegistered && ReportedHost(result, kNginxPrefix))
        nginx.CreatedByInstall = true;
    else
        nginx.CreatedByInstall = (previous && previous->Nginx && previous->Nginx->CreatedByInstall) ||
                                 (nginx.PresentBeforeInstall == false && Stands(*nginx.AvailablePath) == true);
    return nginx;
}

// Whether this instance's installs created the service account: only once
// the deployment recorded that the "useradd" it began ended (or an earlier
// write, or an uninstall handing it on, said so for the same account). An
// account this run found, made by hand or by another installation, is never
// claimed; false when the account exists, else what was recorded.
std::optional<bool> ServiceUserCreatedByInstall(const std::optional<InstallManifest>& previous,
                                                const std::string& user, std::optional<bool> existsNow) {
    const bool sameUser = previous && previous->ServiceUser == user;
    const auto recorded = sameUser ? previous->ServiceUserCreatedByInstall : std::nullopt;
    if (recorded == true) return true;
    // !existsNow tests only whether existence could be told. Trace: recorded true gives true; an
    // unknown existence gives what was recorded (none or false); a known existence, present or
    // absent, gives false.
    if (!existsNow) return recorded;
    return false;
}

// A manifest that is there but cannot be read is kept beside itself, root's
// and 0600, before it is written over: the facts it held (what the install
// made) are the operator's to see. Returns the copy's path.
std::optional<std::string> KeepUnreadableManifest(const std::string& path) {
    std::error_code ec;
    // Only a regular file at the path itself is kept; a link or a directory is not, because
    // symlink_status does not follow links.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    auto [root, rel] = Support::OpenBeneath({}, path);
    // Reads through the root handle and relative name that OpenBeneath returns for the path.
    std::string text = root.Read(rel);
    // A blank file is not copied.
    if (Support::Text::IsBlank(text)) return std::nullopt;
    const std::string copy = Install::InstanceTreeFiles::KeepUnreadableCopy(root, rel, text);
    // The copy's name extends rel, so the part past rel's length is appended to the full path to
    // give the copy's location; for a copy named rel plus a suffix, the result is path plus that
    // suffix.
    return path + copy.substr(rel.size());
}

// Whether the account has an entry in any account file; none for a blank name.
std::optional<bool> AccountHasEntries(const std::string& user) {
    // A name that fails the POSIX account-name check also gives none, so no lookup is made with
    // it.
    if (IsBlank(user) || !Setup::Platform::Linux::ServiceAccount::IsValidPosixAccountName(user)) return std::nullopt;
    return Setup::Platform::Linux::ServiceAccount::Inspect(user).Entries();
}
}  // namespace

std::optional<std::string> InstallManifestWriter::Write(Input::InstallationOptions* options,
                                                        const FrameworkDeployResult* deployResult,
                                                        InstallManifestStatus status,
                                                        const std::optional<std::string>& failureCode,
                                                        const Support::ProgressSink& progress) {
    // A null options pointer returns nothing and reports no warning; a blank InstallDir reports
    // one.
    if (options == nullptr) return std::nullopt;
    const std::string d = options->InstallDir;
    if (IsBlank(d)) {
        Report(progress, "[warn] install manifest could not be written: InstallDir is empty.");
        return std::nullopt;
    }
    const std::string statusText = status == InstallManifestStatus::Partial ? "partial" : "complete";
    std::string manifestPath;
    try {
        std::lock_guard lock(WriteLock());
        auto& deploy = options->Deploy;
        // After the name is resolved, a blank deploy name is filled in. options.Deploy is
        // therefore changed even when the write fails later.
        const std::string n = !IsBlank(options->InstanceName) ? options->InstanceName
                              : !IsBlank(deploy.InstanceName) ? deploy.InstanceName
                                                              : std::string("Default");
        if (IsBlank(deploy.InstanceName)) deploy.InstanceName = n;
        const bool servicesRegistered = !options->SkipServices;

        // The manifest directory is created before the path is resolved. A failure here falls into
        // the warning handler below.
        fs::create_directories(fs::path(d) / ManifestDirectoryName);
        manifestPath = ResolveManifestPath(d, n);

        const auto appDir = (fs::path(d) / "Services" / "Application Service").string();
        const auto workflowDir = (fs::path(d) / "Services" / "Workflow Service").string();
        const auto webDir = (fs::path(d) / "Web").string();
        const auto updateDir = UpdateServiceLayout::ResolveDirectory(d);
        const auto scriptPath = ResolveUninstallScriptPath(d);

        const auto previous = TryReadPrevious(manifestPath);
        // A missing manifest and an unreadable one both leave no previous record. Only when a
        // regular, non-blank file stands is a copy kept and the loss reported.
        if (!previous)
            if (const auto kept = KeepUnreadableManifest(manifestPath))
                Report(progress, "[warn] The install manifest " + manifestPath +
                                     " could not be read; it was kept at '" + *kept +
                                     "' before a new one was written. What it recorded (an account or a site an "
                                     "install made) is not in the new one.");
        const bool previousPartial =
            previous && Support::Text::EqualsIgnoreCase(previous->Status.value_or(""), "partial");

        InstallManifest m;
        m.SchemaVersion = 2;
        m.Status = statusText;
        // Complete clears the failure code. Partial takes a non-blank new code, or else carries
        // the earlier one.
        if (status == InstallManifestStatus::Complete)
            m.FailureCode = std::nullopt;
        else if (!IsBlank(failureCode.value_or("")))
            m.FailureCode = failureCode;
        else
            m.FailureCode = previous ? previous->FailureCode : std::nullopt;
        m.InstanceName = n;
        m.InstallDir = d;
        m.Platform = PlatformToken;
        m.WebServer = FrameworkDeployOptions::NormalizeWebServer(deploy.WebServer);
        m.PrivilegeRulePath = std::nullopt;
        m.IsMainInstance = options->IsMainInstance;
        // Never the URL's credentials: the address is all the uninstaller needs.
        if (!IsBlank(options->MainInstanceUrl.value_or("")))
            m.MainInstanceUrl = Support::Http::DisplayUrl(Support::Text::Trim(*options->MainInstanceUrl));
        else if (options->IsMainInstance)
            m.MainInstanceUrl = std::nullopt;
        else
            m.MainInstanceUrl = previous && previous->MainInstanceUrl
                                    ? std::optional<std::string>(Support::Http::DisplayUrl(*previous->MainInstanceUrl))
                                    : std::nullopt;
        // The original install time is kept only while the earlier manifest was partial. A rerun
        // after a cut keeps it, but a new run after a complete install takes the current time.
        if (previousPartial && !IsBlank(previous->InstalledAtUtc.value_or("")))
            m.InstalledAtUtc = previous->InstalledAtUtc;
        else
            m.InstalledAtUtc = Support::Time::FormatUtcMilliseconds("%Y-%m-%dT%H:%M:%S") + "Z";
        m.ServicesRegistered = servicesRegistered;
        m.ServiceUser = deploy.ServiceUser;
        m.ServiceGroup = std::nullopt;
        m.Services = BuildServices(deploy, n, previous);
        m.Nginx = BuildNginx(n, deployResult, servicesRegistered, previous);
        m.Iis = std::nullopt;
        m.PolkitRulePath = std::string(HostPaths::PolkitRuleFile);
        m.PolkitRuleProvisioned = StickyTrue(previous ? previous->PolkitRuleProvisioned : std::nullopt,
                                             Exists(std::string(HostPaths::PolkitRuleFile)));
        // Existence is read once and feeds both the provisioned flag and the created-by-install
        // rule.
        const auto accountExists = LinuxAccountExists(deploy.ServiceUser);
        m.ServiceUserProvisioned =
            StickyTrue(previous ? previous->ServiceUserProvisioned : std::nullopt, accountExists);
        // When the recorded account differs from the current one, every account fact carried below
        // is dropped.
        const bool sameUser = previous && previous->ServiceUser == deploy.ServiceUser;
        m.ServiceUserPresentBeforeInstall =
            AsTheInstallBegan(sameUser ? previous->ServiceUserPresentBeforeInstall : std::nullopt,
                              [&] { return AccountHasEntries(deploy.ServiceUser); });
        m.ServiceUserCreatedByInstall = ServiceUserCreatedByInstall(previous, deploy.ServiceUser, accountExists);
        // Set only for a named account, and true only when the same account's earlier manifest
        // said true; otherwise it is written as false.
        if (!IsBlank(deploy.ServiceUser))
            m.ServiceUserAddStarted = sameUser && previous->ServiceUserAddStarted == true;
        // Who the account is stays with the account it was recorded for.
        if (sameUser) {
            m.ServiceUserUid = previous->ServiceUserUid;
            m.ServiceUserGid = previous->ServiceUserGid;
            m.ServiceUserHome = previous->ServiceUserHome;
            m.ServiceUserHomeDevice = previous->ServiceUserHomeDevice;
            m.ServiceUserHomeInode = previous->ServiceUserHomeInode;
            m.ServiceUserHomeBirthTime = previous->ServiceUserHomeBirthTime;
            m.ServiceUserUsedAsFound = previous->ServiceUserUsedAsFound;
            m.ServiceUserHomeFilled = previous->ServiceUserHomeFilled;
        }
        // The federation fields are written only for a non-MAIN instance.
        if (!options->IsMainInstance) {
            m.FederationRegisterSkipped = options->SkipFederationRegister;
            // A registration an earlier install of the instance sent (or may
            // have sent: a manifest that does not say) still stands.
            m.FederationRegisterStarted =
                options->FederationRegisterStarted || (previous && previous->FederationRegisterStarted != false);
        }
        // Mixes the options' own ports with the deploy ports. UpgradeService holds whatever
        // planning or the MAIN bootstrap stored in options.Deploy.
        m.Ports = InstallManifestPorts{.App = options->AppPort,
                                       .Workflow = options->WorkflowPort,
                                       .Management = options->MgmtPort,
                                       .WebPortal = deploy.WebPortalPort,
                                       .UpdateGate = deploy.UpdateGatePort,
                                       .UpdateManagementUi = deploy.UpdateManagementUiPort,
                                       .UpdateManagementService = deploy.UpdateManagementServicePort,
                                       .UpgradeService = deploy.UpgradeServicePort};
        InstallManifestPaths paths;
        paths.InstanceDir = (fs::path(d) / "Apps" / "Instance" / n).string();
        paths.HostDirs = Serialization::StringArray{appDir, workflowDir, webDir, updateDir};
        paths.WebDir = webDir;
        paths.LogsDir = (fs::path(d) / "Logs").string();
        paths.ManifestPath = manifestPath;
        paths.ScriptPath = scriptPath;
        m.Paths = std::move(paths);
        // Unlike BuildModeSpec, a whitespace-only environment also becomes "Production", and any
        // other value is trimmed.
        m.Environment = IsBlank(options->Environment) ? std::string("Production")
                                                      : Support::Text::Trim(options->Environment);

        // The manifest is written while the lock is still held.
        WriteAtomic(manifestPath,
                    Serialization::JsonSerializer::Serialize(m, Serialization::SetupJsonOptions::Indented));
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn] install manifest could not be written: ") + e.what());
        return std::nullopt;
    }
    // The success line and PrepareUninstallScript run only after a successful write, once this
    // function's own lock scope has ended.
    Report(progress, "Install manifest written (" + statusText + ") -> " + manifestPath);
    PrepareUninstallScript(d, progress);
    return manifestPath;
}

}  // namespace Setup::Core::Install
