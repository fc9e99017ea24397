/*
 * Runs the MAIN bootstrap as a fixed sequence. WithDefaults fills each unset member of
 * MainBootstrapSteps with the install road's real call. BootstrapMainInstanceAsync then resolves
 * the upgrade service port, writes the mode block that BuildModeSpec builds, runs the ownership
 * and layout passes, restarts the Application Service unit and probes the management port twice.
 * Both probe failures go through one lambda that calls CollectReadinessDiagnostics, so the thrown
 * InstallationAbortedException carries the echoed report whenever one was collected. The options
 * are changed along the way: the upgrade service port and the deploy instance name are written
 * back into them.
 */
#include "Setup.Core/Services/MainBootstrap.h"

#include <cmath>
#include <filesystem>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Deploy/AppServiceConfigWriter.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Core::Services {
namespace {
using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;
using std::chrono::milliseconds;

// Rounds a duration to whole seconds for messages, with halves rounded away from zero: 1500 ms
// gives "2", 1499 ms gives "1", and the default 20000 ms pause gives "20".
std::string RoundedSeconds(milliseconds value) {
    return std::to_string(std::lround(static_cast<double>(value.count()) / 1000.0));
}

// Copies the given steps and fills only the members that are empty, so a caller may replace any
// subset. The mode writer lambda captures installDir, instance and progress by value, so it keeps
// the values from this call when it runs later.
MainBootstrapSteps WithDefaults(const MainBootstrapSteps& given, const std::string& installDir,
                                const std::string& instance, const Support::ProgressSink& progress) {
    MainBootstrapSteps steps = given;
    if (!steps.WriteModeBlock)
        steps.WriteModeBlock = [installDir, instance, progress](const std::string& path,
                                                                const Install::ModeSpec& mode) {
            // The unit carries the mode over the file, which another instance
            // of the root may hold: then the file stays as it is.
            using Install::SharedHostSettings;
            // The carry into the unit runs first and unconditionally, whatever OtherHolder answers
            // below.
            SharedHostSettings::CarryIntoUnit(instance, SharedHostSettings::Host::ApplicationService,
                                              Install::AppServiceConfigWriter::ModeValues(mode), progress);
            if (!SharedHostSettings::OtherHolder(installDir, instance, SharedHostSettings::Host::ApplicationService,
                                                 path))
                Install::AppServiceConfigWriter().WriteModeBlock(path, mode, installDir);
        };
    if (!steps.ResolveUpgradeServicePort)
        steps.ResolveUpgradeServicePort = [](int appPort) {
            return InstallerOrchestrator::ResolveUpgradeServicePort(appPort);
        };
    if (!steps.EnsureHostTreeOwnership)
        steps.EnsureHostTreeOwnership = [](const Input::InstallationOptions& options, const Support::ProgressSink& progress,
                                           const std::string& label) {
            InstallerOrchestrator::EnsureHostTreeOwnership(options, progress, label);
        };
    if (!steps.EnsureInstanceVersionLayout)
        steps.EnsureInstanceVersionLayout = [](const Input::InstallationOptions& options, const std::string& version,
                                               const Support::ProgressSink& progress) {
            InstallerOrchestrator::EnsureInstanceVersionLayout(options, version, progress);
        };
    if (!steps.EnsureInstanceTreeOwnership)
        steps.EnsureInstanceTreeOwnership = [](const Input::InstallationOptions& options,
                                               const Support::ProgressSink& progress, const std::string& label) {
            InstallerOrchestrator::EnsureInstanceTreeOwnership(options, progress, label);
        };
    if (!steps.RestartService)
        steps.RestartService = [](const std::string& unit, const Support::ProgressSink& progress) {
            // A new ServiceRegistrar is built per restart, bound to the progress sink passed at
            // call time.
            Platform::ServiceRegistrar(progress).Restart(unit);
        };
    if (!steps.WaitForReady)
        steps.WaitForReady = [](int port, milliseconds budget, const Support::ProgressSink& progress,
                                std::stop_token token) {
            return Install::ManagementReadinessProbe().WaitForReadyAsync(port, budget, progress, token);
        };
    return steps;
}
}  // namespace

