// The manifest writer: merge with the previous manifest, sticky host facts,
// the failure paths that must leave the old file whole, the port lookup and
// the preparation of the uninstall script. Tests that look at host files run
// inside the sandbox, where /etc and /opt are private copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Setup.Core/Input/PortPlanner.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "Support/AtomicFile.h"

using namespace Setup::Core::Install;
using Setup::Core::Input::InstallationOptions;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRoot = "/opt/orvantis";
constexpr const char* kOldTime = "2020-01-01T00:00:00.000Z";

struct Lines {
    std::vector<std::string> items;
    Support::ProgressSink Sink() {
        return [this](const std::string& l) { items.push_back(l); };
    }
    bool Has(std::string_view prefix) const {
        for (auto& l : items)
            if (l.starts_with(prefix)) return true;
        return false;
    }
};

InstallationOptions Options(const std::string& dir = kRoot, const std::string& instance = "Default") {
    InstallationOptions o;
    o.InstallDir = dir;
    o.InstanceName = instance;
    return o;
}

Json ReadJson(const std::string& path) { return Json::parse(Support::ReadFile(path)); }

void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Previous(const std::string& status, const std::string& extra = "") {
    return R"({"schemaVersion": 2, "status": ")" + status + R"(", "failureCode": "SETUP-E006",
      "instanceName": "Default", "installedAtUtc": ")" + kOldTime + "\"" + extra + "}";
}

}  // namespace

