// The store app installer against a loopback store and a temporary instance
// root: catalog order, receipts and registrations, reinstall with rollback,
// extraction refusals, the failed-commit rollback and where the token goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "Support/Cancellation.h"
#include "Support/Http/HttpClient.h"
#include "support/AppPackageBuilder.h"
#include "support/LoopbackAppStore.h"
#include "support/SignedPackage.h"
#include "support/TempDir.h"
#include "support/ZipWriter.h"

namespace fs = std::filesystem;
using Setup::Core::Install::InstalledAppInfo;
using Setup::Core::Install::StoreAppInstaller;
using Setup::Core::Install::StoreAppInstallResult;
using Setup::Tests::AppPackageBuilder;
using Setup::Tests::AppSignatureProfile;
using Setup::Tests::LoopbackAppStore;
using Setup::Tests::LoopbackStoreApp;
using Setup::Tests::TestSigningKey;
using TestSupport::ZipFile;
using TestSupport::ZipFixtureEntry;

namespace {

// Passed as the instance bearer token on every run; the tests check it reaches only the store's
// own origin as "Bearer " + Token and never shows up in a progress line.
const std::string Token = "instance-token-s3cr3t";

// Reads a whole file as bytes; a missing file reads as an empty string, because inserting from a
// stream that never opened inserts nothing.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent directories first, so a fixture can be written at any depth under the
// temporary root; an existing file is overwritten.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Names in a directory that contain the marker.
std::vector<std::string> SiblingsWith(const fs::path& dir, const std::string& marker) {
    // Matches anywhere in the file name, not just as a prefix, so ".rollback." finds
    // "2.0.0.rollback.<suffix>"; the error_code overload makes a missing directory give an empty
    // list instead of throwing.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(marker) != std::string::npos) names.push_back(e.path().filename());
    return names;
}

// Each test gets a fresh temporary directory, a freshly generated signing key and an empty
// loopback store, so no state is carried from one test to the next.
struct StoreAppInstallerTest : ::testing::Test {
    Setup::Tests::NoProxyEnvironment noProxy;
    TempDir tmp;
    TestSigningKey key = TestSigningKey::Generate();
    LoopbackAppStore store;
    Support::Http::HttpClient client;
    // Progress lines from the installer's callback, in order; Install() clears it before each run,
    // so a test only sees the lines of its latest run.
    std::vector<std::string> lines;
    fs::path root;

