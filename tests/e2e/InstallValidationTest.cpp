// The install command's opening checks, driven as automation and an operator
// would drive them. Every rejected run must end with exit code 2 and its code
// before anything is written under the install directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "BinaryRun.h"

using SetupTests::BinaryCopy;
using SetupTests::ResultRecord;
using SetupTests::RunResult;

namespace {
namespace fs = std::filesystem;

std::vector<std::string> Args(const BinaryCopy& copy, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--telemetry-disable", "--install-dir", copy.InstallDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

const std::vector<std::string> Automated = {"--json", "--base-url", "http://localhost:5055", "--accept-eula"};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

TEST(InstallValidation, BadInputsEndWithExitTwoAndTheirCode) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string code;
        std::string error;  // prefix of the record's error
        nlohmann::json failureCode;
        nlohmann::json isMain;
    };
    const nlohmann::json null = nullptr;
    const std::vector<Case> cases = {
        {{"--json", "--main", "--secondary"}, {}, "INVALID_ARGUMENT", "--main and --secondary cannot be used together.",
         "INVALID_ARGUMENT", null},
        {{"--json", "--is-main", "maybe"}, {}, "INVALID_ARGUMENT", "Invalid --is-main 'maybe'. Must be true or false.",
         "INVALID_ARGUMENT", null},
        {{"--json", "--accept-eula"}, {}, "MISSING_ARGUMENT", "--base-url is required when input is not interactive.",
         null, null},
        {{"--json", "--base-url", "http://x"}, {}, "EULA_REQUIRED", "", null, null},
        {Plus(Automated, {"--secondary"}), {}, "MISSING_ARGUMENT",
         "A secondary installation (--secondary) requires --instance-name and --main-url when input is not interactive.",
         "MISSING_ARGUMENT", false},
        {Plus(Automated, {"--is-main", "no", "--instance-name", "Second"}), {}, "MISSING_ARGUMENT",
         "A secondary installation (--secondary) requires --main-url when input is not interactive.", "MISSING_ARGUMENT",
         false},
        {Plus(Automated, {"--mode", "qa"}), {}, "INVALID_MODE", "Invalid --mode 'qa'. Must be one of: dev, test, prod.",
         null, null},
        {Plus(Automated, {"--app-port", "0"}), {}, "INVALID_PORT", "Invalid --app-port '0'.", null, null},
        {Plus(Automated, {"--app-port", "1023"}), {}, "INVALID_PORT", "Invalid --app-port '1023'.", null, null},
        {Plus(Automated, {"--workflow-port", "65536"}), {}, "INVALID_PORT", "Invalid --workflow-port '65536'.", null, null},
        {Plus(Automated, {"--mgmt-port", "abc"}), {}, "INVALID_PORT",
         "Invalid --mgmt-port 'abc'. Must be an integer in the range 1024-65535.", null, null},
        {Plus(Automated, {"--web-port", "70000"}), {}, "INVALID_PORT",
         "Invalid --web-port '70000'. Must be an integer between 1 and 65535.", null, null},
        {Plus(Automated, {"--web-server", "apache"}), {}, "INVALID_ARGUMENT",
         "Invalid --web-server 'apache'. Must be one of: none, nginx.", "INVALID_ARGUMENT", null},
        {Plus(Automated, {"--host-wait", "-5"}), {}, "INVALID_ARGUMENT",
         "Invalid --host-wait '-5'. Must be a whole number of seconds (0 or more).", "INVALID_ARGUMENT", null},
        {Plus(Automated, {"--service-user", "Bad Name"}), {}, "INVALID_ARGUMENT", "Invalid --service-user 'Bad Name'.",
         "INVALID_ARGUMENT", null},
        {Plus(Automated, {"--service-user", "root"}), {}, "INVALID_ARGUMENT", "Invalid --service-user 'root'.",
         "INVALID_ARGUMENT", null},
        {Plus(Automated, {"--country", "USA"}), {}, "INVALID_REGIONAL_SETTINGS",
         "Country must be an ISO 3166-1 alpha-2 code.", null, null},
        {Plus(Automated, {"--time-zone", "../../etc/passwd"}), {}, "INVALID_REGIONAL_SETTINGS",
         "Invalid IANA timezone '../../etc/passwd'.", null, null},
        {Plus(Automated, {"--locale", "en_US"}), {}, "INVALID_REGIONAL_SETTINGS", "Invalid BCP 47 locale 'en_US'.", null,
         null},
        {Plus(Automated, {"--temporal-storage", "Local"}), {}, "INVALID_REGIONAL_SETTINGS",
         "Temporal storage must be Utc or ServerLocal.", null, null},
        {Plus(Automated, {"--db-connection", "Host=db;Password=Hunter2Secret"}), {}, "INVALID_DB_CONNECTION",
         "Invalid --db-connection / ORVANTIS_DB_CONNECTION: a PostgreSQL connection needs both", null, null},
        {Automated, {{"ORVANTIS_DB_CONNECTION", "Data Source=app.db;Password=Hunter2Secret"}}, "INVALID_DB_CONNECTION",
         "Invalid --db-connection / ORVANTIS_DB_CONNECTION: 'Data Source=' is a SQLite/file connection", null, null},
    };
    for (const auto& c : cases) {
        BinaryCopy copy;
        auto r = copy.Run(Args(copy, c.args), c.env);
        SCOPED_TRACE(::testing::PrintToString(c.args) + "\n" + r.Out + r.Err);
        EXPECT_EQ(r.ExitCode, 2);
        auto record = ResultRecord(r.Out);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ((*record)["success"], false);
        EXPECT_EQ((*record)["code"], c.code);
        EXPECT_EQ((*record)["error"].get<std::string>().substr(0, c.error.size()), c.error);
        EXPECT_EQ((*record)["failureCode"], c.failureCode);
        EXPECT_EQ((*record)["isMain"], c.isMain);
        EXPECT_TRUE((*record)["data"].is_null());
        EXPECT_TRUE((*record)["ports"].is_null());
        EXPECT_EQ(r.Err, "");  // JSON mode: no failure block
        EXPECT_FALSE(fs::exists(copy.Root() + "/opt"));
        for (const auto& text : {r.Out, r.Err, copy.LogText()})
            EXPECT_EQ(text.find("Hunter2Secret"), std::string::npos);
    }
}