TEST(InstallManifestWriter, MergeRules) {
    struct Case {
        const char* name;
        std::optional<std::string> previous;
        InstallManifestStatus status;
        std::optional<std::string> code;
        bool skipServices;
        bool siteReported;
        std::function<void(const Json&)> check;
    };
    const auto P = InstallManifestStatus::Partial;
    const auto C = InstallManifestStatus::Complete;
    const std::vector<Case> cases = {
        {"complete clears the code and keeps a partial's time", Previous("partial"), C, "SETUP-E009", false, false,
         [](const Json& j) {
             EXPECT_TRUE(j["failureCode"].is_null());
             EXPECT_EQ(j["installedAtUtc"], kOldTime);
             EXPECT_EQ(j["status"], "complete");
         }},
        {"partial without a code keeps the previous code", Previous("partial"), P, std::nullopt, false, false,
         [](const Json& j) { EXPECT_EQ(j["failureCode"], "SETUP-E006"); }},
        {"partial with a code records it", Previous("partial"), P, "SETUP-E012", false, false,
         [](const Json& j) { EXPECT_EQ(j["failureCode"], "SETUP-E012"); }},
        {"status partial in capitals keeps the time", Previous("PARTIAL"), P, std::nullopt, false, false,
         [](const Json& j) { EXPECT_EQ(j["installedAtUtc"], kOldTime); }},
        {"over a complete manifest the time is new", Previous("complete"), P, std::nullopt, false, false,
         [](const Json& j) { EXPECT_NE(j["installedAtUtc"], kOldTime); }},
        {"without status the previous counts as complete", R"({"installedAtUtc": "x"})", P, std::nullopt, false, false,
         [](const Json& j) { EXPECT_NE(j["installedAtUtc"], "x"); }},
        {"malformed previous starts afresh",
         std::string("{\"status\": \"partial\", \"failureCode\": \"SETUP-E006\", \"nginx\": {\"createdByInstall\": "
                     "true}"),
         P, std::nullopt, false, false,
         [](const Json& j) {
             EXPECT_TRUE(j["failureCode"].is_null());
             EXPECT_FALSE(j["nginx"]["createdByInstall"]);
             EXPECT_EQ(j["services"][0]["registered"], false);
         }},
        {"a lower-case role carries registered over",
         Previous("partial", R"(, "services": [{"role": "applicationservice", "name": "Other", "registered": true}])"),
         P, std::nullopt, false, false,
         [](const Json& j) {
             EXPECT_EQ(j["services"][0]["name"], "Orvantis.Default.ApplicationService");
             EXPECT_EQ(j["services"][0]["registered"], true);
             EXPECT_EQ(j["services"][1]["registered"], false);
         }},
        {"a reported site marks the site as created", std::nullopt, P, std::nullopt, false, true,
         [](const Json& j) { EXPECT_TRUE(j["nginx"]["createdByInstall"]); }},
        {"--skip-services ignores a reported site", Previous("complete"), P, std::nullopt, true, true,
         [](const Json& j) {
             EXPECT_FALSE(j["nginx"]["createdByInstall"]);
             EXPECT_FALSE(j["servicesRegistered"]);
         }},
        {"createdByInstall is sticky", Previous("complete", R"(, "nginx": {"createdByInstall": true})"), P,
         std::nullopt, true, false, [](const Json& j) { EXPECT_TRUE(j["nginx"]["createdByInstall"]); }},
        {"uninstaller's completedScopes are dropped",
         R"({"completedScopes": ["services"], "schemaVersion": 2, "instanceName": "Default"})", C, std::nullopt, false,
         false, [](const Json& j) { EXPECT_FALSE(j.contains("completedScopes")); }},
    };
    TestSupport::Sandbox sandbox;
    sandbox.RunInNamespace([&] {
        const auto path = InstallManifestWriter::ResolveManifestPath(kRoot, "Default");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(kRoot);
            if (c.previous) WriteText(path, *c.previous);
            auto options = Options();
            options.SkipServices = c.skipServices;
            FrameworkDeployResult result;
            result.RegisteredHosts = {"Orvantis.Default.WebPortal", "NGINX:orvantis-Default"};
            Lines lines;
            auto written = InstallManifestWriter::Write(&options, c.siteReported ? &result : nullptr, c.status, c.code,
                                                        lines.Sink());
            ASSERT_EQ(written, path);
            ASSERT_FALSE(lines.items.empty());
            EXPECT_EQ(lines.items.back(), "Install manifest written (" +
                                              std::string(c.status == P ? "partial" : "complete") + ") -> " + path);
            // A previous manifest that cannot be read is kept beside it, named in the output.
            std::vector<std::string> kept;
            for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
                if (e.path().filename().string().starts_with("instance-Default.json.unreadable-"))
                    kept.push_back(e.path().string());
            if (c.previous && !Json::accept(*c.previous)) {
                ASSERT_EQ(kept.size(), 1u);
                EXPECT_EQ(Support::ReadFile(kept[0]), *c.previous);
                EXPECT_EQ(fs::status(kept[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
                ASSERT_EQ(lines.items.size(), 2u);
                EXPECT_NE(lines.items[0].find("'" + kept[0] + "'"), std::string::npos) << lines.items[0];
            } else {
                EXPECT_TRUE(kept.empty());
                EXPECT_EQ(lines.items.size(), 1u);
            }
            c.check(ReadJson(path));
        }
    });
}

// Whether a secondary's registration was sent: false until the road says it
// is about to be, then kept by every later write of the instance, and taken
// as sent over a manifest that does not say (the node may be known there).
TEST(InstallManifestWriter, ARegistrationSentIsRecordedAndKept) {
    const struct Row {
        const char* name;
        bool isMain;
        std::optional<std::string> previous;
        bool started;
        Json expected;
    } rows[] = {
        {"a MAIN", true, std::nullopt, false, nullptr},
        {"a first checkpoint", false, std::nullopt, false, false},
        {"just before the registration", false, Previous("partial", R"(, "federationRegisterStarted": false)"), true,
         true},
        {"a rerun over a run cut before it", false, Previous("partial", R"(, "federationRegisterStarted": false)"),
         false, false},
        {"a rerun over a run that sent it", false, Previous("partial", R"(, "federationRegisterStarted": true)"), false,
         true},
        {"a rerun over a manifest that does not say", false, Previous("complete"), false, true},
    };
    TestSupport::Sandbox sandbox;
    sandbox.RunInNamespace([&] {
        const auto path = InstallManifestWriter::ResolveManifestPath(kRoot, "Default");
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            fs::remove_all(kRoot);
            if (row.previous) WriteText(path, *row.previous);
            auto options = Options();
            options.IsMainInstance = row.isMain;
            if (!row.isMain) options.MainInstanceUrl = "http://main.example:5007";
            options.FederationRegisterStarted = row.started;
            ASSERT_EQ(InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Partial, std::nullopt, {}),
                      path);
            EXPECT_EQ(ReadJson(path)["federationRegisterStarted"], row.expected);
        }
    });
}

