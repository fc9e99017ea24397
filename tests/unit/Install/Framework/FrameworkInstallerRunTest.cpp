// The online framework install against a loopback store serving signed
// category packages: what a good release leaves on disk, and that every
// refusal leaves host directories, pool, markers and work areas as they were.
#include "Setup.Core/Install/Framework/FrameworkInstaller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Crypto/Sha256.h"
#include "support/LoopbackNuGetFeed.h"
#include "support/LoopbackStore.h"
#include "support/NupkgWriter.h"
#include "support/SignedFrameworkRelease.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace Setup::Core;
using namespace Setup::Core::Install;
using Setup::Tests::LoopbackStore;
using Setup::Tests::SignedFrameworkRelease;
using Setup::Tests::TestSigningKey;

namespace {

// Reads the file in binary mode, so signed text and CRLF bytes compare exactly; a path that cannot
// be opened gives an empty string instead of throwing.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file (with its bytes) and directory below root, by relative path.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, so two snapshots of an absent install compare equal.
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        // Any relative path starting with Logs is skipped, so whatever lies under it may differ
        // between snapshots without failing the comparison.
        if (rel.rfind("Logs", 0) == 0) continue;
        // Directories get a placeholder value, so an added or removed empty directory still
        // changes the map; files keep their full bytes, so any content change shows.
        out[rel] = e.is_directory() ? std::string("<dir>") : ReadFile(e.path());
    }
    return out;
}

// Lists only the immediate children by file name, sorted so lists compare the same whatever the
// directory order; an absent directory lists as empty.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Members are built in declaration order: work exists before tmpdir points TMPDIR at it, so
// temporary areas made through TMPDIR land in work, and the tests can require it to end empty.
class FrameworkInstallerRunTest : public ::testing::Test {
public:
    Setup::Tests::NoProxyEnvironment noProxy;
    TempDir dir;
    TempDir work;  // the run's temporary directory
    ScopedEnv tmpdir{"TMPDIR", work.Path()};
    LoopbackStore store;
    // This client talks only to the loopback store; RunAsync downloads the signed category
    // packages through it.
    std::unique_ptr<Support::Http::HttpClient> client = store.Client();
    // The public NuGet container, for packages a release leaves to the feeds.
    Setup::Tests::LoopbackNuGetFeed feed;
    // Points the public feed setting at the loopback feed's flat container, so packages a release
    // leaves to the feeds are fetched from there.
    ScopedEnv publicFeed{"ORVANTIS_NUGET_PUBLIC_FEED", feed.Url("/v3-flatcontainer/")};
    Support::Http::HttpClient feedClient;
    // A fresh key per test; Options pins its SPKI, and releases are published signed with it, so
    // only a deliberately different key fails.
    TestSigningKey key = TestSigningKey::Generate();
    SignedFrameworkRelease release;
    fs::path install = dir / "install";
    // The instance directory holds the Version markers, the pool under Version/Current/Nugets and
    // the pool manifest.
    fs::path instance = install / "Apps/Instance/Default";
    std::vector<std::string> lines;

    // Only the store, the pinned key and the install path are set; every other option keeps its
    // default, which installs the four categories in the order the first test's marker expects.
    FrameworkInstallOptions Options() const {
        FrameworkInstallOptions o;
        o.StoreBaseUrl = store.BaseUrl();
        o.StoreApiPath = store.ApiPath();
        o.StorePublicKeyBase64 = key.SpkiBase64();
        o.InstallPath = install.string();
        return o;
    }

    // Clears lines first, so Saw, IndexOf and lines.back() see only this run's output. A new
    // installer per call gets no signer key provider and the feed client; exceptions from RunAsync
    // reach the test.
    FrameworkInstallResult Run(const FrameworkInstallOptions& options) {
        lines.clear();
        FrameworkInstaller installer(client.get(), nullptr, "", &feedClient);
        return installer.RunAsync(options, [&](const std::string& l) { lines.push_back(l); });
    }
    FrameworkInstallResult Run() { return Run(Options()); }

    // Exact whole-line match, so a fragment of a line does not count.
    bool Saw(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // Gives the first match, or lines.size() when the line never appeared; callers assert below
    // size to require its presence.
    size_t IndexOf(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    }
};

}  // namespace

