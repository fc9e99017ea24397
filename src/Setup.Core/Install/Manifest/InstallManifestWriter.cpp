#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Setup.Core/Install/Manifest/UpdateServiceLayout.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"
#include "Setup.Core/Services/InstallationOptions.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Http/HttpClient.h"
#include "Support/Beneath.h"
#include "Support/Process.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace Setup::Core::Install {
namespace {
namespace fs = std::filesystem;
namespace HostPaths = Setup::Platform::HostPaths;
using Setup::Platform::Services::ServiceNameHelper;
using Support::Text::IsBlank;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr const char* kNginxPrefix = "nginx:";
constexpr const char* kLegacySiteName = "orvantis-web-portal";

using Support::Report;

std::string Join(const std::string& base, std::initializer_list<std::string_view> segments) {
    fs::path p(base);
    for (auto s : segments) p /= s;
    return p.string();
}

std::string SanitisedOrDefault(const std::optional<std::string>& name) {
    auto s = ServiceNameHelper::SanitizeWindowsServiceName(name.value_or(""));
    return s.empty() ? "Default" : s;
}

std::string TrimSlashes(std::string_view s) {
    size_t b = s.find_first_not_of("/\\");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of("/\\");
    return std::string(s.substr(b, e - b + 1));
}

std::string UnitPath(const std::string& unit) {
    return std::string(HostPaths::SystemdUnitDirectory) + "/" + unit + ".service";
}

std::string NginxSitePath(std::string_view directory, const std::string& site) {
    return std::string(directory) + "/" + site + ".conf";
}

std::optional<bool> Exists(const std::string& path) { return UpdateServiceLayout::SafeExists(path); }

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
    s.Registered = InstallManifestWriter::StickyTrue(before ? before->Registered : std::nullopt, Exists(*s.UnitPath));
    return s;
}

Serialization::List<InstallManifestService> BuildServices(const FrameworkDeployOptions& deploy, const std::string& n,
                                                          const std::optional<InstallManifest>& previous) {
    auto app = !IsBlank(deploy.ApplicationServiceName)
                   ? deploy.ApplicationServiceName
                   : ServiceNameHelper::ComposeInstanceScopedName(n, "ApplicationService");
    auto workflow = !IsBlank(deploy.WorkflowServiceName)
                        ? deploy.WorkflowServiceName
                        : ServiceNameHelper::ComposeInstanceScopedName(n, "WorkflowService");
    return {
        MakeService("ApplicationService", app, previous),
        MakeService("WorkflowService", workflow, previous),
        MakeService("WebPortal", ServiceNameHelper::ComposeInstanceScopedName(n, "WebPortal"), previous),
        MakeService("UpdateService", UpdateServiceLayout::ResolveServiceName(n), previous),
    };
}

bool ReportedHost(const FrameworkDeployResult* result, std::string_view prefix) {
    if (result == nullptr) return false;
    for (const auto& host : result->RegisteredHosts)
        if (Support::Text::StartsWithIgnoreCase(host, prefix)) return true;
    return false;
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
    if (servicesRegistered && ReportedHost(result, kNginxPrefix))
        nginx.CreatedByInstall = true;
    else
        nginx.CreatedByInstall = previous && previous->Nginx && previous->Nginx->CreatedByInstall;
    return nginx;
}

// Whether this instance's installs created the service account. True only
// when an earlier checkpoint of an unfinished install saw the account absent
// and it exists now (or once that was recorded for the same account); an
// account that was there when the install first looked is never claimed.
std::optional<bool> ServiceUserCreatedByInstall(const std::optional<InstallManifest>& previous, bool previousPartial,
                                                const std::string& user, std::optional<bool> existsNow) {
    const bool sameUser = previous && previous->ServiceUser == user;
    const auto recorded = sameUser ? previous->ServiceUserCreatedByInstall : std::nullopt;
    if (recorded == true) return true;
    if (!existsNow) return recorded;
    if (!*existsNow) return false;
    return sameUser && previousPartial && previous->ServiceUserProvisioned == false;
}

