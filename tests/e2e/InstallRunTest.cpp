// The install command from its inputs to its outcome, driven as automation
// and an operator would: an existing instance of the same name, a run that
// accepts every offered default at a terminal, and a secondary whose MAIN URL
// is the management UI of the MAIN. Every run that reaches the road ends there
// as a failed install: the store is out of reach.
#include "TestPaths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "BinaryRun.h"
#include "support/FakeMainServer.h"
#include "support/HeldPort.h"
#include "support/Sandbox.h"
#include "support/TemplateInstall.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {
namespace fs = std::filesystem;

const std::string kDir = "/opt/orvantis-run";
const std::string kManifest = kDir + "/Setup/instance-Default.json";
// No store address is configured beside the binary: the road stops at the framework.
const std::string kStoreUnreachable = "SETUP-E006: No store address is configured ";

std::vector<std::string> Automated(int closedPort, std::vector<std::string> extra) {
    HeldPort a(false), b(false), c(false);
    std::vector<std::string> args = {"--json",          "--accept-eula",   "--skip-services", "--telemetry-disable",
                                     "--install-dir",   kDir,              "--base-url",
                                     "http://127.0.0.1:" + std::to_string(closedPort),
                                     "--app-port",      std::to_string(a.port),
                                     "--workflow-port", std::to_string(b.port),
                                     "--management-port", std::to_string(c.port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TestSupport::RunOptions WithRuntimes() { return {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}}; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Terminal output without its colour sequences.
std::string Plain(const std::string& out) {
    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
            i = out.find('m', i);
            if (i == std::string::npos) break;
            continue;
        }
        text += out[i];
    }
    return text;
}

// Whether a listener could take the port on any address.
bool PortIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}
}  // namespace

TEST(InstallRun, AnExistingInstanceIsKeptWithoutForceAndOverwrittenWithIt) {
    HeldPort closed(false);
    Sandbox sb;
    const std::string planted = "{\"instanceName\":\"Default\",\"status\":\"complete\",\"ports\":{\"app\":6105}}\n";
    sb.WriteFile(kManifest, planted, 0600);
    sb.WriteFile("/etc/systemd/system/Orvantis.Default.ApplicationService.service", "[Service]\n");
    const std::string message =
        "An instance named 'Default' is already installed in this directory. Pass --force to reinstall over it, or "
        "run `uninstall --instance Default` first.";

    auto r = sb.Run(Automated(closed.port, {}), WithRuntimes());
    EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout;
    EXPECT_EQ((*result)["code"], "ALREADY_INSTALLED");
    EXPECT_EQ((*result)["failureCode"], "ALREADY_INSTALLED");
    EXPECT_EQ((*result)["error"], message);
    EXPECT_EQ((*result)["isMain"], true);
    EXPECT_EQ((*result)["ports"], nullptr);
    EXPECT_EQ(sb.ReadFile(kManifest), planted);
    EXPECT_TRUE(Contains(r.Stdout, "[INFO] Existing install 'Default': manifest=" + kManifest +
                                       " (status=complete); services=Orvantis.Default.ApplicationService"))
        << r.Stdout;

    // The terminal form of the same stop: the failure block.
    auto plain = sb.Run({"--accept-eula", "--skip-services", "--telemetry-disable", "--install-dir", kDir,
                         "--base-url", "http://127.0.0.1:" + std::to_string(closed.port)},
                        {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}, .Stdin = "\n"});
    EXPECT_EQ(plain.ExitCode, 2);
    EXPECT_TRUE(Contains(plain.Stderr, "  code   : ALREADY_INSTALLED\n")) << plain.Stderr;
    EXPECT_EQ(sb.ReadFile(kManifest), planted);

    // With --force the run goes on to the road and removes nothing first.
    r = sb.Run(Automated(closed.port, {"--force"}), WithRuntimes());
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    result = r.Result();
    ASSERT_TRUE(result) << r.Stdout;
    EXPECT_EQ((*result)["code"], "INSTALL_ERROR");
    EXPECT_EQ((*result)["error"].get<std::string>().rfind(kStoreUnreachable, 0), 0u) << (*result)["error"];
    EXPECT_TRUE(Contains(r.Stderr, "[WARN] --force honored: an existing framework version directory will be "
                                   "overwritten.\n"))
        << r.Stderr;
    EXPECT_TRUE(sb.Exists("/etc/systemd/system/Orvantis.Default.ApplicationService.service"));
    const std::string callLog = sb.Root() + "/fake-state/systemctl/calls.log";
    const std::string calls = fs::exists(callLog) ? TestSupport::ReadWholeFile(callLog) : "";
    for (const char* verb : {"stop ", "disable "}) EXPECT_FALSE(Contains(calls, verb)) << calls;
}

