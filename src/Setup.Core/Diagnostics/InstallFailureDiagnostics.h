#pragma once
// The report an operator sees when the management console of a MAIN did not
// come up or did not stay up (SETUP-E009): what holds the management port,
// what systemd and the journal say about the unit, the tail of the web host's
// child log, the supervisor's give-up marker, the installer's last probe
// error, and next steps chosen from what those sections show. It only reads:
// a few commands with a time limit each, and log files.
//
// Quoted lines have the install root replaced by "<installdir>" and secrets
// masked: values of secret-looking NAME=value entries (SECRET, TOKEN,
// PASSWORD, KEY), connection-string passwords, URL credentials and bearer
// tokens.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Setup::Core::Diagnostics {

struct InstallDiagnosticsContext {
    std::string InstanceName;
    std::string InstallDir;
    // The Application Service's systemd unit.
    std::string ServiceName;
    // Where the web host's child logs are looked for (the instance's "Logs").
    std::string ChildLogPath;
    std::string LastProbeError;
    int ManagementPort = 0;
    bool IsWindows = false;
};

class InstallFailureDiagnostics {
public:
    struct ChildLogLocation {
        std::optional<std::string> Directory;
        std::optional<std::string> File;
        int LogCount = 0;
        int OtherCount = 0;
        // A file was given, or the directory was listed.
        bool Listed = false;
        // The given path is an existing directory.
        bool GivenIsDirectory = false;
    };

    struct Signals {
        bool PortInUse = false, ListenerOwnerKnown = false, ServiceNotRunning = false, ServiceExitNonZero = false,
             ServiceMissing = false, ChildLogHasLines = false, MiddlewareMissing = false,
             ConfigurationMissing = false, PermissionDenied = false, DotnetNotFound = false, PathMissing = false,
             SupervisorGaveUp = false, SupervisorExitCodeFound = false, ChildExitCodeFound = false,
             WindowsOnlyType = false;
        int SupervisorExitCode = 0, Attempts = 0, ChildExitCode = 0;
        std::optional<std::string> SupervisorProbeError, ExceptionType, ExceptionMessage;
    };

    struct CommandResult {
        std::string Output;
        std::string Failure;
        int ExitCode = 0;
        // The command ran and ended within its limit.
        bool Started = false;
    };

    // What the report asks of the host; tests replace single entries.
    struct HostQueries {
        std::function<bool(int port)> IsPortAvailable;
        std::function<bool(int port, std::optional<std::string>& path)> TryGetListenerProcessPath;
        std::function<CommandResult(const std::string& program, const std::vector<std::string>& arguments)> Run;
        // The platform's answers (port tables, process runner with the limit).
        static HostQueries Default();
    };

    static constexpr std::chrono::seconds CommandTimeout{10};

    // The whole report; every line ends with a line feed. Never throws for
    // what it finds on the host.
    static std::string Collect(const InstallDiagnosticsContext& context);
    static std::string Collect(const InstallDiagnosticsContext& context, const HostQueries& host);

    // Helpers of the report, usable on their own.
    // Below installDir (when given) every path is walked from it without
    // following a link; elsewhere only the last component is not followed.
    static ChildLogLocation ResolveChildLog(const std::string& path, const std::string& installDir = {});
    static CommandResult Run(const std::string& program, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit = CommandTimeout);
    static std::string Sanitize(const std::string& text, const std::string& installDir);
    // Masks secret values in one line (see the file comment).
    static std::string MaskSecrets(const std::string& line);
    static std::vector<std::string> SplitLines(const std::string& text);
    static std::vector<std::string> ReadTail(const std::string& path, std::size_t count,
                                             const std::string& installDir = {});
    static bool TryExtractExceptionType(const std::string& line, std::string& type, std::string& message);
    static bool TryExtractExitCode(const std::string& line, int& code);
    static std::string JoinFailureContext(const std::vector<std::string>& lines);
    static void ScanForMarkers(const std::string& text, Signals& signals);
    static void ScanTextForMarkers(const std::string& text, Signals& signals);
    static void ScanChildLog(const std::vector<std::string>& lines, Signals& signals);
    // An "ss" output line that names exactly this port (":5007" and not
    // ":50070").
    static bool LineNamesPort(const std::string& line, int port);
    // "yyyy-MM-dd HH:mm:ss zzz" in local time, e.g. "2026-03-01 14:05:09 +01:00".
    static std::string LocalTimestamp(std::chrono::system_clock::time_point when);
};

}  // namespace Setup::Core::Diagnostics