    // Seeds the two files the installer updates: instance.json starts with an empty Solutions
    // array and settings.xml with an empty Applications element, so each test can count exactly
    // what one run appended.
    StoreAppInstallerTest() {
        root = tmp.path / "Apps" / "Instance" / "Default";
        WriteText(root / "Version" / "instance.json", R"({"Hash":"","Solutions":[],"Services":[]})");
        WriteText(root / "Sites" / "localhost" / "settings.xml",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n\t<Applications>\n\t</Applications>\n</Settings>\n");
    }

    // A package signed with the test key: the files under
    // "Applications/<dir>/<version>/" with their digests listed, plus raw
    // extra entries and listed digests of other paths.
    std::string Package(const std::string& dir, const std::string& version,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        const std::vector<ZipFixtureEntry>& extra = {},
                        const std::vector<std::pair<std::string, std::string>>& listed = {},
                        AppSignatureProfile profile = AppSignatureProfile::RawManifest) {
        // Every package is signed with the fixture key, so it verifies only when that key's SPKI
        // is pinned.
        AppPackageBuilder builder(key);
        builder.App(dir, version).Profile(profile);
        for (const auto& [rel, data] : files) builder.File(rel, data);
        for (const auto& e : extra) builder.Entry(e);
        for (const auto& [path, digest] : listed) builder.ListedDigest(path, digest);
        // The counter gives each package its own file; the bytes are read back so the store serves
        // the package contents, not a path.
        const auto path = tmp.path / ("pkg-" + std::to_string(counter++) + ".ovpck");
        builder.Write(path.string());
        return ReadText(path);
    }

    std::string AppPackage(const std::string& dir, const std::string& version, const std::string& marker = "v1",
                           AppSignatureProfile profile = AppSignatureProfile::RawManifest) {
        // Two files: app.xml with a fixed braced SolutionId, and a dll whose contents are the
        // marker, so two packages for the same version differ only when their markers do.
        return Package(dir, version,
                       {{"app.xml", "<App><SolutionId>{6F9619FF-8B86-D011-B42D-00C04FC964FF}</SolutionId></App>"},
                        {"bin/" + dir + ".dll", marker}},
                       {}, {}, profile);
    }

    // The app key is always "key-" + name, which is what grant bodies and request paths are
    // matched against; a nullopt version means the catalog entry names none, so the version comes
    // from the package itself.
    void AddApp(const std::string& name, std::optional<std::string> version, std::string package) {
        LoopbackStoreApp app;
        app.Name = name;
        app.AppKey = "key-" + name;
        app.LatestVersion = std::move(version);
        app.Package = std::move(package);
        store.Add(std::move(app));
    }

    StoreAppInstallResult Install(const std::string& pinnedKey) {
        lines.clear();
        // Always uses instance id "inst-1" and the fixture's store and root; the callback only
        // collects lines.
        return StoreAppInstaller(client).InstallAsync(store.BaseUrl(), root.string(), "inst-1", Token, pinnedKey,
                                                      [this](const std::string& l) { lines.push_back(l); });
    }
    // Pins the fixture key, so every package built by this fixture passes signature checks.
    StoreAppInstallResult Install() { return Install(key.SpkiBase64()); }

    fs::path Version(const std::string& dir, const std::string& version) {
        return root / "Applications" / dir / version;
    }

    // Only ever incremented by package builds; it is what keeps the package file names in a test
    // distinct.
    int counter = 0;
};

TEST_F(StoreAppInstallerTest, TwoAppsAreInstalledRecordedAndListedInCatalogOrder) {
    // Beta uses the ServiceEnvelope signature profile and Alpha the default RawManifest, so one
    // run shows that both profiles are accepted.
    AddApp("Beta", "2.0.0", AppPackage("Beta", "2.0.0", "v1", AppSignatureProfile::ServiceEnvelope));
    AddApp("Alpha", std::nullopt, AppPackage("Alpha", "1.0.0"));

    const auto result = Install();

    // Results follow catalog order (Beta before Alpha), not name order; Alpha's 1.0.0 comes from
    // its package, because its catalog entry names no version.
    ASSERT_TRUE(result.Success) << result.Error;
    ASSERT_EQ(result.InstalledApps.size(), 2u);
    EXPECT_EQ(result.InstalledApps[0].Name, "Beta");
    EXPECT_EQ(result.InstalledApps[0].Version, "2.0.0");
    EXPECT_EQ(result.InstalledApps[1].Name, "Alpha");
    EXPECT_EQ(result.InstalledApps[1].Version, "1.0.0");

    for (const auto& [dir, version] : {std::pair{"Beta", "2.0.0"}, std::pair{"Alpha", "1.0.0"}}) {
        // Each installed version holds an installer-written receipt under ".orvantis", next to the
        // extracted files.
        const auto receipt = nlohmann::json::parse(ReadText(Version(dir, version) / ".orvantis" / "verified-install.json"));
        EXPECT_TRUE(receipt.is_object());
        EXPECT_EQ(ReadText(Version(dir, version) / "bin" / (std::string(dir) + ".dll")), "v1");
    }
    // The packages were downloaded outside the instance, which the service
    // account owns.
    EXPECT_FALSE(fs::exists(root / "downloads"));
    // Solutions is appended in catalog order, and the braced SolutionId from app.xml is stored
    // without its braces and in lowercase.
    const auto instance = nlohmann::json::parse(ReadText(root / "Version" / "instance.json"));
    ASSERT_EQ(instance["Solutions"].size(), 2u);
    EXPECT_EQ(instance["Solutions"][0]["SolutionName"], "Beta");
    EXPECT_EQ(instance["Solutions"][0]["SolutionId"], "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(instance["Solutions"][1]["SolutionName"], "Alpha");
    EXPECT_EQ(instance["Solutions"][1]["Version"], "1.0.0");
    const std::string settings = ReadText(root / "Sites" / "localhost" / "settings.xml");
    // If Alpha were missing, its find would return npos and the comparison would pass vacuously;
    // the assertion below closes that gap, while a missing Beta already fails here.
    EXPECT_LT(settings.find(">Beta</Name>"), settings.find(">Alpha</Name>"));
    ASSERT_NE(settings.find(">Alpha</Name>"), std::string::npos);

    // The request bodies: a version only for the entry that names one.
    const auto grants = store.GrantRequests();
    // Bodies are compared as exact strings, so field order and the absence of a Version field for
    // Alpha are both fixed by this test.
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].Body, R"({"InstanceId":"inst-1","AppId":"key-Beta","Version":"2.0.0"})");
    EXPECT_EQ(grants[1].Body, R"({"InstanceId":"inst-1","AppId":"key-Alpha"})");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Beta] Store signature OK."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Alpha] Extracted as Applications/Alpha/1.0.0."), lines.end());
    for (const auto& line : lines) EXPECT_EQ(line.find(Token), std::string::npos) << line;
    // A successful install leaves no ".installing." staging sibling behind.
    EXPECT_TRUE(SiblingsWith(root / "Applications" / "Beta", ".installing.").empty());
}