TEST_F(FrameworkInstallerRunTest, FirstInstallFillsPoolHostDirectoriesLedgerAndMarkers) {
    // One file that the signed list does not name: kept, and counted once.
    release.Package("Web").Files.push_back(TestSupport::ZipFile("Binaries/extra.txt", "x"));
    // Published after the edit, so the Web package on the store carries the extra file while its
    // signed list still leaves it out.
    release.PublishAll(store, key);

    auto result = Run();

    EXPECT_EQ(result.Version, "v1.02.0");
    EXPECT_TRUE(result.Success);
    // One host directory per category: four in all.
    ASSERT_EQ(result.HostDirectories.size(), 4u);
    EXPECT_EQ(result.HostDirectories.at(FrameworkCategoryKind::Web), (install / "Web").string());

    // The reading order: downloads, then each package checked before the
    // next, then each deployed, then the summary.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Downloading framework packages (4 categories)");
    // Starts at index 0, the download line, so the first signature line must come after it.
    size_t last = 0;
    // For each category the four lines must appear in strictly rising order, and all of one
    // category's lines come before the next category's first line.
    for (auto& c : SignedFrameworkRelease::Categories()) {
        for (auto& l : {"Verifying framework package signature: " + c,
                        "Signature verified (ECDSA P-256) before extract: " + c,
                        "Unpacking framework package: " + c, "Verifying framework manifest: " + c}) {
            size_t at = IndexOf(l);
            ASSERT_LT(at, lines.size()) << l;
            EXPECT_GT(at, last) << l;
            last = at;
        }
    }
    // Every deploy line must come after the last manifest check, in the same category order.
    for (auto& c : SignedFrameworkRelease::Categories()) {
        size_t at = IndexOf("Deploying: " + c);
        ASSERT_LT(at, lines.size()) << c;
        EXPECT_GT(at, last) << c;
        last = at;
    }
    EXPECT_EQ(lines.back(), "Framework installed: v1.02.0");
    EXPECT_TRUE(Saw("[warn] Web: 1 packaged file(s) are not listed in checksum.files and were not installed: "
                    "Binaries/extra.txt"));

    // The pool stores each package under its id and version, both the release's own and the
    // foreign one.
    EXPECT_TRUE(fs::exists(instance / "Version/Current/Nugets/NugetLibs/Orvantis.Gate/1.02.0/Orvantis.Gate.dll"));
    EXPECT_TRUE(fs::exists(instance / "Version/Current/Nugets/NugetLibs/Newtonsoft.Json/13.0.3/Newtonsoft.Json.dll"));
    EXPECT_TRUE(fs::exists(install / "Services/Application Service/Orvantis.ApplicationService.dll"));
    EXPECT_TRUE(fs::exists(install / "Services/Workflow Service/Orvantis.WorkflowService.dll"));
    EXPECT_TRUE(fs::exists(install / "Web/wwwroot/index.html"));
    // Listed Web files under Binaries/ land directly in Web/, as index.html shows; the unlisted
    // extra file does not land there.
    EXPECT_FALSE(fs::exists(install / "Web/extra.txt"));
    EXPECT_TRUE(fs::exists(instance / "Version/Current/pool-manifest.json"));
    EXPECT_EQ(ReadFile(instance / "Version/active-framework.txt"), "v1.02.0");
    auto marker = nlohmann::json::parse(ReadFile(instance / "Version/framework.version"));
    EXPECT_EQ(marker["version"], "v1.02.0");
    // The marker lists categories in install order.
    EXPECT_EQ(marker["categories"], nlohmann::json({"Framework", "ApplicationService", "WorkflowService", "Web"}));
    // A first install has no previous version, so the field is null rather than absent.
    EXPECT_TRUE(marker["previousVersion"].is_null());
    EXPECT_EQ(marker["instanceName"], "Default");
    EXPECT_FALSE(marker.contains("source"));

    // Nothing left behind: no staging, no backups, no pool stage, no work area.
    for (auto& n : Names(install)) EXPECT_EQ(n.rfind(".", 0), std::string::npos) << n;
    for (auto& n : Names(instance / "Version/Current")) EXPECT_EQ(n.rfind(".", 0), std::string::npos) << n;
    // Because TMPDIR points at work, an empty work directory means the run removed its temporary
    // areas.
    EXPECT_TRUE(Names(work.path).empty());
}

