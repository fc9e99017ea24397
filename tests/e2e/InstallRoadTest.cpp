// The install road run by the built binary inside the sandbox, once per kind
// of stop: host checks and a payload that cannot serve (nothing written), the
// framework step (the first manifest checkpoint and the install log stay),
// and a store out of reach (a failed install, never a false success).
#include "TestPaths.h"
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/HeldPort.h"
#include "support/Sandbox.h"
#include "support/TemplateInstall.h"
#include "support/ZipWriter.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {

const std::string kDir = "/opt/orvantis-road";

std::vector<std::string> InstallArgs(int closedPort, const TestSupport::TemplateInstallPorts& ports,
                                     std::vector<std::string> extra) {
    std::vector<std::string> args = {"--json",          "--accept-eula", "--skip-services",   "--telemetry-disable",
                                     "--install-dir",   kDir,            "--base-url",
                                     "http://127.0.0.1:" + std::to_string(closedPort),
                                     "--app-port",      std::to_string(ports.App),
                                     "--workflow-port", std::to_string(ports.Workflow),
                                     "--management-port", std::to_string(ports.Management)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The entries of a directory seen inside the sandbox; empty when it is missing.
std::vector<std::string> Entries(const Sandbox& sb, const std::string& insideDir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sb.HostPath(insideDir), ec))
        names.push_back(e.path().filename().string());
    return names;
}

void ExpectInstallError(const RunResult& r, const std::string& errorPrefix) {
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout;
    EXPECT_EQ((*result)["success"], false);
    EXPECT_EQ((*result)["code"], "INSTALL_ERROR");
    EXPECT_EQ((*result)["failureCode"], "INSTALL_ERROR");
    EXPECT_EQ((*result)["federationStatus"], "n/a");
    EXPECT_EQ((*result)["ports"]["app"].is_number(), true);
    EXPECT_EQ((*result)["error"].get<std::string>().rfind(errorPrefix, 0), 0u) << (*result)["error"];
}

}  // namespace