TEST_F(StoreAppInstallerTest, ReinstallKeepsRollbackAndADifferentPackageForTheVersionIsRefused) {
    AddApp("Beta", "2.0.0", AppPackage("Beta", "2.0.0"));
    ASSERT_TRUE(Install().Success);

    // A second install of identical bytes succeeds, moving the existing version aside as exactly
    // one "2.0.0.rollback." sibling and recording the prior version in PreviosVersion rather than
    // adding a second Solutions entry.
    const auto again = Install();
    ASSERT_TRUE(again.Success) << again.Error;
    EXPECT_EQ(SiblingsWith(root / "Applications" / "Beta", "2.0.0.rollback.").size(), 1u);
    const auto instance = nlohmann::json::parse(ReadText(root / "Version" / "instance.json"));
    ASSERT_EQ(instance["Solutions"].size(), 1u);
    EXPECT_EQ(instance["Solutions"][0]["PreviosVersion"], "2.0.0");

    // Same version with a different dll marker: the receipt in place no longer matches, so the run
    // is refused.
    store.Replace("key-Beta", AppPackage("Beta", "2.0.0", "v2"));
    const auto different = Install();
    EXPECT_FALSE(different.Success);
    EXPECT_NE(different.Error.find("A different verified-install receipt already exists for this version."),
              std::string::npos)
        << different.Error;
    // After the refusal the v1 file is still in place, no staging directory is left, and the
    // single rollback from the earlier reinstall is still the only one.
    EXPECT_EQ(ReadText(Version("Beta", "2.0.0") / "bin" / "Beta.dll"), "v1");
    EXPECT_TRUE(SiblingsWith(root / "Applications" / "Beta", ".installing.").empty());
    EXPECT_EQ(SiblingsWith(root / "Applications" / "Beta", ".rollback.").size(), 1u);
}

TEST_F(StoreAppInstallerTest, AFailingAppEndsTheRunAndKeepsTheOnesBefore) {
    AddApp("One", "1.0", AppPackage("One", "1.0"));
    LoopbackStoreApp two;
    two.Name = "Two";
    two.AppKey = "key-Two";
    two.Package = AppPackage("Two", "1.0");
    // An announced digest of 64 'a' characters cannot match the package bytes, so Two fails while
    // its download is checked.
    two.AnnouncedSha256 = std::string(64, 'a');
    store.Add(two);
    AddApp("Three", "1.0", AppPackage("Three", "1.0"));

    const auto result = Install();

    EXPECT_FALSE(result.Success);
    // rfind at position 0 means the error must start with this text: the failing app's name, the
    // step, then the inner error code.
    EXPECT_EQ(result.Error.rfind("App 'Two' failed at step 'package-download': SETUP-E004: File 'Two.ovpck' hash mismatch", 0),
              0u)
        << result.Error;
    ASSERT_EQ(result.InstalledApps.size(), 1u);
    EXPECT_EQ(result.InstalledApps[0].Name, "One");
    // The run stops at the first failing app: Three is never granted, while One stays installed
    // and reported.
    EXPECT_EQ(store.GrantCount("key-Three"), 0u);
    EXPECT_TRUE(fs::exists(Version("One", "1.0")));
    EXPECT_FALSE(fs::exists(root / "Applications" / "Two"));
}

