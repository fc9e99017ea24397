// The uninstaller's steps that undo what an install registered outside the
// instance's files. Deregistration talks to a loopback MAIN; the host steps
// run inside the sandbox with the real account tools and nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "support/FakeMainServer.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "UninstallerTestSupport.h"

using Setup::Core::Install::InstallManifest;
using Setup::Core::Install::InstallManifestPaths;
using Setup::Core::Install::InstanceUninstaller;
using Setup::Tests::FakeMainOptions;
using Setup::Tests::FakeMainServer;
namespace fs = std::filesystem;
using namespace UninstallerTest;

namespace {

// A secondary whose fingerprint lies in the instance's Cache directory.
InstallManifest Secondary(const std::string& root, const std::string& mainUrl) {
    InstallManifest m;
    m.InstanceName = "Branch";
    m.InstallDir = root;
    m.MainInstanceUrl = mainUrl;
    return m;
}

}  // namespace

TEST(InstanceUninstallerDeregister, OutcomesOfTheMainsAnswer) {
    Setup::Tests::NoProxyEnvironment noProxy;
    EXPECT_EQ(InstanceUninstaller::DeregisterTimeout, std::chrono::seconds(10));
    TempDir dir;
    Put(dir.Path() + "/Apps/Instance/Branch/Cache/instance.fingerprint", " {3F1C2A9E-0B1D-4C2E-9A7F-00000000ABCD}\n");

    struct Case {
        const char* name;
        FakeMainOptions main;
        bool accepted;
        std::string lastLine;  // prefix
    };
    FakeMainOptions refusing;
    refusing.DeregisterStatus = 403;
    const Case cases[] = {
        {"accepted", FakeMainOptions::GoodMain(), true, "Federation: MAIN accepted the deregister."},
        {"refused", refusing, false,
         "[warn] Federation: MAIN answered HTTP 403 to the deregister (an unsigned deregister is refused by design "
         "once a node has been approved). The uninstall continues; revoke the node in the MAIN console."},
        {"no answer", FakeMainOptions::TimingOut(std::chrono::seconds(3)), false,
         "[warn] Federation: could not reach MAIN to deregister (The request POST "},
    };
    for (const auto& c : cases) {
        FakeMainServer main(c.main);
        // Credentials in the URL, a trailing slash and a trailing blank.
        const std::string url = "http://op:s3cret@127.0.0.1:" + std::to_string(main.Port()) + "/ ";
        Lines lines;
        // The removal is said to begin once, before the request goes out.
        std::vector<std::size_t> requestsBefore;
        EXPECT_EQ(InstanceUninstaller::DeregisterFromMainAsync(
                      Secondary(dir.Path(), url), "/unused", lines.Sink(), {}, std::chrono::milliseconds(500),
                      [&] { requestsBefore.push_back(main.Server().Requests().size()); }),
                  c.accepted)
            << c.name;
        EXPECT_EQ(requestsBefore, std::vector<std::size_t>{0}) << c.name;
        ASSERT_EQ(lines.items.size(), 2u) << c.name << "\n" << lines.All();
        EXPECT_EQ(lines.items[0], "Federation: deregistering from MAIN → http://127.0.0.1:" +
                                      std::to_string(main.Port()) + "/gate/runtimeservice/Federation.Deregister");
        EXPECT_TRUE(lines.items[1].starts_with(c.lastLine)) << c.name << ": " << lines.items[1];
        EXPECT_EQ(lines.All().find("s3cret"), std::string::npos) << c.name;

        const auto requests = main.Server().Requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].Method, "POST");
        EXPECT_EQ(requests[0].Target, FakeMainServer::DeregisterPath);
        EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
        const auto body = nlohmann::ordered_json::parse(requests[0].Body);
        std::vector<std::string> members;
        for (const auto& [key, value] : body.items()) members.push_back(key);
        EXPECT_EQ(members, (std::vector<std::string>{"NodeId", "NodeFingerprint", "Timestamp", "Signature"}));
        EXPECT_EQ(body["NodeFingerprint"], "3f1c2a9e-0b1d-4c2e-9a7f-00000000abcd");
        EXPECT_EQ(body["NodeId"], "");
        EXPECT_EQ(body["Signature"], "");
        const std::string stamp = body["Timestamp"];
        EXPECT_EQ(stamp.size(), std::string("2026-12-13T18:33:00.1234567+00:00").size()) << stamp;
        EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
        EXPECT_EQ(requests[0].Body.find(' '), std::string::npos);
    }
}

