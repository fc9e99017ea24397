// The real install road inside the sandbox, as a MAIN, with only its
// framework step replaced by one that lays out a small host tree: the
// deployment, the MAIN bootstrap against a loopback console, the manifest and
// the ownership passes all run for real.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Json.h"
#include "Support/Process.h"
#include "support/ConsoleStandIn.h"
#include "support/HeldPort.h"
#include "support/HostTreeFixture.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using Setup::Core::Install::FrameworkInstallResult;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kRoot = "/opt/orvantis";
const std::string kRuntimes =
    "Microsoft.NETCore.App 10.0.1 [/usr/share/dotnet/shared/Microsoft.NETCore.App]\n"
    "Microsoft.AspNetCore.App 10.0.1 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]";

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

InstallationOptions MainOptions() {
    HeldPort app(false), workflow(false), management(false);
    InstallationOptions options;
    options.InstallDir = kRoot;
    options.InstanceName = "Default";
    options.IsMainInstance = true;
    options.AppPort = app.port;
    options.WorkflowPort = workflow.port;
    options.MgmtPort = management.port;
    options.Deploy.WebPortalHttpPort = 8080;
    // Plain HTTP to a store in mode prod: the store key is never asked for.
    options.Framework.StoreBaseUrl = "http://127.0.0.1:9";
    return options;
}

}  // namespace

TEST(DeployRoadTest, MainInstallDeploysTheHostsAndASecondRunKeepsTheSecret) {
    TestSupport::Sandbox sb(false);
    sb.WriteFile("/etc/systemd/system/nginx.service", "[Service]\nExecStart=/usr/sbin/nginx\n");
    sb.RunInNamespace([] {
        ::setenv("FAKE_DOTNET_RUNTIMES", kRuntimes.c_str(), 1);
        const std::string state = std::string(::getenv("SETUP_FAKE_STATE")) + "/systemctl";
        std::unique_ptr<TestSupport::ConsoleStandIn> console;
        std::vector<std::string> lines;
        const auto sink = [&](const std::string& line) { lines.push_back(line); };
        auto options = MainOptions();
        InstallerOrchestrator::Collaborators with;
        // The framework step lays out the host tree (keeping configuration
        // files that exist, as the real routes do) and brings up the console.
        with.InstallFrameworkOnline = [&](auto&, auto&, const Setup::Core::Install::FrameworkInstallOptions& framework,
                                          auto&, auto) {
            if (!console) console = std::make_unique<TestSupport::ConsoleStandIn>(options.MgmtPort);
            return FrameworkInstallResult{"v1.04.2", TestSupport::LayOutHostTree(framework.InstallPath), true, {}};
        };
        ASSERT_TRUE(InstallerOrchestrator(with).RunAsync(options, sink));

        const passwd* account = ::getpwnam("orvantis");
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(Support::Process::Run({.Program = "getent", .Arguments = {"passwd", "orvantis"}}).ExitCode, 0);

        // The three hosts enabled and started, the Update Service only written.
        for (auto unit : {"Orvantis.Default.ApplicationService", "Orvantis.Default.WorkflowService",
                          "Orvantis.Default.WebPortal"}) {
            EXPECT_TRUE(fs::exists(state + "/" + unit + ".service.enabled")) << unit;
            EXPECT_TRUE(fs::exists(state + "/" + unit + ".service.active")) << unit;
        }
        EXPECT_TRUE(fs::exists("/etc/systemd/system/Orvantis.Default.UpdateService.service"));
        EXPECT_FALSE(fs::exists(state + "/Orvantis.Default.UpdateService.service.enabled"));
        EXPECT_FALSE(fs::exists(state + "/Orvantis.Default.UpdateService.service.active"));
        EXPECT_THAT(ReadText(state + "/calls.log"), Not(HasSubstr("start Orvantis.Default.UpdateService")));

        // Both generated host files are the account's and not for others.
        for (auto file : {kRoot + "/Services/Application Service/appsettings.json",
                          kRoot + "/Services/Workflow Service/appsettings.json"}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
            EXPECT_EQ(st.st_uid, account->pw_uid) << file;
        }
        const auto web = Support::Json::Parse(ReadText(kRoot + "/Web/appsettings.json"));
        EXPECT_EQ(web["Settings"]["Theme"], "blue");
        EXPECT_EQ(web["Logging"]["LogLevel"]["Default"], "Warning");
        EXPECT_TRUE(fs::exists("/etc/polkit-1/rules.d/49-orvantis.rules"));
        const auto test = Support::Process::Run({.Program = "nginx", .Arguments = {"-t"}});
        EXPECT_EQ(test.ExitCode, 0) << test.StdErr;
        EXPECT_TRUE(fs::exists("/etc/nginx/sites-enabled/orvantis-Default.conf"));

        const auto manifest = Support::Json::Parse(ReadText(kRoot + "/Setup/instance-Default.json"));
        EXPECT_EQ(manifest["status"], "complete");
        EXPECT_EQ(manifest["serviceUserCreatedByInstall"], true);
        EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                              "Workflow.Service Security:ForwarderSecret: Generated") != lines.end());
        const auto secret = Support::Json::Parse(ReadText(kRoot + "/Services/Workflow Service/appsettings.json"))
                                ["Security"]["ForwarderSecret"];

        // A second run over the same instance keeps the forwarder secret (the
        // console comes up again after the port checks).
        console.reset();
        lines.clear();
        auto again = MainOptions();
        again.AppPort = options.AppPort;
        again.WorkflowPort = options.WorkflowPort;
        again.MgmtPort = options.MgmtPort;
        options = again;
        ASSERT_TRUE(InstallerOrchestrator(with).RunAsync(options, sink));
        EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                              "Workflow.Service Security:ForwarderSecret: Preserved") != lines.end());
        EXPECT_EQ(Support::Json::Parse(ReadText(kRoot + "/Services/Workflow Service/appsettings.json"))
                      ["Security"]["ForwarderSecret"],
                  secret);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        EXPECT_THAT(all, Not(HasSubstr(secret.get<std::string>())));
    });
}