TEST_F(StoreAppInstallerTest, CatalogAndKeyOutcomesBeforeAnyGrant) {
    // An empty catalog needs no key.
    EXPECT_TRUE(Install("").Success);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Store reported no base apps to install \xE2\x80\x94 skipping app installation."),
              lines.end());

    AddApp("Beta", "2.0.0", AppPackage("Beta", "2.0.0"));
    // Whitespace-only counts as no key; the run is refused with no grant made, as the grant count
    // checked below shows.
    auto blank = Install("  ");
    EXPECT_FALSE(blank.Success);
    EXPECT_EQ(blank.Error,
              "Externally pinned Store package public key is required; catalog-provided keys are not trusted.");

    // A key that differs from the signer's is only caught after the grant and download; nothing is
    // extracted and nothing is left under the instance's downloads directory.
    auto other = Install(TestSigningKey::Generate().SpkiBase64());
    EXPECT_EQ(other.Error.rfind("App 'Beta' failed at step 'verify-signature': Store package signature verification failed: ", 0),
              0u)
        << other.Error;
    EXPECT_FALSE(fs::exists(root / "downloads" / "Beta.ovpck"));
    EXPECT_FALSE(fs::exists(root / "Applications" / "Beta"));
    EXPECT_EQ(store.GrantCount("key-Beta"), 1u);

    store.Store().On("/store/api/instance/baseapps", [](const auto&) { return Setup::Tests::TestResponse::Text(503, "busy"); });
    // The error names the catalog URL built from the base URL given to the installer.
    EXPECT_EQ(Install().Error, "Base-app catalog lookup failed: HTTP 503 at " + store.BaseUrl() + "/api/instance/baseapps");

    // A 2xx body that is not a catalog lists nothing; a base ending in "//"
    // loses both slashes.
    store.Store().On("/store/api/instance/baseapps", [](const auto&) { return Setup::Tests::TestResponse::Text(200, "<html>"); });
    // Five catalog requests in all: one per run in this test, including the blank-key run, so the
    // key is checked only after the catalog has been fetched.
    const auto notJson = StoreAppInstaller(client).InstallAsync(store.BaseUrl() + "//", root.string(), "inst-1", Token,
                                                                key.SpkiBase64(), {});
    EXPECT_TRUE(notJson.Success) << notJson.Error;
    EXPECT_EQ(store.Store().RequestCount("/store/api/instance/baseapps"), 5u);
    // Still 1: the blank-key, 503 and non-JSON runs made no grant request.
    EXPECT_EQ(store.GrantCount("key-Beta"), 1u);
}