TEST_F(FrameworkInstallerRunTest, SameVersionAgainIsAnUpdateUnlessItsLegacyDirectoryExists) {
    release.PublishAll(store, key);
    // The second run installs the version already present, so it takes the update path and backs
    // up each host directory before replacing it.
    Run();
    Run();
    EXPECT_EQ(lines.back(), "Framework updated: v1.02.0 \xE2\x86\x92 v1.02.0");
    auto backups = Names(install);
    // Three backups after one update: Application Service, Workflow Service and Web each get one
    // at the install root; Framework gets none there.
    EXPECT_EQ(std::count_if(backups.begin(), backups.end(),
                            [](const std::string& n) { return n.rfind(".backup-", 0) == 0; }),
              3);
    EXPECT_EQ(nlohmann::json::parse(ReadFile(instance / "Version/framework.version"))["previousVersion"], "v1.02.0");
    // Three more runs: each host directory keeps its last three backups.
    for (int i = 0; i < 3; ++i) Run();
    std::map<std::string, int> kept;
    for (const auto& n : Names(install))
        if (n.rfind(".backup-", 0) == 0) ++kept[n.substr(0, n.rfind('-'))];
    EXPECT_EQ(kept, (std::map<std::string, int>{
                        {".backup-Application_Service", 3}, {".backup-Web", 3}, {".backup-Workflow_Service", 3}}));

    const fs::path legacy = instance / "Version/Current/Framework/v1.02.0";
    // A directory for the same version under Version/Current/Framework makes a same-version run
    // refuse instead of updating.
    fs::create_directories(legacy);
    try {
        Run();
        ADD_FAILURE() << "no error";
    } catch (const Errors::FrameworkAlreadyInstalledException& e) {
        EXPECT_EQ(e.Directory(), legacy.string());
    }
    // The refusal removes its temporary area too.
    EXPECT_TRUE(Names(work.path).empty());

    auto options = Options();
    // With OverwriteExisting the same directory is removed and the install proceeds.
    options.OverwriteExisting = true;
    Run(options);
    EXPECT_TRUE(Saw("Removing existing framework v1.02.0 for reinstall"));
    EXPECT_FALSE(fs::exists(legacy));
}

// The operator's order decides, not the order of the category names; a
// category listed twice counts where it first appears.
TEST_F(FrameworkInstallerRunTest, CategoriesAreInstalledInTheConfiguredOrder) {
    release.PublishAll(store, key);
    auto options = Options();
    // Web is listed first and again last; only its first place counts, so four categories install.
    options.InstallCategories = {FrameworkCategoryKind::Web, FrameworkCategoryKind::WorkflowService,
                                 FrameworkCategoryKind::Framework, FrameworkCategoryKind::ApplicationService,
                                 FrameworkCategoryKind::Web};
    Run(options);
    const std::vector<std::string> expected = {"Web", "WorkflowService", "Framework", "ApplicationService"};
    std::vector<std::string> verified, deployed;
    for (const auto& l : lines) {
        // 39 is the length of "Verifying framework package signature: ", so the rest is the
        // category name.
        if (l.rfind("Verifying framework package signature: ", 0) == 0) verified.push_back(l.substr(39));
        // 11 is the length of "Deploying: ".
        if (l.rfind("Deploying: ", 0) == 0) deployed.push_back(l.substr(11));
    }
    EXPECT_EQ(verified, expected);
    EXPECT_EQ(deployed, expected);
    // The marker keeps the configured order too.
    EXPECT_EQ(nlohmann::json::parse(ReadFile(instance / "Version/framework.version"))["categories"],
              nlohmann::json(expected));
}