TEST(InstanceUninstallerDeregister, NothingIsSentWithoutWhatItNeeds) {
    Setup::Tests::NoProxyEnvironment noProxy;
    FakeMainServer main;
    TempDir dir;
    const std::string url = main.BaseUrl();

    struct Case {
        const char* name;
        std::optional<InstallManifest> manifest;
        std::vector<std::string> lines;
    };
    InstallManifest isMain = Secondary(dir.Path(), url);
    isMain.IsMainInstance = true;
    InstallManifest noUrl = Secondary(dir.Path(), "  ");
    InstallManifest otherScheme = Secondary(dir.Path(), "file:///etc/passwd");
    const Case cases[] = {
        {"no manifest", std::nullopt, {}},
        {"a MAIN itself", isMain, {}},
        {"no MAIN URL",
         noUrl,
         {"Federation: this secondary instance records no MAIN URL - nothing to deregister from. If it appears in a "
          "MAIN console, revoke it there."}},
        {"not http",
         otherScheme,
         {"[warn] Federation: the recorded MAIN URL is not an http or https address - deregister skipped. Revoke "
          "the node in the MAIN console."}},
        {"no fingerprint",
         Secondary(dir.Path(), url),
         {"[warn] Federation: no instance fingerprint found on disk - MAIN could not identify this node, so "
          "deregister was skipped. Revoke the node in the MAIN console."}},
    };
    // Nothing sent, nothing changed: the removal is not said to begin.
    const auto never = [](const char* name) { return [name] { ADD_FAILURE() << name << ": said to change"; }; };
    for (const auto& c : cases) {
        Lines lines;
        EXPECT_FALSE(InstanceUninstaller::DeregisterFromMainAsync(c.manifest, dir.Path(), lines.Sink(), {},
                                                                  InstanceUninstaller::DeregisterTimeout,
                                                                  never(c.name)))
            << c.name;
        EXPECT_EQ(lines.items, c.lines) << c.name;
    }
    EXPECT_EQ(main.Server().Requests().size(), 0u);

    // The install root's copy of the fingerprint is the fallback, and a
    // cancelled uninstall says so.
    Put(dir.Path() + "/Cache/instance.fingerprint", "3f1c2a9e0b1d4c2e9a7f00000000abcd");
    EXPECT_EQ(InstanceUninstaller::TryReadNodeFingerprint(Secondary(dir.Path(), url), "/unused"),
              "3f1c2a9e-0b1d-4c2e-9a7f-00000000abcd");
    std::stop_source stop;
    stop.request_stop();
    Lines lines;
    EXPECT_FALSE(InstanceUninstaller::DeregisterFromMainAsync(Secondary(dir.Path(), url), "", lines.Sink(),
                                                              stop.get_token()));
    EXPECT_EQ(lines.items.back(), "[warn] Federation: deregister cancelled. The uninstall continues.");

    // An install cut before it sent its registration left nothing to
    // deregister, its fingerprint there or not: nothing is sent, and the
    // line says so. One that sent it deregisters.
    InstallManifest neverSent = Secondary(dir.Path(), url), sent = Secondary(dir.Path(), url);
    neverSent.FederationRegisterStarted = false;
    sent.FederationRegisterStarted = true;
    Lines quiet;
    EXPECT_FALSE(InstanceUninstaller::DeregisterFromMainAsync(neverSent, "", quiet.Sink(), {},
                                                              InstanceUninstaller::DeregisterTimeout,
                                                              never("never sent")));
    EXPECT_EQ(quiet.items, std::vector<std::string>{"Federation: the install of this instance stopped before it "
                                                    "registered with its MAIN - nothing to deregister."});
    EXPECT_EQ(main.Server().Requests().size(), 0u);
    Lines told;
    EXPECT_TRUE(InstanceUninstaller::DeregisterFromMainAsync(sent, "", told.Sink())) << told.All();
    EXPECT_EQ(main.Server().Requests().size(), 1u);

    EXPECT_EQ(InstanceUninstaller::JsonStringEscape(std::string("a\\b\"c")), "a\\\\b\\\"c");
    EXPECT_EQ(InstanceUninstaller::JsonStringEscape(std::nullopt), "");
}

