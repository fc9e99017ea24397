#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "Setup.Bootstrapper/ConsoleInputSource.h"
#include "Setup.Bootstrapper/InstallTexts.h"
#include "Setup.Bootstrapper/Program.h"
#include "Setup.Bootstrapper/Telemetry/SetupTelemetry.h"
#include "Setup.Bootstrapper/Terminal.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Support/Http/HttpClient.h"
#include "Setup.Core/Input/ExistingInstallProbe.h"
#include "Setup.Core/Input/InstallInputResolver.h"
#include "Setup.Core/Input/InstalledServicePortInventory.h"
#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"
#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Install/Root/UnfinishedInstall.h"
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Core/Logging/Logger.h"
#include "Setup.Core/Services/InstallLogTee.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Core/Input/ModeDefaults.h"
#include "Setup.Core/Input/RegionalInstallDefaults.h"
#include "Setup.Core/Services/SetupAppConfig.h"
#include "Setup.Core/Install/Deploy/FrameworkDeployer.h"
#include "Setup.Platform/HostPaths.h"
#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Console.h"
#include "Support/Error.h"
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
    return it->second;
}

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

const char* AccountPattern = "([A-Za-z_][A-Za-z0-9_.-]*, at most 32 characters)";

// The service account checks: shape, then no superuser. source names the
// option or configuration key in the message.
std::optional<InstallFailure> CheckServiceUser(const std::string& raw, const std::string& trimmed,
                                               const std::string& source) {
    if (!Program::IsValidPosixAccountName(trimmed))
        return InstallFailure{"INVALID_ARGUMENT",
                              "Invalid " + source + " '" + raw + "'. Expected a local account name " + AccountPattern +
                                  ".",
                              "INVALID_ARGUMENT", std::nullopt};
    if (Program::IsSuperuserAccount(trimmed))
        return InstallFailure{"INVALID_ARGUMENT",
                              "Invalid " + source + " '" + raw +
                                  "'. The services must not run as root or as any account with user id 0; "
                                  "name an unprivileged local account.",
                              "INVALID_ARGUMENT", std::nullopt};
    return std::nullopt;
}

std::optional<InstallFailure> Fail(const std::string& code, const std::string& message,
                                   std::optional<std::string> failureCode = std::nullopt,
                                   std::optional<bool> isMain = std::nullopt) {
    return InstallFailure{code, message, std::move(failureCode), isMain};
}

std::optional<std::string> ProcessEnvironment(const std::string& name) {
    // The secrets are no longer in the environment: Main took them out.
    if (name == Program::DbConnectionVariable) return Program::TakeEnvironmentSecrets().DbConnection;
    if (name == Program::InstanceStoreTokenVariable) return Program::TakeEnvironmentSecrets().InstanceStoreToken;
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}
}  // namespace