TEST_F(FrameworkInstallerRunTest, OnlyWebDeploysWebAndTouchesNoPool) {
    // Only the Web package is published, so fetching any other category would fail the run.
    release.PublishAll(store, key, {"Web"});
    auto options = Options();
    options.InstallCategories = {FrameworkCategoryKind::Web};
    auto result = Run(options);
    ASSERT_EQ(result.HostDirectories.size(), 1u);
    EXPECT_EQ(result.HostDirectories.count(FrameworkCategoryKind::Web), 1u);
    EXPECT_TRUE(fs::exists(install / "Web/Orvantis.WebPortal.dll"));
    // Without the Framework category no pool directory is created.
    EXPECT_FALSE(fs::exists(instance / "Version/Current/Nugets/NugetLibs"));
    EXPECT_EQ(nlohmann::json::parse(ReadFile(instance / "Version/framework.version"))["categories"],
              nlohmann::json({"Web"}));
}

// Each refusal runs over a working previous install, which must survive
// exactly: host directories, pool, ledger, markers; and no work area is left.
TEST_F(FrameworkInstallerRunTest, RefusalsLeaveThePreviousInstallAsItWas) {
    // The v1.01.0 release installed before each case, so every refused v1.02.0 run works over an
    // existing install.
    SignedFrameworkRelease previous("v1.01.0");
    struct Case {
        std::string name;
        Errors::SetupErrorCode code;
        std::string messagePart;
        std::function<void(FrameworkInstallerRunTest&, FrameworkInstallOptions&)> arrange;
    };
    // Publishes the fixture's default release, signed with the pinned key.
    auto publishNew = [](FrameworkInstallerRunTest& t) { t.release.PublishAll(t.store, t.key); };
    const std::vector<Case> cases = {
        {"manifest changed after signing", Errors::SetupErrorCode::SignatureInvalid, "signature verification failed",
         [&](auto& t, auto&) {
             auto& web = t.release.Package("Web");
             // The pre-edit manifest text is kept as the signed text, while the published manifest
             // carries the changed version.
             web.SignedTextOverride = web.ManifestText();
             web.Manifest["version"] = "v1.02.1";
             publishNew(t);
         }},
        {"signed by another key", Errors::SetupErrorCode::SignatureInvalid, "signature verification failed",
         [&](auto& t, auto&) {
             publishNew(t);
             auto other = TestSigningKey::Generate();
             // Replaces only WorkflowService with a package signed by a fresh key; the other three
             // stay valid.
             t.store.Publish("WorkflowService", "1.02.0", t.release.Build("WorkflowService", other));
         }},
        {"no package key", Errors::SetupErrorCode::SignatureInvalid, "SetupCrypto:StorePublicKeyBase64",
         [&](auto& t, auto& o) {
             publishNew(t);
             // A blank pinned key is refused with a message naming the setting.
             o.StorePublicKeyBase64 = " ";
         }},
        {"served bytes unlike the record", Errors::SetupErrorCode::DigestMismatch, "hash mismatch",
         [&](auto& t, auto&) {
             publishNew(t);
             // The fourth argument is a 64-character digest the served bytes do not have, so the
             // store's record and the download disagree.
             t.store.Publish("Web", "1.02.0", t.release.Build("Web", t.key), std::string(64, 'a'));
         }},
        {"extracted file unlike its listed digest", Errors::SetupErrorCode::DigestMismatch,
         "Web: 'Binaries/wwwroot/index.html' SHA-256 mismatch",
         [&](auto& t, auto&) {
             for (auto& f : t.release.Package("Web").Files)
                 if (f.Name == "Binaries/wwwroot/index.html") f.Data = "<html>changed</html>";
             publishNew(t);
         }},
        {"listed file missing", Errors::SetupErrorCode::DigestMismatch,
         "'Binaries/appsettings.json' is listed in checksum.files but missing",
         [&](auto& t, auto&) {
             auto& files = t.release.Package("WorkflowService").Files;
             // The file leaves the package while checksum.files still lists it.
             files.erase(std::remove_if(files.begin(), files.end(),
                                        [](auto& f) { return f.Name == "Binaries/appsettings.json"; }),
                         files.end());
             publishNew(t);
         }},
        {"inconsistent versions", Errors::SetupErrorCode::FrameworkUnavailable,
         "Framework packages report inconsistent versions: Framework=v1.02.0, ApplicationService=v1.03.0, "
         "WorkflowService=v1.02.0, Web=v1.02.0",
         [&](auto& t, auto&) {
             // Only one category's version changes; the message lists every category's version in
             // install order.
             t.release.Package("ApplicationService").Manifest["version"] = "v1.03.0";
             publishNew(t);
         }},
        {"package id that is not a file name", Errors::SetupErrorCode::FrameworkUnavailable,
         "cannot name a file: '../Orvantis.Gate'",
         [&](auto& t, auto&) {
             // An id with a path separator is refused rather than used as a pool directory name.
             t.release.Package("Framework").Manifest["packages"][0]["id"] = "../Orvantis.Gate";
             publishNew(t);
         }},
        {"feed package with a wrong digest", Errors::SetupErrorCode::FrameworkUnavailable, "Newtonsoft.Json",
         [&](auto& t, auto&) {
             // The Framework package leaves the foreign package to the feeds,
             // which serve another package under its name.
             auto& files = t.release.Package("Framework").Files;
             files.erase(std::remove_if(files.begin(), files.end(),
                                        [](auto& f) { return f.Name.find("Newtonsoft") != std::string::npos; }),
                         files.end());
             // Unlike the digest case above, the checksums are refreshed, so the Framework package
             // itself checks out and only the feed download is wrong.
             t.release.RefreshChecksums("Framework");
             publishNew(t);
             TempDir scratch;
             // ReadFile copies the nupkg bytes before scratch is removed at the end of this
             // lambda.
             t.feed.Add("/v3-flatcontainer", "Newtonsoft.Json", "13.0.3",
                        ReadFile(TestSupport::WriteNupkg(scratch.Path(), "Newtonsoft.Json", "13.0.3",
                                                         {TestSupport::ZipFile("lib/net10.0/Newtonsoft.Json.dll", "other")})));
         }},
        {"Web fails after both services were deployed", Errors::SetupErrorCode::FrameworkUnavailable,
         "Failed to copy payload into " + (install / "Web").string(),
         [&](auto& t, auto&) {
             // Web deploys last, so both services are already replaced when its copy fails; the
             // snapshot check then requires them back as they were.
             publishNew(t);
             // The release's Web tree cannot be laid over what the Web
             // directory holds: a file where it needs a directory.
             fs::remove_all(t.install / "Web/wwwroot");
             // Writes a plain file where the release needs the wwwroot directory.
             std::ofstream(t.install / "Web/wwwroot") << "not a directory";
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh previous install of v1.01.0 for each case.
        fs::remove_all(install);
        release = SignedFrameworkRelease();
        previous.PublishAll(store, key);
        Run();
        // Asserts the store served the previous release, so a case never runs over the wrong base.
        ASSERT_EQ(lines.back(), "Framework installed: v1.01.0");

        auto options = Options();
        // Arranged before the snapshot, so changes arrange makes under install are part of the
        // baseline.
        c.arrange(*this, options);
        const auto before = Snapshot(install);
        try {
            Run(options);
            ADD_FAILURE() << "no error";
        } catch (const Errors::InstallationAbortedException& e) {
            EXPECT_EQ(e.ErrorCode(), c.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
        } catch (const Errors::PayloadCorruptException& e) {
            // A PayloadCorruptException is accepted only for the digest cases.
            EXPECT_EQ(c.code, Errors::SetupErrorCode::DigestMismatch) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
        }
        // Byte-for-byte the same tree: host directories, pool, ledger and markers.
        EXPECT_EQ(Snapshot(install), before);
        EXPECT_TRUE(Names(work.path).empty());
    }
}

// Only what a category's signed manifest lists reaches the install: an
// unlisted file is left out with one warning; a twin of a listed file (case
// or separators) and a manifest without digests in a package that carries
// files refuse the release. A recipe package (its manifest and signature
// only) lists no files and installs what its listed feed package holds. No
// unsigned byte lands below the install root either way.
TEST_F(FrameworkInstallerRunTest, OnlyFilesTheSignedManifestListsAreInstalled) {
    const std::string unsignedBytes = "UNSIGNED-77c1-BYTES";
    struct Case {
        std::string name;
        std::function<void(FrameworkInstallerRunTest&, Setup::Tests::FrameworkCategoryPackage&)> change;
        std::string outcome;  // empty: installs; "[warn] ...": installs with that line; else part of the error
    };
    // The Web package as a recipe: its binaries come from a feed package.
    auto recipe = [](FrameworkInstallerRunTest& t) {
        t.release.MakeRecipe("Web", "Portal.Recipe");
        for (const auto& n : t.release.Nupkgs())
            if (n.Id == "Portal.Recipe") t.feed.Add("/v3-flatcontainer", n.Id, n.Version, n.Bytes);
    };
    const std::vector<Case> cases = {
        {"clean", [](auto&, auto&) {}, ""},
        {"unlisted extra file",
         [&](auto&, auto& web) { web.Files.push_back(TestSupport::ZipFile("Binaries/wwwroot/extra.js", unsignedBytes)); },
         "[warn] Web: 1 packaged file(s) are not listed in checksum.files and were not installed: "
         "Binaries/wwwroot/extra.js"},
        {"case twin",
         [&](auto&, auto& web) { web.Files.push_back(TestSupport::ZipFile("binaries/WWWROOT/index.html", unsignedBytes)); },
         "'binaries/WWWROOT/index.html'"},
        {"backslash twin",
         [&](auto&, auto& web) {
             web.Files.push_back(TestSupport::ZipFile("Binaries\\wwwroot\\index.html", unsignedBytes));
         },
         "'Binaries\\wwwroot\\index.html'"},
        {"manifest without digests", [](auto&, auto& web) { web.Manifest.erase("checksum"); },
         "Web: the signed manifest.json lists no file digests (checksum.files)"},
        {"recipe: manifest and signature only", [&](auto& t, auto&) { recipe(t); }, ""},
        {"recipe that also carries a file",
         [&](auto& t, auto& web) {
             recipe(t);
             web.Files.push_back(TestSupport::ZipFile("Binaries/wwwroot/extra.js", unsignedBytes));
         },
         "Web: the signed manifest.json lists no file digests (checksum.files)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty install and a fresh release, with Web changed before
        // publishing.
        fs::remove_all(install);
        release = SignedFrameworkRelease();
        c.change(*this, release.Package("Web"));
        release.PublishAll(store, key);
        // An empty outcome or one starting with "[warn]" means the run must succeed.
        const bool installs = c.outcome.empty() || c.outcome.rfind("[warn]", 0) == 0;
        try {
            const auto result = Run();
            EXPECT_TRUE(installs);
            EXPECT_TRUE(result.Success);
            // The listed index.html arrives with its listed content in every installing case,
            // recipe cases included.
            EXPECT_EQ(ReadFile(install / "Web/wwwroot/index.html"), "<html></html>");
            std::vector<std::string> warnings;
            for (const auto& line : lines)
                if (line.rfind("[warn] Web:", 0) == 0) warnings.push_back(line);
            // Either no Web warning or exactly the one expected.
            EXPECT_EQ(warnings, c.outcome.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.outcome});
        } catch (const std::exception& e) {
            // Any exception is caught, so the message fragment is checked whatever the type.
            EXPECT_FALSE(installs) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.outcome), std::string::npos) << e.what();
            // A failed check: setup error 4, as a listed file unlike its digest.
            if (auto* stop = dynamic_cast<const Errors::InstallationAbortedException*>(&e)) {
                EXPECT_EQ(stop->ErrorCode(), Errors::SetupErrorCode::DigestMismatch);
            }
            // A refused fresh install leaves no Web directory at all.
            EXPECT_FALSE(fs::exists(install / "Web"));
        }
        // Holds whether the run installed or refused: no installed file contains the marker.
        for (const auto& e : fs::recursive_directory_iterator(install))
            if (e.is_regular_file()) { EXPECT_EQ(ReadFile(e.path()).find(unsignedBytes), std::string::npos) << e.path(); }
        EXPECT_TRUE(Names(work.path).empty());
    }
}

// The configured extraction caps hold for the store's packages too: each
// refusal is a setup error naming the package's category, the setting that
// bounds it and what to do, within the 200 characters a failure block shows.
TEST_F(FrameworkInstallerRunTest, TheConfiguredExtractionCapsHold) {
    release.PublishAll(store, key);
    // The fixed text every cap refusal carries between the setting name and its detail.
    const std::string remedy = ": raise it in the installer's appsettings.json for an archive you trust. ";
    // Each case lowers one extraction cap far enough that the first package extracted breaks it.
    const struct Case {
        const char* setting;
        std::function<void(Zip::ExtractOptions&)> bound;
        std::string detail;
    } cases[] = {
        {"ExtractMaxEntries", [](Zip::ExtractOptions& e) { e.MaxEntries = 2; }, "more than the limit of 2."},
        {"ExtractMaxEntryBytes", [](Zip::ExtractOptions& e) { e.MaxEntryBytes = 5; }, "more than the limit of 5."},
        {"ExtractMaxTotalBytes", [](Zip::ExtractOptions& e) { e.MaxTotalBytes = 5; },
         "more than the limit of 5 bytes in all."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        auto options = Options();
        // Only options.Extraction changes; the store and key stay valid, so the cap is the only
        // reason to refuse.
        c.bound(options.Extraction);
        try {
            Run(options);
            ADD_FAILURE() << "no error";
        } catch (const Errors::InstallationAbortedException& e) {
            EXPECT_EQ(e.ErrorCode(), Errors::SetupErrorCode::FrameworkUnavailable);
            const std::string message = e.what();
            const std::string start =
                "SETUP-E006: " + std::string(ToString(options.InstallCategories.front())) +
                ": The archive is past Framework:" + c.setting + remedy;
            EXPECT_EQ(message.substr(0, start.size()), start) << message;
            EXPECT_LE(start.size(), 200u);
            EXPECT_NE(message.find(c.detail), std::string::npos) << message;
        }
        // The refusal comes before any deploy, so no Web directory exists.
        EXPECT_FALSE(fs::exists(install / "Web"));
        EXPECT_TRUE(Names(work.path).empty());
    }
}

TEST_F(FrameworkInstallerRunTest, TheSignerKeyProviderIsAskedAndItsFailuresAreWarnings) {
    // Returns whatever the case's answer gives, or lets it throw; the stop token is ignored.
    struct Provider : Setup::Crypto::ISignerKeyProvider {
        std::function<std::optional<std::vector<std::uint8_t>>()> answer;
        std::optional<std::vector<std::uint8_t>> GetSignerPublicKeyAsync(std::stop_token) override { return answer(); }
    };
    // Only Web is published and installed, so one category shows the provider's effect.
    release.PublishAll(store, key, {"Web"});
    auto options = Options();
    options.InstallCategories = {FrameworkCategoryKind::Web};
    const std::string noKey =
        "[warn] signature verification skipped, reason: no key \xE2\x80\x94 the signer key provider returned nothing "
        "usable and no key was supplied in options. The legacy Ed25519 manifest check will not run.";
    struct Case {
        std::string name;
        std::function<std::optional<std::vector<std::uint8_t>>()> answer;
        std::string warning;  // empty: the 32-byte key reaches the manifest check, which refuses it
    } cases[] = {
        {"nothing", [] { return std::nullopt; }, noKey},
        {"wrong length", [] { return std::vector<std::uint8_t>(31, 1); }, noKey},
        {"throws", []() -> std::optional<std::vector<std::uint8_t>> { throw std::runtime_error("vault sealed"); },
         "[warn] Framework signer key provider threw, falling back to options: vault sealed"},
        {"a key", [] { return std::vector<std::uint8_t>(32, 1); }, ""},
    };
    // Each case starts from an empty install with a new provider and installer, and no key is
    // passed other than the pinned one in options.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        auto provider = std::make_shared<Provider>();
        provider->answer = c.answer;
        // No feed client and no other argument are passed; Web alone needs neither.
        FrameworkInstaller installer(client.get(), provider);
        lines.clear();
        // Captures options and lines by reference, so each case uses the shared options and
        // collects into the fixture's lines.
        auto run = [&] { installer.RunAsync(options, [&](const std::string& l) { lines.push_back(l); }); };
        if (c.warning.empty()) {
            // The inner signature check is not built, so a key must never pass
            // as checked.
            EXPECT_THROW(run(), Errors::InstallationAbortedException);
            EXPECT_FALSE(fs::exists(install / "Web"));
        } else {
            // The installer treats the provider's failure or unusable answer as a warning and
            // completes the run.
            run();
            EXPECT_TRUE(Saw(c.warning));
        }
    }
}