namespace {

constexpr const char* kAvailable = "/etc/nginx/sites-available/";
constexpr const char* kEnabled = "/etc/nginx/sites-enabled/";

// A site as the installer's nginx writer makes it.
std::string GeneratedSite(int listen) {
    return "# Generated by Setup.Platform.Linux.NginxConfigWriter — do not edit by hand.\n"
           "server {\n    listen " +
           std::to_string(listen) +
           ";\n    server_name _;\n\n    location / {\n        proxy_pass         http://127.0.0.1:5080;\n    }\n}\n";
}

void Enable(const std::string& site) {
    fs::create_symlink(std::string(kAvailable) + site + ".conf", std::string(kEnabled) + site + ".conf");
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

InstallManifest WithSite(const std::string& site, const std::string& available, const std::string& enabled) {
    InstallManifest m;
    m.InstanceName = "A";
    m.InstallDir = "/opt/orvantis";
    m.ServiceUser = "svc";
    m.Nginx = Setup::Core::Install::InstallManifestNginx{};
    m.Nginx->SiteName = site;
    m.Nginx->AvailablePath = available;
    m.Nginx->EnabledPath = enabled;
    m.Nginx->CreatedByInstall = true;
    m.Ports->Management = 5007;
    return m;
}

int NginxTest() {
    std::string output;
    return InstanceUninstaller::RunTool("nginx", {"-t"}, {}, output);
}

}  // namespace

TEST(InstanceUninstallerNginx, RemovesTheSiteAndTakesItBackWhenNginxRejectsTheRest) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const std::string conf = std::string(kAvailable) + "orvantis-A.conf";
        const std::string link = std::string(kEnabled) + "orvantis-A.conf";
        const auto manifest = WithSite("orvantis-A", conf, link);
        Put(conf, GeneratedSite(8081));
        Enable("orvantis-A");
        ASSERT_EQ(NginxTest(), 0);

        // Another enabled site includes this one: without it nginx refuses the
        // configuration, so the conf comes back as it was, enabled.
        Put(std::string(kEnabled) + "other.conf", "include " + conf + ";\n");
        const std::string before = Slurp(conf);
        Lines lines;
        EXPECT_FALSE(InstanceUninstaller::RemoveNginxSite(manifest, "/opt/orvantis", lines.Sink()));
        EXPECT_TRUE(lines.Has("[warn] nginx -t failed after removing the site(s) - restoring every conf this run "
                              "removed."))
            << lines.All();
        EXPECT_TRUE(lines.Has("Restored " + conf));
        EXPECT_EQ(Slurp(conf), before);
        EXPECT_EQ(Slurp(link), before);
        EXPECT_EQ(fs::directory_iterator("/var/backups/orvantis")->path().filename().string().size(),
                  std::string("20261213T183300Z").size());
        EXPECT_EQ(NginxTest(), 0);

        // Without the including site it goes, link and backups with it.
        fs::remove(std::string(kEnabled) + "other.conf");
        fs::remove_all("/var/backups/orvantis");
        lines.items.clear();
        EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(manifest, "/opt/orvantis", lines.Sink())) << lines.All();
        EXPECT_FALSE(fs::exists(fs::symlink_status(conf)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_TRUE(lines.Has("Removed nginx site (orvantis-A): " + conf));
        EXPECT_TRUE(lines.Has("nginx -t passed"));
        EXPECT_FALSE(fs::exists("/var/backups/orvantis")) << "the emptied backup directory was left";
        EXPECT_EQ(NginxTest(), 0);
        lines.items.clear();
        EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(manifest, "/opt/orvantis", lines.Sink()));
        EXPECT_EQ(lines.items, std::vector<std::string>{"nginx conf already absent (orvantis-A): " + conf});
    });
}

// A run cut off after it removed the site but before nginx was checked left
// its backup behind: the next run finds the site gone, finishes that run's
// work (check, reload) and clears the backup; backups of other sites and
// files it did not write stay.
TEST(InstanceUninstallerNginx, ARerunFinishesARemovalThatWasCutOff) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const std::string conf = std::string(kAvailable) + "orvantis-A.conf";
        const auto manifest = WithSite("orvantis-A", conf, std::string(kEnabled) + "orvantis-A.conf");
        const std::string leftover = "/var/backups/orvantis/20261213T183300Z/orvantis-A.conf";
        const std::string otherSite = "/var/backups/orvantis/20261213T183300Z/orvantis-B.conf";
        const std::string handWritten = "/var/backups/orvantis/20261212T101010Z/orvantis-A.conf";
        const std::string notARun = "/var/backups/orvantis/keep/orvantis-A.conf";
        Put(leftover, GeneratedSite(8081));
        Put(otherSite, GeneratedSite(8082));
        Put(handWritten, "server {\n    listen 8081;\n}\n");
        Put(notARun, GeneratedSite(8081));

        Lines lines;
        EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(manifest, "/opt/orvantis", lines.Sink())) << lines.All();
        EXPECT_TRUE(lines.Has("Found the backup of an unfinished earlier removal (orvantis-A): " + leftover))
            << lines.All();
        EXPECT_TRUE(lines.Has("nginx -t passed")) << lines.All();
        EXPECT_FALSE(fs::exists(leftover));
        for (const auto& kept : {otherSite, handWritten, notARun}) EXPECT_TRUE(fs::exists(kept)) << kept;

        // With nothing left over, a rerun only notes the absent site.
        fs::remove(otherSite);
        fs::remove_all("/var/backups/orvantis/20261213T183300Z");
        lines.items.clear();
        EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(manifest, "/opt/orvantis", lines.Sink()));
        EXPECT_EQ(lines.items, std::vector<std::string>{"nginx conf already absent (orvantis-A): " + conf});
    });
}