// chmod 0755 on the file behind an open descriptor (through its /proc
// link, so a name swapped meanwhile is not followed); reports only when it
// cannot be tried at all.
void TryChmod(const std::string& path, int fd, const Support::ProgressSink& progress) {
    try {
        Support::ProcessStartInfo info;
        info.Program = "chmod";
        info.Arguments = {"0755", "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)};
        info.StdinText = "";
        info.Timeout = std::chrono::milliseconds(10000);
        info.CaptureOutput = false;
        (void)Support::Process::Run(info);
    } catch (const std::exception& e) {
        Report(progress, "[warn] chmod failed for " + path + ": " + e.what());
    }
}

// The script's directory belongs to the service account: every step walks
// from the install root without following a link.
void PrepareLinuxScript(const std::string& installDir, const Support::ProgressSink& progress) {
    const Support::BeneathRoot root(installDir);
    const std::string rel = Support::RelativeBelow(installDir, InstallManifestWriter::ResolveUninstallScriptPath(installDir)).value();
    const std::string path = root.Display(rel);
    auto st = root.Stat(rel);
    if (!st) return;
    const bool asRoot = ::geteuid() == 0;

    if (S_ISLNK(st->st_mode)) throw std::runtime_error(path + " is a symbolic link; it was left as it is.");
    if (!S_ISREG(st->st_mode)) throw std::runtime_error(path + " is not a regular file; it was left as it is.");
    std::string text = root.Read(rel);
    if (text.find('\r') != std::string::npos) {
        if (text.starts_with(kUtf8Bom)) text.erase(0, kUtf8Bom.size());
        text = Support::Text::ReplaceAll(Support::Text::ReplaceAll(std::move(text), "\r\n", "\n"), "\r", "\n");
        Support::AtomicWriteOptions options;
        options.Mode = 0755;
        if (asRoot) {
            options.Uid = 0;
            options.Gid = 0;
        }
        root.WriteAtomic(rel, text, options);
        Report(progress, "Normalized line endings -> " + path);
    }

    Support::UniqueFd fd = root.OpenRegular(rel);
    // Root runs this script at uninstall time: it must belong to root and be
    // writable by nobody else.
    if (asRoot && ::fchown(fd.Get(), 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot give " + path + " to root");
    if (::fchmod(fd.Get(), 0755) != 0) {
        std::error_code ec(errno, std::generic_category());
        Report(progress, "[warn] SetUnixFileMode failed for " + path + ": " + ec.message() + "; trying chmod.");
        TryChmod(path, fd.Get(), progress);
    }
}
}  // namespace

std::string ToString(InstallManifestStatus status) {
    return status == InstallManifestStatus::Partial ? "Partial" : "Complete";
}

std::recursive_mutex& InstallManifestWriter::WriteLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::optional<bool> InstallManifestWriter::StickyTrue(std::optional<bool> previous, std::optional<bool> current) {
    if (previous == true || current == true) return true;
    if (current) return current;
    return previous;
}

std::optional<bool> InstallManifestWriter::LinuxAccountExists(const std::optional<std::string>& user,
                                                              const std::string& accountDatabase) {
    if (IsBlank(user.value_or(""))) return std::nullopt;
    try {
        std::error_code ec;
        if (!fs::exists(accountDatabase, ec)) return std::nullopt;
        const std::string prefix = *user + ":";
        for (const auto& line : Support::Text::Split(Support::ReadFile(accountDatabase), '\n'))
            if (line.starts_with(prefix)) return true;
        return false;
    } catch (...) {
        return std::nullopt;
    }
}

std::string InstallManifestWriter::ResolveNginxSiteName(const std::optional<std::string>& instanceName) {
    return "orvantis-" + SanitisedOrDefault(instanceName);
}

std::string InstallManifestWriter::ManifestFileName(const std::optional<std::string>& instanceName) {
    return "instance-" + SanitisedOrDefault(instanceName) + ".json";
}

std::string InstallManifestWriter::ResolveManifestPath(const std::string& installDir,
                                                       const std::optional<std::string>& instanceName) {
    return Join(installDir, {ManifestDirectoryName, ManifestFileName(instanceName)});
}

std::string InstallManifestWriter::ResolveUninstallScriptPath(const std::string& installDir) {
    return Join(installDir, {"Services", "Application Service", "Scripts", UninstallScriptName});
}

void InstallManifestWriter::WriteAtomic(const std::string& path, const std::string& text) {
    // No fallback to writing the target in place: a failed temporary write
    // (a full disk, say) must leave the previous manifest whole. The
    // uninstaller trusts what it reads here, so the file is root's and 0600
    // whatever owner and mode an earlier file had.
    Support::AtomicWriteOptions options;
    options.Mode = 0600;
    if (::geteuid() == 0) {
        options.Uid = 0;
        options.Gid = 0;
    }
    auto [root, rel] = Support::OpenBeneath({}, path);
    root.WriteAtomic(rel, text, options);
}

std::optional<InstallManifest> InstallManifestWriter::TryReadPrevious(const std::string& path) {
    if (IsBlank(path)) return std::nullopt;
    try {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
        std::string text = Support::ReadRegularFile(path);
        if (text.starts_with(kUtf8Bom)) text.erase(0, kUtf8Bom.size());
        if (IsBlank(text)) return std::nullopt;
        return Serialization::JsonSerializer::Deserialize<InstallManifest>(
            text, Serialization::SetupJsonOptions::Lenient, "install manifest");
    } catch (...) {
        return std::nullopt;
    }
}

bool InstallManifestWriter::IsPortRecordedByInstall(const std::string& installDir, int port,
                                                    std::optional<std::string>& instanceName) {
    instanceName.reset();
    try {
        if (IsBlank(installDir)) return false;
        const fs::path setup = fs::path(installDir) / ManifestDirectoryName;
        std::error_code ec;
        if (!fs::is_directory(setup, ec)) return false;
        const std::string wanted = TrimSlashes(installDir);
        for (const auto& entry : fs::directory_iterator(setup)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("instance-") || !name.ends_with(".json") || !entry.is_regular_file(ec)) continue;
            auto manifest = TryReadPrevious(entry.path().string());
            if (!manifest || !manifest->Ports) continue;
            const auto& recordedDir = manifest->InstallDir.value_or("");
            if (!IsBlank(recordedDir) && TrimSlashes(recordedDir) != wanted) continue;
            const auto& ports = *manifest->Ports;
            if (port == ports.App || port == ports.Workflow || port == ports.Management) {
                instanceName = !IsBlank(manifest->InstanceName.value_or(""))
                                   ? *manifest->InstanceName
                                   : name.substr(0, name.size() - std::string_view(".json").size());
                return true;
            }
        }
    } catch (...) {
        instanceName.reset();
    }
    return false;
}

std::optional<std::string> InstallManifestWriter::Write(Services::InstallationOptions* options,
                                                        const FrameworkDeployResult* deployResult,
                                                        InstallManifestStatus status,
                                                        const std::optional<std::string>& failureCode,
                                                        const Support::ProgressSink& progress) {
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
        const std::string n = !IsBlank(options->InstanceName) ? options->InstanceName
                              : !IsBlank(deploy.InstanceName) ? deploy.InstanceName
                                                              : std::string("Default");
        if (IsBlank(deploy.InstanceName)) deploy.InstanceName = n;
        const bool servicesRegistered = !options->SkipServices;

        fs::create_directories(fs::path(d) / ManifestDirectoryName);
        manifestPath = ResolveManifestPath(d, n);

        const auto appDir = Join(d, {"Services", "Application Service"});
        const auto workflowDir = Join(d, {"Services", "Workflow Service"});
        const auto webDir = Join(d, {"Web"});
        const auto updateDir = UpdateServiceLayout::ResolveDirectory(d);
        const auto scriptPath = ResolveUninstallScriptPath(d);

        const auto previous = TryReadPrevious(manifestPath);
        const bool previousPartial =
            previous && Support::Text::EqualsIgnoreCase(previous->Status.value_or(""), "partial");

        InstallManifest m;
        m.SchemaVersion = 2;
        m.Status = statusText;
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
        const auto accountExists = LinuxAccountExists(deploy.ServiceUser);
        m.ServiceUserProvisioned =
            StickyTrue(previous ? previous->ServiceUserProvisioned : std::nullopt, accountExists);
        m.ServiceUserCreatedByInstall =
            ServiceUserCreatedByInstall(previous, previousPartial, deploy.ServiceUser, accountExists);
        m.Ports = InstallManifestPorts{options->AppPort, options->WorkflowPort, options->MgmtPort};
        InstallManifestPaths paths;
        paths.InstanceDir = Join(d, {"Apps", "Instance", n});
        paths.HostDirs = Serialization::StringArray{appDir, workflowDir, webDir, updateDir};
        paths.WebDir = webDir;
        paths.LogsDir = Join(d, {"Logs"});
        paths.ManifestPath = manifestPath;
        paths.ScriptPath = scriptPath;
        m.Paths = std::move(paths);
        m.Environment = IsBlank(options->Environment) ? std::string("Production")
                                                      : Support::Text::Trim(options->Environment);

        WriteAtomic(manifestPath,
                    Serialization::JsonSerializer::Serialize(m, Serialization::SetupJsonOptions::Indented));
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn] install manifest could not be written: ") + e.what());
        return std::nullopt;
    }
    Report(progress, "Install manifest written (" + statusText + ") -> " + manifestPath);
    PrepareUninstallScript(d, progress);
    return manifestPath;
}

void InstallManifestWriter::PrepareUninstallScript(const std::string& installDir,
                                                   const Support::ProgressSink& progress) {
    if (IsBlank(installDir)) return;
    try {
        PrepareLinuxScript(installDir, progress);
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn] uninstall script could not be prepared: ") + e.what());
    }
}

}  // namespace Setup::Core::Install