// Sets the fixed MAIN fields and takes the ports from the options: UIPort is the management port
// and PrimaryGatePort is the app port. Only an empty Environment becomes "Production"; a
// whitespace-only one is kept as it stands.
Install::ModeSpec MainBootstrap::BuildModeSpec(const Input::InstallationOptions& options, int servicePort) {
    Install::ModeSpec mode;
    mode.IsMain = true;
    mode.ServicePort = servicePort;
    mode.UIPort = options.MgmtPort;
    mode.PrimaryGatePort = options.AppPort;
    mode.StartType = "Always";
    mode.Type = options.Environment.empty() ? std::string("Production") : options.Environment;
    return mode;
}

std::string MainBootstrap::CollectReadinessDiagnostics(
    const Input::InstallationOptions& options, const std::string& serviceName,
    const std::optional<std::string>& lastProbeError, const Support::ProgressSink& progress,
    const std::function<std::string(const Diagnostics::InstallDiagnosticsContext&)>& collect) {
    // Lines are dropped when no sink is set, so an empty progress is tolerated.
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    try {
        Diagnostics::InstallDiagnosticsContext context;
        context.InstanceName = options.InstanceName;
        context.InstallDir = options.InstallDir;
        context.ServiceName = serviceName;
        // InstallDir/Apps/Instance/<InstanceName>/Logs, under the same instance root that the
        // manifest records as InstanceDir.
        context.ChildLogPath =
            (std::filesystem::path(options.InstallDir) / "Apps" / "Instance" / options.InstanceName / "Logs").string();
        context.LastProbeError = lastProbeError.value_or("");
        context.ManagementPort = options.MgmtPort;
        // An unset collect callback falls back to InstallFailureDiagnostics::Collect; a supplied
        // callback replaces it entirely.
        std::string text =
            collect ? collect(context) : Diagnostics::InstallFailureDiagnostics::Collect(context);
        // A blank report echoes nothing, not even the marker lines. Its empty result makes
        // notReady point at journalctl instead of the install log.
        if (Support::Text::IsBlank(text)) return "";
        report("=== Management readiness diagnostics ===");
        for (auto piece : Support::Text::Split(text, '\n')) {
            // A trailing carriage return is stripped from each echoed line only; the returned text
            // keeps its original line endings.
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            report(piece);
        }
        report("=== end diagnostics ===");
        return text;
    } catch (const std::exception& e) {
        report(std::string("[warn] Failure diagnostics could not be collected: ") + e.what());
        return "";
    } catch (...) {
        report("[warn] Failure diagnostics could not be collected: unknown error");
        return "";
    }
}