TEST(InstallValidation, WithoutJsonTheFailureBlockGoesToStandardError) {
    BinaryCopy copy;
    // Standard input is a pipe: the run cannot prompt, so it needs --base-url.
    auto r = copy.Run(Args(copy, {"--accept-eula"}), {}, "http://typed\n");
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_FALSE(ResultRecord(r.Out).has_value());
    EXPECT_NE(r.Out.find("Orvantis Setup Bootstrapper (preview)"), std::string::npos);
    EXPECT_NE(r.Err.find("Setup could not continue."), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("  reason : --base-url is required when input is not interactive.\n"), std::string::npos);
    EXPECT_NE(r.Err.find("  code   : MISSING_ARGUMENT\n"), std::string::npos);
}

TEST(InstallValidation, NotRootWithoutSkipServicesIsNotElevated) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    BinaryCopy copy;
    fs::create_directories(copy.BinDir() + "/logs");
    ASSERT_EQ(::chown((copy.BinDir() + "/logs").c_str(), 65534, 65534), 0);
    const std::vector<std::string> drop = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> prefix = drop;
    prefix[0] = "/usr/bin/setpriv";

    auto r = copy.Run(Args(copy, Automated), {}, "", prefix);
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
    auto record = ResultRecord(r.Out);
    ASSERT_TRUE(record.has_value()) << r.Out << r.Err;
    EXPECT_EQ((*record)["code"], "NOT_ELEVATED");
    EXPECT_EQ((*record)["error"], "Setup must run as root. Re-run this command with sudo.");
    EXPECT_EQ((*record)["failureCode"], "NOT_ELEVATED");

    // The checks before the root test come first; with --skip-services the run goes on.
    r = copy.Run(Args(copy, {"--json", "--accept-eula"}), {}, "", prefix);
    EXPECT_EQ((*ResultRecord(r.Out))["code"], "MISSING_ARGUMENT");
    // (Here it gets as far as input resolution, whose write probe an
    // unprivileged account fails under the root-owned test directory.)
    r = copy.Run(Args(copy, Plus(Automated, {"--skip-services"})), {}, "", prefix);
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
    EXPECT_EQ((*ResultRecord(r.Out))["code"], "INSTALL_DIR_NOT_WRITABLE");
    EXPECT_FALSE(fs::exists(copy.Root() + "/opt"));
}