// Each package is refused at step "extract" (or installs) with nothing
// placed outside its staging directory.
TEST_F(StoreAppInstallerTest, ExtractionEntries) {
    // Each case builds a package for App 1.0 from its files, extra and listed entries, while name
    // and latest are what the catalog reports.
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<ZipFixtureEntry> extra;
        std::vector<std::pair<std::string, std::string>> listed;
        std::string error;  // empty: installs
        std::string name = "App";
        std::string latest = "1.0";
        std::uint64_t maxEntryBytes = 0;  // 0: the default limit
    };
    const std::string dll = "MZ-native";
    // A listed file outside "Applications/": a package with digests that
    // names no app directory of its own.
    const ZipFixtureEntry data = ZipFile("data.txt", "d");
    const std::vector<std::pair<std::string, std::string>> dataListed = {{"data.txt", Setup::Tests::Sha256HexOf("d")}};
    const std::vector<Case> cases = {
        {"root file", {{"a.txt", "a"}}, {ZipFile("README.md", "hi")}, {},
         "failed at step 'extract': ZIP entry 'README.md' is outside the selected application version."},
        {"packaged receipt", {{"a.txt", "a"}, {".orvantis/verified-install.json", "{}"}}, {}, {},
         "failed at step 'extract': The package attempts to supply installer-owned verified-install metadata."},
        {"parent piece", {}, {ZipFile("Applications/../x/evil.txt", "x"), data}, dataListed,
         "failed at step 'extract': The app directory '..' is not a single path segment."},
        {"parent piece below the version", {{"a.txt", "a"}}, {ZipFile("Applications/App/1.0/../../x/evil.txt", "x")}, {},
         "failed at step 'extract': ZIP entry 'Applications/App/1.0/../../x/evil.txt' contains a '..' segment."},
        {"empty app name", {}, {ZipFile("Applications//1.0/evil.txt", "x"), data}, dataListed,
         "failed at step 'extract': The app directory '' is not a single path segment."},
        {"root init.xml is skipped", {{"a.txt", "a"}}, {ZipFile("init.xml", "<init/>")}, {}, ""},
        {"backslash listing matches", {}, {ZipFile("Applications/App/1.0/lib/x.dll", dll)},
         {{"Applications\\App\\1.0\\lib\\x.dll", Setup::Tests::Sha256HexOf(dll)},
          {"manifest.sig.store", "not-checked"}},
         ""},
        {"backslash listing differs", {}, {ZipFile("Applications/App/1.0/lib/x.dll", dll)},
         {{"Applications\\App\\1.0\\lib\\x.dll", std::string(64, '0')}},
         "failed at step 'verify-checksums': Entry 'Applications\\App\\1.0\\lib\\x.dll' SHA-256 mismatch"},
        // Without "Applications/..." entries the display name and the
        // catalog's version name the directories.
        {"catalog version", {}, {data}, dataListed,
         "failed at step 'extract': The app version '../x' is not a single path segment.",
         "App", "../x"},
        {"display name", {}, {data}, dataListed,
         "failed at step 'extract': The app directory '..' is not a single path segment.",
         "..", "1.0"},
        // Names reach no path once the package names its directories: a
        // catalog's empty name or one with "/" is recorded as it is.
        {"empty catalog name", {{"a.txt", "a"}}, {}, {}, "", ""},
        {"catalog name with a slash", {{"a.txt", "a"}}, {}, {}, "", "a/b"},
        // Held to the limits before any listed entry is hashed: the wrong
        // digest listed for it is never reached.
        {"listed entry above the entry limit", {}, {ZipFile("Applications/App/1.0/lib/big.dll", std::string(4096, 'b'))},
         {{"Applications/App/1.0/lib/big.dll", std::string(64, '0')}},
         "failed at step 'extract': The archive is past Framework:ExtractMaxEntryBytes: raise it in the installer's "
         "appsettings.json for an archive you trust. ZIP entry 'Applications/App/1.0/lib/big.dll' of '",
         "App", "1.0", 4095},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both places an escaping entry could reach are cleared, so a file left over from one case
        // cannot affect the existence checks of the next.
        fs::remove_all(root / "Applications");
        fs::remove_all(tmp.path / "Apps" / "Instance" / "x");
        // A fresh store for each case, so grants and packages from earlier cases are never served
        // again.
        LoopbackAppStore local;
        LoopbackStoreApp app;
        app.Name = c.name;
        app.AppKey = "key-App";
        app.LatestVersion = c.latest;
        app.Package = Package("App", "1.0", c.files, c.extra, c.listed);
        local.Add(app);
        lines.clear();
        // Default limits except for MaxEntryBytes; in the one case that sets it, big.dll is 4096
        // bytes against a limit of 4095, one byte over.
        Orvantis::Common::Zip::ArchiveLimits limits;
        if (c.maxEntryBytes) limits.MaxEntryBytes = c.maxEntryBytes;
        const auto result = StoreAppInstaller(client, limits)
                                .InstallAsync(local.BaseUrl(), root.string(), "inst-1", Token, key.SpkiBase64(), {});
        // The expected error in that case stops at the archive name, so the size clause that
        // follows it is checked separately here.
        if (c.maxEntryBytes) {
            EXPECT_NE(result.Error.find("' declares 4096 bytes, more than the limit of 4095."), std::string::npos)
                << result.Error;
        }
        // Success cases also show that a root init.xml is not copied into the version, and that
        // the recorded SolutionName is the catalog name as given, including "" and "a/b".
        if (c.error.empty()) {
            EXPECT_TRUE(result.Success) << result.Error;
            EXPECT_TRUE(fs::exists(Version("App", "1.0") / ".orvantis" / "verified-install.json"));
            EXPECT_FALSE(fs::exists(Version("App", "1.0") / "init.xml"));
            const auto recorded = nlohmann::json::parse(ReadText(root / "Version" / "instance.json"));
            EXPECT_EQ(recorded["Solutions"].back()["SolutionName"], c.name);
            EXPECT_TRUE(SiblingsWith(root / "Applications" / "App", ".failed.").empty());
            continue;
        }
        // Failure cases: the version directory, both escape targets and the downloaded package
        // must all be absent afterwards.
        EXPECT_FALSE(result.Success);
        EXPECT_NE(result.Error.find(c.error), std::string::npos) << result.Error;
        EXPECT_FALSE(fs::exists(Version("App", "1.0")));
        EXPECT_FALSE(fs::exists(root / "Applications" / "x"));
        EXPECT_FALSE(fs::exists(root / "x"));
        EXPECT_FALSE(fs::exists(root / "downloads" / "App.ovpck")) << "a step failure drops the package";
        // A staging directory that was made is quarantined.
        for (const auto& staged : SiblingsWith(root / "Applications" / "App", ".installing."))
            EXPECT_NE(staged.find(".failed."), std::string::npos) << staged;
    }
}

