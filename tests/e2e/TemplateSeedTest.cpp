// The template route of an install, run by the built binary inside the
// sandbox: the template's version is proven from its marker, the tree is
// copied without backups and logs, and the install ends as a success.
#include <gtest/gtest.h>

#include <regex>

#include "support/HeldPort.h"
#include "support/Sandbox.h"
#include "support/TemplateInstall.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {


struct Ports {
    int closed, app, workflow, management;
};

// Four loopback ports that nothing listens on.
Ports FreePorts() {
    HeldPort a(false), b(false), c(false), d(false);
    return {a.port, b.port, c.port, d.port};
}

// Runs the built binary with JSON output and services skipped. The --db-host and --domain values
// are what the first test later expects to find in Providers.json and in a second site directory.
// Only the closed port goes into --base-url, so nothing answers at that URL.
RunResult InstallFromTemplate(const Sandbox& sb, const std::string& templateDir) {
    const auto ports = FreePorts();
    return sb.Run({"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--install-dir", "/opt/t",
                   "--template", templateDir, "--db-host", "db1", "--domain", "shop.example", "--base-url",
                   "http://127.0.0.1:" + std::to_string(ports.closed), "--app-port", std::to_string(ports.app),
                   "--workflow-port", std::to_string(ports.workflow), "--management-port",
                   std::to_string(ports.management)},
                  {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}});
}

// Only marker varies between tests. Backup and install.log are what the copy must leave out.
// Providers.json names localhost, so the rewrite to the --db-host value can be seen. The localhost
// site is what the --domain site is checked beside.
void WriteTemplate(const Sandbox& sb, const std::string& root, const std::string& marker) {
    sb.WriteFile(root + "/Version/framework.version", marker);
    sb.WriteFile(root + "/Version/Backup/old.dll", "b");
    sb.WriteFile(root + "/Version/install.log", "l");
    sb.WriteFile(root + "/Version/Current/pool-manifest.json", "{}");
    sb.WriteFile(root + "/Settings/Providers.json",
                 R"([{"Source":{"ConnectionString":"Host=localhost;Port=5432;Database=ov;Password=pw"}}])");
    sb.WriteFile(root + "/Sites/localhost/settings.xml", "<Site><Applications/></Site>");
    sb.WriteFile(root + "/Sites/localhost/Pages/index.html", "<p/>");
}

}  // namespace

TEST(TemplateSeed, AProvenTemplateSeedsTheInstanceAndTheInstallSucceeds) {
    Sandbox sb;
    // A marker with the key "version" lets the install finish with OK; the second test's "Version"
    // marker stops it instead.
    WriteTemplate(sb, "/opt/tpl", R"({"version":"v2.03.1"})");
    const auto r = InstallFromTemplate(sb, "/opt/tpl");
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout << r.Stderr;
    EXPECT_EQ((*result)["code"], "OK") << r.Stdout << r.Stderr;
    EXPECT_EQ(r.ExitCode, 0);

    // The template lands as instance Default under the --install-dir given in InstallFromTemplate.
    const std::string i = "/opt/t/Apps/Instance/Default";
    EXPECT_TRUE(sb.Exists(i + "/Version/Current/pool-manifest.json"));
    EXPECT_FALSE(sb.Exists(i + "/Version/Backup"));
    EXPECT_FALSE(sb.Exists(i + "/Version/install.log"));
    const auto providers = nlohmann::json::parse(sb.ReadFile(i + "/Settings/Providers.json"));
    // Only the Host part changes, from localhost to db1; port, database and password are kept as
    // written.
    EXPECT_EQ(providers[0]["Source"]["ConnectionString"], "Host=db1;Port=5432;Database=ov;Password=pw");
    const std::string fingerprint = sb.ReadFile("/opt/t/Cache/instance.fingerprint");
    // The fingerprint must have the 8-4-4-4-12 lowercase hex form, and the instance's own copy
    // must match the root's exactly.
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))) << fingerprint;
    EXPECT_EQ(sb.ReadFile(i + "/Cache/instance.fingerprint"), fingerprint);
    EXPECT_TRUE(sb.Exists(i + "/Sites/shop.example/settings.xml"));
    // The template's site and the site made for the domain each get a pages symbolic link.
    for (const char* site : {"localhost", "shop.example"}) {
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_symlink(sb.HostPath(i + "/Sites/" + site + "/pages"), ec)) << site;
    }
    // Providers.json holds the password, yet it must not appear anywhere in the JSON output.
    EXPECT_EQ(r.Stdout.find("pw"), std::string::npos) << "the password reached the output";
    const auto messages = r.ProgressMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Providers.json DB host \xE2\x86\x92 db1"), messages.end())
        << r.Stdout;
}

// Nothing was copied, so nothing may be reported as installed: the run
// stops with the seeder's reason.
TEST(TemplateSeed, AnUnprovenTemplateCopiesNothingAndStopsTheInstall) {
    Sandbox sb;
    WriteTemplate(sb, "/opt/tpl", R"({"Version":"v2.03.1"})");
    const auto r = InstallFromTemplate(sb, "/opt/tpl");
    // No Settings directory under the instance shows that the refused template left nothing
    // behind.
    EXPECT_FALSE(sb.Exists("/opt/t/Apps/Instance/Default/Settings"));
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout;
    EXPECT_EQ((*result)["code"], "INSTALL_ERROR");
    // The reason the seeder gives is passed through as the run's error text, word for word.
    EXPECT_EQ((*result)["error"], "SETUP-E006: Template instance framework version could not be proven from NugetLibs, "
                                  "a legacy anchor, or Version markers.");
    EXPECT_EQ(r.Stdout.find("INSTALL COMPLETE"), std::string::npos);
}
