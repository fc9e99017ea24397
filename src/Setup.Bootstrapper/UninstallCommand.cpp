// setup uninstall: the scope named, the uninstall script run, and the command
// as the phases of an UninstallRun.
#include <filesystem>
#include <optional>
#include <vector>

#include "Setup.Bootstrapper/Program.h"
#include "Setup.Bootstrapper/UninstallRun.h"
#include "Setup.Core/Install/Uninstall/UninstallScriptTrust.h"
#include "Support/Process.h"

namespace Setup::Bootstrapper {
using Setup::Core::Install::HasFlag;
using Setup::Core::Install::UninstallScope;
namespace fs = std::filesystem;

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

// The uninstall command, phase by phase. Interrupted from its first line on
// (the daily log's), the run still ends with its record: the interrupt
// handler is set before that line and stays until the outcome is given.
int Program::RunUninstallAsync(const OptionMap& map, const std::vector<std::string>& unknownOptions) {
    UninstallRun run(map);
    Support::InterruptHandlerScope interrupted([&](int sig) { return GiveInterrupted(run, sig); });
    StartLogAndTelemetry(map);
    return RunPhases(run, [&] {
        run.WarnUnknownOptions(unknownOptions);
        run.ReadTarget();
        run.ReadScope();
        run.HoldRoot();
        run.FindInstance();
        try {
            run.Remove();
            return run.ReportOutcome();
        } catch (const std::exception& e) {
            return run.Give(run.Failed(e));
        }
    });
}

}  // namespace Setup::Bootstrapper