TEST(InstallManifestWriter, FirstWriteOfAnInstanceFormsEverythingForIt) {
    TestSupport::Sandbox sandbox;
    sandbox.RunInNamespace([] {
        auto options = Options(kRoot, "Prod");
        options.IsMainInstance = false;
        options.MainInstanceUrl = "  https://main.example:5007  ";
        options.Environment = " ";
        options.Deploy.WebServer = "NGINX ";
        options.Deploy.InstanceName = "";
        auto path = InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Partial, std::nullopt, {});
        ASSERT_EQ(path, "/opt/orvantis/Setup/instance-Prod.json");
        EXPECT_EQ(options.Deploy.InstanceName, "Prod");
        auto j = ReadJson(*path);
        std::vector<std::string> keys;
        for (auto& [k, v] : j.items()) keys.push_back(k);
        EXPECT_EQ(keys.size(), 36u);
        EXPECT_EQ(keys[23], "serviceUserCreatedByInstall");
        EXPECT_EQ(keys[24], "federationRegisterSkipped");
        EXPECT_EQ(j["federationRegisterSkipped"], false);
        EXPECT_EQ(keys[25], "serviceUserPresentBeforeInstall");
        EXPECT_EQ(keys[26], "serviceUserAddStarted");
        // Who the account is comes after every older member; nothing is
        // known of it before the deployment made it.
        EXPECT_EQ(std::vector<std::string>(keys.begin() + 27, keys.begin() + 32),
                  (std::vector<std::string>{"serviceUserUid", "serviceUserGid", "serviceUserHome",
                                            "serviceUserHomeDevice", "serviceUserHomeInode"}));
        for (auto it = keys.begin() + 27; it != keys.begin() + 32; ++it) EXPECT_TRUE(j[*it].is_null()) << *it;
        EXPECT_EQ(keys[32], "federationRegisterStarted");
        EXPECT_EQ(j["federationRegisterStarted"], false);
        // The home's birth time, kept later than the rest, then whether a
        // rerun used the account as it found it, then whether the home's
        // fill ended, each kept later still, come last.
        ASSERT_GE(keys.size(), 3u);
        EXPECT_EQ(keys[keys.size() - 3], "serviceUserHomeBirthTime");
        EXPECT_TRUE(j["serviceUserHomeBirthTime"].is_null());
        EXPECT_EQ(keys[keys.size() - 2], "serviceUserUsedAsFound");
        EXPECT_TRUE(j["serviceUserUsedAsFound"].is_null());
        EXPECT_EQ(keys.back(), "serviceUserHomeFilled");
        EXPECT_TRUE(j["serviceUserHomeFilled"].is_null());
        EXPECT_EQ(j["mainInstanceUrl"], "https://main.example:5007");
        EXPECT_EQ(j["webServer"], "nginx");
        EXPECT_EQ(j["environment"], "Production");
        EXPECT_EQ(j["platform"], "linux");
        EXPECT_EQ(j["nginx"]["siteName"], "orvantis-Prod");
        EXPECT_EQ(j["nginx"]["legacyEnabledPath"], "/etc/nginx/sites-enabled/orvantis-web-portal.conf");
        std::vector<std::string> names;
        for (auto& s : j["services"]) names.push_back(s["name"]);
        EXPECT_EQ(names, (std::vector<std::string>{"Orvantis.Prod.ApplicationService", "Orvantis.Prod.WorkflowService",
                                                   "Orvantis.Prod.WebPortal", "Orvantis.Prod.UpdateService"}));
        EXPECT_EQ(j["services"][3]["unitPath"], "/etc/systemd/system/Orvantis.Prod.UpdateService.service");
        EXPECT_EQ(j["paths"]["instanceDir"], "/opt/orvantis/Apps/Instance/Prod");
        EXPECT_EQ(j["paths"]["hostDirs"],
                  Json::parse(R"(["/opt/orvantis/Services/Application Service", "/opt/orvantis/Services/Workflow Service",
                                  "/opt/orvantis/Web", "/opt/orvantis/Services/Update Service"])"));
        EXPECT_EQ(j["paths"]["scriptPath"], "/opt/orvantis/Services/Application Service/Scripts/uninstall-instance.sh");
        EXPECT_TRUE(std::string(j["installedAtUtc"]).ends_with("Z"));
        EXPECT_EQ(std::string(j["installedAtUtc"]).size(), 24u);

        // A secondary without a MAIN address keeps the one recorded before.
        options.MainInstanceUrl.reset();
        InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Complete, std::nullopt, {});
        EXPECT_EQ(ReadJson(*path)["mainInstanceUrl"], "https://main.example:5007");
    });
}

