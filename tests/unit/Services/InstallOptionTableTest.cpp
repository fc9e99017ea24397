/*
 * Tests the bootstrapper's reading of command-line options, driven by tables: each row passes an
 * argument list through Program::ArgsToDict and checks what Program's resolvers or
 * ReadInstallOptions store, or which failure they return. Reader holds one InstallRun and a map
 * that its Read offers as the environment lookup, so a row controls both flags and environment
 * variables. Each row builds a fresh Reader or option map, so no state carries from one row to the
 * next. The last test checks that a console source that cannot prompt answers every question with
 * its default.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/ConsoleInputSource.h"
#include "Setup.Bootstrapper/Program.h"

using Setup::Bootstrapper::InstallFailure;
using Setup::Bootstrapper::InstallRun;
using Setup::Bootstrapper::OptionMap;
using Setup::Bootstrapper::Program;

namespace {
// Every case goes through the real parser, so how it splits the '--name value' and '--name=value'
// forms is tested together with each resolver.
OptionMap Map(const std::vector<std::string>& args) { return Program::ArgsToDict(args); }

// Pairs one InstallRun with a name-to-value map that Read offers as the environment, so a row can
// set variables without touching the process environment.
struct Reader {
    InstallRun run;
    std::map<std::string, std::string> env;

    // Seeds the regional settings before any read. TableRowsStoreTheirValues relies on these held
    // values: a run that gives no regional flags and no base URL still ends with 'Etc/UTC'.
    Reader() {
        run.Options.TimeZoneId = "Etc/UTC";
        run.Options.Locale = "en-US";
        run.Options.CountryCode = "US";
    }
    std::optional<InstallFailure> Read(const std::vector<std::string>& args) {
        // Answers std::nullopt for a name missing from env and the stored string otherwise, so an
        // empty string set in env stays distinct from an unset variable.
        return Program::ReadInstallOptions(Map(args), run, [this](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    }
};
}  // namespace

// Rows hold the arguments, whether resolution succeeds, the expected main flag and the exact
// error. With no flag the instance is main. '--is-main' takes values in any case with spaces
// trimmed ('YES', ' n '). An empty '--is-main=' gives way to '--secondary'. A contradicting pair
// fails.
TEST(InstallOptions, RoleFlags) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        bool isMain;
        std::string error;
    } cases[] = {
        {{}, true, true, ""},
        {{"--secondary"}, true, false, ""},
        {{"--is-main", "YES"}, true, true, ""},
        {{"--is-main", " n "}, true, false, ""},
        {{"--secondary", "--is-main="}, true, false, ""},
        {{"--main", "--is-main", "1"}, true, true, ""},
        {{"--main", "--secondary"}, false, true, "--main and --secondary cannot be used together."},
        {{"--is-main", "maybe"}, false, true, "Invalid --is-main 'maybe'. Must be true or false."},
        {{"--main", "--is-main", "no"}, false, false, "--is-main contradicts the --main / --secondary flag."},
        {{"--secondary", "--is-main", "true"}, false, true, "--is-main contradicts the --main / --secondary flag."},
    };
    for (const auto& c : cases) {
        // isMain is compared only when ok is true; the isMain values in failing rows are never
        // checked.
        bool isMain = false;
        std::string error;
        bool ok = Program::TryResolveIsMainFlag(Map(c.args), isMain, error);
        // Attaches the row's arguments to any failure below, so a broken row can be found in the
        // table.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(error, c.error);
        if (ok) {
            EXPECT_EQ(isMain, c.isMain);
        }
    }
}

// Port rows use default 5007 and alias 'mgmt-port'. Surrounding spaces and a leading '+' are
// accepted, and 1024 and 65535 are the accepted ends. The primary name wins when both are given,
// and an empty primary falls back to the alias. Messages quote the raw value under the name
// actually used, so ' 80' given through the alias is reported as '--mgmt-port' with its space
// kept. '99999999999' is rejected, not wrapped.
TEST(InstallOptions, PortFlags) {
    struct Case {
        std::vector<std::string> args;
        int port;
        bool isExplicit;
        std::string error;
    } cases[] = {
        {{}, 5007, false, ""},
        {{"--management-port", " 6000 "}, 6000, true, ""},
        {{"--management-port", "+6000"}, 6000, true, ""},
        {{"--management-port", "1024"}, 1024, true, ""},
        {{"--management-port", "65535"}, 65535, true, ""},
        {{"--management-port=", "--mgmt-port", "6001"}, 6001, true, ""},
        {{"--management-port", "6002", "--mgmt-port", "6001"}, 6002, true, ""},
        {{"--management-port", "1023"}, 5007, false, "Invalid --management-port '1023'. Must be an integer in the range 1024-65535."},
        {{"--management-port", "65536"}, 5007, false, "Invalid --management-port '65536'. Must be an integer in the range 1024-65535."},
        {{"--management-port", "0"}, 5007, false, "Invalid --management-port '0'. Must be an integer in the range 1024-65535."},
        {{"--management-port", "abc"}, 5007, false, "Invalid --management-port 'abc'. Must be an integer in the range 1024-65535."},
        {{"--management-port", "6,000"}, 5007, false, "Invalid --management-port '6,000'. Must be an integer in the range 1024-65535."},
        {{"--management-port", "99999999999"}, 5007, false, "Invalid --management-port '99999999999'. Must be an integer in the range 1024-65535."},
        {{"--mgmt-port", " 80"}, 5007, false, "Invalid --mgmt-port ' 80'. Must be an integer in the range 1024-65535."},
    };
    for (const auto& c : cases) {
        int port = 0;
        // Seeded with true, the opposite of the no-flag result, so the first row proves the
        // resolver writes isExplicit=false rather than leaving it alone; port=0 is seeded against
        // 5007 for the same reason.
        bool isExplicit = true;
        std::string error;
        bool ok = Program::TryResolvePortFlag(Map(c.args), "management-port", std::string("mgmt-port"), 5007, port,
                                              error, isExplicit);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Success is judged by an empty expected error, so a row's port and isExplicit fields are
        // checked only on rows that succeed.
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error);
        if (ok) {
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(isExplicit, c.isExplicit);
        }
    }
}

// The rows show the account-name rule: a letter or underscore first, then letters, digits, '.',
// '_' or '-', and 1 to 32 characters in all. A space, '$', '/', a leading digit or hyphen, or a
// non-ASCII letter fails the rule.
TEST(InstallOptions, AccountNames) {
    const std::pair<std::string, bool> cases[] = {
        {"orvantis", true}, {"_svc", true},        {"svc.a-1", true}, {std::string(32, 'a'), true},
        {"", false},        {std::string(33, 'a'), false}, {"1svc", false}, {"Bad Name", false},
        {"-svc", false},    {"svc$", false},       {"çsvc", false},  {"a/b", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(Program::IsValidPosixAccountName(name), ok) << name;
    // The name root counts as a superuser here; an ordinary account name does not.
    EXPECT_TRUE(Program::IsSuperuserAccount("root"));
    EXPECT_FALSE(Program::IsSuperuserAccount("nobody"));
}

// Each row must make ReadInstallOptions fail with the given code and a message starting with the
// given prefix. FailureCode is set only for the web-server and service-user rows, not for
// regional, port or connection rows. Every failure leaves IsMain unset, and no message may echo
// the password text of a connection string.
TEST(InstallOptions, TableRowsRejectBadValuesWithTheirCodes) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string code;
        std::string message;  // prefix
        std::optional<std::string> failureCode;
    } cases[] = {
        {{"--time-zone", "../../etc/passwd"}, {}, "INVALID_REGIONAL_SETTINGS", "Invalid IANA timezone '../../etc/passwd'.", {}},
        {{"--locale", "en_US"}, {}, "INVALID_REGIONAL_SETTINGS", "Invalid BCP 47 locale 'en_US'.", {}},
        {{"--locale="}, {}, "INVALID_REGIONAL_SETTINGS", "Invalid BCP 47 locale ''.", {}},
        {{"--country", "USA"}, {}, "INVALID_REGIONAL_SETTINGS", "Country must be an ISO 3166-1 alpha-2 code.", {}},
        {{"--temporal-storage", "Local"}, {}, "INVALID_REGIONAL_SETTINGS", "Temporal storage must be Utc or ServerLocal.", {}},
        {{"--web-port", "0"}, {}, "INVALID_PORT", "Invalid --web-port '0'. Must be an integer between 1 and 65535.", {}},
        {{"--web-port", "65536"}, {}, "INVALID_PORT", "Invalid --web-port '65536'.", {}},
        {{"--web-port", "8o"}, {}, "INVALID_PORT", "Invalid --web-port '8o'.", {}},
        {{"--web-server", "apache"}, {}, "INVALID_ARGUMENT", "Invalid --web-server 'apache'. Must be one of: none, nginx.", "INVALID_ARGUMENT"},
        {{"--service-user", "Bad Name"}, {}, "INVALID_ARGUMENT",
         "Invalid --service-user 'Bad Name'. Expected a local account name ([A-Za-z_][A-Za-z0-9_.-]*, at most 32 characters).",
         "INVALID_ARGUMENT"},
        {{"--service-user"}, {}, "INVALID_ARGUMENT", "Invalid --service-user ''.", "INVALID_ARGUMENT"},
        {{"--service-user", std::string(33, 'a')}, {}, "INVALID_ARGUMENT", "Invalid --service-user 'aaa", "INVALID_ARGUMENT"},
        {{"--service-user", "root"}, {}, "INVALID_ARGUMENT", "Invalid --service-user 'root'. The services must not run as root", "INVALID_ARGUMENT"},
        {{"--db-connection", "Host=db;Password=secret"}, {}, "INVALID_DB_CONNECTION",
         "Invalid --db-connection / ORVANTIS_DB_CONNECTION: a PostgreSQL connection needs both", {}},
        {{}, {{"ORVANTIS_DB_CONNECTION", "Data Source=app.db;Password=secret"}}, "INVALID_DB_CONNECTION",
         "Invalid --db-connection / ORVANTIS_DB_CONNECTION: 'Data Source=' is a SQLite/file connection", {}},
        {{"--app-port", "1023"}, {}, "INVALID_PORT", "Invalid --app-port '1023'. Must be an integer in the range 1024-65535.", {}},
        {{"--workflow-port", "80"}, {}, "INVALID_PORT", "Invalid --workflow-port '80'.", {}},
        {{"--mgmt-port", "abc"}, {}, "INVALID_PORT", "Invalid --mgmt-port 'abc'.", {}},
        // The first failing row wins: regional settings come before the ports.
        {{"--app-port", "1", "--country", "X"}, {}, "INVALID_REGIONAL_SETTINGS", "Country must", {}},
    };
    // A fresh Reader per row, so values stored by one row can neither satisfy nor break the next.
    for (const auto& c : cases) {
        Reader r;
        r.env = c.env;
        auto failure = r.Read(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->Code, c.code);
        // Compares only the leading characters, so a row can pin the start of a long message; the
        // full message is printed when it differs.
        EXPECT_EQ(failure->Message.substr(0, c.message.size()), c.message) << failure->Message;
        EXPECT_EQ(failure->FailureCode, c.failureCode);
        EXPECT_FALSE(failure->IsMain.has_value());
        // Two rows carry a password in the connection string, given once as a flag and once
        // through the environment. This check runs on every row, so neither path may echo it.
        EXPECT_EQ(failure->Message.find("secret"), std::string::npos);
    }
}

// One run with nearly every flag must store trimmed, normalised values: 'de-de' becomes 'de-DE', '
// None ' becomes 'none', ' +80 ' becomes 80, and the environment connection string loses its
// spaces. A blank '--db-connection' leaves the environment value in place. With both '--offline'
// and '--online', Offline and AllowOfflineFallback both end up true.
TEST(InstallOptions, TableRowsStoreTheirValues) {
    Reader r;
    r.env["ORVANTIS_DB_CONNECTION"] = "  Host=db;Database=app  ";
    r.run.Options.BaseUrl = "https://Store.Example.AI/feed";
    auto failure = r.Read({"--locale", "de-de", "--main-url", "  https://main:15005  ", "--skip-federation-register",
                           "--app-bind", " 0.0.0.0 ", "--seed-root", " /seed ", "--web-port", " +80 ", "--iis",
                           "--web-server", " None ", "--service-user", "  svc.a-1 ", "--offline", "--online",
                           "--payload", "p.zip", "--template", "/tpl", "--db-host", "dbh", "--db-connection", " ",
                           "--domain", "example.org", "--environment", "staging", "--app-port", "6000",
                           "--install-dir", "/x", "--mgmt-port", "6002", "--overwrite-existing", "--skip-services"});
    // The streamed failure->Message is evaluated only when the assertion fails, that is only when
    // failure holds a value, so the dereference cannot touch an empty optional.
    ASSERT_FALSE(failure.has_value()) << failure->Message;
    const auto& o = r.run.Options;
    EXPECT_EQ(o.TimeZoneId, "America/New_York");  // ".ai" defaults for absent names
    EXPECT_EQ(o.Locale, "de-DE");
    EXPECT_EQ(o.CountryCode, "US");
    EXPECT_EQ(o.MainInstanceUrl, "https://main:15005");
    EXPECT_TRUE(o.SkipFederationRegister);
    EXPECT_EQ(o.AppBind, "0.0.0.0");
    EXPECT_EQ(o.SeedRoot, "/seed");
    EXPECT_EQ(o.Deploy.WebPortalHttpPort, 80);
    EXPECT_TRUE(o.Deploy.EnableIis);
    EXPECT_EQ(o.WebServer, "none");
    EXPECT_EQ(o.Deploy.ServiceUser, "svc.a-1");
    EXPECT_TRUE(o.Offline);
    EXPECT_TRUE(o.AllowOfflineFallback);
    EXPECT_EQ(o.PayloadPath, "p.zip");
    EXPECT_EQ(o.TemplateDir, "/tpl");
    EXPECT_EQ(o.DbHost, "dbh");
    EXPECT_EQ(o.DbConnection, "Host=db;Database=app");
    EXPECT_EQ(o.Domain, "example.org");
    EXPECT_EQ(o.Environment, "staging");
    EXPECT_TRUE(r.run.EnvironmentExplicit);
    EXPECT_EQ(o.AppPort, 6000);
    EXPECT_TRUE(o.AppPortExplicit);
    EXPECT_TRUE(o.InstallDirExplicit);
    // No workflow-port flag was given, so the default stays and is not marked explicit.
    EXPECT_EQ(o.WorkflowPort, 5006);
    EXPECT_FALSE(o.WorkflowPortExplicit);
    EXPECT_EQ(o.MgmtPort, 6002);
    EXPECT_TRUE(o.MgmtPortExplicit);
    EXPECT_TRUE(o.SkipServices);
    EXPECT_TRUE(o.Framework.OverwriteExisting);

    // A second reader with only '--online' shows that the first run's choices are not defaults:
    // the offline settings stay off, no connection string is set, and the seeded time zone is
    // kept.
    Reader online;
    ASSERT_FALSE(online.Read({"--online"}).has_value());
    EXPECT_FALSE(online.run.Options.Offline);
    EXPECT_FALSE(online.run.Options.AllowOfflineFallback);
    EXPECT_FALSE(online.run.Options.DbConnection.has_value());
    EXPECT_EQ(online.run.Options.TimeZoneId, "Etc/UTC");  // not ".ai": the held values
}

// Values already in the run's options, as loaded from appsettings.json, go through the same checks
// as their flags and are named by their configuration key. A flag given on the command line
// replaces the file value before the check, so a bad file value then passes: file 'root' with
// '--service-user svc' is accepted.
TEST(InstallOptions, ConfigurationFileValuesGetTheCommandLineChecks) {
    struct Case {
        // Writes one configuration value into the run before Read, as a loaded settings file
        // would.
        void (*set)(InstallRun&);
        std::vector<std::string> args;
        std::string code;  // empty: accepted
        std::string message;
    } cases[] = {
        {[](InstallRun& r) { r.Options.Deploy.ServiceUser = "root"; }, {}, "INVALID_ARGUMENT",
         "Invalid Deploy:ServiceUser 'root' in appsettings.json. The services must not run as root"},
        {[](InstallRun& r) { r.Options.Deploy.ServiceUser = "svc\nExecStart=/x"; }, {}, "INVALID_ARGUMENT",
         "Invalid Deploy:ServiceUser 'svc\nExecStart=/x' in appsettings.json. Expected a local account name"},
        {[](InstallRun& r) { r.Options.Deploy.ServiceUser = "root"; }, {"--service-user", "svc"}, "", ""},
        {[](InstallRun& r) { r.Options.Deploy.WebPortalHttpPort = 0; }, {}, "INVALID_PORT",
         "Invalid Deploy:WebPortalHttpPort '0' in appsettings.json. Must be an integer between 1 and 65535."},
        {[](InstallRun& r) { r.Options.Deploy.WebPortalHttpPort = 70000; }, {"--web-port", "8080"}, "", ""},
        {[](InstallRun& r) { r.Options.Deploy.ApplicationServiceName = "--now x"; }, {}, "INVALID_ARGUMENT",
         "Invalid Deploy:ApplicationServiceName '--now x' in appsettings.json. Expected a systemd unit name"},
        {[](InstallRun& r) { r.Options.Deploy.WorkflowServiceName = "../wf"; }, {}, "INVALID_ARGUMENT",
         "Invalid Deploy:WorkflowServiceName '../wf'"},
        {[](InstallRun& r) { r.Options.Deploy.ApplicationServiceName = "Orvantis.Custom_App-1"; }, {}, "", ""},
    };
    // Rows with an empty code must read without failure; every other row must fail with its code
    // and message prefix.
    for (const auto& c : cases) {
        Reader r;
        c.set(r.run);
        auto failure = r.Read(c.args);
        SCOPED_TRACE(c.message);
        if (c.code.empty()) {
            // As with the assertion above, the streamed message is evaluated only on failure, when
            // failure holds a value.
            EXPECT_FALSE(failure.has_value()) << failure->Message;
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->Code, c.code);
        EXPECT_EQ(failure->Message.substr(0, c.message.size()), c.message);
    }
}

// A non-interactive JSON run with no '--environment' prints a JSON progress line saying Production
// is assumed; naming the environment suppresses it. Stdout is captured around each Read because
// the notice goes to standard output.
TEST(InstallOptions, NonInteractiveRunAnnouncesTheAssumedInstallationType) {
    Reader r;
    r.run.NonInteractive = true;
    r.run.Json = true;
    r.run.CorrelationId = "00000000-0000-0000-0000-000000000001";
    ::testing::internal::CaptureStdout();
    auto failure = r.Read({});
    auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failure.has_value());
    EXPECT_NE(out.find("\"message\":\"[assumed] installation type = Production (override with --environment "
                       "Test|Development)\""),
              std::string::npos)
        << out;

    Reader given;
    given.run.NonInteractive = true;
    ::testing::internal::CaptureStdout();
    // This reader leaves Json off, so the absence of '[assumed]' is checked on the plain output.
    given.Read({"--environment", "Test"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("[assumed]"), std::string::npos);
}

// A console source built with true reports it cannot prompt. Ask then returns its default, or an
// empty string when there is none, and Confirm returns its default. Program::Prompt with its last
// argument true returns the default unchanged, nullopt included. ConfirmEula(true) returns false,
// so the licence is not taken as accepted when nobody can be asked.
TEST(InstallOptions, PromptsFallBackToTheirDefaultsWhenTheyCannotAsk) {
    Setup::Bootstrapper::ConsoleInputSource source(true);
    EXPECT_FALSE(source.CanPrompt());
    EXPECT_EQ(source.Ask("Instance name", std::string("Default")), "Default");
    EXPECT_EQ(source.Ask("MAIN instance URL", std::nullopt), "");
    EXPECT_TRUE(source.Confirm("Is this the MAIN installation?", true));
    EXPECT_EQ(Program::Prompt("Base URL", std::nullopt, true), std::nullopt);
    EXPECT_EQ(Program::Prompt("Base URL", std::string("http://x"), true), "http://x");
    EXPECT_FALSE(Program::ConfirmEula(true));
}
