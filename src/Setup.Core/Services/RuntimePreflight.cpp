// Host checks at the start of the install road: web-server and mode defaults,
// the .NET runtime check, the port checks, the store client, the payload path
// and the test that allows the offline fallback.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Http/Pinning/PinnedHttpClientFactory.h"
#include "Setup.Core/Input/OfflinePayload.h"
#include "Setup.Core/Input/PortPlanner.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/HostLaunchCore.h"
#include "Setup.Platform/HostPaths.h"
#include "Setup.Platform/Net/PortUtil.h"
#include "Support/Paths.h"
#include "Support/Process.h"
#include "Support/Text.h"

#ifndef SETUP_DOTNET_DOWNLOAD_URL
// Defining SETUP_DOTNET_DOWNLOAD_URL at build time replaces the page named in every
// runtime-missing message.
#define SETUP_DOTNET_DOWNLOAD_URL "https://dotnet.microsoft.com/download/dotnet/10.0"
#endif

namespace fs = std::filesystem;

namespace Setup::Core::Services {

using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;
using Input::PortOwnershipVerdict;
using Orvantis::Common::HostRuntime::HostLaunchCore;
using Support::Text::IsBlank;

namespace {


// Name must equal the first column of a `dotnet --list-runtimes` line. MissingText is what gets
// reported when no matching line is found.
struct RequiredRuntime {
    const char* Name;
    const char* MissingText;
};
constexpr RequiredRuntime RequiredRuntimes[] = {
    {"Microsoft.NETCore.App", "Microsoft.NETCore.App 10.x (install .NET Runtime 10)"},
    {"Microsoft.AspNetCore.App", "Microsoft.AspNetCore.App 10.x (install ASP.NET Core Runtime 10)"},
};
// Only major version exactly 10 counts, so a host with only 11.x installed still fails the check.
constexpr int RequiredMajor = 10;

std::string Getenv(const char* name) {
    // An unset variable becomes an empty string, so the IsBlank checks treat unset and empty
    // alike.
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Major component of a version of two to four dot-separated decimal numbers.
std::optional<long> ParseVersionMajor(const std::string& text) {
    auto parts = Support::Text::Split(text, '.');
    // "10.0.3" splits into {10, 0, 3} and yields 10. "10" (one part) fails. "10.0.3-rc" fails on
    // the '-'.
    if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
    long major = -1;
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& p = parts[i];
        // The 9-digit cap keeps std::stol in range even where long is 32 bits.
        if (p.empty() || p.size() > 9) return std::nullopt;
        for (char c : p)
            if (c < '0' || c > '9') return std::nullopt;
        if (i == 0) major = std::stol(p);
    }
    return major;
}

std::string DescribeLimit(std::chrono::milliseconds limit) {
    // A 30000 ms limit reads "30 seconds"; a 1500 ms limit reads "1500 ms".
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
    return std::to_string(limit.count()) + " ms";
}

// Connection and network errno values only. Errors such as ENOENT return false, so file failures
// are not mistaken for network failures.
bool IsSocketErrno(int code) {
    switch (code) {
        case ECONNREFUSED: case ECONNRESET: case ECONNABORTED: case ENETUNREACH: case ENETDOWN:
        case ENETRESET: case EHOSTUNREACH: case EHOSTDOWN: case ETIMEDOUT: case ENOTCONN:
        case EADDRNOTAVAIL: case EPIPE:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string InstallerOrchestrator::DotnetDownloadPage() { return SETUP_DOTNET_DOWNLOAD_URL; }

// The store endpoint is whatever a default-constructed FrameworkInstallOptions carries.
// ApplyModeDefaults compares against it to tell whether the user changed the URL.
std::string InstallerOrchestrator::BuiltInStoreEndpoint() { return Install::FrameworkInstallOptions{}.StoreBaseUrl; }

void InstallerOrchestrator::ApplyPlatformProfileDefaults(Input::InstallationOptions& options, const ProgressSink&) {
    // An empty or unrecognized web server falls back to the platform default. The result is
    // written to both fields so they never differ.
    auto server = Install::FrameworkDeployOptions::NormalizeWebServer(options.WebServer)
                      .value_or(Install::FrameworkDeployOptions::PlatformDefaultWebServer());
    options.WebServer = server;
    options.Deploy.WebServer = server;
}

// Captures the environment in a plain struct so the search below can also be given a hand-built
// one.
InstallerOrchestrator::DotnetHostSearch InstallerOrchestrator::DotnetHostSearch::FromEnvironment() {
    DotnetHostSearch s;
    s.OwnExecutablePath = Support::Paths::ExecutablePath();
    s.DotnetRoot = Getenv("DOTNET_ROOT");
    for (auto p : Setup::Platform::HostPaths::PreflightDotnetHosts) s.FixedLocations.emplace_back(p);
    s.PathVariable = Getenv("PATH");
    return s;
}

std::optional<std::string> InstallerOrchestrator::ResolveDotnetHost() {
    return ResolveDotnetHost(DotnetHostSearch::FromEnvironment());
}

// Search order: first the installer itself, if its absolute path names an executable called
// dotnet; then DOTNET_ROOT/dotnet; then the fixed locations; then dotnet in each PATH entry. The
// first candidate that is executable wins. For example, PATH "bin:/usr/bin" contributes only
// /usr/bin/dotnet.
std::optional<std::string> InstallerOrchestrator::ResolveDotnetHost(const DotnetHostSearch& search) {
    if (!IsBlank(search.OwnExecutablePath) && fs::path(search.OwnExecutablePath).filename() == "dotnet" &&
        fs::path(search.OwnExecutablePath).is_absolute() && HostLaunchCore::IsExecutable(search.OwnExecutablePath))
        return search.OwnExecutablePath;

    std::vector<std::string> candidates;
    // Relative directories would make the host depend on the working
    // directory of the installer; they are never searched.
    auto addUnder = [&](const std::string& dir) {
        if (!dir.empty() && dir.front() == '/') candidates.push_back((fs::path(dir) / "dotnet").string());
    };
    if (!IsBlank(search.DotnetRoot)) addUnder(search.DotnetRoot);
    // Fixed locations are added verbatim, without the absolute-path filter that addUnder applies.
    for (const auto& fixed : search.FixedLocations) candidates.push_back(fixed);
    if (!IsBlank(search.PathVariable))
        for (const auto& entry : Support::Text::Split(search.PathVariable, ':'))
            if (!IsBlank(entry)) addUnder(entry);

    for (const auto& c : candidates)
        if (HostLaunchCore::IsExecutable(c)) return c;
    return std::nullopt;
}

// Each line is trimmed and split on spaces, with empty tokens dropped. Token 0 is the name and
// token 1 the version. "Microsoft.AspNetCore.App 10.0.1 [/usr/share/dotnet/...]" marks the second
// entry found, while an 11.0.0 line is ignored. Missing texts come back in table order, and empty
// output reports both runtimes.
std::vector<std::string> InstallerOrchestrator::MissingRuntimePackages(const std::string& text) {
    bool found[std::size(RequiredRuntimes)] = {};
    for (const auto& raw : Support::Text::Split(text, '\n')) {
        std::vector<std::string> parts;
        for (auto& p : Support::Text::Split(Support::Text::Trim(raw), ' '))
            if (!p.empty()) parts.push_back(std::move(p));
        if (parts.size() < 2) continue;
        auto major = ParseVersionMajor(parts[1]);
        if (!major || *major != RequiredMajor) continue;
        for (size_t i = 0; i < std::size(RequiredRuntimes); ++i)
            if (parts[0] == RequiredRuntimes[i].Name) found[i] = true;
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < std::size(RequiredRuntimes); ++i)
        if (!found[i]) missing.emplace_back(RequiredRuntimes[i].MissingText);
    return missing;
}

void InstallerOrchestrator::RunRuntimePreflight(const ProgressSink& progress) {
    RunRuntimePreflight(progress, RuntimeCheck{});
}

// Every failure here aborts with RuntimeMissing: when no host is found, when the listing cannot be
// run, and when a required runtime is absent.
void InstallerOrchestrator::RunRuntimePreflight(const ProgressSink& progress, const RuntimeCheck& check) {
    auto host = ResolveDotnetHost(check.Search);
    if (!host)
        throw InstallationAbortedException(
            SetupErrorCode::RuntimeMissing,
            "No 'dotnet' host was found. Install BOTH .NET Runtime 10 (Microsoft.NETCore.App) and ASP.NET Core "
            "Runtime 10 (Microsoft.AspNetCore.App) from " +
                DotnetDownloadPage() + ", then re-run.");

    std::string failure;
    Support::ProcessResult result;
    try {
        Support::ProcessStartInfo info;
        info.Program = *host;
        info.Arguments = {"--list-runtimes"};
        info.StdinText = "";
        info.Timeout = check.Timeout;
        result = Support::Process::Run(info);
        // A signal that cut the listing short ends the run, naming it.
        Support::ThrowIfCutShort(result, info.Program, info.Arguments);
        // Checked in order: not started, timed out, non-zero exit. The first that applies becomes
        // the failure text.
        if (!result.Started)
            failure = "could not start " + *host;
        else if (result.TimedOut)
            failure = "'" + *host + " --list-runtimes' did not finish within " + DescribeLimit(check.Timeout);
        else if (result.ExitCode != 0)
            failure = "exit code " + std::to_string(result.ExitCode) + ": " + result.StdErr;
    } catch (const Support::RunInterrupted&) {
        // A run interrupted by a signal is rethrown untouched. Any other exception becomes failure
        // text and goes through the same abort below.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        throw InstallationAbortedException(
            SetupErrorCode::RuntimeMissing,
            "'" + *host + " --list-runtimes' could not be run (" + failure + "); the installed runtimes are unknown.",
            std::make_exception_ptr(std::runtime_error(failure)));

    auto missing = MissingRuntimePackages(result.StdOut);
    if (missing.empty()) {
        if (progress)
            progress("[preflight] dotnet host '" + *host +
                     "', Microsoft.NETCore.App 10.x + Microsoft.AspNetCore.App 10.x present.");
        return;
    }
    throw InstallationAbortedException(
        SetupErrorCode::RuntimeMissing,
        "Missing shared runtime(s): " + Support::Text::Join(missing, "; ") + " (from '" + *host +
            " --list-runtimes'). Install the named package(s) from " + DotnetDownloadPage() +
            " and re-run. Version 11 alone does not satisfy this release's default runtime policy.");
}

// Free ports pass. A port held by this install's listener passes silently, and so does a port
// recorded by the install when --force (OverwriteExisting) is set. Anything else aborts with
// PortConflict. Under --force, the message adds the owner that ClassifyOwnership described, or
// says that nothing links the port to InstallDir.
void InstallerOrchestrator::EnsurePortIsFree(int port, const std::string& label, const Input::InstallationOptions& options,
                                             const ProgressSink& progress, const Collaborators& with) {
    const bool reinstall = options.Framework.OverwriteExisting;
    std::optional<std::string> owner;
    auto verdict =
        Input::PortPlanner::ClassifyOwnership(port, options.InstallDir, reinstall, owner, with.IsPortRecordedByInstall,
                                              options.Deploy.ServiceUser);
    if (verdict == PortOwnershipVerdict::Free) return;
    const std::string head = "Port " + std::to_string(port) + " (" + label + ")";
    // Port planning said so once already ("... is in use but belongs to
    // this installation"): the run says it once.
    if (verdict == PortOwnershipVerdict::OwnedByInstallListener ||
        (verdict == PortOwnershipVerdict::RecordedByInstall && reinstall))
        return;
    std::string tail;
    if (reinstall && owner)
        tail = " (--force was given, but the port is " + *owner + ".)";
    else if (reinstall)
        tail = " (--force was given, but nothing ties this port to the installation in '" + options.InstallDir +
               "': neither the running listener nor any install manifest there.)";
    throw InstallationAbortedException(
        SetupErrorCode::PortConflict,
        head + " is already in use by another process. Choose a different port (--app-port / --workflow-port / "
               "--management-port) or stop the process holding it." +
            tail);
}

// Scans UpgradeServicePortCandidates ports starting at appPort plus UpgradeServicePortOffset and
// returns the first available one. The scan stops early at MaxPort, but the error still names the
// full nominal range.
int InstallerOrchestrator::ResolveUpgradeServicePort(int appPort) {
    const int first = appPort + Input::PortPlanner::UpgradeServicePortOffset;
    const int last = first + Input::PortPlanner::UpgradeServicePortCandidates - 1;
    for (int candidate = first; candidate <= last; ++candidate) {
        if (candidate > Setup::Platform::Net::PortUtil::MaxPort) break;
        if (Setup::Platform::Net::PortUtil::IsPortAvailable(candidate)) return candidate;
    }
    throw InstallationAbortedException(SetupErrorCode::PortConflict, "No free upgrade-mode service port found in [" +
                                                                          std::to_string(first) + ", " +
                                                                          std::to_string(last) + "].");
}

void InstallerOrchestrator::ApplyModeDefaults(Input::InstallationOptions& options, const ProgressSink& progress) {
    // A blank mode is treated as prod. Only the exact string "dev" changes anything, and only
    // while StoreBaseUrl still equals the built-in endpoint, so an explicitly configured store URL
    // is kept.
    std::string mode = Support::Text::ToLowerAscii(Support::Text::Trim(options.Mode));
    if (mode.empty()) mode = "prod";
    if (progress) progress("Install mode: " + mode);
    if (mode == "dev" && options.Framework.StoreBaseUrl == BuiltInStoreEndpoint())
        options.Framework.StoreBaseUrl = DevStoreBaseUrl;
}

std::unique_ptr<Support::Http::HttpClient> InstallerOrchestrator::BuildFrameworkHttpClient(const std::string& configuredPin) {
    using Http::Pinning::PinnedHttpClientFactory;
    // A pinned client is built only when StorePin returns a pin of exactly PinLength. Otherwise a
    // plain client with StoreClientTimeout is used.
    auto pin = PinnedHttpClientFactory::StorePin(configuredPin);
    if (pin && pin->size() == PinnedHttpClientFactory::PinLength) return PinnedHttpClientFactory::CreatePinnedClient(pin);
    Support::Http::HttpClientSettings settings;
    settings.Timeout = StoreClientTimeout;
    return std::make_unique<Support::Http::HttpClient>(settings);
}

std::string InstallerOrchestrator::ResolvePayloadPath(const std::optional<std::string>& configured) {
    return ResolvePayloadPath(configured, Support::Paths::ExecutableDirectory());
}

// Lets the caller supply the directory instead of the running executable's own.
std::string InstallerOrchestrator::ResolvePayloadPath(const std::optional<std::string>& configured,
                                                      const std::string& executableDirectory) {
    return Input::OfflinePayload::ResolvePath(configured, executableDirectory);
}

// True if any link in the chain is an HttpRequestException, or a system_error in the system or
// generic category carrying a socket errno. A system_error for ECONNREFUSED wrapped in another
// error gives true; one for ENOENT gives false.
bool InstallerOrchestrator::IsNetworkError(const std::exception& failure) {
    // An I/O error that wraps a socket error is found through its cause.
    return Support::AnyInChain(failure, [](const std::exception& e) {
        if (dynamic_cast<const Support::Http::HttpRequestException*>(&e)) return true;
        if (auto* se = dynamic_cast<const std::system_error*>(&e))
            return (se->code().category() == std::system_category() ||
                    se->code().category() == std::generic_category()) &&
                   IsSocketErrno(se->code().value());
        return false;
    });
}

}  // namespace Setup::Core::Services