TEST(InstallRun, InputErrorsEndWithTheFirstCodeAndAllMessages) {
    HeldPort closed(false);
    Sandbox sb;
    int twice = HeldPort(false).port;
    auto args = Automated(closed.port, {"--secondary", "--instance-name", "default", "--main-url", "ftp://ops:s3cret@h/",
                                        "--workflow-port", std::to_string(twice), "--app-port", std::to_string(twice)});
    auto r = sb.Run(args, WithRuntimes());
    EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout;
    EXPECT_EQ((*result)["code"], "INSTANCE_NAME_REQUIRED");
    EXPECT_EQ((*result)["failureCode"], "INSTANCE_NAME_REQUIRED");
    EXPECT_EQ((*result)["isMain"], false);
    const std::string error = (*result)["error"];
    EXPECT_EQ(error.rfind("A secondary installation must be given its own instance name (--instance-name). ", 0), 0u)
        << error;
    EXPECT_TRUE(Contains(error, "is already assigned to another service in this install.")) << error;
    EXPECT_TRUE(Contains(error, "'ftp://h/' must use http or https (got 'ftp').")) << error;
    EXPECT_TRUE(Contains(r.Stdout, "[ERROR] Install inputs rejected (INSTANCE_NAME_REQUIRED): "));
    for (const auto& text : {r.Stdout, r.Stderr}) EXPECT_FALSE(Contains(text, "s3cret"));
    EXPECT_FALSE(sb.Exists(kDir));
}

TEST(InstallRun, ASecondaryStoresTheServiceAddressThatTheManagementUiNames) {
    Setup::Tests::NoProxyEnvironment noProxy;
    HeldPort closed(false);
    Setup::Tests::FakeMainServer service;
    Setup::Tests::FakeMainServer ui(Setup::Tests::FakeMainOptions::ManagementUi(service.BaseUrl()));
    const std::string given = "http://ops:s3cret@127.0.0.1:" + std::to_string(ui.Port()) + "/";
    Sandbox sb;
    auto r = sb.Run(Automated(closed.port, {"--secondary", "--instance-name", "Branch 2", "--main-url", given,
                                            "--db-connection", "Host=db;Database=app;Password=Hunter2Secret"}),
                    WithRuntimes());
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout;
    EXPECT_EQ((*result)["code"], "INSTALL_ERROR");
    EXPECT_EQ((*result)["error"].get<std::string>().rfind(kStoreUnreachable, 0), 0u) << (*result)["error"];
    EXPECT_EQ((*result)["isMain"], false);
    EXPECT_EQ((*result)["mainInstanceUrl"], service.BaseUrl());
    EXPECT_EQ((*result)["federationStatus"], "failed");
    EXPECT_TRUE(Contains(r.Stdout, "[INFO] Inputs resolved: dir=" + kDir + ", instance=Branch2, isMain=False, ports="))
        << r.Stdout;
    EXPECT_TRUE(Contains(r.Stdout, ", mainUrl=" + service.BaseUrl() + "\n")) << r.Stdout;
    // The operator learns that the address was switched.
    const auto messages = r.ProgressMessages();
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [&](const std::string& m) {
                               return m.rfind("[input] MAIN resolved: http://127.0.0.1:" + std::to_string(ui.Port()) +
                                                  " -> " + service.BaseUrl(),
                                              0) == 0;
                           }),
              messages.end())
        << r.Stdout;
    EXPECT_GE(service.IdentityRequests(), 1u);
    std::string logs;
    for (const auto& e : fs::directory_iterator(sb.BinDir() + "/logs")) logs += TestSupport::ReadWholeFile(e.path());
    for (const auto& text : {r.Stdout, r.Stderr, logs}) {
        EXPECT_FALSE(Contains(text, "s3cret"));
        EXPECT_FALSE(Contains(text, "Hunter2Secret"));
    }
}

