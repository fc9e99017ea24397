// The stored form of the install manifest and how leniently it is read.
#include <gtest/gtest.h>

#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"
#include "support/TempDir.h"
#include "Support/AtomicFile.h"

using namespace Setup::Core::Install;
using namespace Setup::Core::Serialization;

namespace {

// Sets a non-default value in most members so the expected text shows them, while the members left
// unset show their defaults, for example the null privilegeRulePath and the environment
// Production.
InstallManifest Sample() {
    InstallManifest m;
    m.Status = "partial";
    m.FailureCode = "SETUP-E006";
    m.InstanceName = "Default";
    m.InstallDir = "/opt/orvantis";
    m.Platform = "linux";
    m.WebServer = "nginx";
    m.IsMainInstance = true;
    m.InstalledAtUtc = "2026-03-01T12:00:00.123Z";
    m.ServicesRegistered = true;
    m.ServiceUser = "orvantis";
    InstallManifestService s;
    s.Role = "ApplicationService";
    s.Name = "Orvantis.Default.ApplicationService";
    s.Kind = "systemd";
    s.UnitPath = "/etc/systemd/system/Orvantis.Default.ApplicationService.service";
    s.Registered = true;
    m.Services = List<InstallManifestService>{s};
    InstallManifestNginx n;
    n.SiteName = "orvantis-Default";
    n.LegacySiteName = "orvantis-web-portal";
    n.AvailablePath = "/etc/nginx/sites-available/orvantis-Default.conf";
    n.EnabledPath = "/etc/nginx/sites-enabled/orvantis-Default.conf";
    m.Nginx = n;
    m.PolkitRulePath = "/etc/polkit-1/rules.d/49-orvantis.rules";
    m.PolkitRuleProvisioned = false;
    // The three values fill app, workflow and management in order; the other five ports stay 0 in
    // the expected text.
    m.Ports = InstallManifestPorts{5005, 5006, 5007};
    m.Paths->InstanceDir = "/opt/orvantis/Apps/Instance/Default";
    m.Paths->HostDirs = StringArray{"/opt/orvantis/Web"};
    m.ServiceUserCreatedByInstall = false;
    return m;
}

// Every member is written, in table order, nulls included, two blanks per
// level, no line break after the closing brace.
const char* kSampleText = R"({
  "schemaVersion": 2,
  "status": "partial",
  "failureCode": "SETUP-E006",
  "instanceName": "Default",
  "installDir": "/opt/orvantis",
  "platform": "linux",
  "webServer": "nginx",
  "privilegeRulePath": null,
  "isMainInstance": true,
  "mainInstanceUrl": null,
  "installedAtUtc": "2026-03-01T12:00:00.123Z",
  "servicesRegistered": true,
  "serviceUser": "orvantis",
  "serviceGroup": null,
  "services": [
    {
      "role": "ApplicationService",
      "name": "Orvantis.Default.ApplicationService",
      "kind": "systemd",
      "unitPath": "/etc/systemd/system/Orvantis.Default.ApplicationService.service",
      "launchdPlistPath": null,
      "registered": true
    }
  ],
  "nginx": {
    "siteName": "orvantis-Default",
    "legacySiteName": "orvantis-web-portal",
    "legacyAvailablePath": null,
    "legacyEnabledPath": null,
    "availablePath": "/etc/nginx/sites-available/orvantis-Default.conf",
    "enabledPath": "/etc/nginx/sites-enabled/orvantis-Default.conf",
    "createdByInstall": false,
    "presentBeforeInstall": null
  },
  "iis": null,
  "polkitRulePath": "/etc/polkit-1/rules.d/49-orvantis.rules",
  "polkitRuleProvisioned": false,
  "serviceUserProvisioned": null,
  "ports": {
    "app": 5005,
    "workflow": 5006,
    "management": 5007,
    "webPortal": 0,
    "updateGate": 0,
    "updateManagementUi": 0,
    "updateManagementService": 0,
    "upgradeService": 0
  },
  "paths": {
    "instanceDir": "/opt/orvantis/Apps/Instance/Default",
    "hostDirs": [
      "/opt/orvantis/Web"
    ],
    "webDir": "",
    "logsDir": "",
    "manifestPath": "",
    "scriptPath": ""
  },
  "environment": "Production",
  "serviceUserCreatedByInstall": false,
  "federationRegisterSkipped": null,
  "serviceUserPresentBeforeInstall": null,
  "serviceUserAddStarted": null,
  "serviceUserUid": null,
  "serviceUserGid": null,
  "serviceUserHome": null,
  "serviceUserHomeDevice": null,
  "serviceUserHomeInode": null,
  "federationRegisterStarted": null,
  "serviceUserHomeBirthTime": null,
  "serviceUserUsedAsFound": null,
  "serviceUserHomeFilled": null
})";

// Round-trips through a real file named like a manifest, so TryReadPrevious reads exactly as it
// would from disk; nullopt means unreadable.
std::optional<InstallManifest> ReadText(const std::string& text) {
    TempDir dir;
    auto path = (dir / "instance-Default.json").string();
    Support::WriteFileAtomic(path, text);
    return InstallManifestWriter::TryReadPrevious(path);
}

}  // namespace