// Only what the signed manifest lists is installed: an unlisted file is left
// out with a warning; a twin of a listed file, a manifest without digests
// and a package changed after its digest was checked refuse the app. No
// unsigned byte lands in the instance either way.
TEST_F(StoreAppInstallerTest, OnlySignedFilesAreInstalled) {
    const std::string unsignedBytes = "UNSIGNED-4f1d-BYTES";
    // change edits the base builder, which already holds one listed file, bin/lib.dll;
    // swapAfterDigestCheck overwrites the downloaded file partway through the run.
    struct Case {
        const char* label;
        std::function<void(AppPackageBuilder&)> change;
        std::string outcome;  // empty: installs; "[warn] ...": installs with that warning; else the error's text
        bool swapAfterDigestCheck = false;
    };
    const std::vector<Case> cases = {
        {"clean", [](AppPackageBuilder&) {}, ""},
        {"unlisted extra file",
         [&](AppPackageBuilder& b) { b.Entry(ZipFile("Applications/App/1.0/bin/extra.dll", unsignedBytes)); },
         "[warn] [App] 1 packaged file(s) are not listed in checksum.files and were not installed: "
         "Applications/App/1.0/bin/extra.dll"},
        {"case twin",
         [&](AppPackageBuilder& b) { b.Entry(ZipFile("applications/APP/1.0/bin/LIB.dll", unsignedBytes)); },
         "failed at step 'verify-checksums': Entries 'Applications/App/1.0/bin/lib.dll' and "
         "'applications/APP/1.0/bin/LIB.dll' name the same file; refusing the package."},
        {"backslash twin",
         [&](AppPackageBuilder& b) { b.Entry(ZipFile("Applications\\App\\1.0\\bin\\lib.dll", unsignedBytes)); },
         "failed at step 'verify-checksums': Entries 'Applications/App/1.0/bin/lib.dll' and "
         "'Applications\\App\\1.0\\bin\\lib.dll' name the same file; refusing the package."},
        {"manifest without digests", [](AppPackageBuilder& b) { b.ManifestMember("checksum", nullptr); },
         "failed at step 'verify-checksums': manifest.json lists no file digests (checksum.files), so no file of "
         "the package can be verified."},
        {"package changed after its digest was checked", [](AppPackageBuilder&) {},
         "failed at step 'verify-signature': Store package signature verification failed: The package changed after "
         "verification.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root / "Applications");
        // Each case starts from the same signed package, with bin/lib.dll containing
        // "signed-bytes"; only the case's change alters it.
        AppPackageBuilder builder(key);
        builder.App("App", "1.0").File("bin/lib.dll", "signed-bytes");
        c.change(builder);
        const auto packageFile = tmp.path / ("pkg-" + std::to_string(counter++) + ".ovpck");
        builder.Write(packageFile.string());
        LoopbackAppStore local;
        LoopbackStoreApp app;
        app.Name = "App";
        app.AppKey = "key-App";
        app.LatestVersion = "1.0";
        app.Package = ReadText(packageFile);
        local.Add(app);

        // The swap writes over the downloaded file itself, once its digest
        // was checked against the grant.
        AppPackageBuilder other(key);
        // The replacement package carries the unsigned bytes under the same path and has no
        // checksum member.
        other.App("App", "1.0").File("bin/lib.dll", unsignedBytes).ManifestMember("checksum", nullptr);
        const auto otherFile = tmp.path / "other.ovpck";
        other.Write(otherFile.string());
        std::string downloaded;
        lines.clear();
        const auto result = StoreAppInstaller(client).InstallAsync(
            local.BaseUrl(), root.string(), "inst-1", Token, key.SpkiBase64(), [&](const std::string& line) {
                lines.push_back(line);
                const std::string prefix = "[App] Downloading package to ";
                // The download path is taken from the progress line, minus the prefix and the
                // line's last four characters.
                if (line.rfind(prefix, 0) == 0) downloaded = line.substr(prefix.size(), line.size() - prefix.size() - 4);
                // The overwrite happens when the verification line is logged, after the digest
                // check against the grant, so the refusal must come from the signature step
                // noticing the changed file.
                if (c.swapAfterDigestCheck && line == "[App] Verifying Store package signature ...")
                    std::ofstream(downloaded, std::ios::binary | std::ios::trunc) << ReadText(otherFile);
            });
        // The package must never be downloaded under the instance root.
        EXPECT_FALSE(downloaded.rfind(root.string(), 0) == 0) << "downloaded into the instance: " << downloaded;
        // An empty outcome or one starting with "[warn]" means success; a warning is expected
        // exactly when the outcome is non-empty, and it must match the expected line exactly.
        if (c.outcome.empty() || c.outcome.rfind("[warn]", 0) == 0) {
            ASSERT_TRUE(result.Success) << result.Error;
            EXPECT_EQ(ReadText(Version("App", "1.0") / "bin" / "lib.dll"), "signed-bytes");
            const bool warned = std::any_of(lines.begin(), lines.end(),
                                            [](const std::string& l) { return l.rfind("[warn]", 0) == 0; });
            EXPECT_EQ(warned, !c.outcome.empty());
            if (!c.outcome.empty()) { EXPECT_NE(std::find(lines.begin(), lines.end(), c.outcome), lines.end()); }
        } else {
            EXPECT_FALSE(result.Success);
            // The error is compared in full: the app prefix plus the case's text.
            EXPECT_EQ(result.Error, "App 'App' " + c.outcome);
            EXPECT_FALSE(fs::exists(Version("App", "1.0")));
        }
        // Every regular file under the instance is scanned, including failed and rollback
        // siblings, so unsigned bytes kept anywhere would be caught.
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) {
                EXPECT_EQ(ReadText(e.path()).find(unsignedBytes), std::string::npos) << e.path();
            }
    }
}

