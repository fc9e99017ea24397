#pragma once
// Brings up the management console of a MAIN installation after its host
// services are deployed: writes the MAIN mode block into the Application
// Service configuration, repairs ownership, restarts the Application Service
// and proves twice that the console answers - once within the readiness
// budget after the restart, and again after a pause, because a console that
// crashes right after starting answers the first probe. A failure stops the
// install with setup error 9 and carries the failure-diagnostics report.
//
// Every collaborator defaults to the real one and may be replaced (tests use
// short budgets and stand-ins).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Setup.Core/Diagnostics/InstallFailureDiagnostics.h"
#include "Setup.Core/Install/Deploy/AppServiceConfigWriter.h"
#include "Setup.Core/Install/Deploy/ManagementReadinessProbe.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Setup.Core/Input/ModeDefaults.h"
#include "Support/Cancellation.h"
#include "Support/Progress.h"

namespace Setup::Core::Services {

struct MainBootstrapSteps {
    using OwnershipPass =
        std::function<void(const Input::InstallationOptions&, const Support::ProgressSink&, const std::string& label)>;

    // Default: AppServiceConfigWriter::WriteModeBlock.
    std::function<void(const std::string& appsettingsPath, const Install::ModeSpec&)> WriteModeBlock;
    // Defaults: the install road's own steps (InstallerOrchestrator's
    // ResolveUpgradeServicePort, EnsureHostTreeOwnership,
    // EnsureInstanceVersionLayout and EnsureInstanceTreeOwnership).
    std::function<int(int appPort)> ResolveUpgradeServicePort;
    OwnershipPass EnsureHostTreeOwnership;
    std::function<void(const Input::InstallationOptions&, const std::string& frameworkVersion, const Support::ProgressSink&)>
        EnsureInstanceVersionLayout;
    OwnershipPass EnsureInstanceTreeOwnership;
    // Default: ServiceRegistrar(progress).Restart(unit).
    std::function<void(const std::string& unit, const Support::ProgressSink&)> RestartService;
    // Default: a new ManagementReadinessProbe per wait.
    std::function<Install::ReadinessResult(int port, std::chrono::milliseconds budget, const Support::ProgressSink&,
                                           std::stop_token)>
        WaitForReady;
    // Default: InstallFailureDiagnostics::Collect.
    std::function<std::string(const Diagnostics::InstallDiagnosticsContext&)> CollectDiagnostics;

    std::chrono::milliseconds ReadinessBudget{std::chrono::seconds(60)};
    std::chrono::milliseconds StabilityPause{std::chrono::seconds(20)};
    std::chrono::milliseconds ReprobeBudget{std::chrono::seconds(10)};
};

struct MainBootstrap {
    // applicationServiceDirectory is the framework result's host directory of
    // the ApplicationService category; with none (or blank) the bootstrap
    // reports that it is skipped and returns. Sets options.Deploy's instance
    // name from options.InstanceName. Throws InstallationAbortedException (9)
    // when the restart fails or the console does not answer or stay up, (5)
    // when no upgrade-mode service port is free; the mode writer's own
    // errors and Support::OperationCanceledException pass unchanged.
    static void BootstrapMainInstanceAsync(Input::InstallationOptions& options, const std::string& frameworkVersion,
                                           const std::optional<std::string>& applicationServiceDirectory,
                                           const Support::ProgressSink& progress,
                                           std::stop_token token = {},
                                           const MainBootstrapSteps& steps = {});

    // Builds the diagnostics report, echoes it line by line between two
    // marker lines and returns it; the empty string (and a warning line) when
    // it cannot be collected. Never throws.
    static std::string CollectReadinessDiagnostics(
        const Input::InstallationOptions& options, const std::string& serviceName,
        const std::optional<std::string>& lastProbeError, const Support::ProgressSink& progress,
        const std::function<std::string(const Diagnostics::InstallDiagnosticsContext&)>& collect = {});

    // The mode block of a MAIN for these options and service port.
    static Install::ModeSpec BuildModeSpec(const Input::InstallationOptions& options, int servicePort);
};

}  // namespace Setup::Core::Services
