#pragma once
// The process entry of setup: command line, dispatch, machine output,
// failure block and exit codes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/Records.h"
#include "Support/Progress.h"
#include "Support/Text.h"

namespace Setup::Bootstrapper {

// Option name → value; names compare without regard to ASCII letter case.
using OptionMap = std::map<std::string, std::string, Support::Text::LessIgnoreCase>;

struct Program {
    static int Main(const std::vector<std::string>& args);
    static int RunAsync(const std::vector<std::string>& args);
    static OptionMap ArgsToDict(const std::vector<std::string>& args);
    static void WriteUsage();
    static std::string UsageText();

    static void WriteProgressLine(const std::string& correlationId, const std::string& message);
    static void WriteResult(bool json, const std::string& correlationId, bool success, const std::string& code,
                            const std::optional<std::string>& error = std::nullopt,
                            const std::optional<std::string>& installedVersion = std::nullopt,
                            const std::optional<std::string>& portal = std::nullopt,
                            std::optional<bool> isMain = std::nullopt,
                            const std::optional<ResultPortsRecord>& ports = std::nullopt,
                            const std::optional<std::string>& mainInstanceUrl = std::nullopt,
                            const std::optional<std::string>& failureCode = std::nullopt,
                            const std::optional<std::string>& federationStatus = std::nullopt);
    static void WriteFatal(const std::string& code, const std::optional<std::string>& reason,
                           const std::optional<std::string>& correlationId, bool json);
    // The failure block's reason text: flattened, trimmed, cut at 200.
    static std::string FatalReason(const std::optional<std::string>& reason);

    // The progress sinks a command hands down.
    static Support::ProgressSink JsonSink(const std::string& correlationId);
    static Support::ProgressSink TerminalSink();

    // The two commands.
    static int RunInstallAsync(const std::vector<std::string>& args, const OptionMap& map);
    static int RunUninstallAsync(const OptionMap& map);

    // Registers the handler for exceptions that nothing catches.
    static void InstallUnhandledExceptionHandler();
};

}  // namespace Setup::Bootstrapper