TEST_F(StoreAppInstallerTest, AFailedInstanceJsonUpdateBringsTheOldVersionBack) {
    AddApp("Beta", "2.0.0", AppPackage("Beta", "2.0.0"));
    ASSERT_TRUE(Install().Success);
    // The marker exists only in the old installed version, which lets the checks below tell which
    // copy ended up where.
    WriteText(Version("Beta", "2.0.0") / "old-marker", "old");
    // Replacing instance.json with an array makes the later update of its Solutions fail, after
    // extraction has already happened.
    WriteText(root / "Version" / "instance.json", "[]");

    const auto result = Install();

    EXPECT_FALSE(result.Success);
    EXPECT_NE(result.Error.find("App 'Beta' failed at step 'instance-json': "), std::string::npos) << result.Error;
    // The old version is back in place with its marker; the new extraction sits in one
    // "2.0.0.failed." sibling, with the dll but without the marker, and no rollback sibling is
    // left.
    EXPECT_EQ(ReadText(Version("Beta", "2.0.0") / "old-marker"), "old");
    const auto failed = SiblingsWith(root / "Applications" / "Beta", "2.0.0.failed.");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(fs::exists(root / "Applications" / "Beta" / failed[0] / "old-marker"));
    EXPECT_TRUE(fs::exists(root / "Applications" / "Beta" / failed[0] / "bin" / "Beta.dll"));
    EXPECT_TRUE(SiblingsWith(root / "Applications" / "Beta", ".rollback.").empty());
    // instance.json is left exactly as it was before the run.
    EXPECT_EQ(ReadText(root / "Version" / "instance.json"), "[]");
}