// The uninstaller trusts the manifest: it is root's and 0600 whatever an
// earlier file was, and never holds the MAIN URL's credentials.
TEST(InstallManifestWriter, ManifestIsRootsOwnAndHoldsNoUrlCredentials) {
    TestSupport::Sandbox sandbox;
    sandbox.RunInNamespace([] {
        auto options = Options(kRoot, "Prod");
        options.IsMainInstance = false;
        const std::string path = "/opt/orvantis/Setup/instance-Prod.json";
        WriteText(path, "{\"mainInstanceUrl\":\"https://old:pw0@main.example:5007\"}");
        ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        ASSERT_TRUE(InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Partial, std::nullopt, {}));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(ReadJson(path)["mainInstanceUrl"], "https://main.example:5007");

        options.MainInstanceUrl = "https://admin:s3cret@main.example:5007";
        InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Complete, std::nullopt, {});
        const std::string text = Support::ReadFile(path);
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_EQ(ReadJson(path)["mainInstanceUrl"], "https://main.example:5007");
    });
}

TEST(InstallManifestWriter, HostFactsAreStickyAndTheAccountIsClaimedOnlyWhenCreated) {
    TestSupport::Sandbox sandbox;
    sandbox.RunInNamespace([] {
        const auto unit = std::string("/etc/systemd/system/Orvantis.Default.WebPortal.service");
        const auto rule = std::string("/etc/polkit-1/rules.d/49-orvantis.rules");
        const auto passwd = Support::ReadFile("/etc/passwd");
        auto options = Options();
        options.Deploy.ServiceUser = "orvsvc";
        auto write = [&](InstallManifestStatus status) {
            auto path = InstallManifestWriter::Write(&options, nullptr, status, std::nullopt, {});
            return ReadJson(*path);
        };

        // First checkpoint: nothing there yet.
        auto j = write(InstallManifestStatus::Partial);
        EXPECT_EQ(j["services"][2]["registered"], false);
        EXPECT_EQ(j["polkitRuleProvisioned"], false);
        EXPECT_EQ(j["serviceUserProvisioned"], false);
        EXPECT_EQ(j["serviceUserCreatedByInstall"], false);
        EXPECT_EQ(j["serviceUserPresentBeforeInstall"], false);
        EXPECT_EQ(j["serviceUserAddStarted"], false);
        EXPECT_EQ(j["nginx"]["presentBeforeInstall"], false);
        EXPECT_EQ(j["nginx"]["createdByInstall"], false);

        // An account that appears without the deployment's record of its
        // useradd (made by hand after a stopped run) is never claimed.
        WriteText("/etc/passwd", passwd + "orvsvcx:x:998:998::/:/bin/false\n");
        EXPECT_EQ(InstallManifestWriter::LinuxAccountExists("orvsvc"), false);
        WriteText("/etc/passwd", passwd + "orvsvc:x:999:999::/:/bin/false\n");
        j = write(InstallManifestStatus::Partial);
        EXPECT_EQ(j["serviceUserCreatedByInstall"], false);
        EXPECT_EQ(j["serviceUserAddStarted"], false);

        // The deployment records its useradd, before and after; creates the unit and the rule.
        const std::string manifestPath = std::string(kRoot) + "/Setup/instance-Default.json";
        j["serviceUserAddStarted"] = true;
        j["serviceUserCreatedByInstall"] = true;
        const nlohmann::json identity = {{"serviceUserUid", 999},          {"serviceUserGid", 999},
                                         {"serviceUserHome", "/var/lib/orvsvc"}, {"serviceUserHomeDevice", 2049},
                                         {"serviceUserHomeInode", 131074},
                                         {"serviceUserHomeBirthTime", int64_t{1797413478778255217}},
                                         {"serviceUserUsedAsFound", true},
                                         {"serviceUserHomeFilled", false}};
        for (const auto& [key, value] : identity.items()) j[key] = value;
        WriteText(manifestPath, j.dump(2));
        WriteText(unit, "[Unit]\n");
        WriteText(rule, "//\n");
        WriteText("/etc/nginx/sites-available/orvantis-Default.conf", "# site\n");
        j = write(InstallManifestStatus::Partial);
        EXPECT_EQ(j["services"][2]["registered"], true);
        EXPECT_EQ(j["polkitRuleProvisioned"], true);
        EXPECT_EQ(j["serviceUserCreatedByInstall"], true);
        EXPECT_EQ(j["serviceUserAddStarted"], true);
        // Who the account is stays with it through every rewrite.
        for (const auto& [key, value] : identity.items()) EXPECT_EQ(j[key], value) << key;
        // What stood there as the install began is kept; what appeared
        // since is the install's.
        EXPECT_EQ(j["serviceUserPresentBeforeInstall"], false);
        EXPECT_EQ(j["nginx"]["presentBeforeInstall"], false);
        EXPECT_EQ(j["nginx"]["createdByInstall"], true);

        // Gone again: the flags stay true.
        fs::remove(unit);
        fs::remove(rule);
        j = write(InstallManifestStatus::Complete);
        EXPECT_EQ(j["services"][2]["registered"], true);
        EXPECT_EQ(j["polkitRuleProvisioned"], true);
        EXPECT_EQ(j["serviceUserCreatedByInstall"], true);
        for (const auto& [key, value] : identity.items()) EXPECT_EQ(j[key], value) << key;

        // An account (or a site) that was there before the install is never claimed.
        fs::remove_all(kRoot);
        j = write(InstallManifestStatus::Partial);
        EXPECT_EQ(j["serviceUserProvisioned"], true);
        EXPECT_EQ(j["serviceUserCreatedByInstall"], false);
        EXPECT_EQ(j["serviceUserPresentBeforeInstall"], true);
        EXPECT_EQ(j["nginx"]["presentBeforeInstall"], true);
        EXPECT_EQ(j["nginx"]["createdByInstall"], false);
        fs::remove("/etc/nginx/sites-available/orvantis-Default.conf");
        j = write(InstallManifestStatus::Complete);
        EXPECT_EQ(j["serviceUserCreatedByInstall"], false);

        // Unreadable account database: unknown.
        fs::remove_all(kRoot);
        fs::remove("/etc/passwd");
        j = write(InstallManifestStatus::Partial);
        EXPECT_TRUE(j["serviceUserProvisioned"].is_null());
        EXPECT_TRUE(j["serviceUserCreatedByInstall"].is_null());
    });
}

