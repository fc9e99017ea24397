#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "Setup.Bootstrapper/InstallTexts.h"
#include "Setup.Bootstrapper/Program.h"
#include "Setup.Core/Input/PortPlanner.h"
#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Core/Logging/Logger.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "support/TempDir.h"

using Setup::Bootstrapper::OptionMap;
using Setup::Bootstrapper::Program;

TEST(ArgsToDict, CommandLineRules) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{"--json"}, {{"json", ""}}},
        {{"--app-port", "6000"}, {{"app-port", "6000"}}},
        {{"--app-port=6000"}, {{"app-port", "6000"}}},
        {{"--a=b=c"}, {{"a", "b=c"}}},
        {{"--a="}, {{"a", ""}}},
        {{"--=x", "y"}, {{"=x", "y"}}},
        {{"--base-url", "--json"}, {{"base-url", ""}, {"json", ""}}},
        {{"--json", "uninstall"}, {{"json", "uninstall"}}},
        {{"uninstall", "--instance", "A"}, {{"instance", "A"}}},
        {{"-x", "--name", "-x", "stray"}, {{"name", "-x"}}},
        {{"--app-port", "1", "--APP-PORT", "2"}, {{"app-port", "2"}}},
        {{"--flag", "--other", "v"}, {{"flag", ""}, {"other", "v"}}},
    };
    for (const auto& c : cases) {
        auto map = Program::ArgsToDict(c.args);
        EXPECT_EQ(map.size(), c.expected.size());
        for (const auto& [k, v] : c.expected) {
            auto it = map.find(k);
            ASSERT_NE(it, map.end()) << k;
            EXPECT_EQ(it->second, v) << k;
        }
    }
    EXPECT_TRUE(Program::ArgsToDict({"--Json"}).contains("JSON"));
}