TEST(InstanceUninstallerNginx, LeavesWhatIsNotItsOwnSite) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        Put(std::string(kAvailable) + "hand.conf", "server {\n    listen 5007;\n}\n");  // no header
        Put("/etc/nginx/conf.d/gen.conf", GeneratedSite(8082));                         // not in sites-available
        Put(std::string(kAvailable) + "gen.conf", GeneratedSite(8083));
        struct Case {
            const char* name;
            std::string available;
            std::string enabled;
        };
        const Case cases[] = {
            {"no generator header", std::string(kAvailable) + "hand.conf", ""},
            {"outside sites-available", "/etc/nginx/conf.d/gen.conf", ""},
            {"climbing out of sites-available", std::string(kAvailable) + "../conf.d/gen.conf", ""},
            {"link outside sites-enabled", std::string(kAvailable) + "gen.conf", "/etc/nginx/gen.conf"},
            {"another site's link", std::string(kAvailable) + "gen.conf", std::string(kEnabled) + "default"},
        };
        for (const auto& c : cases) {
            const std::string before = Slurp(c.available);
            Lines lines;
            EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(WithSite("s", c.available, c.enabled), "/opt/orvantis",
                                                             lines.Sink()))
                << c.name;
            EXPECT_EQ(lines.items,
                      std::vector<std::string>{"[warn] nginx conf " + c.available +
                                               " (s) carries neither the installer's generator marker nor this "
                                               "instance's management port - skipping (no guessing)."})
                << c.name;
            EXPECT_EQ(Slurp(c.available), before) << c.name;
        }
        EXPECT_TRUE(fs::exists(std::string(kEnabled) + "default"));

        // Not created by the install, or nothing recorded.
        auto notOurs = WithSite("orvantis-A", std::string(kAvailable) + "gen.conf", "");
        notOurs.Nginx->CreatedByInstall = false;
        notOurs.Status = "partial";
        Lines lines;
        EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(notOurs, "", lines.Sink()));
        EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(std::nullopt, "", lines.Sink()));
        EXPECT_EQ(lines.items,
                  (std::vector<std::string>{
                      "nginx site 'orvantis-A' was not created by the installer (createdByInstall != true) - left in "
                      "place. (expected: the install never finished, so this was never created)",
                      "nginx: nothing recorded in the manifest - nothing to remove. (expected: the install never "
                      "finished, so this was never created)"}));
        EXPECT_TRUE(fs::exists(std::string(kAvailable) + "gen.conf"));

        // The shared legacy site stays while another product unit runs as the account.
        Put("/etc/systemd/system/Orvantis.B.WebPortal.service", "[Service]\nUser=svc\n");
        auto legacy = WithSite("orvantis-A", std::string(kAvailable) + "orvantis-A.conf", "");
        legacy.Nginx->LegacySiteName = "orvantis";
        legacy.Nginx->LegacyAvailablePath = std::string(kAvailable) + "gen.conf";
        lines.items.clear();
        EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(legacy, "/opt/orvantis", lines.Sink()));
        EXPECT_TRUE(lines.Has("1 other Orvantis consumer(s) still installed on this machine - the shared legacy nginx "
                              "site 'orvantis' is left in place: Orvantis.B.WebPortal.service"))
            << lines.All();
        EXPECT_TRUE(fs::exists(std::string(kAvailable) + "gen.conf"));

        // A legacy site that does not exist is not spoken of.
        legacy.Nginx->LegacyAvailablePath = std::string(kAvailable) + "never-there.conf";
        legacy.Nginx->LegacyEnabledPath = std::string(kEnabled) + "never-there.conf";
        lines.items.clear();
        EXPECT_TRUE(InstanceUninstaller::RemoveNginxSite(legacy, "/opt/orvantis", lines.Sink()));
        for (const auto& line : lines.items) EXPECT_EQ(line.find("legacy"), std::string::npos) << line;
    });
}