TEST(InstallManifestWriter, HandEditedPreviousMergesLikeTheWrittenOne) {
    TestSupport::Sandbox sandbox;
    sandbox.RunInNamespace([] {
        auto options = Options();
        options.IsMainInstance = false;
        const auto path = InstallManifestWriter::ResolveManifestPath(kRoot, "Default");
        const std::string clean = Previous(
            "partial", R"(, "mainInstanceUrl": "https://m", "polkitRuleProvisioned": true,
            "services": [{"role": "WebPortal", "registered": true}], "nginx": {"createdByInstall": true})");
        const std::string edited = R"({
            /* edited by hand */ "SCHEMAVERSION": 2, "Status": "Partial", "FailureCode": "SETUP-E006",
            "InstanceName": "Default", "InstalledAtUtc": "2020-01-01T00:00:00.000Z", // time kept
            "MainInstanceUrl": "https://m", "PolkitRuleProvisioned": true,
            "Services": [{"Role": "webportal", "Registered": true,},], "Nginx": {"CreatedByInstall": true,},
        })";
        std::string outputs[2];
        for (int i = 0; i < 2; ++i) {
            fs::remove_all(kRoot);
            WriteText(path, i == 0 ? clean : edited);
            ASSERT_TRUE(InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Partial, std::nullopt, {}));
            outputs[i] = Support::ReadFile(path);
        }
        EXPECT_EQ(outputs[0], outputs[1]);
        auto j = Json::parse(outputs[1]);
        EXPECT_EQ(j["failureCode"], "SETUP-E006");
        EXPECT_EQ(j["installedAtUtc"], kOldTime);
        EXPECT_EQ(j["mainInstanceUrl"], "https://m");
        EXPECT_EQ(j["services"][2]["registered"], true);
        EXPECT_EQ(j["nginx"]["createdByInstall"], true);
        EXPECT_EQ(j["polkitRuleProvisioned"], true);
    });
}

