#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Setup.Bootstrapper/Program.h"
#include "Setup.Core/Logging/Logger.h"
#include "Support/Json.h"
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
    };
    for (const auto& c : cases) {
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
