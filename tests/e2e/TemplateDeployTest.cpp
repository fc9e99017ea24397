// A MAIN installed from a template by the built binary inside the sandbox,
// with the framework's host directories already in the install root: the
// account, the units, the configuration files, the polkit rule and the
// nginx site are all really made, and the install ends as a success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/HostTreeFixture.h"
#include "support/Sandbox.h"
#include "support/TemplateInstall.h"

namespace fs = std::filesystem;
using TestSupport::Sandbox;

namespace {
const std::string kRoot = "/opt/orvantis";

// uid of an account of the sandbox, -1 when there is none.
long AccountUid(const Sandbox& sb, const std::string& account) {
    auto r = sb.Shell("id -u " + TestSupport::ShQuote(account));
    return r.ExitCode == 0 ? std::stol(r.Stdout) : -1;
}
}  // namespace

TEST(TemplateDeploy, AMainFromATemplateRunsItsHostsBehindTheSite) {
    Sandbox sb;
    const auto r = TestSupport::InstallFromTemplate(sb);
    const auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout << r.Stderr;
    ASSERT_EQ((*result)["code"], "OK") << r.Stdout << r.Stderr;
    EXPECT_EQ(r.ExitCode, 0);

    const long uid = AccountUid(sb, "orvantis");
    ASSERT_GT(uid, 0) << "no service account";
    EXPECT_EQ(sb.Shell("getent passwd orvantis").ExitCode, 0);

    // The three hosts enabled and started through the stand-in, the Update Service only written.
    const std::string state = sb.FakeStateDir() + "/systemctl/";
    for (const char* unit : {"Orvantis.Default.ApplicationService", "Orvantis.Default.WorkflowService",
                             "Orvantis.Default.WebPortal"}) {
        EXPECT_TRUE(fs::exists(state + unit + ".service.enabled")) << unit;
        EXPECT_TRUE(fs::exists(state + unit + ".service.active")) << unit;
    }
    EXPECT_TRUE(sb.Exists("/etc/systemd/system/Orvantis.Default.UpdateService.service"));
    EXPECT_FALSE(fs::exists(state + "Orvantis.Default.UpdateService.service.enabled"));
    EXPECT_FALSE(fs::exists(state + "Orvantis.Default.UpdateService.service.active"));

    for (const auto& file : {kRoot + "/Services/Application Service/appsettings.json",
                             kRoot + "/Services/Workflow Service/appsettings.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat(sb.HostPath(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
        EXPECT_EQ(static_cast<long>(st.st_uid), uid) << file;
    }
    const auto web = nlohmann::json::parse(sb.ReadFile(kRoot + "/Web/appsettings.json"));
    EXPECT_EQ(web["Settings"]["Theme"], "blue") << "a shipped key was lost";
    EXPECT_TRUE(sb.Exists("/etc/polkit-1/rules.d/49-orvantis.rules"));
    EXPECT_TRUE(sb.Exists("/etc/nginx/sites-enabled/orvantis-Default.conf"));
    const auto test = sb.Shell("nginx -t");
    EXPECT_EQ(test.ExitCode, 0) << test.Stderr;

    const auto manifest = nlohmann::json::parse(sb.ReadFile(kRoot + "/Setup/instance-Default.json"));
    EXPECT_EQ(manifest["status"], "complete");
    EXPECT_EQ(manifest["serviceUserCreatedByInstall"], true);

    // The host trees and the instance belong to the account, nothing in them to anyone else.
    const auto foreign = sb.Shell("find '" + kRoot + "/Services/Application Service' '" + kRoot +
                                  "/Services/Workflow Service' '" + kRoot + "/Web' '" + kRoot +
                                  "/Apps/Instance/Default' ! -user orvantis");
    EXPECT_EQ(foreign.ExitCode, 0) << foreign.Stderr;
    EXPECT_EQ(foreign.Stdout, "") << "not the account's";
}
