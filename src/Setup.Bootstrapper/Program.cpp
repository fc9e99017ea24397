/*
 * Runs the setup program from its arguments: Main takes the secret environment variables out,
 * forwards termination signals, sets a terminate handler and hands the words to RunAsync, which
 * answers help on its own or passes the words to the uninstall or install command. Option words
 * are read one way throughout, as "--name=value" or "--name value", where a following word that
 * does not start with "--" is the value; ArgsToDict, HideSecretArguments and UnknownOptions each
 * walk them so. Output goes through progress sinks (JSON lines or terminal markup), one result
 * written under the console lock, and a failure block on standard error.
 */
#include "Setup.Bootstrapper/Program.h"

#include <algorithm>
#include <exception>
#include <set>
#include <fmt/format.h>

#include "Setup.Bootstrapper/Telemetry/SetupTelemetry.h"
#include "Setup.Bootstrapper/Terminal.h"
#include "Setup.Core/Logging/Logger.h"
#include "Support/Process.h"
#include "Support/Console.h"
#include "Support/Error.h"
#include "Support/Time.h"

namespace Setup::Bootstrapper {
using Setup::Core::Logging::Logger;

// Words that are neither an option nor taken as a value are skipped. For {"--a=1", "--b", "2",
// "--c"} the map holds a = "1", b = "2" and c = "" (a flag with no value).
OptionMap Program::ArgsToDict(const std::vector<std::string>& args) {
    OptionMap map;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& word = args[i];
        if (!Support::Text::StartsWith(word, "--")) continue;
        std::string body = word.substr(2);
        auto eq = body.find('=');
        // eq > 0 keeps "--=x" from being read as an empty name: it falls through and is stored
        // under "=x", possibly with the next word as its value.
        if (eq != std::string::npos && eq > 0) {
            map.insert_or_assign(body.substr(0, eq), body.substr(eq + 1));
            continue;
        }
        std::string value;
        if (i + 1 < args.size() && !Support::Text::StartsWith(args[i + 1], "--")) value = args[++i];
        // insert_or_assign keeps the first spelling of the key; the value is the last one.
        map.insert_or_assign(body, value);
    }
    return map;
}

// Overwrites in place, in argv, the value given to db-connection (any letter case), so the value
// no longer appears in the process's argument list; the option name itself stays. Every other word
// is walked only so that word positions stay in step with ArgsToDict.
void Program::HideSecretArguments(int argc, char** argv) {
    // Read as ArgsToDict reads the words: "--name=value" or "--name value".
    auto hide = [](char* value) {
        // Every byte overwritten; what remains to be seen is one "x".
        if (!*value) return;
        char* start = value;
        while (*value) *value++ = '\0';
        start[0] = 'x';
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!Support::Text::StartsWith(word, "--")) continue;
        const std::string_view body = word.substr(2);
        const auto eq = body.find('=');
        const bool joined = eq != std::string_view::npos && eq > 0;
        const std::string name(joined ? body.substr(0, eq) : body);
        const bool secret = Support::Text::EqualsIgnoreCase(name, "db-connection");
        if (joined) {
            // The offset skips "--", the name and "=": for "--db-connection=Host=h", body's first
            // "=" is at 13, so hiding starts at "Host=h".
            if (secret) hide(argv[i] + 2 + eq + 1);
            continue;
        }
        // The value word is stepped over for any option, so it is never examined as an option
        // itself; it is hidden only when the name is the secret one.
        if (i + 1 < argc && !Support::Text::StartsWith(std::string_view(argv[i + 1]), "--")) {
            ++i;
            if (secret) hide(argv[i]);
        }
    }
}

