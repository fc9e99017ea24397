/*
 * Exercises the instance identity parts of InstallerOrchestrator against temporary install trees:
 * the instance.json version layout, the instance-id fingerprint files, the instance root path and
 * the portal URL. The Layout helper owns a temp dir and options. It runs
 * EnsureInstanceVersionLayout with a sink that collects progress lines, then parses the written
 * JSON so tests can check key order, values and messages. Several tests call the layout step more
 * than once on the same tree, so each check depends on what the earlier call left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/AtomicFile.h"
#include "Support/Guid.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;
using Json = nlohmann::ordered_json;

namespace {

// Creates missing parent directories first, so tests can seed a file deep inside an empty instance
// tree. Binary mode keeps the bytes unchanged, so broken or padded content reaches the code under
// test exactly as written.
void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// Returns the exact bytes on disk, including trailing whitespace that a test appends, so the
// comparisons below can detect any rewrite.
std::string Read(const fs::path& p) { return Support::ReadFile(p.string()); }

// Per-test instance: a fresh temp install dir, regional options, and the progress lines captured
// by the last runs.
struct Layout {
    TempDir dir;
    InstallationOptions options;
    std::vector<std::string> lines;
    Layout() {
        options.InstallDir = dir.Path();
        options.InstanceName = "Acme";
        options.TimeZoneId = "Europe/Berlin";
        options.Locale = "de-DE";
        // An empty country code comes back as JSON null in RegionalSettings, as the first test
        // checks.
        options.CountryCode = "";
    }
    // The instance root is InstallDir/Apps/Instance/<InstanceName>, and instance.json sits in its
    // Version folder.
    fs::path Root() const { return dir.path / "Apps" / "Instance" / "Acme"; }
    fs::path File() const { return Root() / "Version" / "instance.json"; }
    // Each progress line is appended in order. Passing nullopt as the version is the route the
    // broken-file test takes.
    void Run(const std::optional<std::string>& version) {
        InstallerOrchestrator::EnsureInstanceVersionLayout(options, version,
                                                           [this](const std::string& l) { lines.push_back(l); });
    }
    // Throws if the file is not valid JSON, so it is only called after a run has rewritten the
    // file.
    Json Doc() const { return Json::parse(Read(File())); }
    // A single file under NugetLibs makes the framework pool count as carrying assemblies, so the
    // empty-pool warning stays out of the lines.
    void AddAssembly() { Write(Root() / "Version/Current/Nugets/NugetLibs/pkg/lib/a.dll", "x"); }
};

}  // namespace

// ordered_json keeps insertion order, so collecting items() checks the order in which the run
// wrote the keys, not just their presence.
TEST(InstanceIdentityTest, NewInstanceThenSameVersionThenNewVersion) {
    Layout l;
    l.AddAssembly();
    l.Run("v1.02.3");
    Json doc = l.Doc();
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Hash", "Solutions", "Services", "RegionalSettings", "Portal", "Framework"}));
    EXPECT_EQ(doc["RegionalSettings"],
              Json::parse(R"({"TimeZoneId":"Europe/Berlin","Locale":"de-DE","CountryCode":null,"StorageMode":"Utc","SchemaVersion":1})"));
    EXPECT_EQ(doc["Portal"]["Version"], "v1");
    EXPECT_TRUE(doc["Portal"]["PreviosVersion"].is_null());
    EXPECT_EQ(doc["Framework"]["Version"], "v1.02.3");
    EXPECT_EQ(doc["Framework"]["Stamp"], "v1.02.3");
    EXPECT_TRUE(doc["Framework"]["PreviosVersion"].is_null());
    // Only the length of LastUpdate is checked, since its value depends on the clock.
    EXPECT_EQ(doc["Framework"]["LastUpdate"].get<std::string>().size(), 20u);
    EXPECT_EQ(l.lines, (std::vector<std::string>{"instance.json Portal.Version=v1 written (back-compat fallback)",
                                                 "instance.json Framework.Version=v1.02.3 written (active pool)"}));
    // The leading bytes show two-space indentation and that Hash is written first, as an empty
    // string.
    EXPECT_EQ(Read(l.File()).substr(0, 14), "{\n  \"Hash\": \"\"");

    // Same version again: the file is not touched.
    Write(l.File(), Read(l.File()) + " ");
    // The appended space changes the bytes but not the parsed content. A rewrite by the second run
    // with the same version would drop it, so equal bytes prove the file was left alone.
    const std::string before = Read(l.File());
    l.lines.clear();
    l.Run("v1.02.3");
    EXPECT_EQ(Read(l.File()), before);
    EXPECT_TRUE(l.lines.empty());

    // A new version moves the old one into PreviosVersion and keeps RegionalSettings. It logs a
    // single transition line.
    l.Run("v1.03.0");
    doc = l.Doc();
    EXPECT_EQ(doc["Framework"]["PreviosVersion"], "v1.02.3");
    EXPECT_EQ(doc["Framework"]["Version"], "v1.03.0");
    EXPECT_EQ(doc["RegionalSettings"]["Locale"], "de-DE");
    EXPECT_EQ(l.lines, (std::vector<std::string>{
                           "instance.json Framework.Version v1.02.3 \xE2\x86\x92 v1.03.0 (previous pool kept on disk)"}));
}

// The unparseable content is kept byte for byte in a copy named instance.json.unreadable- plus 14
// characters. A fresh file is then written.
TEST(InstanceIdentityTest, BrokenFileIsKeptAsACopyAndRebuilt) {
    Layout l;
    Write(l.File(), "{\"Hash\": \"x\", broken");
    l.Run(std::nullopt);
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(l.File().parent_path()))
        if (e.path().filename().string().rfind("instance.json.unreadable-", 0) == 0) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].filename().string().size(), std::string("instance.json.unreadable-").size() + 14);
    EXPECT_EQ(Read(copies[0]), "{\"Hash\": \"x\", broken");
    Json doc = l.Doc();
    EXPECT_FALSE(doc.contains("RegionalSettings"));  // the file existed
    EXPECT_FALSE(doc.contains("Framework"));         // template route
    EXPECT_EQ(doc["Portal"]["Version"], "v1");
    ASSERT_EQ(l.lines.size(), 2u);
    // The first line reports the three read attempts, and the message names the copy by its full
    // path.
    EXPECT_EQ(l.lines[0].rfind("[instance.json] could not be read after 3 attempts (", 0), 0u);
    EXPECT_NE(l.lines[0].find("A copy was kept at '" + copies[0].string() + "'."), std::string::npos);

    // The literal null: skeleton without a copy or a warning.
    Layout n;
    // The literal null parses, so it is not treated as unreadable. The run writes the skeleton and
    // only the Portal fallback line appears.
    Write(n.File(), "null");
    n.Run(std::nullopt);
    EXPECT_EQ(n.lines, (std::vector<std::string>{"instance.json Portal.Version=v1 written (back-compat fallback)"}));
    EXPECT_TRUE(n.Doc().contains("Hash"));
}

// The first run meets a symlink at instance.json. It replaces the link with a regular file, leaves
// the target's content as it was, and makes no unreadable copy.
TEST(InstanceIdentityTest, EmptyPoolWarnsAndLinksAreNeverFollowed) {
    Layout l;
    TempDir outside;
    const fs::path victim = outside.path / "victim.json";
    Write(victim, "{\"secret\": 1}");
    fs::create_directories(l.File().parent_path());
    fs::create_symlink(victim, l.File());
    // The link is replaced by a fresh file; its target is neither read nor written.
    l.Run("v2.00.0");
    EXPECT_EQ(Read(victim), "{\"secret\": 1}");
    EXPECT_FALSE(fs::is_symlink(l.File()));
    // The unreadable link was not copied out either.
    for (const auto& e : fs::directory_iterator(l.File().parent_path()))
        EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos);

    fs::remove(l.File());
    l.lines.clear();
    // This run starts without instance.json and with no assembly in the pool, so a third line
    // warns about the empty NugetLibs directory.
    l.Run("v2.00.0");
    ASSERT_EQ(l.lines.size(), 3u);
    EXPECT_EQ(l.lines[2], "[warn] instance.json records Framework.Version=v2.00.0 but the instance framework pool '" +
                              (l.Root() / "Version/Current/Nugets/NugetLibs").string() +
                              "' carries no assemblies. The framework category did not land, or its NuGet payload "
                              "was never expanded. Every host that loads the framework from this pool will fail to "
                              "start; the Web.Portal prerequisite check refuses the host rather than letting it "
                              "crash-loop.");
}

// The first call creates a GUID and writes it to both the install-level and the instance-level
// Cache/instance.fingerprint. The next calls show that a missing instance copy is restored from
// the install copy.
TEST(InstanceIdentityTest, FingerprintsAgreeAndInstanceCopyWins) {
    TempDir dir;
    const std::string root = (dir.path / "Apps/Instance/Acme").string();
    const fs::path installFile = dir.path / "Cache/instance.fingerprint";
    const fs::path instanceFile = fs::path(root) / "Cache/instance.fingerprint";

    std::string id = InstallerOrchestrator::ResolveOrCreateInstanceId(dir.Path(), root);
    EXPECT_TRUE(Support::IsGuid(id));
    EXPECT_EQ(Read(installFile), id);
    EXPECT_EQ(Read(instanceFile), id);

    fs::remove(instanceFile);
    EXPECT_EQ(InstallerOrchestrator::ResolveOrCreateInstanceId(dir.Path(), root), id);
    EXPECT_EQ(Read(instanceFile), id);

    // Braces, whitespace and upper case are accepted. The instance copy wins over the install
    // copy, which is overwritten with the lowercase hyphenated form.
    Write(instanceFile, " {0A1B2C3D-0000-4000-8000-00000000ABCD}\n");
    EXPECT_EQ(InstallerOrchestrator::ResolveOrCreateInstanceId(dir.Path(), root),
              "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(Read(installFile), "0a1b2c3d-0000-4000-8000-00000000abcd");

    // A missing file or non-GUID text gives nullopt. Thirty-two bare hex digits are regrouped as
    // 8-4-4-4-12 and lowercased.
    EXPECT_EQ(InstallerOrchestrator::TryReadInstanceFingerprint((dir.path / "none").string()), std::nullopt);
    Write(dir.path / "n", "0A1B2C3D00004000800000000000ABCD");
    EXPECT_EQ(InstallerOrchestrator::TryReadInstanceFingerprint((dir.path / "n").string()),
              "0a1b2c3d-0000-4000-8000-00000000abcd");
    Write(dir.path / "bad", "not-a-guid");
    EXPECT_EQ(InstallerOrchestrator::TryReadInstanceFingerprint((dir.path / "bad").string()), std::nullopt);
    // A blank install dir is rejected with invalid_argument instead of resolving paths under it.
    EXPECT_THROW(InstallerOrchestrator::ResolveOrCreateInstanceId(" ", root), std::invalid_argument);

    // A link planted at the fingerprint is replaced, its target left alone.
    TempDir outside;
    Write(outside.path / "target", "keep");
    fs::remove(instanceFile);
    // A symlink at the instance fingerprint is replaced by a regular file, and its target keeps
    // its content.
    fs::create_symlink(outside.path / "target", instanceFile);
    InstallerOrchestrator::ResolveOrCreateInstanceId(dir.Path(), root);
    EXPECT_EQ(Read(outside.path / "target"), "keep");
    EXPECT_FALSE(fs::is_symlink(instanceFile));
}

TEST(InstanceIdentityTest, PortalUrlAndInstanceRoot) {
    InstallationOptions o;
    o.InstallDir = "/opt/orvantis";
    // With no name set, the root uses Default. An explicitly empty name yields nullopt.
    EXPECT_EQ(InstallerOrchestrator::ResolveInstanceRootDir(o), "/opt/orvantis/Apps/Instance/Default");
    o.InstanceName = "";
    EXPECT_EQ(InstallerOrchestrator::ResolveInstanceRootDir(o), std::nullopt);

    // localhost always carries the HTTP port, even 80. A named host drops port 80 and port 0 but
    // keeps 8080. A domain given as a URL is cut down to its host, and a blank domain falls back
    // to the server name, then to localhost. Certbot switches to https with no port.
    struct Case {
        std::optional<std::string> domain;
        std::string serverName;
        int httpPort;
        bool certbot;
        std::string url;
    } cases[] = {
        {std::nullopt, "", 80, false, "http://localhost:80"},
        {"   ", "", 8080, false, "http://localhost:8080"},
        {"https://portal.example.test/some/path/", "", 80, false, "http://portal.example.test"},
        {std::nullopt, "srv.example.test", 8080, false, "http://srv.example.test:8080"},
        {"portal.example.test", "srv.example.test", 80, true, "https://portal.example.test"},
        {"http:///", "", 81, false, "http://localhost:81"},
        {"", "x.test", 0, false, "http://x.test"},
    };
    for (const auto& c : cases) {
        o.Domain = c.domain;
        o.Deploy.ServerName = c.serverName;
        o.Deploy.WebPortalHttpPort = c.httpPort;
        o.Deploy.UseCertbot = c.certbot;
        EXPECT_EQ(InstallerOrchestrator::ResolveOwnPortalUrl(o), c.url);
    }
    // A certificate path without certbot also gives https, and here the HTTPS port 8443 is
    // appended.
    o.Domain = "p.test";
    o.Deploy.UseCertbot = false;
    o.Deploy.CertificatePath = "/etc/ssl/p.pem";
    o.Deploy.WebPortalHttpsPort = 8443;
    EXPECT_EQ(InstallerOrchestrator::ResolveOwnPortalUrl(o), "https://p.test:8443");
}