// The service account owns the instance tree: a link it plants on the way
// to the version directories is refused, not followed; one planted as
// "downloads" is never used, as packages are downloaded elsewhere.
TEST_F(StoreAppInstallerTest, LinkedDirectoriesInTheInstanceAreRefused) {
    AddApp("Beta", "2.0.0", AppPackage("Beta", "2.0.0"));
    for (const char* linked : {"downloads", "Applications", "Applications/Beta"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(root / "downloads");
        fs::remove_all(root / "Applications");
        const fs::path elsewhere = tmp.path / "elsewhere";
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        // The parent is created first, so the "Applications/Beta" link can sit inside a real
        // Applications directory.
        fs::create_directories((root / linked).parent_path());
        fs::create_directory_symlink(elsewhere, root / linked);

        const auto result = Install();

        // Only a link as "downloads" is tolerated, since packages are downloaded elsewhere; the
        // two Applications links are refused with "link" in the error.
        const bool refused = std::string(linked) != "downloads";
        EXPECT_EQ(result.Success, !refused) << result.Error;
        if (refused) { EXPECT_NE(result.Error.find("link"), std::string::npos) << result.Error; }
        // Nothing is written through any of the links, refused or not.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // Apps are reported exactly when the run got through.
        EXPECT_EQ(result.InstalledApps.empty(), refused);
    }
}

TEST_F(StoreAppInstallerTest, TheTokenGoesOnlyToTheStoresOwnOrigin) {
    AddApp("Near", "1.0", AppPackage("Near", "1.0"));
    LoopbackStoreApp far;
    far.Name = "Far";
    far.AppKey = "key-Far";
    far.Package = AppPackage("Far", "1.0");
    // Far's package is served from a second host, which is a different origin from the store.
    far.OnOtherHost = true;
    store.Add(far);

    const auto result = Install();
    ASSERT_TRUE(result.Success) << result.Error;

    for (const auto& r : store.StoreRequests()) {
        SCOPED_TRACE(r.Method + " " + r.Target);
        // The catalog request carries no Authorization header; every other request to the store
        // origin carries the bearer token.
        if (r.Path == "/store/api/instance/baseapps")
            EXPECT_FALSE(r.Header("Authorization"));
        else
            EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer " + Token);
    }
    const auto elsewhere = store.OtherHostRequests();
    // Far's package is fetched once, from the other host, without any token; Near's package is
    // fetched once from the store itself.
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_EQ(elsewhere[0].Path, "/files/key-Far.ovpck");
    EXPECT_FALSE(elsewhere[0].Header("Authorization"));
    EXPECT_EQ(store.Store().RequestCount("/store/files/key-Near.ovpck"), 1u);
}

TEST_F(StoreAppInstallerTest, APlainHttpStoreElsewhereGetsNoGrantRequest) {
    // The catalog of a store off this machine comes through a loopback proxy:
    // by name, and by an address that is not a loopback one.
    for (const std::string host : {"store.test", "10.20.30.40"}) {
        SCOPED_TRACE(host);
        Setup::Tests::LoopbackHttpServer proxy;
        // The handler is keyed on the full URL, because requests through an HTTP proxy carry the
        // absolute URL as their target.
        proxy.On("http://" + host + "/api/instance/baseapps", [](const auto&) {
            return Setup::Tests::TestResponse::Json(200, R"({"apps":[{"name":"Beta","appKey":"key-Beta"}]})");
        });
        ScopedEnv viaProxy("http_proxy", proxy.BaseUrl());

        const auto result = StoreAppInstaller(client).InstallAsync("http://" + host + "/", root.string(), "inst-1",
                                                                   Token, key.SpkiBase64(), {});

        // The catalog is fetched through the proxy, but the run is refused before any grant
        // because the host is neither loopback nor HTTPS; the error names the host.
        EXPECT_FALSE(result.Success);
        EXPECT_NE(result.Error.find(host), std::string::npos) << result.Error;
        EXPECT_NE(result.Error.find("is not reached over HTTPS"), std::string::npos) << result.Error;
        // Exactly one request, the catalog, and no request anywhere carried the token.
        ASSERT_EQ(proxy.Requests().size(), 1u);
        EXPECT_EQ(proxy.RequestCount("http://" + host + "/api/instance/install"), 0u);
        for (const auto& r : proxy.Requests()) EXPECT_FALSE(r.Header("Authorization")) << r.Target;
    }
}

TEST_F(StoreAppInstallerTest, CancellationAndTimeOutsAreThrown) {
    AddApp("Beta", "2.0.0", AppPackage("Beta", "2.0.0"));
    std::stop_source stop;
    // The token is already stopped before the call, so the installer must throw
    // OperationCanceledException rather than return a failed result.
    stop.request_stop();
    EXPECT_THROW(StoreAppInstaller(client).InstallAsync(store.BaseUrl(), root.string(), "inst-1", Token,
                                                        key.SpkiBase64(), {}, stop.get_token()),
                 Support::OperationCanceledException);

    // A request that runs out of time is a cancellation too: thrown, not a result.
    store.Store().On("/store/api/instance/install", [](const auto&) {
        auto slow = Setup::Tests::TestResponse::Json(200, "{}");
        // The 3 s delay on the grant endpoint outlasts the 300 ms client timeout set below, so the
        // first grant times out.
        slow.Delay = std::chrono::seconds(3);
        return slow;
    });
    // The client belongs to this test's fixture, so the shorter timeout affects no other test.
    client.SetTimeout(std::chrono::milliseconds(300));
    EXPECT_THROW(Install(), Support::Http::HttpTimeoutException);
}

}  // namespace