// Names are compared case-insensitively with the common set and the command's own set. A bare word
// is unknown unless it is the first word of an uninstall, which is the command itself. A value
// after a name is stepped over, so "--instance A" reports nothing, while "--foo bar" reports only
// "--foo".
std::vector<std::string> Program::UnknownOptions(const std::vector<std::string>& args, bool uninstall) {
    static const std::set<std::string, Support::Text::LessIgnoreCase> common = {"help", "json", "otel-endpoint",
                                                                                "telemetry-disable", "install-dir"};
    static const std::set<std::string, Support::Text::LessIgnoreCase> install = {
        "accept-eula", "app-bind",   "app-port",        "base-url",    "country",       "db-connection",
        "db-host",     "domain",     "environment",     "force",       "host-wait",     "iis",           "instance-name",
        "is-main",     "locale",     "main",            "main-url",    "management-port", "mgmt-port",
        "mode",        "offline",    "online",          "overwrite-existing", "payload", "secondary",
        "seed-root",   "service-user", "skip-federation-register", "skip-services", "template",
        "temporal-storage", "time-zone", "version",     "web-port",    "web-server",    "workflow-port"};
    static const std::set<std::string, Support::Text::LessIgnoreCase> remove = {
        "all", "delete-files", "dry-run", "instance", "instance-name", "remove-polkit-rule", "remove-user",
        "remove-web-site", "yes"};
    const auto& own = uninstall ? remove : install;
    std::vector<std::string> unknown;
    // The words are walked as ArgsToDict reads them.
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& word = args[i];
        if (!Support::Text::StartsWith(word, "--")) {
            if (!(i == 0 && uninstall)) unknown.push_back(word);
            continue;
        }
        const std::string body = word.substr(2);
        const auto eq = body.find('=');
        const bool joined = eq != std::string::npos && eq > 0;
        const std::string name = joined ? body.substr(0, eq) : body;
        if (!joined && i + 1 < args.size() && !Support::Text::StartsWith(args[i + 1], "--")) ++i;
        if (!common.contains(name) && !own.contains(name)) unknown.push_back("--" + name);
    }
    return unknown;
}

// Anything the logger throws is swallowed, so logging a stop can never keep the stop itself from
// being reported.
void Program::LogStop(const std::string& text) {
    try {
        Logger::Error(text);
    } catch (...) {
    }
}

void Program::WarnUnknownOptions(const std::vector<std::string>& unknown, const Support::ProgressSink& progress) {
    for (const auto& word : unknown) progress("[warn] unknown option '" + word + "' ignored");
}

