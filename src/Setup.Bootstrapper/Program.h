#pragma once
// The process entry of setup: command line, dispatch, machine output,
// failure block and exit codes.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/InstallRun.h"
#include "Setup.Bootstrapper/Records.h"
#include "Setup.Core/Input/InstallInputError.h"
#include "Setup.Core/Install/Uninstall/UninstallScope.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Support/Beneath.h"
#include "Support/Progress.h"
#include "Support/Text.h"

namespace Setup::Bootstrapper {

// Option name → value; names compare without regard to ASCII letter case.
using OptionMap = std::map<std::string, std::string, Support::Text::LessIgnoreCase>;

// Reads an environment variable; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

struct Program {
    static int Main(const std::vector<std::string>& args);
    static int RunAsync(const std::vector<std::string>& args);
    static OptionMap ArgsToDict(const std::vector<std::string>& args);
    // Overwrites, in the process's own argument memory, the values of the
    // options that carry secrets ("--db-connection"), once the words are
    // copied: /proc/<pid>/cmdline, which every local user may read, then
    // shows "x" in their place.
    static void HideSecretArguments(int argc, char** argv);
    static void WriteUsage();
    static std::string UsageText();

    static void WriteProgressLine(const std::string& correlationId, const std::string& message);
    // False, and nothing written, when the run's result was given already
    // (by the interrupt handler's thread, say): the caller's outcome is not
    // this run's.
    static bool WriteResult(bool json, const std::string& correlationId, bool success, const std::string& code,
                            const std::optional<std::string>& error = std::nullopt,
                            const std::optional<std::string>& installedVersion = std::nullopt,
                            const std::optional<std::string>& portal = std::nullopt,
                            std::optional<bool> isMain = std::nullopt,
                            const std::optional<ResultPortsRecord>& ports = std::nullopt,
                            const std::optional<std::string>& mainInstanceUrl = std::nullopt,
                            const std::optional<std::string>& failureCode = std::nullopt,
                            const std::optional<std::string>& federationStatus = std::nullopt,
                            const std::vector<std::string>& notProvisioned = {},
                            const std::optional<std::string>& remedy = std::nullopt);
    // Whether this run's result record was written (or, without --json,
    // its place taken): a run has exactly one, and it is the last. Once it
    // is, the run exits with that outcome's code, a signal notwithstanding.
    static bool ResultGiven();
    // installLog, when not empty, names the per-install log as well.
    static void WriteFatal(const std::string& code, const std::optional<std::string>& reason,
                           const std::optional<std::string>& correlationId, bool json,
                           const std::string& installLog = {});
    // The characters of a reason the failure block shows; the rest is cut.
    static constexpr std::size_t FailureReasonLimit = 200;
    // The failure block's reason text: flattened, trimmed, cut at
    // FailureReasonLimit.
    static std::string FatalReason(const std::optional<std::string>& reason);
    // head + " while `command` ran" + tail, the command cut short ("...")
    // to what the failure block leaves of its characters (40 at least), so
    // that the tail (the remedy) is never cut off.
    static std::string WhileCommandRan(const std::string& head, const std::string& command, const std::string& tail);

    // The progress sinks a command hands down.
    static Support::ProgressSink JsonSink(const std::string& correlationId);
    static Support::ProgressSink TerminalSink();

    // The daily log (its first line) and telemetry, as a command begins.
    static void StartLogAndTelemetry(const OptionMap& map);
    // The two commands.
    static int RunInstallAsync(const std::vector<std::string>& args, const OptionMap& map);
    static int RunUninstallAsync(const OptionMap& map, const std::vector<std::string>& unknownOptions = {});
    // The option names and stray words of the command line that the command
    // does not read, as typed, in order. They are ignored (callers may pass
    // options of newer versions), each with one warning line.
    static std::vector<std::string> UnknownOptions(const std::vector<std::string>& args, bool uninstall);
    // The reason a run stops, at level "ERROR" in the daily log. The stop has
    // already been reported; a log that cannot be written does not change it.
    static void LogStop(const std::string& text);
    static void WarnUnknownOptions(const std::vector<std::string>& unknown, const Support::ProgressSink& progress);
    static std::string DescribeScope(Setup::Core::Install::UninstallScope scope);
    static int RunUninstallScriptAsync(const std::string& scriptPath, const std::string& instanceName,
                                       const std::string& installRoot, bool deleteFiles, bool removeWebSite,
                                       bool removePolkitRule, bool removeUser, bool all, bool dryRun,
                                       const Support::ProgressSink& progress, int scriptFd = -1);
    // Opens the uninstall script for root to run, walking from "/" without
    // following links; nothing (and why) when a directory on the way or the
    // file is not root's alone.
    static Support::UniqueFd OpenTrustedScript(const std::string& scriptPath, const std::string& installRoot,
                                               std::string& why);
    // Why root must not run the script; none when it may.
    static std::optional<std::string> UntrustedScriptReason(const std::string& scriptPath,
                                                            const std::string& installRoot);

