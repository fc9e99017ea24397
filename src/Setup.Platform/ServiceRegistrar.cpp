#include "Setup.Platform/ServiceRegistrar.h"

#include <stdexcept>

#include "Setup.Platform/HostLaunchCore.h"
#include "Support/Error.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Platform {

using Orvantis::Common::HostRuntime::HostLaunchCore;
using Support::ShellQuote;

namespace {
constexpr const char* Shell = "/bin/sh";
}

std::string ServiceRegistrar::DisplayArguments(const std::vector<std::string>& arguments) {
    if (arguments.size() == 2 && arguments[0] == "-c") return "-c \"" + arguments[1] + "\"";
    return Support::Text::Join(arguments, " ");
}

ServiceRegistrar::RunResult ServiceRegistrar::Run(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Support::ProgressSink& progress,
                                                  std::chrono::milliseconds timeout) {
    RunResult result;
    Support::ProcessStartInfo info;
    info.Program = program;
    info.Arguments = arguments;
    info.Timeout = timeout;
    info.CaptureOutput = false;
    info.OnStdoutLine = [&](const std::string& line) { result.StdOut += line + "\n"; };
    info.OnStderrLine = [&](const std::string& line) { result.StdErr += line + "\n"; };
    auto run = Support::Process::Run(info);
    if (!run.Started) throw std::runtime_error("Failed to start " + program + ".");
    if (!run.TimedOut) {
        result.ExitCode = run.ExitCode;
        return result;
    }
    const std::string shown = program + " " + DisplayArguments(arguments);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    std::string message = "timed out after " + std::to_string(seconds) + "s and was killed (process tree). " +
                          "Awaited: '" + shown + "' to exit, run as '" + HostLaunchCore::CurrentUserName() + "'. " +
                          "Collected so far: stdout=" + std::to_string(result.StdOut.size()) +
                          " char(s), stderr=" + std::to_string(result.StdErr.size()) + " char(s).";
    if (progress) progress("[exec] TIMEOUT " + shown + " -> " + message);
    if (run.Killed && run.ExitCode == -1 && progress)
        progress("[exec] TIMEOUT kill of '" + program + "' did not complete cleanly: " +
                 "ProcessKillError: the process did not exit within 5s of SIGKILL");
    result.StdErr += "[timeout] " + message + "\n";
    result.ExitCode = run.Killed ? -1 : run.ExitCode;
    return result;
}

ServiceRegistrar::RunResult ServiceRegistrar::RunOrThrow(const std::string& program,
                                                         const std::vector<std::string>& arguments,
                                                         const Support::ProgressSink& progress,
                                                         std::chrono::milliseconds timeout) {
    auto result = Run(program, arguments, progress, timeout);
    if (result.ExitCode != 0)
        throw std::runtime_error("Command failed (" + std::to_string(result.ExitCode) + "): " + program + " " +
                                 DisplayArguments(arguments) + " -> " + result.StdErr);
    return result;
}

ServiceRegistrar::RunResult ServiceRegistrar::RunOrThrowLogged(const std::string& program,
                                                               const std::vector<std::string>& arguments) const {
    auto result = Run(program, arguments, progress_);
    std::string line = "[exec] " + program + " " + DisplayArguments(arguments) +
                       " -> exit=" + std::to_string(result.ExitCode);
    std::string err = Support::Text::Trim(result.StdErr);
    if (!err.empty()) line += " stderr=" + err;
    Report(line);
    if (result.ExitCode != 0)
        throw std::runtime_error("Command failed (" + std::to_string(result.ExitCode) + "): " + program + " " +
                                 DisplayArguments(arguments) + " -> " + result.StdErr);
    return result;
}

void ServiceRegistrar::Restart(const std::string& unit) const {
    Report("[host] restart: " + unit);
    RunOrThrow(Shell, ShellArguments("systemctl restart " + ShellQuote(unit)), progress_);
}

void ServiceRegistrar::ChownRecursive(const std::string& account, const std::string& path) {
    if (Support::Text::IsBlank(account) || Support::Text::IsBlank(path)) return;
    auto result = Run(Shell, ShellArguments("chown -R " + ShellQuote(account + ":" + account) + " " + ShellQuote(path)),
                      {});
    if (result.ExitCode != 0)
        throw std::runtime_error("chown -R " + account + " '" + path + "' failed (" +
                                 std::to_string(result.ExitCode) + "): " + Support::Text::Trim(result.StdErr));
}

}  // namespace Setup::Platform