TEST(InstallRun, AnOperatorWhoAcceptsEveryDefaultReachesTheRoad) {
    for (int port : {5005, 5006, 5007})
        if (!PortIsFree(port)) GTEST_SKIP() << "port " << port << " is in use on this host";
    SetupTests::BinaryCopy copy;
    const std::string dir = copy.InstallDir();
    const std::map<std::string, std::string> env = {
        {"PATH", std::string(SETUP_TEST_FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
        {"SETUP_FAKE_STATE", copy.Root() + "/fake-state"}};
    auto r = copy.RunOnTerminal({"--telemetry-disable", "--skip-services", "--base-url", "http://127.0.0.1:9",
                                 "--install-dir", dir},
                                {{"Do you accept the agreement?", "y"},
                                 {"Is this the MAIN installation?", ""},
                                 {"Installation type", ""},
                                 {"Instance name", ""},
                                 {"Application port", ""},
                                 {"Workflow port", ""},
                                 {"Management port", ""}},
                                env);
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "Inputs resolved: dir=" + dir +
                                    ", instance=Default, isMain=True, ports=5005/5006/5007, mainUrl=-"))
        << r.Out;
    EXPECT_TRUE(Contains(Plain(r.Out), "Installing Default to " + dir + " on ports 5005/5006/5007")) << r.Out;
    // The road's first step stops it: the stand-in host lists no runtimes.
    EXPECT_TRUE(Contains(r.Out, "reason : SETUP-E017")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "code   : INSTALL_ERROR")) << r.Out;
    EXPECT_FALSE(fs::exists(dir)) << "the write probe left the directory behind";
}

TEST(InstallRun, AtATerminalTheOperatorDecidesAboutAnExistingInstance) {
    SetupTests::BinaryCopy copy;
    const std::string dir = copy.InstallDir();
    const std::string manifest = dir + "/Setup/instance-Default.json";
    // A status with control characters in it: the log and the terminal show them escaped.
    const std::string planted = "{\"instanceName\":\"Default\",\"status\":\"stale\\u001b[2J\\u0007\"}";
    copy.WriteFile(manifest, planted);
    const int app = HeldPort(false).port;
    const std::map<std::string, std::string> env = {
        {"PATH", std::string(SETUP_TEST_FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
        {"SETUP_FAKE_STATE", copy.Root() + "/fake-state"}};
    const std::vector<std::string> args = {"--telemetry-disable", "--skip-services", "--accept-eula", "--base-url",
                                           "http://127.0.0.1:9", "--install-dir", dir, "--environment", "Test",
                                           "--app-port", std::to_string(app), "--workflow-port",
                                           std::to_string(app + 1), "--management-port", std::to_string(app + 2)};
    const std::vector<std::pair<std::string, std::string>> upToTheQuestion = {{"Is this the MAIN installation?", ""},
                                                                              {"Instance name", ""}};

    auto kept = upToTheQuestion;
    kept.emplace_back("Remove and reinstall?", "");  // default: no
    auto r = copy.RunOnTerminal(args, kept, env);
    EXPECT_EQ(r.ExitCode, 2) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "An instance named 'Default' is already installed. Remove and reinstall?")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "reason : An installation with this name already exists and was kept.")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "code   : ALREADY_INSTALLED")) << r.Out;
    EXPECT_TRUE(Contains(copy.LogText(), "Operator declined to remove the existing installation; nothing was changed."));
    for (const auto& shown : {copy.LogText(), r.Out}) {
        EXPECT_TRUE(Contains(shown, "(status=stale\\x1B[2J\\x07)")) << shown;
        EXPECT_FALSE(Contains(shown, "\x1b[2J") || Contains(shown, "\x07")) << shown;
    }
    EXPECT_EQ(TestSupport::ReadWholeFile(manifest), planted);

    // Yes: the built-in remover takes the services only, the files stay and the install goes on.
    auto removed = upToTheQuestion;
    removed.emplace_back("Remove and reinstall?", "y");
    r = copy.RunOnTerminal(args, removed, env);
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "Uninstalling instance 'Default' (scope=Services, deleteFiles=False")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "Files: untouched.")) << r.Out;
    EXPECT_FALSE(Contains(r.Out, "Existing installation could not be fully removed")) << r.Out;
    EXPECT_TRUE(std::filesystem::exists(manifest));
    EXPECT_TRUE(Contains(r.Out, "code   : INSTALL_ERROR")) << r.Out;
}