    // Install command: the checks and option readers of its opening steps.
    static bool TryResolveIsMainFlag(const OptionMap& map, bool& isMain, std::string& error);
    // The port of name (or of alias when name is absent or blank), 1024 to
    // 65535; current when neither is given.
    static bool TryResolvePortFlag(const OptionMap& map, const std::string& name,
                                   const std::optional<std::string>& alias, int current, int& port,
                                   std::string& error, bool& explicitFlag);
    // [A-Za-z_][A-Za-z0-9_.-]*, 1 to 32 characters.
    static bool IsValidPosixAccountName(const std::string& name);
    // "root", or an account of the passwd database with user id 0.
    static bool IsSuperuserAccount(const std::string& name);
    static std::optional<std::string> Prompt(const std::string& label, const std::optional<std::string>& defaultValue,
                                             bool nonInteractive);
    // Shows "EULA.txt" of the "packaging" directory three levels above the
    // executable's directory, when present, and asks for acceptance.
    static bool ConfirmEula(bool nonInteractive);
    static void LoadFrameworkAndDeployConfig(Setup::Core::Input::InstallationOptions& options);
    static std::optional<std::string> NullIfBlank(const std::optional<std::string>& value);
    // Regional settings and the remaining options, in table order, onto
    // run.Options; the first bad one is returned.
    static std::optional<InstallFailure> ReadInstallOptions(const OptionMap& map, InstallRun& run,
                                                            const EnvironmentLookup& environment);
    // The rest of the install run once every option is valid: its phases
    // (InstallRun), whose outcome ends the run: "INSTALL_ERROR" and 1, or
    // "OK" and 0, or the stop a phase gave.
    static int RunValidatedInstall(InstallRun& run);
    // The environment variable that carries the instance store token.
    static constexpr const char* InstanceStoreTokenVariable = "ORVANTIS_INSTANCE_STORE_TOKEN";
    static constexpr const char* DbConnectionVariable = "ORVANTIS_DB_CONNECTION";
    // The two secrets the environment may carry. Each call moves a variable
    // that is set (again) out of the environment into here; fresh forgets
    // what earlier calls took.
    struct EnvironmentSecrets {
        std::optional<std::string> DbConnection;
        std::optional<std::string> InstanceStoreToken;
    };
    static EnvironmentSecrets& TakeEnvironmentSecrets(bool fresh = false);
    // The ports object of the result record.
    static ResultPortsRecord DescribePorts(const Setup::Core::Input::InstallationOptions& options);
    // One message for the rejected inputs: a single error's message as it
    // stands, several as sentences joined by a blank; a fixed text for none.
    static std::string DescribeInputErrors(const std::vector<Setup::Core::Input::InstallInputError>* errors);
    // The MAIN URL of the result record and log lines: none when blank,
    // otherwise without its user information.
    static std::optional<std::string> ShownMainInstanceUrl(const Setup::Core::Input::InstallationOptions& options);
    // "n/a" for a MAIN; else "skipped", "failed" or "pending". With the
    // failure code "INSTALL_INTERRUPTED": what the registration step
    // recorded, "skipped" while it has not run.
    static std::string DescribeFederationStatus(const Setup::Core::Input::InstallationOptions& options,
                                                bool success, const std::optional<std::string>& failureCode);

    // Registers the handler for exceptions that nothing catches.
    static void InstallUnhandledExceptionHandler();
};

}  // namespace Setup::Bootstrapper