void MainBootstrap::BootstrapMainInstanceAsync(Input::InstallationOptions& options, const std::string& frameworkVersion,
                                               const std::optional<std::string>& applicationServiceDirectory,
                                               const Support::ProgressSink& progress,
                                               std::stop_token token,
                                               const MainBootstrapSteps& given) {
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    // A missing or blank directory ends the call before anything is written, restarted or probed,
    // and the options stay unchanged.
    if (!applicationServiceDirectory || Support::Text::IsBlank(*applicationServiceDirectory)) {
        report("MAIN bootstrap skipped (no Application.Service category)");
        return;
    }
    // The defaults bind InstallDir and InstanceName as they stand at this point.
    const auto steps = WithDefaults(given, options.InstallDir, options.InstanceName, progress);

    report("Writing MAIN instance configuration");
    // Planned with the other ports of the host under its lock; searched here
    // only when planning found none free.
    int& servicePort = options.Deploy.UpgradeServicePort;
    // A non-positive planned port triggers the search, and the result is stored through the
    // reference into options.Deploy. Later readers of the options, such as the manifest's
    // UpgradeService port, therefore see the port that was actually used.
    if (servicePort <= 0) servicePort = steps.ResolveUpgradeServicePort(options.AppPort);
    // The mode block is written to appsettings.json inside the Application Service host directory,
    // using the port resolved just above.
    steps.WriteModeBlock((std::filesystem::path(*applicationServiceDirectory) / "appsettings.json").string(),
                         BuildModeSpec(options, servicePort));
    // The passes run in this order: host ownership after the mode block write, then the version
    // layout, then instance ownership as the last step before the restart.
    steps.EnsureHostTreeOwnership(options, progress, "post-mode-block (MAIN bootstrap)");
    steps.EnsureInstanceVersionLayout(options, frameworkVersion, progress);
    steps.EnsureInstanceTreeOwnership(options, progress, "pre-restart (MAIN bootstrap)");

    // A blank InstanceName leaves any existing deploy name in place. This must come before the
    // next line, which resolves the service name from options.Deploy.
    if (!Support::Text::IsBlank(options.InstanceName)) options.Deploy.InstanceName = options.InstanceName;
    const std::string serviceName = options.Deploy.ResolveApplicationServiceName();

    report("Restarting " + serviceName);
    try {
        steps.RestartService(serviceName, progress);
    } catch (const Support::RunInterrupted&) {
        // An interruption is rethrown as it is, ahead of the generic handler, so it is not recast
        // as a restart failure.
        throw;
    } catch (const std::exception& e) {
        // Where to look comes before the cause: the failure block shows the
        // message's start.
        throw InstallationAbortedException(SetupErrorCode::ManagementNotReady,
                                           "Application.Service restart failed (see `systemctl status " +
                                               serviceName + "`): " + e.what(),
                                           std::current_exception());
    }

    const std::string port = std::to_string(options.MgmtPort);
    const std::string pause = RoundedSeconds(steps.StabilityPause);
    // A wait that did not end ready: what happened, where to look next (the
    // report's next steps, which the install log holds too, or the unit's
    // journal when there is no report), the probe's figures; the report,
    // echoed, closes the message. The failure block shows the first 200
    // characters: the next step comes before the figures.
    auto notReady = [&](const Install::ReadinessResult& result, const std::string& what, const std::string& figures) {
        // Each failure collects diagnostics afresh, using that wait's LastError.
        auto diagnostics =
            CollectReadinessDiagnostics(options, serviceName, result.LastError, progress, steps.CollectDiagnostics);
        // This local bool shadows the outer report lambda inside notReady.
        const bool report = !Support::Text::IsBlank(diagnostics);
        const std::string next =
            report ? std::string("See NEXT STEPS in the install log") : "See `journalctl -u " + serviceName + "`";
        // Example: with a report, the message reads "Management UI did not respond on port P
        // within 60 seconds. See NEXT STEPS in the install log (12 probes over 60s; last error:
        // ...)." followed by a newline and the report.
        return InstallationAbortedException(
            SetupErrorCode::ManagementNotReady,
            what + ". " + next + " (" + figures + "last error: " + result.LastError.value_or("none recorded") + ")." +
                (report ? "\n" + diagnostics : std::string()));
    };

    report("Waiting for management UI (port " + port + ")");
    // The first wait gets the full ReadinessBudget (60 s by default) and the caller's stop token.
    const auto first = steps.WaitForReady(options.MgmtPort, steps.ReadinessBudget, progress, token);
    if (!first.Ready)
        throw notReady(first,
                       "Management UI did not respond on port " + port + " within " +
                           RoundedSeconds(steps.ReadinessBudget) + " seconds",
                       std::to_string(first.Attempts) + " probes over " + RoundedSeconds(first.Elapsed) + "s; ");

    report("Management UI answered; re-probing after " + pause +
           "s to confirm it stays up (a first answer alone does not prove the console survived startup)");
    // The pause receives the same stop token as the probes.
    Support::Delay(steps.StabilityPause, token);

    // The second wait uses the shorter ReprobeBudget (10 s by default). Its figures are fixed text
    // rather than the probe's counts.
    const auto second = steps.WaitForReady(options.MgmtPort, steps.ReprobeBudget, progress, token);
    if (!second.Ready)
        throw notReady(second,
                       "Management UI answered on port " + port + " but STOPPED responding " + pause +
                           "s later - it started and then died, which is why the first probe passed",
                       "a crash after startup, not a slow start; ");
    report("Management UI still responding after " + pause + "s (stable)");
}

}  // namespace Setup::Core::Services