TEST(InstallRoad, HostCheckStopsWriteNothingUnderTheInstallDirectory) {
    // (Duplicate ports never reach the road: port planning rejects them as
    // an input error first.)
    HeldPort closed(false);
    Sandbox sb;
    // PATH with the stand-in service manager and socket table but without the
    // stand-in host, and no host at the fixed locations.
    const std::string bin = sb.Root() + "/no-dotnet";
    std::filesystem::create_directories(bin);
    for (const char* tool : {"systemctl", "ss"})
        std::filesystem::create_symlink(std::string(SETUP_TEST_FAKES_DIR) + "/" + tool, bin + "/" + tool);
    auto r = sb.Run(InstallArgs(closed.port, TestSupport::PickPorts(), {}), {.Env = {{"PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}}});
    ExpectInstallError(r, "SETUP-E017: No 'dotnet' host was found.");
    EXPECT_TRUE(Entries(sb, kDir).empty()) << "the install directory was written";
}

TEST(InstallRoad, OfflineWithoutAFrameworkInItsPayloadLeavesThePartialCheckpointAndTheInstallLog) {
    HeldPort closed(false);
    Sandbox sb;
    const auto ports = TestSupport::PickPorts();
    const std::string payload = "/opt/hollow/payload.zip";
    std::filesystem::create_directories(sb.HostPath("/opt/hollow"));
    TestSupport::WriteZip(sb.HostPath(payload), {TestSupport::ZipFile("readme.txt", "no framework here")});
    auto r = sb.Run(InstallArgs(closed.port, ports, {"--offline", "--payload", payload}),
                    {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}});
    ExpectInstallError(r, "SETUP-E006: Offline payload contains neither Framework nor NuGetPackages directory.");

    const std::string manifestPath = kDir + "/Setup/instance-Default.json";
    ASSERT_TRUE(sb.Exists(manifestPath));
    const std::string text = sb.ReadFile(manifestPath);
    EXPECT_NE(text.find("\n  \""), std::string::npos) << "not indented";
    auto manifest = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(manifest["status"], "partial");
    EXPECT_EQ(manifest["failureCode"], nullptr);
    for (const auto& name : Entries(sb, kDir + "/Setup")) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

    auto logs = Entries(sb, kDir + "/Logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("setup-install-", 0), 0u);
    const std::string log = sb.ReadFile(kDir + "/Logs/" + logs[0]);
    const std::string start = "  === Install start: instance='Default' dir='" + kDir + "' appPort=" +
                              std::to_string(ports.App) + " wfPort=" + std::to_string(ports.Workflow) +
                              " mgmtPort=" + std::to_string(ports.Management) + " mode=prod ===\n";
    ASSERT_GT(log.size(), 23u);
    EXPECT_EQ(log.substr(23, start.size()), start) << log;
    EXPECT_NE(log.find("Offline mode: skipping Store, using payload.zip"), std::string::npos);
}

// A payload that names nothing or is no ZIP archive stops the run with the
// framework's setup error before anything is written: no root, no manifest,
// no entry in the host's list of install roots, so a later install finds the
// ports free.
TEST(InstallRoad, APayloadThatCannotServeStopsTheRunBeforeAnythingIsWritten) {
    const std::string zip = "/opt/payloads/cut.zip";
    const struct Row {
        const char* What;
        std::string Payload;
        std::string Error;  // the result's error begins with this
    } rows[] = {
        {"a path that names nothing", "/opt/nowhere/payload.zip",
         "SETUP-E006: --offline specified but payload.zip not found at /opt/nowhere/payload.zip. Give --payload the "
         "path of the payload archive, or put it there."},
        {"a text file", "/opt/payloads/payload.txt", "SETUP-E006: Offline payload extract failed: "},
        {"a ZIP archive cut before its central directory", zip, "SETUP-E006: Offline payload extract failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        HeldPort closed(false);
        Sandbox sb;
        std::filesystem::create_directories(sb.HostPath("/opt/payloads"));
        sb.WriteFile("/opt/payloads/payload.txt", "Framework 1.0 for the Branch office\n");
        TestSupport::WriteZip(sb.HostPath(zip), {TestSupport::ZipFile("Framework/Binaries/one.dll", "1")});
        const std::string whole = sb.ReadFile(zip);
        const auto central = whole.find(std::string("PK\x01\x02", 4));
        ASSERT_NE(central, std::string::npos);
        std::filesystem::resize_file(sb.HostPath(zip), central);

        const auto ports = TestSupport::PickPorts();
        const std::map<std::string, std::string> env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}};
        auto r = sb.Run(InstallArgs(closed.port, ports, {"--offline", "--payload", row.Payload}), {.Env = env});
        ExpectInstallError(r, row.Error);
        EXPECT_FALSE(sb.Exists(kDir)) << "the install directory was made";
        EXPECT_FALSE(sb.Exists("/var/lib/orvantis-setup/install-roots")) << "the root was listed";
        // Another instance on the same ports meets no install holding them.
        auto later = sb.Run(InstallArgs(closed.port, ports, {"--offline", "--payload", row.Payload,
                                                             "--instance-name", "Later"}),
                            {.Env = env});
        ExpectInstallError(later, row.Error);
    }
}

TEST(InstallRoad, AnUnreachableStoreEndsAsAFailedInstall) {
    HeldPort closed(false);
    Sandbox sb;
    auto r = sb.Run(InstallArgs(closed.port, TestSupport::PickPorts(), {}),
                    {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}, {"ORVANTIS_INSTANCE_STORE_TOKEN", "tok-e2e-secret"}}});
    // No store address is configured beside the binary: the stop says so,
    // not what the transfer library makes of an empty address.
    ExpectInstallError(r, "SETUP-E006: No store address is configured (\"Framework:StoreBaseUrl\" in appsettings.json "
                          "beside the installer), so the framework cannot be downloaded.");
    EXPECT_EQ(r.Stdout.find("bad/illegal"), std::string::npos) << r.Stdout;
    EXPECT_TRUE(sb.Exists(kDir + "/Setup/instance-Default.json"));
    EXPECT_EQ(r.Stdout.find("tok-e2e-secret"), std::string::npos);
    EXPECT_EQ(r.Stderr.find("tok-e2e-secret"), std::string::npos);
}

// What an operator's mistake in the framework source reads like: the
// message names what was found, in the setup's own words (no library
// wrapping), and the run stops before any framework file is written.
TEST(InstallRoad, AFrameworkSourceThatCannotServeSaysWhatWasFound) {
    struct Case {
        const char* name;
        std::function<void(const Sandbox&)> arrange;
        std::vector<std::string> extra;
        std::string error;       // the result's error begins with this
        std::string says;        // and holds this
        std::string never = {};  // and never this
    };
    const std::vector<Case> cases = {
        {"a payload path that is a directory",
         [](const Sandbox& sb) { std::filesystem::create_directories(sb.HostPath("/opt/payloads")); },
         {"--offline", "--payload", "/opt/payloads"},
         "SETUP-E006: --offline specified but /opt/payloads is a directory, not a payload archive",
         "give --payload the path of the .zip file itself", "not found"},
        {"a payload holding one name twice",
         [](const Sandbox& sb) {
             const std::string zip = sb.HostPath("/opt/twice.zip");
             std::filesystem::create_directories(std::filesystem::path(zip).parent_path());
             TestSupport::WriteZip(zip, {TestSupport::ZipFile("manifest.json", "{}"),
                                         TestSupport::ZipFile("Binaries/one.dll", "1"),
                                         TestSupport::ZipFile("Binaries/two.dll", "2")});
             TestSupport::PatchBytes(zip, "Binaries/two.dll", "Binaries/one.dll");
         },
         {"--offline", "--payload", "/opt/twice.zip"}, "SETUP-E006: ",
         "holds the entry 'Binaries/one.dll' more than once", "File already exists"},
        {"a template without an instance",
         [](const Sandbox& sb) { std::filesystem::create_directories(sb.HostPath("/opt/tpl/Apps/Instance")); },
         {"--template", "/opt/tpl"}, "", "No instance found under /opt/tpl/Apps/Instance", "filesystem error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldPort closed(false);
        Sandbox sb;
        c.arrange(sb);
        auto r = sb.Run(InstallArgs(closed.port, TestSupport::PickPorts(), c.extra),
                        {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}});
        ExpectInstallError(r, c.error);
        const std::string error = r.Result() ? (*r.Result())["error"].get<std::string>() : std::string();
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        if (!c.never.empty()) { EXPECT_EQ(error.find(c.never), std::string::npos) << error; }
        EXPECT_FALSE(sb.Exists(kDir + "/Services")) << "framework files were written";
    }
}