TEST(InstallManifestWriter, FailedTemporaryWriteLeavesTheOldManifestWhole) {
    TestSupport::Sandbox sandbox;
    sandbox.RunInNamespace([] {
        const std::string root = "/opt/tiny";
        fs::create_directories(root);
        ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k"), 0);
        auto options = Options(root);
        auto path = InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Partial, std::nullopt, {});
        ASSERT_TRUE(path);
        const auto before = Support::ReadFile(*path);

        {  // Fill the file system.
            std::ofstream filler(root + "/filler", std::ios::binary);
            std::string block(4096, 'x');
            while (filler.write(block.data(), block.size()) && filler.flush()) {
            }
        }
        options.MainInstanceUrl = std::string(2000, 'u');
        Lines lines;
        EXPECT_FALSE(InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Complete, "SETUP-E006",
                                                  lines.Sink()));
        EXPECT_TRUE(lines.Has("[warn] install manifest could not be written: ")) << lines.items.size();
        EXPECT_TRUE(Support::ReadFile(*path) == before) << "the previous manifest was changed";
        for (auto& e : fs::directory_iterator(root + "/Setup"))
            EXPECT_EQ(e.path().filename(), "instance-Default.json");
    });
}

TEST(InstallManifestWriter, NothingWrittenWithoutOptionsOrInstallDir) {
    Lines lines;
    EXPECT_FALSE(InstallManifestWriter::Write(nullptr, nullptr, InstallManifestStatus::Partial, std::nullopt,
                                              lines.Sink()));
    EXPECT_TRUE(lines.items.empty());
    auto options = Options(" ");
    EXPECT_FALSE(InstallManifestWriter::Write(&options, nullptr, InstallManifestStatus::Partial, std::nullopt,
                                              lines.Sink()));
    EXPECT_EQ(lines.items,
              std::vector<std::string>{"[warn] install manifest could not be written: InstallDir is empty."});
}

TEST(InstallManifestWriter, AccountLookupNeedsTheExactName) {
    TempDir dir;
    const auto db = (dir / "passwd").string();
    WriteText(db, "root:x:0:0::/root:/bin/sh\nappuser:x:1000:1000::/:/bin/false\n");
    struct Case {
        std::optional<std::string> user;
        std::string database;
        std::optional<bool> expected;
    };
    for (const auto& c : std::vector<Case>{{"app", db, false},
                                           {"appuser", db, true},
                                           {"root", db, true},
                                           {"ROOT", db, false},
                                           {" ", db, std::nullopt},
                                           {std::nullopt, db, std::nullopt},
                                           {"root", db + ".missing", std::nullopt}}) {
        EXPECT_EQ(InstallManifestWriter::LinuxAccountExists(c.user, c.database), c.expected) << c.user.value_or("-");
    }
}