// Serialised text must match kSampleText byte for byte, and reading it back must give a manifest
// equal to Sample(), so no member is lost either way.
TEST(InstallManifestFormat, WritesEveryMemberInOrderAndReadsBackEqual) {
    auto text = JsonTypeInfo<InstallManifest>(SetupJsonOptions::Indented).Serialize(Sample());
    EXPECT_EQ(text, kSampleText);
    EXPECT_EQ(ReadText(text), Sample());
}

TEST(InstallManifestFormat, LenientReadingAndWhatCountsAsAbsent) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
        std::function<void(const InstallManifest&)> check;
    };
    const std::vector<Case> cases = {
        {"hand edited: comment, trailing commas, other letter case",
         "{ // edited by hand\n \"SchemaVersion\": 2, \"INSTANCENAME\": \"Prod\",\n"
         " \"ports\": {\"App\": 7000, \"workflow\": 7001, \"management\": 7002,},\n"
         " \"completedScopes\": [\"services\"], }",
         true,
         [](const InstallManifest& m) {
             // Keys match regardless of case, comments and trailing commas are tolerated, and an
             // unknown member such as completedScopes is ignored.
             EXPECT_EQ(m.InstanceName, "Prod");
             // "App" with a capital letter still fills the app port.
             EXPECT_EQ(m.Ports, (InstallManifestPorts{7000, 7001, 7002}));
         }},
        {"members missing keep the defaults", "{}", true,
         [](const InstallManifest& m) {
             // A member that is absent keeps its default: status complete, environment Production
             // and schema version 2.
             EXPECT_EQ(m.Status, "complete");
             EXPECT_EQ(m.Ports, InstallManifestPorts{});
             EXPECT_EQ(m.Environment, "Production");
             EXPECT_EQ(m.SchemaVersion, 2);
             EXPECT_FALSE(m.ServiceUserHomeFilled);
         }},
        // Written before the fill of the made account's home was kept.
        {"older, partial, the account made: its home's fill reads as not done",
         R"({"status": "partial", "serviceUserCreatedByInstall": true})", true,
         [](const InstallManifest& m) { EXPECT_EQ(m.ServiceUserHomeFilled, false); }},
        {"older, complete, the account made: its home's fill reads as done",
         R"({"status": "Complete", "serviceUserCreatedByInstall": true})", true,
         [](const InstallManifest& m) { EXPECT_EQ(m.ServiceUserHomeFilled, true); }},
        {"ports null stays null", R"({"ports": null})", true, [](const InstallManifest& m) { EXPECT_FALSE(m.Ports); }},
        {"byte-order mark", "\xEF\xBB\xBF{\"status\": \"partial\"}", true,
         [](const InstallManifest& m) { EXPECT_EQ(m.Status, "partial"); }},
        {"schemaVersion as a string", R"({"schemaVersion": "2"})", false, nullptr},
        {"isMainInstance null", R"({"isMainInstance": null})", false, nullptr},
        {"not JSON", "{\"status\": ", false, nullptr},
        {"literal null", "null", false, nullptr},
        {"blank", " \n", false, nullptr},
        {"not an object", "[1]", false, nullptr},
    };
    // The two older cases differ only in status, and "Complete" in another letter case still
    // counts as complete when the home fill is derived; a member of the wrong type makes the whole
    // file unreadable, as do broken JSON, null, blank text or a non-object.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = ReadText(c.text);
        ASSERT_EQ(m.has_value(), c.readable);
        if (m && c.check) c.check(*m);
    }
    // A missing file and a blank path both read as no previous manifest rather than throwing.
    EXPECT_FALSE(InstallManifestWriter::TryReadPrevious("/nonexistent/instance-Default.json"));
    EXPECT_FALSE(InstallManifestWriter::TryReadPrevious(" "));
}

TEST(InstallManifestFormat, FileAndSiteNames) {
    struct Case {
        std::optional<std::string> instance;
        const char* file;
        const char* site;
    };
    // Hyphens and underscores are dropped from the instance name, so prod-2 and prod_2 both become
    // prod2; a name left empty, or no name at all, falls back to Default.
    for (const auto& c : std::vector<Case>{{"Default", "instance-Default.json", "orvantis-Default"},
                                           {"prod-2", "instance-prod2.json", "orvantis-prod2"},
                                           {"prod_2", "instance-prod2.json", "orvantis-prod2"},
                                           {"--", "instance-Default.json", "orvantis-Default"},
                                           {std::nullopt, "instance-Default.json", "orvantis-Default"}}) {
        EXPECT_EQ(InstallManifestWriter::ManifestFileName(c.instance), c.file);
        EXPECT_EQ(InstallManifestWriter::ResolveNginxSiteName(c.instance), c.site);
    }
    // The manifest sits under Setup/ in the install dir, with the instance name kept as given.
    EXPECT_EQ(InstallManifestWriter::ResolveManifestPath("/opt/orvantis", "Prod"),
              "/opt/orvantis/Setup/instance-Prod.json");
    EXPECT_EQ(InstallManifestWriter::ResolveUninstallScriptPath("/opt/orvantis"),
              "/opt/orvantis/Services/Application Service/Scripts/uninstall-instance.sh");
}