// The array is built once; each line, the last included, ends with a newline in the returned text.
std::string Program::UsageText() {
    static const char* lines[] = {
        "Orvantis Setup",
        "",
        "  setup [options]                 install an instance",
        "  setup uninstall --instance <name> [options]",
        "",
        "Interactive runs ask for: install directory, main/secondary, installation type,",
        "instance name and - for a secondary install - the URL of the main installation.",
        "Ports are planned; a port is asked for only when the one given or planned is taken.",
        "Press Enter to accept the value shown in brackets.",
        "",
        "Install options",
        "  --install-dir <dir>       installation root (default: /opt/orvantis)",
        "  --instance-name <name>    instance name (default: Default; required for --secondary)",
        "  --main                    this is the MAIN installation (default)",
        "  --secondary               satellite installation; needs --instance-name and --main-url",
        "  --is-main <true|false>    explicit form of --main / --secondary",
        "  --main-url <url>          URL of the MAIN installation (required for --secondary).",
        "                            Either the service/gate address (e.g. https://main.example.com:15005)",
        "                            or the management UI address; the UI address is resolved to",
        "                            the service address and the RESOLVED one is what is stored.",
        "  --skip-federation-register",
        "                            install without registering this node with its MAIN",
        "                            (--secondary only; the node stays invisible in the MAIN console)",
        "  --app-bind <address>      address the application service binds to",
        "                            (default: 127.0.0.1 for --main, 0.0.0.0 for --secondary, so the",
        "                            MAIN can reach this node's gates)",
        "  --app-port <n>            application port      (default: 5005)",
        "  --workflow-port <n>       workflow port         (default: 5006)",
        "  --management-port <n>     management port       (default: 5007)",
        "  --time-zone <IANA>        instance display timezone (for example Europe/Berlin)",
        "  --locale <BCP47>          instance locale (for example de-DE)",
        "  --country <ISO2>          independent ISO 3166-1 alpha-2 country code",
        "  --temporal-storage <mode> Utc (new-install default) or ServerLocal",
        "  --db-connection <cs>      PostgreSQL connection of this instance's own database",
        "                            (Host=...;Database=...;Username=...;Password=...).",
        "                            Prefer env ORVANTIS_DB_CONNECTION: a command line is visible",
        "                            to every local user. Absent = no database provider written.",
        "  --base-url <url>          artifact source; required when not interactive",
        "  ",
        "  --force                   reinstall over an existing installation",
        "  --json                    machine-readable JSONL output (implies non-interactive)",
        "  --help, -h                show this text",
        "",
        "Advanced",
        "  --mode dev|test|prod      runtime endpoint defaults (default: prod)",
        "  --environment <name>      installation type: Production (default) | Test | Development.",
        "                            Interactive runs are ASKED; without the flag a non-interactive",
        "                            run installs a PRODUCTION instance and says so before starting.",
        "  --offline / --online      use a local payload / require the Store",
        "  --payload <zip>           offline payload archive",
        "  --template <dir>          seed from a reference instance instead of downloading",
        "  --seed-root <dir>         reference tree the base apps are seeded from",
        "  --web-port <n>            public web front-end port (default: 80)",
        "  --iis                     publish the public portal through IIS (Windows).",
        "                            Off by default: without it the install does not",
        "                            touch IIS. The management console never needs it.",
        "  --web-server none|nginx   reverse proxy in front of the portal (Linux/macOS).",
        "                            Default: nginx on Linux; none on macOS (workstation profile:",
        "                            console and portal on their loopback ports). nginx on macOS",
        "                            is the server profile and requires Homebrew nginx.",
        "  --service-user <name>     account the services run as (Linux/macOS). Default: orvantis",
        "                            on Linux; on macOS the invoking user ($SUDO_USER) for the",
        "                            workstation profile, _orvantis for the server profile.",
        "  --version <ver>           artifact version (default: 1.0.0)",
        "  --skip-services           do not register services (no elevation required)",
        "  --host-wait <seconds>     installs on one host take turns: how long to wait while another",
        "                            install runs (default: as long as it runs)",
        "",
        "Uninstall options",
        "  --instance <name>         instance to remove (required)",
        "  --install-dir <dir>       installation root",
        "  --delete-files            also delete the instance files",
        "  --remove-web-site         also remove the reverse-proxy / IIS site",
        "  --remove-polkit-rule      also remove the polkit rule (Linux) / the instance's",
        "                            sudoers rule (macOS)",
        "  --remove-user             also remove the service account",
        "  --all                     everything above",
        "  --dry-run                 print the plan without changing anything",
        "  --yes                     do not ask for confirmation",
        "",
        "Exit codes: 0 success, 1 install failed, 2 usage or input error.",
    };
    std::string text;
    for (const char* line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

void Program::WriteUsage() { Support::Console::WriteRaw(1, UsageText()); }

// True once WriteResult has ended standard output; Main uses it so that a signal arriving after
// the result does not change the exit code.
bool Program::ResultGiven() { return Support::Console::StandardOutputEnded(); }

// Each progress line is one JSON record of kind "progress" carrying the correlation id and a
// round-trip timestamp.
void Program::WriteProgressLine(const std::string& correlationId, const std::string& message) {
    ProgressRecord record{"progress", correlationId, message, Support::Time::RoundTripOffset()};
    Support::Console::Out(Support::Json::Write(BootstrapperJsonContext::ToJson(record)));
}

// Returns false when standard output was already ended, so only the first caller's result is
// written. For a terminal run it only ends the output and returns true, leaving the caller to
// write its own lines. In a JSON record, Data is present only on success, and NotProvisioned and
// Remedy only when the not-provisioned list has entries.
bool Program::WriteResult(bool json, const std::string& correlationId, bool success, const std::string& code,
                          const std::optional<std::string>& error, const std::optional<std::string>& installedVersion,
                          const std::optional<std::string>& portal, std::optional<bool> isMain,
                          const std::optional<ResultPortsRecord>& ports,
                          const std::optional<std::string>& mainInstanceUrl,
                          const std::optional<std::string>& failureCode,
                          const std::optional<std::string>& federationStatus,
                          const std::vector<std::string>& notProvisioned, const std::optional<std::string>& remedy) {
    // The result is the run's last line: from here on standard output takes
    // only this thread's lines (the record, then its failure block or
    // summary); another thread's progress, written or not yet, never follows
    // it. One lock for the check and the record.
    std::lock_guard guard(Support::Console::Lock());
    if (!Support::Console::EndStandardOutputLocked()) return false;
    // The outcome is this one from here to the exit: a signal that comes
    // later, after the interrupt handling is torn down too, only is noted.
    Support::NoteTerminationSignalsOnly();
    // The output is ended and signals are reduced to being noted even for a terminal run, before
    // this return.
    if (!json) return true;
    ResultRecord r;
    r.Success = success;
    r.Code = code;
    r.CorrelationId = correlationId;
    r.Error = error;
    if (success) {
        r.Data = ResultDataRecord{installedVersion, portal};
        if (!notProvisioned.empty()) {
            r.Data->NotProvisioned = notProvisioned;
            r.Data->Remedy = remedy;
        }
    }
    r.IsMain = isMain;
    r.Ports = ports;
    r.MainInstanceUrl = mainInstanceUrl;
    r.FailureCode = failureCode;
    r.FederationStatus = federationStatus;
    r.Meta = ResultMetaRecord{Support::Time::RoundTripOffset(), "Setup.Bootstrapper", BootstrapperVersion()};
    Support::Console::WriteLineLocked(1, Support::Json::Write(BootstrapperJsonContext::ToJson(r)));
    return true;
}

// Makes one line for the failure block: line breaks become spaces, the text is trimmed, cut to
// FailureReasonLimit characters with "..." added when longer, then control characters are escaped.
// An absent or blank reason gives the generic text.
std::string Program::FatalReason(const std::optional<std::string>& reason) {
    std::string text = reason.value_or("");
    for (auto& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    text = Support::Text::Trim(text);
    // Never a cut inside a UTF-8 sequence.
    if (auto cut = Support::Text::CutCharacters(text, FailureReasonLimit); cut.size() < text.size())
        text = cut + "...";
    // Escaping comes after the cut, so the limit counts characters of the unescaped text.
    text = Support::Text::EscapeControl(text);
    if (text.empty()) text = "An unexpected error occurred.";
    return text;
}

// room is what FailureReasonLimit leaves for the command once head, tail and " while `` ran" are
// counted, but never under 40. When the surrounding text alone reaches the limit, room is 40, and
// a longer command is cut to 37 characters followed by "...".
std::string Program::WhileCommandRan(const std::string& head, const std::string& command, const std::string& tail) {
    const std::string around = head + " while `` ran" + tail;
    constexpr std::size_t least = 40;
    const std::size_t room =
        around.size() < FailureReasonLimit ? std::max(FailureReasonLimit - around.size(), least) : least;
    std::string shown = Support::Text::CutCharacters(command, room);
    if (shown.size() < command.size()) shown = Support::Text::CutCharacters(command, room - 3) + "...";
    return head + " while `" + shown + "` ran" + tail;
}

// Writes nothing for a JSON run. Otherwise the block goes to standard error: reason, code, the id
// when it is not empty, the log file when the logger names one, and the install log path with
// control characters escaped.
void Program::WriteFatal(const std::string& code, const std::optional<std::string>& reason,
                         const std::optional<std::string>& correlationId, bool json, const std::string& installLog) {
    if (json) return;
    std::string block = "\nSetup could not continue.\n";
    block += "  reason : " + FatalReason(reason) + "\n";
    block += "  code   : " + code + "\n";
    if (correlationId && !correlationId->empty()) block += "  id     : " + *correlationId + "\n";
    std::string logFile;
    // A logger that cannot name its file only leaves the details line out.
    try {
        logFile = Logger::LogFilePath();
    } catch (...) {
    }
    if (!logFile.empty()) block += "  details: " + logFile + "\n";
    if (!installLog.empty()) block += "  install log: " + Support::Text::EscapeControl(installLog) + "\n";
    block += "\n";
    Support::Console::WriteRaw(2, block);
}

// The correlation id is captured by value, so the sink does not depend on the caller's string
// staying alive.
Support::ProgressSink Program::JsonSink(const std::string& correlationId) {
    return [correlationId](const std::string& line) { WriteProgressLine(correlationId, line); };
}

// A line that is a ProgressBlock is shown part by part; an empty line is written plain, and any
// other has control characters and markup escaped and is shown in blue.
Support::ProgressSink Program::TerminalSink() {
    auto show = [](const std::string& line) {
        if (line.empty()) {
            Support::Console::Out("");
            return;
        }
        Terminal::WriteMarkupLine("[blue]" + Markup::Escape(Support::Text::EscapeControl(line)) + "[/]");
    };
    return [show](const std::string& line) {
        if (const auto* lines = Support::ProgressBlock::LinesOf(line)) {
            for (const auto& part : *lines) show(part);
            return;
        }
        show(line);
    };
}

// Any word equal to --help, -h or help, wherever it stands (even as an option's value), gives the
// usage text and exit code 0.
int Program::RunAsync(const std::vector<std::string>& args) {
    // A word asking for help gets the usage text alone: no log is started.
    for (const auto& word : args) {
        if (Support::Text::EqualsIgnoreCase(word, "--help") || Support::Text::EqualsIgnoreCase(word, "-h") ||
            Support::Text::EqualsIgnoreCase(word, "help")) {
            WriteUsage();
            return 0;
        }
    }
    auto map = ArgsToDict(args);
    // Each command starts them once its interrupt handler is set: its first
    // line is the log's.
    if (!args.empty() && Support::Text::EqualsIgnoreCase(args.front(), "uninstall"))
        return RunUninstallAsync(map, UnknownOptions(args, true));
    return RunInstallAsync(args, map);
}

// Without --otel-endpoint the local default endpoint is used; --telemetry-disable counts by its
// presence alone, whatever value it was given.
void Program::StartLogAndTelemetry(const OptionMap& map) {
    Logger::Initialize();
    Logger::Info("Bootstrapper started");
    auto endpoint = map.find("otel-endpoint");
    SetupTelemetry::TryInitialize(endpoint != map.end() ? endpoint->second : std::string("http://localhost:4318"),
                                  map.contains("telemetry-disable"));
}

namespace {
// Writes the unexpected-error report: its line (the logger shows it, then
// appends it to the daily log, and gives up on a log it cannot write without
// throwing), then the failure block, which nothing the logging does may keep
// from being written.
void ReportUnexpected(const std::string& prefix, const std::exception* e) {
    // The log line gets the exception's full text, the failure block only what(); the block is
    // written as a terminal run with no correlation id, so it always goes to standard error.
    std::string text = e ? Support::FullText(*e) : std::string("(not an exception)");
    try {
        Logger::Error(prefix + text);
    } catch (...) {
    }
    std::optional<std::string> reason;
    if (e) reason = std::string(e->what());
    Program::WriteFatal("UNEXPECTED_ERROR", reason, std::nullopt, false);
}

// entered makes a second call (terminate reached again while reporting, say) go straight to abort.
// The current exception is rethrown only to learn whether it derives from std::exception; every
// path ends in abort.
[[noreturn]] void OnTerminate() {
    static bool entered = false;
    if (!entered) {
        entered = true;
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                ReportUnexpected("Unhandled exception (background): ", &e);
            } catch (...) {
                ReportUnexpected("Unhandled exception (background): ", nullptr);
            }
        } else {
            ReportUnexpected("Unhandled exception (background): ", nullptr);
        }
    }
    std::abort();
}
}  // namespace

void Program::InstallUnhandledExceptionHandler() { std::set_terminate(OnTerminate); }

// Secrets are taken before anything else, so no child started later can inherit them.
int Program::Main(const std::vector<std::string>& args) {
    // The secrets of the environment are read once and removed before any
    // child can inherit them.
    TakeEnvironmentSecrets(true);
    Support::ForwardTerminationSignals();
    InstallUnhandledExceptionHandler();
    try {
        int code = RunAsync(args);
        // A signal after the result ends nothing: the run exits as its
        // result says.
        if (int sig = Support::ReceivedTerminationSignal(); sig && !ResultGiven()) return 128 + sig;
        return code;
    } catch (const std::exception& e) {
        ReportUnexpected("Unhandled exception: ", &e);
        return 1;
    } catch (...) {
        ReportUnexpected("Unhandled exception: ", nullptr);
        return 1;
    }
}

// fresh clears both slots first; without it, a variable still set overwrites its slot and a slot
// whose variable is unset keeps its earlier value. Each variable found is removed from the
// environment, and the same static record is returned on every call.
Program::EnvironmentSecrets& Program::TakeEnvironmentSecrets(bool fresh) {
    static EnvironmentSecrets secrets;
    if (fresh) secrets = {};
    auto take = [](const char* name, std::optional<std::string>& slot) {
        if (const char* v = ::getenv(name)) {
            slot = v;
            ::unsetenv(name);
        }
    };
    take(DbConnectionVariable, secrets.DbConnection);
    take(InstanceStoreTokenVariable, secrets.InstanceStoreToken);
    return secrets;
}

}  // namespace Setup::Bootstrapper