TEST(InstallManifestWriter, PortLookupAndPortPlannerDefault) {
    TempDir dir;
    const auto root = dir.Path();
    const auto setup = root + "/Setup/";
    WriteText(setup + "instance-A.json", R"({"instanceName": "A", "installDir": ")" + root +
                                             R"(/", "ports": {"app": 6101, "workflow": 6102, "management": 6103}})");
    WriteText(setup + "instance-Upper.json", R"({"instanceName": "U", "installDir": ")" + root + R"(/X",
                                                 "ports": {"app": 6201, "workflow": 0, "management": 0}})");
    WriteText(setup + "instance-Blank.json",
              R"({"instanceName": " ", "installDir": "", "ports": {"app": 6301, "workflow": 0, "management": 0}})");
    WriteText(setup + "instance-Broken.json", R"({"ports": {"app": 6401,)");
    WriteText(setup + "instance-NoPorts.json", R"({"instanceName": "N", "ports": null})");
    WriteText(setup + "other.json", R"({"instanceName": "O", "ports": {"app": 6501}})");

    struct Case {
        std::string dir;
        int port;
        std::optional<std::string> owner;
    };
    for (const auto& c : std::vector<Case>{{root, 6103, "A"},
                                           {root + "/", 6101, "A"},
                                           {root, 6201, std::nullopt},
                                           {root, 6301, "instance-Blank"},
                                           {root, 6401, std::nullopt},
                                           {root, 6501, std::nullopt},
                                           {root, 0, "instance-Blank"},
                                           {" ", 6101, std::nullopt},
                                           {root + "/none", 6101, std::nullopt}}) {
        std::optional<std::string> owner = "stale";
        EXPECT_EQ(InstallManifestWriter::IsPortRecordedByInstall(c.dir, c.port, owner), c.owner.has_value())
            << c.dir << " " << c.port;
        EXPECT_EQ(owner, c.owner);
    }

    // The port planner asks the manifests when it is given no lookup: a port
    // one of them records, bound but not listened on, is named with the
    // manifest that records it.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const int held = ntohs(addr.sin_port);
    WriteText(setup + "instance-Held.json", R"({"instanceName": "Held", "ports": {"app": )" + std::to_string(held) +
                                                R"(, "workflow": 0, "management": 0}})");
    std::optional<std::string> detail;
    using Setup::Core::Input::PortOwnershipVerdict;
    using Setup::Core::Input::PortPlanner;
    EXPECT_EQ(PortPlanner::ClassifyOwnership(held, root, true, detail, {}, {}, [] { return true; }),
              PortOwnershipVerdict::Foreign);
    EXPECT_EQ(detail, "held by a socket that is bound but does not listen, though the install manifest of instance "
                      "'Held' under '" + root + "' records it as its own port");
    EXPECT_EQ(PortPlanner::ClassifyOwnership(held, root, false, detail), PortOwnershipVerdict::Foreign);
    ::close(s);
}

TEST(InstallManifestWriter, UninstallScriptIsNormalisedGivenToRootAndNeverFollowedThroughALink) {
    TempDir dir;
    const auto root = dir.Path();
    const auto script = InstallManifestWriter::ResolveUninstallScriptPath(root);
    auto mode = [](const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st;
    };
    struct Case {
        std::string content;
        std::string expected;
        bool rewritten;
    };
    for (const auto& c : std::vector<Case>{{"#!/bin/bash\r\necho a\r\necho b\r", "#!/bin/bash\necho a\necho b\n", true},
                                           {"\xEF\xBB\xBF#!/bin/bash\r\n", "#!/bin/bash\n", true},
                                           {"#!/bin/bash\necho a\n", "#!/bin/bash\necho a\n", false}}) {
        WriteText(script, c.content);
        ASSERT_EQ(::chmod(script.c_str(), 0666), 0);
        ASSERT_EQ(::chown(script.c_str(), 1234, 1234), 0);
        Lines lines;
        InstallManifestWriter::PrepareUninstallScript(root, lines.Sink());
        EXPECT_EQ(Support::ReadFile(script), c.expected);
        EXPECT_EQ(lines.items, c.rewritten ? std::vector<std::string>{"Normalized line endings -> " + script}
                                           : std::vector<std::string>{});
        EXPECT_EQ(mode(script).st_mode & 07777, 0755u);
        EXPECT_EQ(mode(script).st_uid, 0u);
        EXPECT_EQ(mode(script).st_gid, 0u);
    }

    // A link planted in the script's place is refused; its target is untouched.
    const auto target = (dir / "secret").string();
    WriteText(target, "secret\r\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    fs::remove(script);
    fs::create_symlink(target, script);
    Lines lines;
    InstallManifestWriter::PrepareUninstallScript(root, lines.Sink());
    ASSERT_EQ(lines.items.size(), 1u);
    EXPECT_TRUE(lines.items[0].starts_with("[warn] uninstall script could not be prepared: ")) << lines.items[0];
    EXPECT_EQ(mode(target).st_mode & 07777, 0600u);
    EXPECT_EQ(Support::ReadFile(target), "secret\r\n");
    EXPECT_TRUE(fs::is_symlink(script));

    // No script, no blank root: nothing at all.
    fs::remove(script);
    InstallManifestWriter::PrepareUninstallScript(root, lines.Sink());
    InstallManifestWriter::PrepareUninstallScript(" ", lines.Sink());
    EXPECT_EQ(lines.items.size(), 1u);
}
