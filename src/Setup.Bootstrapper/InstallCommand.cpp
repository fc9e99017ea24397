/*
 * Turns the install command's options into an InstallRun, checks each value and either stops with
 * a refusal or hands the run to its phase sequence. RunInstallAsync sets the order: output mode
 * and interrupt handling, role, what a non-interactive run must carry, privilege, then the first
 * values with the licence and the setup configuration file. After that come the regional, host,
 * source and port readers, each returning the first failure it meets. All of them write into
 * run.Options in that order, so later readers see the configuration file's values and may replace
 * them.
 */
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Setup.Bootstrapper/InstallTexts.h"
#include "Setup.Bootstrapper/Program.h"
#include "Setup.Bootstrapper/Terminal.h"
#include "Support/Http/HttpClient.h"
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Logging/Logger.h"
#include "Setup.Core/Input/ModeDefaults.h"
#include "Setup.Core/Input/RegionalInstallDefaults.h"
#include "Setup.Core/Services/SetupAppConfig.h"
#include "Setup.Core/Install/Framework/FrameworkOptions.h"
#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Console.h"
#include "Support/Guid.h"
#include "Support/Json.h"
#include "Support/Paths.h"
#include "Support/Process.h"
#include "Support/Text.h"
#include "Support/Url.h"

namespace Setup::Bootstrapper {
using Setup::Core::Logging::Logger;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Input::ModeDefaults;
using Setup::Core::Input::RegionalInstallDefaults;
using namespace Support::Text;

namespace {
// The value of a name that is given with a non-blank value; none otherwise.
std::optional<std::string> NonBlank(const OptionMap& map, const std::string& name) {
    auto it = map.find(name);
    if (it == map.end() || IsBlank(it->second)) return std::nullopt;
    // The value is returned untrimmed; callers trim it where they need to.
    return it->second;
}

// Unlike NonBlank, an empty or blank value given on the command line is returned as it is. This
// lets callers tell an option given empty from one left out.
std::optional<std::string> Value(const OptionMap& map, const std::string& name) {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Whether the text is an absolute URL whose host name ends with ".ai".
bool HostEndsWithAi(const std::string& url) {
    auto parsed = Support::Url::CurlUrl::Parse(url);
    auto host = parsed ? parsed->Get(CURLUPART_HOST) : std::nullopt;
    return host && EndsWith(ToLowerAscii(*host), ".ai");
}

// Shown only in failure messages; the actual shape check is IsValidPosixAccountName.
const char* AccountPattern = "([A-Za-z_][A-Za-z0-9_.-]*, at most 32 characters)";

// The service account checks: shape, then no superuser. source names the
// option or configuration key in the message.
std::optional<InstallFailure> CheckServiceUser(const std::string& raw, const std::string& trimmed,
                                               const std::string& source) {
    // The message quotes raw, so the user sees exactly what was given, spaces included, while
    // trimmed is what gets checked.
    if (!Program::IsValidPosixAccountName(trimmed))
        return InstallFailure{"INVALID_ARGUMENT",
                              "Invalid " + source + " '" + raw + "'. Expected a local account name " + AccountPattern +
                                  ".",
                              "INVALID_ARGUMENT", std::nullopt};
    // The superuser test runs only for a name whose shape already passed, so a malformed name
    // always gets the shape message.
    if (Program::IsSuperuserAccount(trimmed))
        return InstallFailure{"INVALID_ARGUMENT",
                              "Invalid " + source + " '" + raw +
                                  "'. The services must not run as root or as any account with user id 0; "
                                  "name an unprivileged local account.",
                              "INVALID_ARGUMENT", std::nullopt};
    return std::nullopt;
}

// The failure code and role flag default to none, so most callers pass only the result code and
// the message.
std::optional<InstallFailure> Fail(const std::string& code, const std::string& message,
                                   std::optional<std::string> failureCode = std::nullopt,
                                   std::optional<bool> isMain = std::nullopt) {
    return InstallFailure{code, message, std::move(failureCode), isMain};
}

std::optional<std::string> ProcessEnvironment(const std::string& name) {
    // The secrets are no longer in the environment: Main took them out.
    if (name == Program::DbConnectionVariable) return Program::TakeEnvironmentSecrets().DbConnection;
    if (name == Program::InstanceStoreTokenVariable) return Program::TakeEnvironmentSecrets().InstanceStoreToken;
    // Any other name is read from the live environment: an unset variable gives none, while one
    // set but empty gives an empty string.
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}
}  // namespace

// The run defaults to main. A non-blank --is-main decides the role but must agree with --main or
// --secondary when either is present. Example: "--secondary --is-main yes" fails; "--is-main n"
// alone gives a secondary.
bool Program::TryResolveIsMainFlag(const OptionMap& map, bool& isMain, std::string& error) {
    // Set before any check, so isMain holds true on every failure path.
    isMain = true;
    error.clear();
    bool main = map.contains("main"), secondary = map.contains("secondary");
    if (main && secondary) {
        error = "--main and --secondary cannot be used together.";
        return false;
    }
    if (auto raw = NonBlank(map, "is-main")) {
        // Matching ignores case and surrounding spaces, so " YES " counts as true.
        auto v = ToLowerAscii(Trim(*raw));
        if (v == "true" || v == "yes" || v == "1" || v == "y") isMain = true;
        else if (v == "false" || v == "no" || v == "0" || v == "n") isMain = false;
        else {
            error = "Invalid --is-main '" + *raw + "'. Must be true or false.";
            return false;
        }
        if ((main && !isMain) || (secondary && isMain)) {
            error = "--is-main contradicts the --main / --secondary flag.";
            return false;
        }
        return true;
    }
    // Without --is-main, --secondary alone makes the run secondary; --main or no flag at all keeps
    // it main.
    if (secondary) isMain = false;
    return true;
}

// The primary name is tried first, and the alias only when the primary is absent or blank. The
// error names whichever spelling supplied the value. Example: "--mgmt-port 80" fails with "Invalid
// --mgmt-port '80'", while "--management-port 8081" gives 8081 with explicitFlag true.
bool Program::TryResolvePortFlag(const OptionMap& map, const std::string& name, const std::optional<std::string>& alias,
                                 int current, int& port, std::string& error, bool& explicitFlag) {
    // With neither name given, port keeps current and explicitFlag stays false, so callers can
    // assign both results without a condition.
    port = current;
    explicitFlag = false;
    error.clear();
    std::string used = name;
    auto raw = NonBlank(map, name);
    if (!raw && alias) {
        raw = NonBlank(map, *alias);
        if (raw) used = *alias;
    }
    if (!raw) return true;
    auto value = TryParseInt32(*raw);
    // The range is inclusive at both ends. A value that does not parse as a 32-bit integer fails
    // with the same message.
    if (value && *value >= 1024 && *value <= 65535) {
        port = static_cast<int>(*value);
        explicitFlag = true;
        return true;
    }
    error = "Invalid --" + used + " '" + *raw + "'. Must be an integer in the range 1024-65535.";
    return false;
}

bool Program::IsValidPosixAccountName(const std::string& name) {
    return Setup::Platform::Linux::ServiceAccount::IsValidPosixAccountName(name);
}

bool Program::IsSuperuserAccount(const std::string& name) {
    return Setup::Platform::Linux::ServiceAccount::IsSuperuserAccount(name);
}

// A present but blank value becomes none; a non-blank one is returned untrimmed.
std::optional<std::string> Program::NullIfBlank(const std::optional<std::string>& value) {
    if (!value || IsBlank(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> Program::Prompt(const std::string& label, const std::optional<std::string>& defaultValue,
                                           bool nonInteractive) {
    // When it cannot prompt, the default is returned as it is, possibly none. Otherwise an empty
    // or failed answer gives the default text, or "" without a default, so this path never yields
    // none. A whitespace-only answer is kept unchanged.
    if (nonInteractive || Terminal::StdinIsRedirected()) return defaultValue;
    std::string fallback = defaultValue.value_or("");
    auto answer = Terminal::AskText(label + ":", fallback);
    if (!answer || answer->empty()) return fallback;
    return answer;
}

bool Program::ConfirmEula(bool nonInteractive) {
    // Returns false without asking whenever it cannot prompt, so a caller sees such a run as a
    // refusal.
    if (nonInteractive || Terminal::StdinIsRedirected()) return false;
    // Three levels above the executable's directory. Example: an executable in /x/a/b/c/bin looks
    // for /x/a/packaging/EULA.txt.
    std::filesystem::path eula =
        std::filesystem::path(Support::Paths::ExecutableDirectory()) / ".." / ".." / ".." / "packaging" / "EULA.txt";
    if (std::filesystem::exists(eula)) {
        std::ifstream in(eula, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot read the licence agreement " + eula.string());
        std::ostringstream text;
        text << in.rdbuf();
        // bad() catches a read failure during the copy; simply reaching the end of the file is not
        // an error.
        if (in.bad()) throw std::runtime_error("Cannot read the licence agreement " + eula.string());
        Terminal::WriteMarkup("[yellow]License Agreement:[/]\n");
        // Written with WriteRaw rather than the markup writer used for the heading, so the
        // agreement text goes out without markup processing.
        Support::Console::WriteRaw(1, text.str());
    } else {
        // The question must not read as if a text had been shown.
        Terminal::WriteMarkupLine("[yellow]The licence agreement text was not found at[/] " +
                                  Markup::Escape(eula.lexically_normal().string()) +
                                  "[yellow]. Read the agreement that came with this package before you answer.[/]");
    }
    // The default is no, so just pressing Enter rejects the agreement.
    return Terminal::AskYesNo("Do you accept the agreement?", false);
}

void Program::LoadFrameworkAndDeployConfig(InstallationOptions& options) {
    // The file is looked for next to the executable, not in the working directory.
    auto path = std::filesystem::path(Support::Paths::ExecutableDirectory()) / "appsettings.json";
    Setup::Core::Services::SetupAppConfig::Apply(options, path.string());
}

namespace {
// Regional settings: an absent name takes the ".ai" defaults or the detected
// value; a present one passes its value unchanged, even empty.
std::optional<InstallFailure> ReadRegionalSettings(const OptionMap& map, InstallationOptions& o) {
    // Uses the base URL set in step 8, after the configuration file was applied.
    bool ai = HostEndsWithAi(o.BaseUrl);
    auto regional = [&](const char* name, const std::string& aiDefault, const std::string& current) {
        if (auto v = Value(map, name)) return *v;
        return ai ? aiDefault : current;
    };
    std::string tz, locale, country, temporal, error;
    // The four values are normalized together into temporaries. On failure no options field
    // changes, and error carries the message. Temporal storage has no ".ai" default.
    if (!RegionalInstallDefaults::TryNormalizeCore(
            RegionalInstallDefaults::HasCultureData(), regional("time-zone", "America/New_York", o.TimeZoneId),
            regional("locale", "en-US", o.Locale), regional("country", "US", o.CountryCode),
            Value(map, "temporal-storage").value_or(o.TemporalStorage), tz, locale, country, temporal, error))
        return Fail("INVALID_REGIONAL_SETTINGS", error);
    o.TimeZoneId = tz;
    o.Locale = locale;
    o.CountryCode = country;
    o.TemporalStorage = temporal;

    return std::nullopt;
}

// The MAIN, the web portal, the host's lock, the web server and the
// service account and unit names.
std::optional<InstallFailure> ReadHostOptions(const OptionMap& map, InstallRun& run) {
    auto& o = run.Options;
    // Trimmed before it is stored; a blank value leaves the configured URL in place.
    if (auto v = NonBlank(map, "main-url")) o.MainInstanceUrl = Trim(*v);
    if (map.contains("skip-federation-register")) o.SkipFederationRegister = true;
    if (auto v = NonBlank(map, "app-bind")) o.AppBind = Trim(*v);
    if (auto v = NonBlank(map, "seed-root")) o.SeedRoot = Trim(*v);

    // The web port accepts 1-65535, while the three ports read through TryResolvePortFlag start at
    // 1024.
    if (auto v = NonBlank(map, "web-port")) {
        auto port = TryParseInt32(*v);
        if (!port || *port < 1 || *port > 65535)
            return Fail("INVALID_PORT", "Invalid --web-port '" + *v + "'. Must be an integer between 1 and 65535.");
        o.Deploy.WebPortalHttpPort = static_cast<int>(*port);
    } else if (o.Deploy.WebPortalHttpPort < 1 || o.Deploy.WebPortalHttpPort > 65535) {
        // A port from the configuration file gets the same range check.
        return Fail("INVALID_PORT", "Invalid Deploy:WebPortalHttpPort '" + std::to_string(o.Deploy.WebPortalHttpPort) +
                                        "' in appsettings.json. Must be an integer between 1 and 65535.");
    }

    // Zero is accepted. A negative or non-integer value is refused, and without the option
    // HostWait keeps its initial value.
    if (auto v = NonBlank(map, "host-wait")) {
        auto seconds = TryParseInt32(*v);
        if (!seconds || *seconds < 0)
            return Fail("INVALID_ARGUMENT", "Invalid --host-wait '" + *v + "'. Must be a whole number of seconds (0 or more).",
                        "INVALID_ARGUMENT");
        run.HostWait = std::chrono::seconds(*seconds);
    }

    // This only switches IIS on; no option here turns it off.
    if (map.contains("iis")) o.Deploy.EnableIis = true;

    // An empty --web-server still reaches NormalizeWebServer, which decides whether it is
    // acceptable.
    if (auto v = Value(map, "web-server")) {
        auto ws = Setup::Core::Install::FrameworkDeployOptions::NormalizeWebServer(*v);
        if (!ws)
            return Fail("INVALID_ARGUMENT", "Invalid --web-server '" + *v + "'. Must be one of: none, nginx.",
                        "INVALID_ARGUMENT");
        o.WebServer = *ws;
    }

    // A given --service-user, even blank, is trimmed and checked. Only when it is absent is the
    // configured account checked, with raw and trimmed both the untrimmed text. That message is
    // then rewritten, e.g. "Invalid Deploy:ServiceUser 'root'. The services..." becomes "...'root'
    // in appsettings.json. The services...".
    if (auto v = Value(map, "service-user")) {
        auto user = Trim(*v);
        if (auto failure = CheckServiceUser(*v, user, "--service-user")) return failure;
        o.Deploy.ServiceUser = user;
    } else if (auto failure = CheckServiceUser(o.Deploy.ServiceUser, o.Deploy.ServiceUser, "Deploy:ServiceUser")) {
        // The account from the configuration file reaches unit files, the
        // polkit rule and chown like one from the command line.
        failure->Message = ReplaceAll(failure->Message, "'. ", "' in appsettings.json. ");
        return failure;
    }
    // Both unit names come only from the configuration file. A blank one passes, and a set one
    // must be a valid unit name.
    for (auto [key, value] : {std::pair<const char*, const std::string*>{"Deploy:ApplicationServiceName",
                                                                          &o.Deploy.ApplicationServiceName},
                              {"Deploy:WorkflowServiceName", &o.Deploy.WorkflowServiceName}}) {
        if (IsBlank(*value) || Setup::Platform::Services::ServiceNameHelper::IsValidUnitName(*value)) continue;
        return Fail("INVALID_ARGUMENT",
                    std::string("Invalid ") + key + " '" + *value +
                        "' in appsettings.json. Expected a systemd unit name ([A-Za-z0-9_][A-Za-z0-9_.:-]*, at most "
                        "247 characters).",
                    "INVALID_ARGUMENT");
    }

    return std::nullopt;
}

// Where the framework and the instance come from, the database and the
// installation type.
std::optional<InstallFailure> ReadSourceOptions(const OptionMap& map, InstallRun& run,
                                                const EnvironmentLookup& environment) {
    auto& o = run.Options;
    // --offline wins when both flags are given, because --online is only looked at otherwise. With
    // neither flag, both settings stay as configured.
    if (map.contains("offline")) {
        o.Offline = true;
        o.AllowOfflineFallback = true;
    } else if (map.contains("online")) {
        o.Offline = false;
        o.AllowOfflineFallback = false;
    }

    if (auto v = NonBlank(map, "payload")) o.PayloadPath = *v;
    if (auto v = NonBlank(map, "template")) o.TemplateDir = *v;
    if (auto v = NonBlank(map, "db-host")) o.DbHost = *v;

    // The connection string holds a password: the reason names only what is
    // missing, never the text itself.
    auto connection = NonBlank(map, "db-connection");
    // The command-line value comes first. The stored environment secret is used only when the
    // option is absent or blank.
    if (!connection) connection = Program::NullIfBlank(environment(Program::DbConnectionVariable));
    if (connection) {
        std::string reason;
        if (!Setup::Core::Install::InstanceProvisioner::TryValidatePostgreSqlConnectionString(*connection, reason))
            return Fail("INVALID_DB_CONNECTION", "Invalid --db-connection / ORVANTIS_DB_CONNECTION: " + reason);
        // Validation sees the untrimmed text; the stored value is trimmed.
        o.DbConnection = Trim(*connection);
    }

    if (auto v = NonBlank(map, "domain")) o.Domain = *v;

    if (auto v = NonBlank(map, "environment")) {
        // It is written into the manifest and the instance's configuration.
        if (!Support::Json::IsValidUtf8(*v))
            return Fail("INVALID_ARGUMENT", "Invalid --environment: the value is not valid UTF-8 text.",
                        "INVALID_ARGUMENT");
        o.Environment = *v;
        run.EnvironmentExplicit = true;
    } else if (run.NonInteractive) {
        // With no --environment, a prompting run keeps the configured type silently. A
        // non-interactive run announces the assumed value to the log and also as a JSON progress
        // line or yellow terminal text.
        std::string text =
            "[assumed] installation type = " + o.Environment + " (override with --environment Test|Development)";
        Logger::Info(text);
        if (run.Json) Program::WriteProgressLine(run.CorrelationId, text);
        else Terminal::WriteMarkupLine("[yellow]" + Markup::Escape(text) + "[/]");
    }

    return std::nullopt;
}

// The ports, then the switches the run goes by.
std::optional<InstallFailure> ReadPortOptions(const OptionMap& map, InstallationOptions& o) {
    // Points at the option fields, so one lambda resolves each port and its explicit flag in
    // place.
    struct PortRow {
        const char* name;
        std::optional<std::string> alias;
        int* port;
        bool* explicitFlag;
    };
    auto resolvePort = [&](const PortRow& row) -> std::optional<InstallFailure> {
        int port = 0;
        bool isExplicit = false;
        std::string message;
        // On failure neither field is touched, and the message from TryResolvePortFlag becomes an
        // INVALID_PORT failure.
        if (!Program::TryResolvePortFlag(map, row.name, row.alias, *row.port, port, message, isExplicit))
            return Fail("INVALID_PORT", message);
        *row.port = port;
        *row.explicitFlag = isExplicit;
        return std::nullopt;
    };
    if (auto f = resolvePort({"app-port", std::nullopt, &o.AppPort, &o.AppPortExplicit})) return f;
    // Step 7 already read the directory; this only records that it was given non-blank.
    if (NonBlank(map, "install-dir")) o.InstallDirExplicit = true;
    if (auto f = resolvePort({"workflow-port", std::nullopt, &o.WorkflowPort, &o.WorkflowPortExplicit})) return f;
    // Both --management-port and --mgmt-port are accepted; the long name wins when both carry
    // values.
    if (auto f = resolvePort({"management-port", std::string("mgmt-port"), &o.MgmtPort, &o.MgmtPortExplicit}))
        return f;

    // Like --force and --overwrite-existing below, this flag only switches its setting on. Without
    // it the configured value stays, so the command line cannot turn it off.
    if (map.contains("skip-services")) o.SkipServices = true;
    // The warning that goes with it is given once the run goes on as a
    // forced reinstall (InstallRun::HoldInstallRoot), never for a run then refused.
    if (map.contains("force") || map.contains("overwrite-existing")) o.Framework.OverwriteExisting = true;
    return std::nullopt;
}
}  // namespace

// The readers run in a fixed order, and the first failure stops the rest, so a bad port is only
// reported once the earlier groups are valid. Fields set by an earlier reader stay set when a
// later one fails.
std::optional<InstallFailure> Program::ReadInstallOptions(const OptionMap& map, InstallRun& run,
                                                          const EnvironmentLookup& environment) {
    if (auto failure = ReadRegionalSettings(map, run.Options)) return failure;
    if (auto failure = ReadHostOptions(map, run)) return failure;
    if (auto failure = ReadSourceOptions(map, run, environment)) return failure;
    return ReadPortOptions(map, run.Options);
}

namespace {
// Steps 7 to 9 of the install command: the first values and the licence
// agreement, the options object, the setup configuration file.
std::optional<InstallFailure> ReadFirstValues(const OptionMap& map, InstallRun& run, bool isMain) {
    // 7: the first values and the licence agreement.
    std::optional<std::string> baseUrl = Value(map, "base-url");
    // An absent --base-url is asked for. A given but empty one skips the prompt and stays empty in
    // step 8, since the localhost default there applies only to none.
    if (!baseUrl) baseUrl = Program::Prompt("Base URL", std::nullopt, run.NonInteractive);
    std::string version = Value(map, "version").value_or("1.0.0");
    std::string installDir = NonBlank(map, "install-dir").value_or("/opt/orvantis");
    std::string instanceName = NonBlank(map, "instance-name").value_or("Default");
    // An absent --mode reaches Normalize as "", so whether that is accepted is up to Normalize.
    std::string modeValue = Value(map, "mode").value_or("");
    auto mode = ModeDefaults::Normalize(modeValue);
    if (!mode) {
        std::vector<std::string> supported(ModeDefaults::Supported.begin(), ModeDefaults::Supported.end());
        return InstallFailure{"INVALID_MODE",
                              "Invalid --mode '" + modeValue + "'. Must be one of: " + Join(supported, ", ") + ".",
                              std::nullopt, std::nullopt};
    }
    // With --accept-eula the agreement is neither shown nor asked. Otherwise a refusal ends the
    // run as EULA_REJECTED.
    if (!map.contains("accept-eula") && !Program::ConfirmEula(run.NonInteractive))
        return InstallFailure{"EULA_REJECTED", InstallTexts::EulaRejected(), std::nullopt, std::nullopt};

    // 8: the options object with the first values.
    auto& o = run.Options;
    // The localhost default applies only when no base URL was obtained at all.
    o.BaseUrl = baseUrl.value_or("http://localhost:5055");
    o.Version = version;
    o.InstallDir = installDir;
    o.InstanceName = instanceName;
    // The role from step 4; the configuration file may still replace it.
    o.IsMainInstance = isMain;
    o.Mode = *mode;

    // 9: the setup configuration file; its mode and role replace the
    // command line's, the options read after it replace the file's.
    Program::LoadFrameworkAndDeployConfig(o);
    // The file's mode gets the command line's check.
    if (o.Mode != *mode) {
        // Normalizing again gives a file's mode the same canonical form as a command-line one. A
        // mode the file leaves unchanged is not checked twice. Control characters are escaped in
        // the message because the text comes from a file.
        auto fromFile = ModeDefaults::Normalize(o.Mode);
        if (!fromFile) {
            std::vector<std::string> supported(ModeDefaults::Supported.begin(), ModeDefaults::Supported.end());
            return InstallFailure{"INVALID_MODE",
                                  "Invalid \"Mode\" '" + Support::Text::EscapeControl(o.Mode) +
                                      "' in the setup configuration file. Must be one of: " + Join(supported, ", ") +
                                      ".",
                                  std::nullopt, std::nullopt};
        }
        o.Mode = *fromFile;
    }
    return std::nullopt;
}
}  // namespace

// The install command: its opening steps, in their fixed order, end every
// bad input with its result code and exit code 2.
int Program::RunInstallAsync(const std::vector<std::string>& args, const OptionMap& map) {
    // Each check below runs only if the ones before it passed. Step 6 refuses a non-root effective
    // user unless --skip-services was given.
    InstallRun run;
    // 1-3: output mode, correlation id, whether the run may prompt.
    run.Json = map.contains("json");
    // A new id for every run; JSON progress lines and warnings carry it.
    run.CorrelationId = Support::NewGuid();
    // Interrupted between children: the run still ends with its record, from
    // its first line on; once the record is out, the run ends with it.
    run.End = std::make_shared<InstallEnd>();
    // Set up before logging starts, so an interrupt from here on ends through GiveInterrupted.
    Support::InterruptHandlerScope interrupted([&](int sig) { return GiveInterrupted(run, sig); });
    StartLogAndTelemetry(map);
    if (!run.Json) Terminal::WriteMarkupLine("[green]Orvantis Setup Bootstrapper[/] (preview)");
    // Unknown options are only warned about, never refused. In JSON mode the warnings are JSON
    // lines tagged with the correlation id.
    WarnUnknownOptions(UnknownOptions(args, false), run.Json ? JsonSink(run.CorrelationId) : TerminalSink());
    // JSON mode always counts as non-interactive, so it never prompts, even on a terminal.
    run.NonInteractive = run.Json || Terminal::StdinIsRedirected();
    // Every early exit below goes through GiveOrInterrupted with a refusal built from its failure.
    auto stop = [&](const InstallFailure& failure) { return GiveOrInterrupted(run, InstallRun::Refusal(failure)); };

    // 4: role.
    bool isMain = true;
    std::string roleError;
    if (!TryResolveIsMainFlag(map, isMain, roleError))
        return stop({"INVALID_ARGUMENT", roleError, "INVALID_ARGUMENT", std::nullopt});

    // 5: what a run without prompts must carry.
    if (run.NonInteractive) {
        // NonBlank here, so an empty --base-url is refused when the run cannot prompt.
        if (!NonBlank(map, "base-url"))
            return stop({"MISSING_ARGUMENT", InstallTexts::BaseUrlRequired(), std::nullopt, std::nullopt});
        if (!map.contains("accept-eula"))
            return stop({"EULA_REQUIRED", InstallTexts::EulaRequired(), std::nullopt, std::nullopt});
        // A secondary needs both its instance name and the MAIN's URL. All missing names are
        // reported together, e.g. "--instance-name" and "--main-url".
        if (!isMain) {
            std::vector<std::string> missing;
            if (!NonBlank(map, "instance-name")) missing.emplace_back("--instance-name");
            if (!NonBlank(map, "main-url")) missing.emplace_back("--main-url");
            if (!missing.empty())
                return stop({"MISSING_ARGUMENT", InstallTexts::SecondaryRequires(missing), "MISSING_ARGUMENT", false});
        }
    }

    // 6: root, unless no services are registered.
    if (!map.contains("skip-services") && ::geteuid() != 0)
        return stop({"NOT_ELEVATED", InstallTexts::NotElevated(), "NOT_ELEVATED", std::nullopt});

    // 7-9: the first values, the licence agreement, the configuration file.
    if (auto failure = ReadFirstValues(map, run, isMain)) return stop(*failure);

    // 10: regional settings and the remaining options.
    if (auto failure = ReadInstallOptions(map, run, ProcessEnvironment)) return stop(*failure);

    // Reached only once every option check has passed.
    return RunValidatedInstall(run);
}

ResultPortsRecord Program::DescribePorts(const InstallationOptions& options) {
    // The three ports in application, workflow, management order.
    return ResultPortsRecord{options.AppPort, options.WorkflowPort, options.MgmtPort};
}

std::string Program::DescribeFederationStatus(const InstallationOptions& options, bool success,
                                              const std::optional<std::string>& failureCode) {
    // A main instance reports "n/a", and a skipped registration "skipped", before any failure is
    // considered.
    if (options.IsMainInstance) return "n/a";
    if (options.SkipFederationRegister) return "skipped";
    // An interrupted install reports what the registration step recorded;
    // before the registration was sent, it did not take place; once it was
    // sent (and the manifest says so), an answer that never came is no
    // registration this run can vouch for.
    if (failureCode == "INSTALL_INTERRUPTED") {
        // A status other than "not-applicable" is reported as recorded.
        if (options.FederationStatus != "not-applicable") return options.FederationStatus;
        return options.FederationRegisterStarted ? "failed" : "skipped";
    }
    // Example: a successful secondary run whose recorded status is neither "failed" nor "skipped"
    // reports "pending".
    if (!success || failureCode == "FEDERATION_REGISTER_FAILED" || options.FederationStatus == "failed")
        return "failed";
    if (options.FederationStatus == "skipped") return "skipped";
    return "pending";
}

std::string Program::DescribeInputErrors(const std::vector<Setup::Core::Input::InstallInputError>* errors) {
    if (!errors || errors->empty()) return "The supplied installation values are not valid.";
    if (errors->size() == 1) return errors->front().Message;
    std::vector<std::string> sentences;
    // Example: "Port taken" and "Bad name." give "Port taken. Bad name.". A single error is
    // returned as is, with no full stop added.
    for (const auto& e : *errors) sentences.push_back(EndsWith(e.Message, ".") ? e.Message : e.Message + ".");
    return Join(sentences, " ");
}

// A blank URL gives none; any other is shown in DisplayUrl's form.
std::optional<std::string> Program::ShownMainInstanceUrl(const InstallationOptions& options) {
    auto url = NullIfBlank(options.MainInstanceUrl);
    if (!url) return std::nullopt;
    return Support::Http::DisplayUrl(*url);
}

// The rest of the install run once every option is valid, phase by phase.
int Program::RunValidatedInstall(InstallRun& run) {
    // The phases are called one after another in this fixed order, and the lambda returns whatever
    // ReportOutcome gives.
    return RunPhases(run, [&] {
        run.TakeHostTurn();
        run.ResolveInputs();
        run.CheckResolved();
        run.SettleExisting();
        run.HoldRootAndNote();
        run.WireRoad();
        run.RunRoad();
        return run.ReportOutcome();
    });
}

}  // namespace Setup::Bootstrapper