TEST(InstallValidation, ValidRunReachesTheRoadWithoutShowingSecrets) {
    BinaryCopy copy;
    auto r = copy.Run(Args(copy, Plus(Automated, {"--db-connection", "Host=db;Database=app;Password=Hunter2Secret",
                                                  "--force"})));
    EXPECT_EQ(r.ExitCode, 1);
    auto lines = SetupTests::JsonLines(r.Out);
    ASSERT_EQ(lines.size(), 2u) << r.Out;
    EXPECT_EQ(lines[0]["type"], "progress");
    EXPECT_EQ(lines[0]["message"],
              "[assumed] installation type = Production (override with --environment Test|Development)");
    EXPECT_EQ(lines[1]["code"], "INSTALL_ERROR");
    EXPECT_EQ(lines[0]["correlationId"], lines[1]["correlationId"]);
    // Nothing is installed here to reinstall over: --force says nothing.
    EXPECT_EQ(r.Err.find("--force honored"), std::string::npos) << r.Err;
    for (const auto& text : {r.Out, r.Err, copy.LogText()})
        EXPECT_EQ(text.find("Hunter2Secret"), std::string::npos);
    EXPECT_FALSE(fs::exists(copy.Root() + "/opt"));
}

TEST(InstallValidation, ConfigurationFileIsAppliedAtItsFixedPoint) {
    {
        // The file's role replaces --main; the non-interactive secondary check
        // ran before the file, so the run reaches the install run as a
        // secondary (input resolution then asks for its own instance name).
        BinaryCopy copy;
        copy.WriteConfig(R"({"Mode": {"IsMain": false, "Type": "dev"}})");
        auto r = copy.Run(Args(copy, Plus(Automated, {"--main"})));
        auto record = ResultRecord(r.Out);
        ASSERT_TRUE(record.has_value()) << r.Out << r.Err;
        EXPECT_EQ((*record)["isMain"], false);
        EXPECT_EQ((*record)["code"], "INSTANCE_NAME_REQUIRED");
    }
    {
        // A top-level value that is not an object is an unexpected error: no
        // result record, the failure block even in JSON mode, exit 1.
        BinaryCopy copy;
        copy.WriteConfig(R"(["Deploy"])");
        auto r = copy.Run(Args(copy, Automated));
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_FALSE(ResultRecord(r.Out).has_value()) << r.Out;
        EXPECT_NE(r.Err.find("  code   : UNEXPECTED_ERROR\n"), std::string::npos) << r.Err;
        EXPECT_FALSE(fs::exists(copy.Root() + "/opt"));
    }
    {
        // Not strict JSON: ignored as a whole.
        BinaryCopy copy;
        copy.WriteConfig("{\"Deploy\": {\"ServiceUser\": \"root\"}, // comment\n}");
        auto r = copy.Run(Args(copy, Automated));
        EXPECT_EQ((*ResultRecord(r.Out))["code"], "INSTALL_ERROR");
    }
    struct Case {
        const char* config;
        std::vector<std::string> extra;
        const char* code;
        const char* error;
    } cases[] = {
        {R"({"Deploy": {"ServiceUser": " root "}})", {}, "INVALID_ARGUMENT", "Invalid Deploy:ServiceUser 'root' in appsettings.json."},
        {R"({"Deploy": {"ServiceUser": "a;b"}})", {}, "INVALID_ARGUMENT", "Invalid Deploy:ServiceUser 'a;b' in appsettings.json."},
        {R"({"Deploy": {"ServiceUser": "root"}})", {"--service-user", "svc"}, "INSTALL_ERROR", ""},
        {R"({"Deploy": {"WebPortalHttpPort": 0}})", {}, "INVALID_PORT", "Invalid Deploy:WebPortalHttpPort '0' in appsettings.json."},
        {R"({"Deploy": {"WebPortalHttpPort": 0}})", {"--web-port", "8080"}, "INSTALL_ERROR", ""},
        {R"({"Deploy": {"ApplicationServiceName": "x; rm -rf /"}})", {}, "INVALID_ARGUMENT",
         "Invalid Deploy:ApplicationServiceName 'x; rm -rf /' in appsettings.json."},
        {R"({"Mode": "anything"})", {"--mode", "qa"}, "INVALID_MODE", "Invalid --mode 'qa'."},
        {R"({"Mode": "anything"})", {}, "INVALID_MODE", "Invalid \"Mode\" 'anything' in the setup configuration file."},
        {R"({"Mode": {"Type": "qa\u001b[2J"}})", {}, "INVALID_MODE", "Invalid \"Mode\" 'qa\\x1B[2J'"},
    };
    for (const auto& c : cases) {
        BinaryCopy copy;
        copy.WriteConfig(c.config);
        auto r = copy.Run(Args(copy, Plus(Automated, c.extra)));
        auto record = ResultRecord(r.Out);
        SCOPED_TRACE(c.config);
        ASSERT_TRUE(record.has_value()) << r.Out << r.Err;
        EXPECT_EQ((*record)["code"], c.code);
        EXPECT_EQ((*record)["error"].get<std::string>().substr(0, strlen(c.error)), c.error);
        EXPECT_EQ(r.ExitCode, std::string(c.code) == "INSTALL_ERROR" ? 1 : 2);
    }
}

TEST(InstallValidation, InteractiveRunShowsTheAgreementAndEndsOnRefusal) {
    // The binary three levels below the root: the agreement is
    // <root>/packaging/EULA.txt.
    BinaryCopy copy("a/b/c");
    copy.WriteFile(copy.Root() + "/packaging/EULA.txt", "TERMS [bold]OF[/] USE\n");
    auto r = copy.RunOnTerminal(Args(copy, {"--skip-services"}),
                                {{"Base URL:", "http://localhost:5055"}, {"Do you accept the agreement?", "n"}});
    EXPECT_EQ(r.ExitCode, 2) << r.Out;
    EXPECT_NE(r.Out.find("License Agreement:"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("TERMS [bold]OF[/] USE"), std::string::npos) << r.Out;  // shown as plain text
    EXPECT_NE(r.Out.find("code   : EULA_REJECTED"), std::string::npos) << r.Out;
    EXPECT_FALSE(fs::exists(copy.Root() + "/opt"));

    // Accepting goes on to the install inputs; a refused instance name ends
    // the run there.
    BinaryCopy accept("a/b/c");
    r = accept.RunOnTerminal(Args(accept, {"--skip-services", "--base-url", "http://x"}),
                             {{"Do you accept the agreement?", "y"},
                              {"Is this the MAIN installation?", ""},
                              {"Installation type", ""},
                              {"Instance name", "!"},
                              {"Instance name", "?"},
                              {"Instance name", "-"}});
    EXPECT_EQ(r.ExitCode, 2) << r.Out;
    EXPECT_NE(r.Out.find("code   : INSTANCE_NAME_REQUIRED"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("[assumed]"), std::string::npos);  // interactive runs are not told
}

// Names and directories the host cannot carry stop the run at input
// resolution, before anything is written.
TEST(InstallValidation, InputsTheHostCannotCarryAreRefusedBeforeAnyWrite) {
    struct Case {
        std::vector<std::string> args;
        std::string code;
        std::string error;  // part of the record's error
    };
    const std::vector<Case> cases = {
        {{"--instance-name", "Caf\xC3\xA9"}, "INSTANCE_NAME_INVALID", "unit names the service manager refuses"},
        {{"--instance-name", "Blue\xFF"}, "INSTANCE_NAME_INVALID", "Instance name is not valid UTF-8 text."},
        {{"--instance-name", std::string(230, 'n')}, "INSTANCE_NAME_INVALID", "is too long"},
        {{"--environment", "Test\xFF"}, "INVALID_ARGUMENT", "Invalid --environment: the value is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        BinaryCopy copy;
        auto r = copy.Run(Args(copy, Plus(Plus(Automated, {"--skip-services"}), c.args)));
        SCOPED_TRACE(r.Out + r.Err);
        EXPECT_EQ(r.ExitCode, 2);
        auto record = ResultRecord(r.Out);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ((*record)["code"], c.code);
        EXPECT_NE((*record)["error"].get<std::string>().find(c.error), std::string::npos);
        EXPECT_FALSE(fs::exists(copy.InstallDir() + "/Setup"));
    }

    // A relative directory is refused, not created below the working directory.
    BinaryCopy copy;
    auto r = copy.Run(Plus({"--telemetry-disable", "--skip-services", "--install-dir", "opt/relative"}, Automated));
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
    ASSERT_TRUE(ResultRecord(r.Out).has_value()) << r.Out;
    EXPECT_EQ((*ResultRecord(r.Out))["code"], "INSTALL_DIR_NOT_WRITABLE");
    EXPECT_EQ((*ResultRecord(r.Out))["error"],
              "Install directory 'opt/relative': Is not an absolute path; give the full path from \"/\".");

    // The file system root, tried without privileges so that a regression
    // could not write there: the refusal names the root, not the permissions.
    if (::geteuid() != 0) return;
    BinaryCopy unprivileged;
    fs::create_directories(unprivileged.BinDir() + "/logs");
    ASSERT_EQ(::chown((unprivileged.BinDir() + "/logs").c_str(), 65534, 65534), 0);
    r = unprivileged.Run(Plus({"--telemetry-disable", "--skip-services", "--install-dir", "/"}, Automated), {}, "",
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
    ASSERT_TRUE(ResultRecord(r.Out).has_value()) << r.Out;
    EXPECT_EQ((*ResultRecord(r.Out))["code"], "INSTALL_DIR_NOT_WRITABLE");
    EXPECT_EQ((*ResultRecord(r.Out))["error"].get<std::string>().rfind(
                  "Install directory '/': Is the file system root; choose a directory of its own.", 0),
              0u);
}

// A connection string given on the command line is in every local user's
// view of the process (/proc/<pid>/cmdline, ps) only until setup has read
// it: here the run is held at its first host check (the dotnet stand-in
// hangs) and its command line holds the option's name but no password.
TEST(InstallValidation, TheConnectionPasswordLeavesTheProcessCommandLineOnceRead) {
    BinaryCopy copy;
    // The run in the background; once the stand-in's call is logged, its
    // command line as /proc shows it (words on their own lines); then it is
    // stopped.
    const std::string calls = copy.Root() + "/dotnet-calls";
    const std::vector<std::string> shell = {
        "/bin/sh", "-c",
        "\"$@\" >/dev/null 2>&1 & pid=$!\n"
        "i=0; while [ ! -s \"$CALLS\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "[ -s \"$CALLS\" ] || { echo 'never held'; exit 3; }\n"
        "tr '\\0' '\\n' < /proc/$pid/cmdline\n"
        "kill -TERM $pid; wait $pid",
        "sh"};
    const auto r = copy.Run(Args(copy, Plus(Automated, {"--db-connection", "Host=db;Database=app;Password=Hunter2Secret",
                                                        "--skip-services"})),
                            {{"FAKE_DOTNET_HANG", "1"}, {"FAKE_DOTNET_LOG", calls}, {"CALLS", calls}}, "", shell);
    ASSERT_EQ(r.Out.find("never held"), std::string::npos) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("\n--db-connection\nx\n"), std::string::npos) << r.Out << r.Err;
    EXPECT_EQ(r.Out.find("Hunter2Secret"), std::string::npos) << r.Out;
}