// The values of "--db-connection" are overwritten where the process keeps
// its arguments (what /proc/<pid>/cmdline shows), read as ArgsToDict reads
// them; every other word stays as it was.
TEST(ArgsToDict, SecretValuesAreOverwrittenInTheArgumentMemory) {
    struct Case {
        std::vector<std::string> args;      // after the program name
        std::vector<std::string> expected;  // each word as it reads afterwards
    };
    const Case cases[] = {
        {{"--db-connection", "Host=h;Password=pw1"}, {"--db-connection", "x"}},
        {{"--DB-Connection=Host=h;Password=pw1", "--json"}, {"--DB-Connection=x", "--json"}},
        {{"--db-connection", "a;Password=1", "--db-connection", "b;Password=2"},
         {"--db-connection", "x", "--db-connection", "x"}},
        {{"--json", "--db-connection", "--force"}, {"--json", "--db-connection", "--force"}},
        {{"--db-connection="}, {"--db-connection="}},
        {{"--instance-name", "db-connection", "Password=kept"}, {"--instance-name", "db-connection", "Password=kept"}},
        {{"--base-url", "--db-connection=Password=pw1"}, {"--base-url", "--db-connection=x"}},
        {{"--db-host", "Password=kept"}, {"--db-host", "Password=kept"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"setup"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<std::vector<char>> memory;
        for (const auto& w : words) memory.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
        std::vector<char*> argv;
        for (auto& m : memory) argv.push_back(m.data());
        argv.push_back(nullptr);
        Program::HideSecretArguments(static_cast<int>(words.size()), argv.data());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_STREQ(argv[i + 1], c.expected[i].c_str()) << c.args[0];
            if (c.expected[i] != c.args[i]) {  // nothing of the value is left behind its first byte
                EXPECT_EQ(std::string(memory[i + 1].begin(), memory[i + 1].end()).find("pw"), std::string::npos);
            }
        }
    }
}

TEST(FailureBlock, ReasonIsFlattenedAndCut) {
    struct Case { std::optional<std::string> in; std::string out; };
    const Case cases[] = {
        {std::nullopt, "An unexpected error occurred."},
        {" \r\n \n", "An unexpected error occurred."},
        {"a\nb\r\nc", "a b  c"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + "..."},
        // Characters, not bytes: 200 two-byte characters are not cut.
        {[] { std::string s; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s; }()},
        {"evil\x1B[2J\x07", "evil\\x1B[2J\\x07"},
    };
    for (const auto& c : cases) EXPECT_EQ(Program::FatalReason(c.in), c.out);
}

// Every message with which the install command stops a run on its own
// checks is shown whole by the failure block: what to do is never cut off.
// Each is made by the code that makes it for a run, with names and paths of
// an ordinary length.
TEST(FailureBlock, EveryInstallStopMessageIsShownWhole) {
    namespace Texts = Setup::Bootstrapper::InstallTexts;
    const std::string name = "Warehouse-East", root = "/opt/orvantis-warehouse";
    std::vector<std::pair<std::string, std::string>> messages = {
        {"MISSING_ARGUMENT", Texts::BaseUrlRequired()},
        {"EULA_REQUIRED", Texts::EulaRequired()},
        {"MISSING_ARGUMENT", Texts::SecondaryRequires({"--instance-name", "--main-url"})},
        {"NOT_ELEVATED", Texts::NotElevated()},
        {"EULA_REJECTED", Texts::EulaRejected()},
        {"ALREADY_INSTALLED", Texts::AlreadyInstalled(name, false)},
        {"ALREADY_INSTALLED", Texts::AlreadyInstalled(name, true)},
        {"ALREADY_INSTALLED", Texts::ExistingKept(false)},
        {"ALREADY_INSTALLED", Texts::ExistingKept(true)},
        {"ALREADY_INSTALLED", Texts::ExistingKept(false, true)},
        {"ALREADY_INSTALLED", Texts::ServicesLeft(name, root)},
        {"ALREADY_INSTALLED", Texts::ServicesLeft(name, "")},
        {"ALREADY_INSTALLED", Texts::InstalledMeanwhile(name)},
        {"INSTANCE_NAME_IN_USE", Texts::InstanceNameInUse(name, root)},
        {"RUN_IN_PROGRESS", Texts::RootInUse(root, 4194304)},
        {"INSTALL_INTERRUPTED", Texts::Interrupted(15, "", Texts::Written::Nothing)},
        {"INSTALL_INTERRUPTED", Texts::Interrupted(15, "", Texts::Written::NothingOverExisting)},
        {"INSTALL_INTERRUPTED", Texts::Interrupted(15, "", Texts::Written::Perhaps)},
        {"INSTALL_INTERRUPTED", Texts::Interrupted(15, "", Texts::Written::Begun)},
        {"SHARED_CONFIG_CONFLICT", Setup::Core::Install::SharedHostSettings::SecretConflictMessage(
                                       "Settings:Federation:MainServiceUrl", name)},
    };
    // The option readers' own stops, each from one bad option or setting.
    struct Bad {
        OptionMap map;
        std::function<void(Setup::Core::Input::InstallationOptions&)> configure;
    };
    const Bad bad[] = {
        {{{"time-zone", "Mars/Olympus_Mons"}}, {}},
        {{{"web-port", "70000"}}, {}},
        {{}, [](auto& o) { o.Deploy.WebPortalHttpPort = 70000; }},
        {{{"web-server", "apache2"}}, {}},
        {{{"service-user", "not a valid account name"}}, {}},
        {{{"service-user", "root"}}, {}},
        {{}, [](auto& o) { o.Deploy.ServiceUser = "root"; }},
        {{}, [](auto& o) { o.Deploy.ApplicationServiceName = "not a unit name"; }},
        {{{"db-connection", "Data Source=/var/lib/warehouse.db"}}, {}},
        {{{"db-connection", "Server=db.example.com;Username=warehouse"}}, {}},
        {{{"environment", "\xFF"}}, {}},
        {{{"app-port", "80"}}, {}},
        {{{"mgmt-port", "99999"}}, {}},
    };
    for (const auto& b : bad) {
        Setup::Bootstrapper::InstallRun run;
        if (b.configure) b.configure(run.Options);
        const auto failure =
            Program::ReadInstallOptions(b.map, run, [](const std::string&) { return std::optional<std::string>(); });
        ASSERT_TRUE(failure) << (b.map.empty() ? "a setting" : b.map.begin()->first);
        messages.emplace_back(failure->Code, failure->Message);
    }
    for (const auto& [code, message] : messages) {
        EXPECT_EQ(Program::FatalReason(message), message) << code << ": " << message.size() << " characters";
        EXPECT_LE(message.size(), Program::FailureReasonLimit) << code;
    }
    // A stop whose reason is the file system's own words: the remedy is shown whole before them.
    const std::string blocked = Texts::RootListBlocked("/var/lib/orvantis-setup/.lock", "why");
    EXPECT_LE(blocked.find("then run setup again"), Program::FailureReasonLimit - 20) << blocked;
    const std::string full = Texts::RootListFull("/var/lib/orvantis-setup", "why");
    EXPECT_LE(full.find("then run setup again"), Program::FailureReasonLimit - 20) << full;
    // A reinstall stopped once it planned its ports again: the remedy, then
    // that the install is unfinished, then planning's own reason.
    for (const auto& stopped : {Texts::PortsRefusedWhenPlannedAgain("why"), Texts::StoppedWhenPlannedAgain("why")})
        EXPECT_LE(stopped.find("; the install is unfinished: why"), Program::FailureReasonLimit - 60) << stopped;
}

// The list of install roots could not be changed and the run went on: what
// other installs see of it, as it will be (an install without services
// never registers any).
TEST(InstallTexts, AnUnlistedInstallIsToldWhatOthersSeeOfIt) {
    namespace Texts = Setup::Bootstrapper::InstallTexts;
    EXPECT_NE(Texts::RootListNotUpdated("why", false).find("only once its services are registered"),
              std::string::npos);
    const std::string withoutServices = Texts::RootListNotUpdated("why", true);
    EXPECT_EQ(withoutServices.find("once its services are registered"), std::string::npos) << withoutServices;
    EXPECT_NE(withoutServices.find("do not see this one's ports"), std::string::npos) << withoutServices;
}

// The uninstall a text gives for an instance of another root names that root
// as one shell word, as the root refusals name their paths; a plain root
// stays as typed. The command ends the text, bare after a colon, so that
// it pastes whatever the root holds: no quote or mark around it that a
// character of the root (a backtick) could close early.
TEST(InstallTexts, TheUninstallCommandATextGivesNamesItsRootAsAShellReadsIt) {
    namespace Texts = Setup::Bootstrapper::InstallTexts;
    const auto reserved = [](const std::string& root) {
        return Setup::Core::Input::PortPlanner::DescribeReservation(
            {6811, "Orvantis.Blue.ApplicationService", root, "install manifest", "Blue"});
    };
    const struct {
        std::string root, shown;
    } roots[] = {
        {"/opt/orvantis-b", "/opt/orvantis-b"},
        {"/srv/my data", "'/srv/my data'"},
        {"/srv/bob's data", "'/srv/bob'\\''s data'"},
        {"/srv/a`b` data", "'/srv/a`b` data'"},
    };
    for (const auto& r : roots) {
        SCOPED_TRACE(r.root);
        const std::string command = "uninstall --instance Blue --install-dir " + r.shown;
        // The port's reservation is freed only by the uninstall that takes
        // the instance's files (its manifest) too.
        for (const auto& [text, shown] :
             {std::pair{Texts::ServicesLeft("Blue", r.root), command},
              std::pair{Texts::InstanceNameInUse("Blue", r.root), command},
              std::pair{reserved(r.root), command + " --all"}}) {
            EXPECT_TRUE(text.ends_with(": " + shown)) << text;
            // No backtick but the root's own where the text names it.
            const std::string before = Support::Text::ReplaceAll(text.substr(0, text.size() - shown.size()), r.root, "");
            EXPECT_EQ(before.find('`'), std::string::npos) << text;
        }
    }
}

// An interrupted install says how far it got and what to do: nothing was
// installed before it held its root; after that it may be, or is, unfinished.
// The command the signal cut short is named whole when it fits, cut short
// otherwise, and never pushes the remedy out of the failure block.
TEST(InstallTexts, AnInterruptedInstallSaysHowFarItGotAndWhatToDo) {
    namespace Texts = Setup::Bootstrapper::InstallTexts;
    using Texts::Written;
    const std::string unit = "systemctl enable Orvantis.WarehouseEast.ApplicationService";
    const std::string longLine = "systemctl stop " + std::string(150, 'x') + "; systemctl disable x";
    const std::string fresh = "Run setup again to install.";
    const std::string finish = "Run setup again with --force to finish it, or uninstall it.";
    const struct Row {
        std::string command;
        Written written;
        std::string text;  // the whole message, or its end after "..." when the command is cut
    } rows[] = {
        {"", Written::Nothing,
         "The install was interrupted by signal 2 before it began installing: nothing was installed. " + fresh},
        {"", Written::NothingOverExisting,
         "The install was interrupted by signal 2 before it began installing: the existing installation was left as "
         "it was. Run setup again to reinstall it."},
        {"", Written::Perhaps, "The install was interrupted by signal 2 before it finished; it may be incomplete. " + finish},
        {"", Written::Begun, "The install was interrupted by signal 2 before it finished; it is incomplete. " + finish},
        {unit, Written::Begun,
         "The install was interrupted by signal 2 while `" + unit + "` ran; it is incomplete. " + finish},
        {unit, Written::Nothing,
         "The install was interrupted by signal 2 while `" + unit +
             "` ran before it began installing: nothing was installed. " + fresh},
        {longLine, Written::Perhaps, "...` ran; it may be incomplete. " + finish},
    };
    for (const auto& row : rows) {
        const std::string message = Texts::Interrupted(2, row.command, row.written);
        if (row.text.starts_with("...")) {
            EXPECT_TRUE(message.ends_with(row.text)) << message;
            EXPECT_TRUE(message.starts_with("The install was interrupted by signal 2 while `systemctl stop xxx"))
                << message;
        } else {
            EXPECT_EQ(message, row.text);
        }
        EXPECT_LE(message.size(), Program::FailureReasonLimit) << message;
        EXPECT_EQ(Program::FatalReason(message), message);
    }
}

TEST(ResultRecord, FixedMemberOrderAndNulls) {
    using namespace Setup::Bootstrapper;
    ResultRecord r;
    r.Success = true;
    r.Code = "OK";
    r.CorrelationId = "c";
    r.Data = ResultDataRecord{};
    r.Ports = ResultPortsRecord{5005, 5006, 5007};
    r.Meta = ResultMetaRecord{"t", "Setup.Bootstrapper", "1.0.0.0"};
    EXPECT_EQ(Support::Json::Write(BootstrapperJsonContext::ToJson(r)),
              R"({"success":true,"code":"OK","correlationId":"c","error":null,)"
              R"("data":{"installedVersion":null,"portal":null},"isMain":null,)"
              R"("ports":{"app":5005,"workflow":5006,"management":5007},"mainInstanceUrl":null,)"
              R"("failureCode":null,"federationStatus":null,)"
              R"("meta":{"timestamp":"t","service":"Setup.Bootstrapper","version":"1.0.0.0"}})");
    // An install whose provisioning stopped adds what it did not make and
    // the remedy after the data's own members.
    r.Data->NotProvisioned = std::vector<std::string>{"base app 'Workflow'", "management site 'localhost'"};
    r.Data->Remedy = "run again with --force";
    EXPECT_NE(Support::Json::Write(BootstrapperJsonContext::ToJson(r))
                  .find(R"("data":{"installedVersion":null,"portal":null,)"
                        R"("notProvisioned":["base app \u0027Workflow\u0027","management site \u0027localhost\u0027"],)"
                        R"("remedy":"run again with --force"},"isMain")"),
              std::string::npos)
        << Support::Json::Write(BootstrapperJsonContext::ToJson(r));
}

TEST(InstallOutcome, InputErrorsBecomeOneMessage) {
    using Setup::Core::Input::InstallInputError;
    EXPECT_EQ(Program::DescribeInputErrors(nullptr), "The supplied installation values are not valid.");
    std::vector<InstallInputError> errors;
    EXPECT_EQ(Program::DescribeInputErrors(&errors), "The supplied installation values are not valid.");
    errors = {{"instanceName", "INSTANCE_NAME_REQUIRED", "Name missing"}};
    EXPECT_EQ(Program::DescribeInputErrors(&errors), "Name missing");  // one message as it stands
    errors.push_back({"mainInstanceUrl", "MAIN_URL_REQUIRED", "URL missing"});
    errors.push_back({"appPort", "PORT_IN_USE", "Port busy."});
    EXPECT_EQ(Program::DescribeInputErrors(&errors), "Name missing. URL missing. Port busy.");
}

TEST(InstallOutcome, FederationStatusAndShownValues) {
    Setup::Core::Input::InstallationOptions o;
    struct Case {
        bool isMain, skip;
        std::string recorded;
        bool success;
        std::optional<std::string> failureCode;
        std::string status;
        bool registerSent = false;
    } cases[] = {
        {true, false, "not-applicable", false, "INSTALL_ERROR", "n/a"},
        {false, true, "skipped", false, "INSTALL_ERROR", "skipped"},
        {false, false, "not-applicable", false, "INSTALL_ERROR", "failed"},
        {false, false, "failed", true, std::nullopt, "failed"},
        {false, false, "pending", true, "FEDERATION_REGISTER_FAILED", "failed"},
        {false, false, "skipped", true, std::nullopt, "skipped"},
        {false, false, "pending", true, std::nullopt, "pending"},
        // Interrupted: what the registration step recorded, nothing before it ran.
        {true, false, "not-applicable", false, "INSTALL_INTERRUPTED", "n/a"},
        {false, false, "not-applicable", false, "INSTALL_INTERRUPTED", "skipped"},
        {false, false, "pending", false, "INSTALL_INTERRUPTED", "pending"},
        {false, false, "failed", false, "INSTALL_INTERRUPTED", "failed"},
        // Interrupted once the registration was sent, before its answer: never "skipped".
        {false, false, "not-applicable", false, "INSTALL_INTERRUPTED", "failed", true},
        {false, false, "pending", false, "INSTALL_INTERRUPTED", "pending", true},
    };
    for (const auto& c : cases) {
        o.FederationRegisterStarted = c.registerSent;
        o.IsMainInstance = c.isMain;
        o.SkipFederationRegister = c.skip;
        o.FederationStatus = c.recorded;
        EXPECT_EQ(Program::DescribeFederationStatus(o, c.success, c.failureCode), c.status) << c.recorded;
    }
    o.AppPort = 7005;
    o.WorkflowPort = 7006;
    o.MgmtPort = 7007;
    EXPECT_EQ(Program::DescribePorts(o), (Setup::Bootstrapper::ResultPortsRecord{7005, 7006, 7007}));
    o.MainInstanceUrl = "  ";
    EXPECT_EQ(Program::ShownMainInstanceUrl(o), std::nullopt);
    o.MainInstanceUrl = "https://ops:s3cret@main.example.com:5005";
    EXPECT_EQ(Program::ShownMainInstanceUrl(o), "https://main.example.com:5005");
}

// A message of several lines (the failure-diagnostics report inside a
// failure, say) reaches the daily log as lines, each with its time and level;
// control characters inside a line stay escaped.
TEST(DailyLog, AMessageOfSeveralLinesIsWrittenAsLines) {
    using Setup::Core::Logging::Logger;
    TempDir dir;
    Logger::Initialize(dir.Path());
    Logger::Error("Install failed: SETUP-E009: no answer.\n=== INSTALL DIAGNOSTICS ===\r\nstate: \x1b[2J\n");
    std::ifstream in(Logger::LogFilePath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    const std::string level = " [ERROR] ";
    EXPECT_TRUE(lines[0].ends_with(level + "Install failed: SETUP-E009: no answer.")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(level + "=== INSTALL DIAGNOSTICS ===")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(level + "state: \\x1B[2J")) << lines[2];
    EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), lines[2].substr(0, lines[2].find(' ')));
}