bool Program::TryResolveIsMainFlag(const OptionMap& map, bool& isMain, std::string& error) {
    isMain = true;
    error.clear();
    bool main = map.contains("main"), secondary = map.contains("secondary");
    if (main && secondary) {
        error = "--main and --secondary cannot be used together.";
        return false;
    }
    if (auto raw = NonBlank(map, "is-main")) {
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
    if (secondary) isMain = false;
    return true;
}

bool Program::TryResolvePortFlag(const OptionMap& map, const std::string& name, const std::optional<std::string>& alias,
                                 int current, int& port, std::string& error, bool& explicitFlag) {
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

std::optional<std::string> Program::NullIfBlank(const std::optional<std::string>& value) {
    if (!value || IsBlank(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> Program::Prompt(const std::string& label, const std::optional<std::string>& defaultValue,
                                           bool nonInteractive) {
    if (nonInteractive || Terminal::StdinIsRedirected()) return defaultValue;
    std::string fallback = defaultValue.value_or("");
    auto answer = Terminal::AskText(label + ":", fallback);
    if (!answer || answer->empty()) return fallback;
    return answer;
}

bool Program::ConfirmEula(bool nonInteractive) {
    if (nonInteractive || Terminal::StdinIsRedirected()) return false;
    std::filesystem::path eula =
        std::filesystem::path(Support::Paths::ExecutableDirectory()) / ".." / ".." / ".." / "packaging" / "EULA.txt";
    if (std::filesystem::exists(eula)) {
        std::ifstream in(eula, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot read the licence agreement " + eula.string());
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) throw std::runtime_error("Cannot read the licence agreement " + eula.string());
        Terminal::WriteMarkup("[yellow]License Agreement:[/]\n");
        Support::Console::WriteRaw(1, text.str());
    } else {
        // The question must not read as if a text had been shown.
        Terminal::WriteMarkupLine("[yellow]The licence agreement text was not found at[/] " +
                                  Markup::Escape(eula.lexically_normal().string()) +
                                  "[yellow]. Read the agreement that came with this package before you answer.[/]");
    }
    return Terminal::AskYesNo("Do you accept the agreement?", false);
}

void Program::LoadFrameworkAndDeployConfig(InstallationOptions& options) {
    auto path = std::filesystem::path(Support::Paths::ExecutableDirectory()) / "appsettings.json";
    Setup::Core::Services::SetupAppConfig::Apply(options, path.string());
}

void Program::WriteInstallFailure(bool json, const std::string& correlationId, const InstallFailure& failure,
                                  bool log) {
    WriteResult(json, correlationId, false, failure.Code, failure.Message, std::nullopt, std::nullopt, failure.IsMain,
                std::nullopt, std::nullopt, failure.FailureCode, std::nullopt);
    WriteFatal(failure.Code, failure.Message, correlationId, json);
    // The daily log the failure block points to says why the run stopped.
    if (log) LogStop("Install stopped (" + failure.Code + "): " + failure.Message);
}

std::optional<InstallFailure> Program::ReadInstallOptions(const OptionMap& map, InstallRun& run,
                                                          const EnvironmentLookup& environment) {
    auto& o = run.Options;

    // Regional settings: an absent name takes the ".ai" defaults or the
    // detected value; a present one passes its value unchanged, even empty.
    bool ai = HostEndsWithAi(o.BaseUrl);
    auto regional = [&](const char* name, const std::string& aiDefault, const std::string& current) {
        if (auto v = Value(map, name)) return *v;
        return ai ? aiDefault : current;
    };
    std::string tz, locale, country, temporal, error;
    if (!RegionalInstallDefaults::TryNormalizeCore(
            RegionalInstallDefaults::HasCultureData(), regional("time-zone", "America/New_York", o.TimeZoneId),
            regional("locale", "en-US", o.Locale), regional("country", "US", o.CountryCode),
            Value(map, "temporal-storage").value_or(o.TemporalStorage), tz, locale, country, temporal, error))
        return Fail("INVALID_REGIONAL_SETTINGS", error);
    o.TimeZoneId = tz;
    o.Locale = locale;
    o.CountryCode = country;
    o.TemporalStorage = temporal;

    if (auto v = NonBlank(map, "main-url")) o.MainInstanceUrl = Trim(*v);
    if (map.contains("skip-federation-register")) o.SkipFederationRegister = true;
    if (auto v = NonBlank(map, "app-bind")) o.AppBind = Trim(*v);
    if (auto v = NonBlank(map, "seed-root")) o.SeedRoot = Trim(*v);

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

    if (auto v = NonBlank(map, "host-wait")) {
        auto seconds = TryParseInt32(*v);
        if (!seconds || *seconds < 0)
            return Fail("INVALID_ARGUMENT", "Invalid --host-wait '" + *v + "'. Must be a whole number of seconds (0 or more).",
                        "INVALID_ARGUMENT");
        run.HostWait = std::chrono::seconds(*seconds);
    }

    if (map.contains("iis")) o.Deploy.EnableIis = true;

    if (auto v = Value(map, "web-server")) {
        auto ws = Setup::Core::Install::FrameworkDeployOptions::NormalizeWebServer(*v);
        if (!ws)
            return Fail("INVALID_ARGUMENT", "Invalid --web-server '" + *v + "'. Must be one of: none, nginx.",
                        "INVALID_ARGUMENT");
        o.WebServer = *ws;
    }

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
    if (!connection) connection = NullIfBlank(environment(DbConnectionVariable));
    if (connection) {
        std::string reason;
        if (!Setup::Core::Install::InstanceProvisioner::TryValidatePostgreSqlConnectionString(*connection, reason))
            return Fail("INVALID_DB_CONNECTION", "Invalid --db-connection / ORVANTIS_DB_CONNECTION: " + reason);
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
        std::string text =
            "[assumed] installation type = " + o.Environment + " (override with --environment Test|Development)";
        Logger::Info(text);
        if (run.Json) WriteProgressLine(run.CorrelationId, text);
        else Terminal::WriteMarkupLine("[yellow]" + Markup::Escape(text) + "[/]");
    }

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
        if (!TryResolvePortFlag(map, row.name, row.alias, *row.port, port, message, isExplicit))
            return Fail("INVALID_PORT", message);
        *row.port = port;
        *row.explicitFlag = isExplicit;
        return std::nullopt;
    };
    if (auto f = resolvePort({"app-port", std::nullopt, &o.AppPort, &o.AppPortExplicit})) return f;
    if (NonBlank(map, "install-dir")) o.InstallDirExplicit = true;
    if (auto f = resolvePort({"workflow-port", std::nullopt, &o.WorkflowPort, &o.WorkflowPortExplicit})) return f;
    if (auto f = resolvePort({"management-port", std::string("mgmt-port"), &o.MgmtPort, &o.MgmtPortExplicit}))
        return f;

    if (map.contains("skip-services")) o.SkipServices = true;
    // The warning that goes with it is given once the run goes on as a
    // forced reinstall (RunValidatedInstall), never for a run then refused.
    if (map.contains("force") || map.contains("overwrite-existing")) o.Framework.OverwriteExisting = true;
    return std::nullopt;
}

// What an install has planned and opened so far: the interrupt handler's
// thread reads it while the run's own thread goes on, so it is kept behind
// one lock.
struct InstallEnd {
    std::mutex Gate;
    // The record fields of the planned install, once its inputs are resolved.
    std::optional<bool> IsMain;
    std::optional<ResultPortsRecord> Ports;
    std::optional<std::string> MainUrl, FederationStatus;
    // The per-install log, once the road opened it.
    std::shared_ptr<Setup::Core::Services::InstallLogTee> Log;
    std::string LogPath;
    // The run holds its install root: it may have written there.
    bool RootHeld = false;
    // An install of the instance is there already: until the run holds its
    // root, that install is as it was.
    bool ExistingFound = false;
};

namespace {
// The install log's last line: the run's result code and the first line of
// its message (a longer report stands above it in the log, line by line).
std::string OutcomeLine(const std::string& code, const std::string& message) {
    const std::string first = Trim(message.substr(0, message.find('\n')));
    return "=== Install end: " + code + (first.empty() ? std::string() : " - " + first) + " ===";
}

// How far the run got: its root held (taken before the first write) or the
// road's install log opened (right before its first checkpoint).
InstallTexts::Written HowFar(InstallEnd& end) {
    std::lock_guard lock(end.Gate);
    if (end.Log) return InstallTexts::Written::Begun;
    if (end.RootHeld) return InstallTexts::Written::Perhaps;
    return end.ExistingFound ? InstallTexts::Written::NothingOverExisting : InstallTexts::Written::Nothing;
}

// Ends the install log, when one was opened, with the run's outcome.
void CloseInstallLog(InstallEnd& end, const std::string& code, const std::string& message) {
    std::shared_ptr<Setup::Core::Services::InstallLogTee> log;
    {
        std::lock_guard lock(end.Gate);
        log = end.Log;
    }
    if (log) log->Close(OutcomeLine(code, message));
}

// Result record with the planned install's fields, failure block naming the
// install log, the install log's last line and the daily log's: how an
// install that stopped after its inputs were resolved ends. False, with
// nothing written, when the run's outcome was given already.
bool GiveInstallFailure(const InstallRun& run, const std::string& code, const std::string& message) {
    InstallEnd& end = *run.End;
    std::optional<bool> isMain;
    std::optional<ResultPortsRecord> ports;
    std::optional<std::string> mainUrl, federation;
    std::string logPath;
    {
        std::lock_guard lock(end.Gate);
        isMain = end.IsMain;
        ports = end.Ports;
        mainUrl = end.MainUrl;
        federation = end.FederationStatus;
        logPath = end.LogPath;
    }
    if (!Program::WriteResult(run.Json, run.CorrelationId, false, code, message, std::nullopt, std::nullopt, isMain,
                              ports, mainUrl, code, federation))
        return false;
    Program::WriteFatal(code, message, run.CorrelationId, run.Json, logPath);
    CloseInstallLog(end, code, message);
    return true;
}
}  // namespace

// The install command: its opening steps, in their fixed order, end every
// bad input with its result code and exit code 2.
int Program::RunInstallAsync(const std::vector<std::string>& args, const OptionMap& map) {
    InstallRun run;
    // 1-3: output mode, correlation id, whether the run may prompt.
    run.Json = map.contains("json");
    if (!run.Json) Terminal::WriteMarkupLine("[green]Orvantis Setup Bootstrapper[/] (preview)");
    run.CorrelationId = Support::NewGuid();
    WarnUnknownOptions(UnknownOptions(args, false), run.Json ? JsonSink(run.CorrelationId) : TerminalSink());
    run.NonInteractive = run.Json || Terminal::StdinIsRedirected();
    auto stop = [&](const InstallFailure& failure) {
        WriteInstallFailure(run.Json, run.CorrelationId, failure);
        return 2;
    };
    // Interrupted between children: the run still ends with its record;
    // once the record is out, the run ends with it.
    run.End = std::make_shared<InstallEnd>();
    Support::InterruptHandlerScope interrupted([&](int sig) {
        const std::string message = InstallTexts::Interrupted(sig, {}, HowFar(*run.End));
        if (!GiveInstallFailure(run, "INSTALL_INTERRUPTED", message)) return false;
        LogStop(message);
        return true;
    });

    // 4: role.
    bool isMain = true;
    std::string roleError;
    if (!TryResolveIsMainFlag(map, isMain, roleError))
        return stop({"INVALID_ARGUMENT", roleError, "INVALID_ARGUMENT", std::nullopt});

    // 5: what a run without prompts must carry.
    if (run.NonInteractive) {
        if (!NonBlank(map, "base-url"))
            return stop({"MISSING_ARGUMENT", InstallTexts::BaseUrlRequired(), std::nullopt, std::nullopt});
        if (!map.contains("accept-eula"))
            return stop({"EULA_REQUIRED", InstallTexts::EulaRequired(), std::nullopt, std::nullopt});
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

    // 7: the first values and the licence agreement.
    std::optional<std::string> baseUrl = Value(map, "base-url");
    if (!baseUrl) baseUrl = Prompt("Base URL", std::nullopt, run.NonInteractive);
    std::string version = Value(map, "version").value_or("1.0.0");
    std::string installDir = NonBlank(map, "install-dir").value_or("/opt/orvantis");
    std::string instanceName = NonBlank(map, "instance-name").value_or("Default");
    std::string modeValue = Value(map, "mode").value_or("");
    auto mode = ModeDefaults::Normalize(modeValue);
    if (!mode) {
        std::vector<std::string> supported(ModeDefaults::Supported.begin(), ModeDefaults::Supported.end());
        return stop({"INVALID_MODE", "Invalid --mode '" + modeValue + "'. Must be one of: " + Join(supported, ", ") + ".",
                     std::nullopt, std::nullopt});
    }
    if (!map.contains("accept-eula") && !ConfirmEula(run.NonInteractive))
        return stop({"EULA_REJECTED", InstallTexts::EulaRejected(), std::nullopt, std::nullopt});

    // 8: the options object with the first values.
    auto& o = run.Options;
    o.BaseUrl = baseUrl.value_or("http://localhost:5055");
    o.Version = version;
    o.InstallDir = installDir;
    o.InstanceName = instanceName;
    o.IsMainInstance = isMain;
    o.Mode = *mode;

    // 9: the setup configuration file; its mode and role replace the
    // command line's, the options read after it replace the file's.
    LoadFrameworkAndDeployConfig(o);
    // The file's mode gets the command line's check.
    if (o.Mode != *mode) {
        auto fromFile = ModeDefaults::Normalize(o.Mode);
        if (!fromFile) {
            std::vector<std::string> supported(ModeDefaults::Supported.begin(), ModeDefaults::Supported.end());
            return stop({"INVALID_MODE",
                         "Invalid \"Mode\" '" + Support::Text::EscapeControl(o.Mode) +
                             "' in the setup configuration file. Must be one of: " + Join(supported, ", ") + ".",
                         std::nullopt, std::nullopt});
        }
        o.Mode = *fromFile;
    }

    // 10: regional settings and the remaining options.
    if (auto failure = ReadInstallOptions(map, run, ProcessEnvironment)) return stop(*failure);

    return RunValidatedInstall(run);
}

ResultPortsRecord Program::DescribePorts(const InstallationOptions& options) {
    return ResultPortsRecord{options.AppPort, options.WorkflowPort, options.MgmtPort};
}

std::string Program::DescribeFederationStatus(const InstallationOptions& options, bool success,
                                              const std::optional<std::string>& failureCode) {
    if (options.IsMainInstance) return "n/a";
    if (options.SkipFederationRegister) return "skipped";
    // An interrupted install reports what the registration step recorded;
    // before the registration was sent, it did not take place; once it was
    // sent (and the manifest says so), an answer that never came is no
    // registration this run can vouch for.
    if (failureCode == "INSTALL_INTERRUPTED") {
        if (options.FederationStatus != "not-applicable") return options.FederationStatus;
        return options.FederationRegisterStarted ? "failed" : "skipped";
    }
    if (!success || failureCode == "FEDERATION_REGISTER_FAILED" || options.FederationStatus == "failed")
        return "failed";
    if (options.FederationStatus == "skipped") return "skipped";
    return "pending";
}

std::string Program::DescribeInputErrors(const std::vector<Setup::Core::Input::InstallInputError>* errors) {
    if (!errors || errors->empty()) return "The supplied installation values are not valid.";
    if (errors->size() == 1) return errors->front().Message;
    std::vector<std::string> sentences;
    for (const auto& e : *errors) sentences.push_back(EndsWith(e.Message, ".") ? e.Message : e.Message + ".");
    return Join(sentences, " ");
}

std::optional<std::string> Program::ShownMainInstanceUrl(const InstallationOptions& options) {
    auto url = NullIfBlank(options.MainInstanceUrl);
    if (!url) return std::nullopt;
    return Support::Http::DisplayUrl(*url);
}

namespace {
// The instance appeared while this run waited for the install root.
struct InstalledMeanwhile : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The host's install lock cannot be taken, though this run may write there.
struct HostLockUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The terminal's questions of a run that may hold the host's install lock:
// a person may take their time, so a question asked under the lock lets it
// go while it waits for the answer (installs into other roots go on
// meanwhile) and takes it back once answered. What the run found and planned
// before is then out of date: LetGo tells whether that happened.
class HostFreeQuestions final : public Setup::Core::Input::IInstallInputSource {
public:
    // letGo: gives the lock up, true when it was held; takeBack: takes it
    // again (waiting as the first take does).
    HostFreeQuestions(IInstallInputSource& terminal, std::function<bool()> letGo, std::function<void()> takeBack)
        : terminal_(terminal), letGo_(std::move(letGo)), takeBack_(std::move(takeBack)) {}
    bool CanPrompt() const override { return terminal_.CanPrompt(); }
    std::string Ask(const std::string& label, const std::optional<std::string>& defaultValue) override {
        return Unheld([&] { return terminal_.Ask(label, defaultValue); });
    }
    bool Confirm(const std::string& label, bool defaultValue) override {
        return Unheld([&] { return terminal_.Confirm(label, defaultValue); });
    }
    // Whether a question let the lock go since the last call.
    bool LetGo() { return std::exchange(wasLetGo_, false); }

private:
    template <class Question>
    auto Unheld(const Question& question) -> decltype(question()) {
        if (!terminal_.CanPrompt() || !letGo_()) return Answered(question());
        wasLetGo_ = true;
        auto answer = Answered(question());
        takeBack_();
        return answer;
    }
    // A line read once a termination signal arrived (the Enter typed after a
    // Ctrl-C) is no answer: the interrupt handler ends the run with the
    // record of how far it got, and this thread waits for that rather than
    // act on the line (a "no" taken from it would end the run as declined).
    template <class Answer>
    static Answer Answered(Answer answer) {
        for (int i = 0; i < 600 && Support::ReceivedTerminationSignal(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return answer;
    }
    IInstallInputSource& terminal_;
    std::function<bool()> letGo_;
    std::function<void()> takeBack_;
    bool wasLetGo_ = false;
};
}  // namespace

// The rest of the install run once every option is valid.
int Program::RunValidatedInstall(InstallRun& run) {
    using namespace Setup::Core::Input;
    auto& o = run.Options;
    const auto progress = run.Json ? JsonSink(run.CorrelationId) : TerminalSink();
    ConsoleInputSource source(run.NonInteractive);

    // One run per install root, and ports and unit names are host-wide: the
    // host's install lock is taken once the questions every run asks are
    // answered, before an existing install is looked for and ports are
    // planned, and held until the result record is out. A question at the
    // terminal after that (a port asked again, the reinstall question) lets
    // it go until answered (HostFreeQuestions); what was found and planned
    // is then looked at again. A run waits for it as long as the holder runs
    // (or up to --host-wait, then RUN_IN_PROGRESS); a holder on the same
    // root, like the root's own lock, only 10 s.
    // The install directory as the operator gave it: what texts name.
    const auto shownDir = [&] { return o.InstallDirShown.empty() ? o.InstallDir : o.InstallDirShown; };
    // The root, judged again once the run held it, is another user's.
    auto rootRefused = [&](const Setup::Core::Install::UntrustedInstallRootError& e) {
        const std::string code = Setup::Core::Install::InstallRootRefusalCode(e.Why());
        const std::string message =
            Setup::Core::Install::UntrustedInstallRootMessage(Support::Text::EscapeControl(shownDir()), e.Why());
        WriteInstallFailure(run.Json, run.CorrelationId, {code, message, code, o.IsMainInstance});
        return 2;
    };
    auto lockFailed = [&](const std::exception& e) {
        if (const auto* foreign = dynamic_cast<const Setup::Core::Install::UntrustedInstallRootError*>(&e))
            return rootRefused(*foreign);
        const auto* held = dynamic_cast<const Setup::Core::Install::InstallRootBusy*>(&e);
        const bool busy = held != nullptr;
        const std::string code = busy ? "RUN_IN_PROGRESS" : "INSTALL_ERROR";
        // A run on another root says itself what to do; one on this root is
        // told here.
        const std::string message =
            !busy ? "The install root cannot be locked for this run: " + std::string(e.what())
            : dynamic_cast<const Setup::Core::Install::HostInstallBusy*>(&e)
                ? std::string(e.what())
                : InstallTexts::RootInUse(held->Root(), held->Holder());
        WriteResult(run.Json, run.CorrelationId, false, code, message, std::nullopt, std::nullopt, o.IsMainInstance,
                    std::nullopt, std::nullopt, code, std::nullopt);
        WriteFatal(code, message, run.CorrelationId, run.Json);
        Logger::Error(message);
        return busy ? 2 : 1;
    };
    Setup::Core::Install::InstallRootLock hostLock;
    bool unguarded = false;  // this run may not write where the lock is
    auto holdHost = [&] {
        if (hostLock.Held() || unguarded) return;
        try {
            hostLock = Setup::Core::Install::InstallRootLock::AcquireHost(
                o.InstallDir, run.HostWait,
                [&](std::optional<long> holder, const std::string& root, Setup::Core::Install::HostWork work) {
                    const std::string line = InstallTexts::WaitingForAnotherRun(
                        holder, root, work,
                        !root.empty() && Setup::Core::Install::InstallRootLock::SameRoot(root, o.InstallDir),
                        run.HostWait ? std::optional<long long>(run.HostWait->count()) : std::nullopt);
                    Logger::Info(line);
                    progress(line);
                });
        } catch (const Setup::Core::Install::InstallRootBusy&) {
            throw;
        } catch (const std::system_error& e) {
            // Only a run without the right to write the host's run directory
            // (not root, --skip-services) goes on unguarded; whatever else
            // keeps the lock from being taken stops the run before it plans.
            const int error = e.code().value();
            if (e.code().category() != std::generic_category() ||
                (error != EACCES && error != EPERM && error != EROFS))
                throw HostLockUnavailable(e.what());
            unguarded = true;
            Logger::Warn(std::string("The host's install lock could not be taken: ") + e.what());
        } catch (const std::exception& e) {
            throw HostLockUnavailable(e.what());
        }
    };

    HostFreeQuestions questions(
        source,
        [&, told = false]() mutable {
            if (!hostLock.Held()) return false;
            hostLock.Release();
            // Said once: every later question lets it go the same way.
            if (!std::exchange(told, true))
                Logger::Info("The host's install lock is let go while a question waits for its answer.");
            return true;
        },
        holdHost);

    // Input resolution reports through the run's sink: a MAIN address
    // switched by discovery or a default port moved is the operator's to see.
    // What was found of an existing install and the ports others reserve
    // are shown once: looked at again (after a question, or as the
    // resolver's steps each look), they are shown only where they changed.
    // An existing install is logged when it is found (the log line is what
    // the terminal shows of it; machine output keeps its progress record).
    std::set<std::string> shownOnce, loggedExisting;
    auto logExisting = [&](const ExistingInstall& existing) {
        if (loggedExisting.insert(existing.Describe()).second) Logger::Info(existing.Describe());
    };
    // Planning's lines go to out (the terminal, or, once the road has opened
    // it, the install log as well), each shown once as said above.
    const auto planningTo = [&](const Support::ProgressSink& out) -> Support::ProgressSink {
        return [&, out](const std::string& line) {
            const bool existing = line.starts_with("[input] Existing install ");
            if (existing && !run.Json) return;
            // The ports this instance's own manifest reserves are the ones a
            // reinstall keeps: only other installations' are worth a line.
            const InstalledPortReservation own{.InstallRoot = o.InstallDir, .InstanceName = o.InstanceName};
            if (line.starts_with("[ports] " + own.Holder() + " reserves ")) return;
            // A port accepted as this installation's, and one moved, are named
            // once, however often the run plans (a reinstall plans again once
            // its old hosts are stopped).
            const bool onceOnly = existing || line.starts_with("[ports] ") || line.starts_with("[warn] [ports] ") ||
                                  line.find(" is in use but belongs to this installation (") != std::string::npos ||
                                  line.find(" and no port was requested, so this instance takes ") != std::string::npos;
            if (onceOnly && !shownOnce.insert(line).second) return;
            out(line);
        };
    };
    const Support::ProgressSink planning = planningTo(progress);
    std::vector<InstallInputError> errors;
    // What the resolver finds of an existing install is kept for the check
    // below (asking the service manager again costs a listing).
    struct Detected {
        std::string InstallDir, InstanceName;
        std::optional<ExistingInstall> Existing;
    };
    std::optional<Detected> detected;
    InstallInputResolver::Collaborators with;
    with.DetectExisting = [&](const std::string& installDir, const std::string& instanceName) {
        holdHost();
        // Judged again before a manifest there is read: another user may
        // have made the root while this run waited.
        if (const auto untrusted = Setup::Core::Install::UntrustedInstallRoot(installDir))
            throw Setup::Core::Install::UntrustedInstallRootError(*untrusted);
        detected = Detected{installDir, instanceName, ExistingInstallProbe::Detect(installDir, instanceName)};
        if (detected->Existing) logExisting(*detected->Existing);
        return detected->Existing;
    };
    with.PlanPorts = [&, plan = with.PlanPorts](InstallationOptions& options, IInstallInputSource& asked,
                                                std::vector<InstallInputError>& planErrors,
                                                const Support::ProgressSink& planProgress) {
        holdHost();
        return plan(options, asked, planErrors, planProgress);
    };
    with.PlanAgain = [&] { return questions.LetGo(); };
    // A lock this run cannot take while it may write where the lock is
    // stops it before it plans; one held by another run past its wait ends
    // it as RUN_IN_PROGRESS.
    auto hostLockFailed = [&](const HostLockUnavailable& e) {
        const std::string path = std::string(Setup::Platform::HostPaths::HostInstallLockDirectory) + "/" +
                                 std::string(Setup::Platform::HostPaths::HostInstallLockName);
        // The remedy first: the failure block keeps the message's start.
        const std::string message = "The host's install lock " + path +
                                    " cannot be taken, and no install plans its ports without it: remove what is "
                                    "at that path, then run setup again (" + e.what() + ").";
        WriteResult(run.Json, run.CorrelationId, false, "INSTALL_ERROR", message, std::nullopt, std::nullopt,
                    o.IsMainInstance, std::nullopt, std::nullopt, "INSTALL_ERROR", std::nullopt);
        WriteFatal("INSTALL_ERROR", message, run.CorrelationId, run.Json);
        Logger::Error(message);
        return 1;
    };
    auto inputsRejected = [&](const std::vector<InstallInputError>& rejected) {
        const std::string code = rejected.front().Code;
        const std::string message = DescribeInputErrors(&rejected);
        WriteResult(run.Json, run.CorrelationId, false, code, message, std::nullopt, std::nullopt, o.IsMainInstance,
                    std::nullopt, std::nullopt, code, std::nullopt);
        WriteFatal(code, message, run.CorrelationId, run.Json);
        Logger::Error("Install inputs rejected (" + code + "): " + message);
        return 2;
    };
    // A step that takes (or takes back) the host's lock: the exit code when
    // the lock stopped the run.
    auto underHost = [&](const std::function<void()>& step) -> std::optional<int> {
        try {
            step();
        } catch (const Setup::Core::Install::InstallRootBusy& e) {
            return lockFailed(e);
        } catch (const HostLockUnavailable& e) {
            return hostLockFailed(e);
        } catch (const Setup::Core::Install::UntrustedInstallRootError& e) {
            return rootRefused(e);
        }
        return std::nullopt;
    };
    // The install's own stop before the road, with nothing written.
    auto stoppedBeforeTheRoad = [&](const std::exception& e) {
        {
            std::lock_guard lock(run.End->Gate);
            run.End->IsMain = o.IsMainInstance;
            run.End->Ports = DescribePorts(o);
            run.End->FederationStatus = DescribeFederationStatus(o, false, "INSTALL_ERROR");
        }
        if (!GiveInstallFailure(run, "INSTALL_ERROR", e.what())) return 128 + Support::ReceivedTerminationSignal();
        LogStop(std::string("Install failed: ") + e.what());
        return 1;
    };
    bool resolved = false;
    try {
        if (const auto stopped = underHost([&] {
                resolved = InstallInputResolver::Resolve(&o, &questions, errors, planning, run.EnvironmentExplicit,
                                                         nullptr, with);
                if (resolved) holdHost();
            }))
            return *stopped;
    } catch (const Setup::Core::Errors::InstallationAbortedException& e) {
        // An offline payload that cannot serve.
        return stoppedBeforeTheRoad(e);
    }
    if (!resolved) return inputsRejected(errors);

    const bool sameTarget = detected && detected->InstallDir == o.InstallDir && detected->InstanceName == o.InstanceName;
    const auto found = sameTarget ? detected->Existing : ExistingInstallProbe::Detect(o.InstallDir, o.InstanceName);
    // The checks of the resolved inputs (the stop they give, none when they
    // pass); run again once the host's lock was let go for the reinstall
    // question, and once a reinstall planned its ports again, when others may
    // have changed the host. The plan is logged (and kept for the record)
    // when it is new.
    std::string loggedPorts;
    auto refusal = [&]() -> std::optional<InstallFailure> {
        // Units are host-wide by name: those of another root are never taken
        // over, whatever --force or the terminal's answer says.
        if (found && found->ServicesInOtherRoot())
            return InstallFailure{"INSTANCE_NAME_IN_USE",
                                  InstallTexts::InstanceNameInUse(o.InstanceName, *found->ServicesRoot),
                                  "INSTANCE_NAME_IN_USE", o.IsMainInstance};

        // A home standing where the service account's would be, with no
        // account: nothing is made over it, and nothing there is removed.
        if (const auto refusal = Setup::Core::Install::FrameworkDeployer::ServiceAccountRefusal(
                o.InstallDir, o.InstanceName, o.Deploy.ServiceUser))
            return InstallFailure{"SERVICE_USER_HOME_IN_USE", *refusal, "SERVICE_USER_HOME_IN_USE", o.IsMainInstance};

        const std::string ports =
            std::to_string(o.AppPort) + "/" + std::to_string(o.WorkflowPort) + "/" + std::to_string(o.MgmtPort);
        if (ports != loggedPorts) {
            loggedPorts = ports;
            Logger::Info("Inputs resolved: dir=" + o.InstallDir + ", instance=" + o.InstanceName +
                         ", isMain=" + (o.IsMainInstance ? "True" : "False") + ", ports=" + ports +
                         ", mainUrl=" + ShownMainInstanceUrl(o).value_or("-"));
            if (run.End) {
                std::lock_guard lock(run.End->Gate);
                run.End->IsMain = o.IsMainInstance;
                run.End->Ports = DescribePorts(o);
                run.End->MainUrl = ShownMainInstanceUrl(o);
                // What an interrupted run reports until the registration step has run.
                run.End->FederationStatus = DescribeFederationStatus(o, false, "INSTALL_INTERRUPTED");
            }
        }

        // A credential of this instance that the root's shared files would
        // have to hold while another instance holds its own there stops the
        // run here.
        if (!o.SkipServices) {
            using Setup::Core::Install::SharedHostSettings;
            Setup::Core::Install::ConfigValues values;
            if (!o.IsMainInstance)
                values.push_back(
                    {"Settings:Federation:MainServiceUrl", Support::Text::Trim(o.MainInstanceUrl.value_or(""))});
            try {
                std::string store =
                    Support::Text::Trim(Setup::Core::Services::InstallerOrchestrator::ResolveStoreBaseUrl(o));
                while (!store.empty() && store.back() == '/') store.pop_back();
                values.push_back({"Update:StoreBaseUrl", store});
            } catch (const std::exception&) {
                // No store address: the install road reports it.
            }
            if (const auto conflict = SharedHostSettings::SecretConflict(
                    o.InstallDir, o.InstanceName, SharedHostSettings::Host::ApplicationService, values))
                return InstallFailure{"SHARED_CONFIG_CONFLICT", *conflict, "SHARED_CONFIG_CONFLICT", o.IsMainInstance};
        }
        return std::nullopt;
    };
    // Before anything is written, a refusal is an input refused (exit 2).
    auto refused = [&]() -> std::optional<int> {
        const auto failure = refusal();
        if (!failure) return std::nullopt;
        WriteInstallFailure(run.Json, run.CorrelationId, *failure);
        return 2;
    };
    // What the run installs where, said at the terminal once it goes on to
    // install (after the reinstall question), and again when the ports
    // planned again once the old hosts stopped differ.
    std::string shownPorts;
    auto announce = [&] {
        const std::string ports =
            std::to_string(o.AppPort) + "/" + std::to_string(o.WorkflowPort) + "/" + std::to_string(o.MgmtPort);
        if (run.Json || ports == shownPorts) return;
        shownPorts = ports;
        Terminal::WriteMarkupLine("[grey]Installing[/] " + Markup::Escape(o.InstanceName) + " [grey]to[/] " +
                                  Markup::Escape(shownDir()) + " [grey]on ports[/] " + ports);
    };
    if (const auto stopped = refused()) return *stopped;

    // One run per install root: the lock is taken before the first write
    // (here, before an existing instance is taken down; otherwise by the road
    // once its host checks passed) and held until the result record is out.
    const bool forcedReinstall = found && o.Framework.OverwriteExisting;
    Setup::Core::Install::InstallRootLock rootLock;
    auto holdRoot = [&](const std::string& installDir) {
        if (rootLock.Held()) return;
        rootLock = Setup::Core::Install::InstallRootLock::Acquire(installDir);
        if (!run.End) return;
        std::lock_guard lock(run.End->Gate);
        run.End->RootHeld = true;
    };
    // Before the run's first write: from here on the files this install
    // makes are told from the ones it finds (a file the service account
    // linked into its tree).
    auto noteInstallBegun = [&o](const std::string& installDir) {
        if (!Setup::Core::Install::UnfinishedInstall::Begin(installDir, o.InstanceName))
            Logger::Warn("The install could not note its start in " + installDir +
                         "/Setup: only what this run makes counts as the install's own.");
    };
    if (auto existing = found) {
        if (run.End) {
            std::lock_guard lock(run.End->Gate);
            run.End->ExistingFound = true;
        }
        logExisting(*existing);
        // A manifest still "partial" is what a failed or stopped install
        // leaves behind: the operator is told so and how to retry.
        const bool unfinished = existing->Status && EqualsIgnoreCase(Trim(*existing->Status), "partial");
        // Units a deleted root left behind (or that name no root) are no
        // installation in this directory: the texts say what is there.
        const bool onlyServices = existing->OnlyServicesLeft();
        const std::string goneRoot = existing->ServicesRootGone.value_or(std::string());
        if (questions.CanPrompt()) {
            const std::string question =
                unfinished     ? "A previous install of instance '" + o.InstanceName +
                                     "' did not finish (its install manifest says \"partial\"). Remove and reinstall?"
                : onlyServices ? InstallTexts::ServicesLeftQuestion(o.InstanceName, goneRoot)
                               : "An instance named '" + o.InstanceName + "' is already installed. Remove and reinstall?";
            bool yes = false;
            if (const auto stopped = underHost([&] { yes = questions.Confirm(question, false); })) return *stopped;
            if (!yes) {
                WriteFatal("ALREADY_INSTALLED", InstallTexts::ExistingKept(unfinished, onlyServices), run.CorrelationId,
                           run.Json);
                Logger::Info("Operator declined to remove the existing installation; nothing was changed.");
                return 2;
            }
            // The question let the host's lock go: what another run did
            // meanwhile is looked at, and the ports planned, again. An answer
            // given to what is no longer there removes nothing.
            if (questions.LetGo()) {
                std::vector<InstallInputError> planErrors;
                std::optional<ExistingInstall> now;
                if (const auto stopped = underHost(
                        [&] { now = InstallInputResolver::PlanOnHost(o, questions, planErrors, planning, with); }))
                    return *stopped;
                if (now != existing) {
                    WriteInstallFailure(run.Json, run.CorrelationId,
                                        {"RUN_IN_PROGRESS", InstallTexts::ChangedMeanwhile(o.InstanceName),
                                         "RUN_IN_PROGRESS", o.IsMainInstance});
                    return 2;
                }
                if (!planErrors.empty()) return inputsRejected(planErrors);
                if (const auto stopped = refused()) return *stopped;
            }
            // A mount point in a host directory stops the run before it
            // takes anything down, as the road would stop it.
            try {
                if (!o.TemplateDir || IsBlank(*o.TemplateDir))
                    Setup::Core::Install::InstallLayoutRouter::RefuseMountedHostDirectories(o.InstallDir);
            } catch (const std::exception& e) {
                return stoppedBeforeTheRoad(e);
            }
            announce();
            try {
                holdRoot(o.InstallDir);
            } catch (const std::exception& e) {
                return lockFailed(e);
            }
            noteInstallBegun(o.InstallDir);
            // Its services go; its files stay and the install overwrites them.
            try {
                Setup::Core::Install::InstanceUninstaller().UninstallAsync(
                    o.InstanceName, o.InstallDir, false, Setup::Core::Install::UninstallScope::Services, progress);
            } catch (const std::exception& e) {
                Logger::Warn(std::string("Could not fully remove the existing installation: ") + e.what());
                progress("Existing installation could not be fully removed; continuing.");
            }
            o.Framework.OverwriteExisting = true;
        } else if (!o.Framework.OverwriteExisting) {
            WriteInstallFailure(run.Json, run.CorrelationId,
                                {"ALREADY_INSTALLED",
                                  onlyServices ? InstallTexts::ServicesLeft(o.InstanceName, goneRoot)
                                               : InstallTexts::AlreadyInstalled(o.InstanceName, unfinished),
                                 "ALREADY_INSTALLED", o.IsMainInstance});
            return 2;
        }
    }

    announce();

    // The store token of the base apps comes only from the environment (a
    // command line is readable by every local user); Main took it out of the
    // environment so that no program the install starts inherits it.
    const auto instanceStoreToken = NullIfBlank(ProcessEnvironment(InstanceStoreTokenVariable));

    Setup::Core::Services::InstallerOrchestrator::Collaborators road;
    road.HoldInstallRoot = [&](const std::string& installDir) {
        holdRoot(installDir);
        // What another run finished while this one waited is looked at again.
        if (rootLock.Waited() && !o.Framework.OverwriteExisting && ExistingInstallProbe::Detect(o.InstallDir, o.InstanceName))
            throw InstalledMeanwhile(InstallTexts::InstalledMeanwhile(o.InstanceName));
        // Port planning on this host reads the manifests of the listed roots,
        // so it sees this install whether or not it registers units. A run
        // the list stops has noted nothing in the root.
        const Setup::Core::Install::InstallRootList roots;
        try {
            roots.Add(installDir);
        } catch (const std::system_error& e) {
            // As at the host's install lock: only a run without the right to
            // write there goes on without the list; whatever else is in the
            // way (something other than the list's lock file at its ".lock",
            // a full file system) stops the run before its first manifest.
            const int error = e.code().value();
            if (e.code().category() == std::generic_category() && (error == ENOSPC || error == EDQUOT))
                throw std::runtime_error(InstallTexts::RootListFull(roots.Directory(), e.what()));
            if (e.code().category() != std::generic_category() || (error != EACCES && error != EPERM && error != EROFS))
                throw std::runtime_error(InstallTexts::RootListBlocked(roots.LockPath(), e.what()));
            progress(InstallTexts::RootListNotUpdated(e.what(), o.SkipServices));
        } catch (const std::exception& e) {
            progress(InstallTexts::RootListNotUpdated(e.what(), o.SkipServices));
        }
        noteInstallBegun(installDir);
        if (forcedReinstall)
            Support::Console::Err("[WARN] --force honored: an existing framework version directory will be overwritten.");
    };
    // A reinstall plans its ports again once its old hosts are stopped (the
    // existing install was found already). The run has written by then:
    // what planning refuses, and the checks of the inputs run again, end it
    // as a failure of the install (the manifest records a refused port),
    // never as an input refused before anything was written.
    if (found)
        road.PlanPortsAgain = [&](InstallationOptions&, const Support::ProgressSink& sink) {
            auto plan = with;
            plan.DetectExisting = {};
            std::vector<InstallInputError> planErrors;
            try {
                InstallInputResolver::PlanOnHost(o, questions, planErrors, planningTo(sink), plan, false);
            } catch (const HostLockUnavailable& e) {
                throw std::runtime_error(InstallTexts::StoppedWhenPlannedAgain(
                    "the host's install lock could not be taken back after a question (" + std::string(e.what()) +
                    ")."));
            } catch (const Setup::Core::Install::InstallRootBusy& e) {
                throw std::runtime_error(InstallTexts::StoppedWhenPlannedAgain(e.what()));
            } catch (const Setup::Core::Install::UntrustedInstallRootError& e) {
                throw std::runtime_error(InstallTexts::StoppedWhenPlannedAgain(
                    Setup::Core::Install::UntrustedInstallRootMessage(Support::Text::EscapeControl(shownDir()),
                                                                      e.Why())));
            }
            if (!planErrors.empty())
                throw Setup::Core::Errors::InstallationAbortedException(
                    Setup::Core::Errors::SetupErrorCode::PortConflict,
                    InstallTexts::PortsRefusedWhenPlannedAgain(DescribeInputErrors(&planErrors)));
            if (const auto failure = refusal())
                throw std::runtime_error(InstallTexts::StoppedWhenPlannedAgain(failure->Message));
            announce();
        };
    // The install log is kept past the road: the run's outcome is its last line.
    if (!run.End) run.End = std::make_shared<InstallEnd>();
    road.WrapInstallLog = [end = run.End](const Support::ProgressSink& inner, const std::string& installDir,
                                          std::string& logPath) {
        auto tee = Setup::Core::Services::InstallLogTee::Wrap(inner, installDir);
        logPath = tee->LogPath();
        std::lock_guard lock(end->Gate);
        end->Log = tee;
        end->LogPath = logPath;
        return tee->AsSink();
    };
    // The manifest records that the registration is sent before it is: an
    // interrupted run reports so from before that write on.
    road.WriteInstallManifest = [inner = road.WriteInstallManifest, end = run.End](
                                    InstallationOptions& options,
                                    const Setup::Core::Install::FrameworkDeployResult* deployResult,
                                    Setup::Core::Services::InstallerOrchestrator::ManifestStatus status,
                                    const std::optional<std::string>& failureCode, const Support::ProgressSink& sink) {
        if (options.FederationRegisterStarted) {
            const std::string shown = DescribeFederationStatus(options, false, "INSTALL_INTERRUPTED");
            std::lock_guard lock(end->Gate);
            end->FederationStatus = shown;
        }
        return inner(options, deployResult, status, failureCode, sink);
    };
    // What the registration step recorded is what an interrupted run reports
    // from then on.
    road.RegisterWithMain = [inner = road.RegisterWithMain, end = run.End](
                                InstallationOptions& options, const Setup::Core::Install::FrameworkInstallResult& framework,
                                const Support::ProgressSink& sink, std::stop_token cancellation) {
        inner(options, framework, sink, cancellation);
        const std::string status = DescribeFederationStatus(options, false, "INSTALL_INTERRUPTED");
        std::lock_guard lock(end->Gate);
        end->FederationStatus = status;
    };
    try {
        // The closing summary is shown once the road has run its last
        // steps (the ownership passes and their gate after it), so that it
        // closes what the operator reads; the install log keeps the road's
        // order.
        std::optional<Support::ProgressBlock> summary;
        const Support::ProgressSink held = [&](const std::string& line) {
            if (const auto* lines = Support::ProgressBlock::LinesOf(line)) summary.emplace(*lines);
            else progress(line);
        };
        Setup::Core::Services::InstallerOrchestrator(road).RunAsync(o, held, {}, instanceStoreToken);
        Support::ThrowIfInterrupted();
        if (summary) summary->Report(progress);
        Setup::Core::Install::UnfinishedInstall::Finish(o.InstallDir, o.InstanceName);
    } catch (const Setup::Core::Install::InstallRootBusy& e) {
        return lockFailed(e);
    } catch (const Setup::Core::Install::UntrustedInstallRootError& e) {
        return rootRefused(e);
    } catch (const InstalledMeanwhile& e) {
        WriteResult(run.Json, run.CorrelationId, false, "ALREADY_INSTALLED", e.what(), std::nullopt, std::nullopt,
                    o.IsMainInstance, std::nullopt, std::nullopt, "ALREADY_INSTALLED", std::nullopt);
        WriteFatal("ALREADY_INSTALLED", e.what(), run.CorrelationId, run.Json);
        return 2;
    } catch (const std::exception& e) {
        // A signal stopped the road at a step boundary (or a child it cut
        // short made the step fail): the run ends as interrupted.
        if (const int sig = Support::ReceivedTerminationSignal()) {
            // The command the signal cut short, wherever in the chain of
            // causes a step wrapped it.
            std::string command;
            Support::AnyInChain(e, [&](const std::exception& cause) {
                const auto* cut = dynamic_cast<const Support::RunInterrupted*>(&cause);
                if (cut) command = cut->Command();
                return cut != nullptr;
            });
            const std::string message = InstallTexts::Interrupted(sig, command, HowFar(*run.End));
            {
                std::lock_guard lock(run.End->Gate);
                run.End->FederationStatus = DescribeFederationStatus(o, false, "INSTALL_INTERRUPTED");
            }
            if (GiveInstallFailure(run, "INSTALL_INTERRUPTED", message)) {
                LogStop(message);
                // What the stopped step made of it stays in the daily log only.
                if (!dynamic_cast<const Support::RunInterrupted*>(&e))
                    Logger::Info("The step the signal stopped reported: " + Support::FullText(e));
            }
            return 128 + sig;
        }
        const std::string message = e.what();
        {
            // The road's own values, the federation status it recorded included.
            std::lock_guard lock(run.End->Gate);
            run.End->Ports = DescribePorts(o);
            run.End->FederationStatus = DescribeFederationStatus(o, false, "INSTALL_ERROR");
        }
        if (!GiveInstallFailure(run, "INSTALL_ERROR", message)) return 128 + Support::ReceivedTerminationSignal();
        LogStop("Install failed: " + message);
        return 1;
    }
    // The version the road installed; the --version value only when no
    // route reported one.
    const std::string installed = IsBlank(o.InstalledFrameworkVersion) ? o.Version : o.InstalledFrameworkVersion;
    // Provisioning that stopped does not fail the install (callers go by the
    // exit code), but the record and the closing line say what is missing.
    using Setup::Core::Services::InstallerOrchestrator;
    const std::string missing = Support::Text::Join(o.NotProvisioned, ", ");
    if (!WriteResult(run.Json, run.CorrelationId, true, "OK", std::nullopt, installed,
                     "http://localhost:" + std::to_string(o.AppPort), o.IsMainInstance, DescribePorts(o),
                     ShownMainInstanceUrl(o), std::nullopt, DescribeFederationStatus(o, true, std::nullopt),
                     o.NotProvisioned, std::string(InstallerOrchestrator::NotProvisionedRemedy)))
        return 128 + Support::ReceivedTerminationSignal();
    CloseInstallLog(*run.End, "OK",
                    "installed version " + installed + (missing.empty() ? "" : "; not provisioned: " + missing));
    if (!run.Json) {
        if (missing.empty())
            Terminal::WriteMarkupLine("[green]Installation successful[/]");
        else
            Terminal::WriteMarkupLine("[yellow]Installed, but not provisioned: " + Markup::Escape(missing) + ". " +
                                      Markup::Escape(InstallerOrchestrator::NotProvisionedRemedy) + "[/]");
    }
    Logger::Info("Install finished: ok=True, dir=" + o.InstallDir);
    SetupTelemetry::Shutdown();
    return 0;
}

}  // namespace Setup::Bootstrapper
