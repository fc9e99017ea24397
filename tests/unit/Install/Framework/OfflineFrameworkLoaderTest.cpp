// The offline payload route: a generated payload.zip installed into a
// temporary install root, its refusals, and what a refused run leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/FrameworkInstallSteps.h"
#include "Setup.Core/Install/Framework/OfflineFrameworkLoader.h"
#include "Setup.Crypto/Sha256.h"
#include "support/NupkgWriter.h"
#include "support/FrameworkReleaseFixture.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

namespace fs = std::filesystem;
using namespace Setup::Core::Install;
using namespace Setup::Core::Errors;
using namespace TestSupport;

namespace {

// Instance name and the instance root path below the install directory that the markers and pool
// are expected under.
const std::string kInstance = "Blue";
const std::string kRoot = "/Apps/Instance/Blue";

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry below dir with its mode and content (links as their target).
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string value = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) value += Read(e.path());
        if (S_ISLNK(st.st_mode)) value += fs::read_symlink(e.path()).string();
        out[fs::relative(e.path(), dir).string()] = value;
    }
    return out;
}

// Outcome of one loader call: either result is filled, or error and code are; lines collects the
// sink's output in order.
struct Run {
    std::vector<std::string> lines;
    FrameworkInstallResult result;
    std::string error;  // "what()" of the failure, empty on success
    std::optional<SetupErrorCode> code;
};

// The loader on a payload built from shape, into install; TMPDIR points at
// tmp so the staging directory can be looked for afterwards.
Run Load(const TempDir& dir, const PayloadShape& shape, bool overwrite = false,
         const Setup::Core::Zip::ExtractOptions& extraction = {}) {
    // Each call rewrites payload.zip from shape, so repeated loads in one TempDir install
    // successive payloads over the same install tree.
    const std::string zip = dir.Path() + "/payload.zip";
    WritePayloadZip(zip, shape);
    fs::create_directories(dir / "tmp");
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    Run run;
    // Only these two exception types are captured; any other type propagates out of Load, which
    // the marker-failure test relies on.
    try {
        run.result = OfflineFrameworkLoader().LoadFromPayloadAsync(
            zip, (dir / "install").string(), kInstance, [&](const std::string& l) { run.lines.push_back(l); }, {},
            overwrite, extraction);
    } catch (const InstallationAbortedException& e) {
        run.error = e.what();
        run.code = e.ErrorCode();
    } catch (const FrameworkAlreadyInstalledException& e) {
        run.error = e.what();
        run.code = SetupErrorCode::FrameworkAlreadyInstalled;
    }
    // Whether the run succeeded or was refused, its staging directory must be gone from TMPDIR.
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "a staging directory was left behind";
    return run;
}

// Gives the Application Service a recipe: one package in its own
// "NuGetPackages" routed into its binaries by its manifest, which declares
// the package with digest (the package's own when empty; none when declared
// is false).
std::function<void(const std::string&)> AppServiceRecipe(std::string digest = "", bool declared = true,
                                                         std::string library = "recipe-bytes") {
    // Adds one package to the category's NuGetPackages directory and rewrites its manifest with a
    // layout entry whose target is "", which the install case shows lands at the top of the host
    // directory. The packages array is reset, so when declared is false the manifest lists no
    // package at all.
    return [=](const std::string& tree) {
        const fs::path category = fs::path(tree) / "ApplicationService";
        fs::create_directories(category / "NuGetPackages");
        const std::string package =
            WriteNupkg((category / "NuGetPackages").string(), "Orvantis.AppRecipe", "1.0.0",
                       {ZipFile("lib/net10.0/Orvantis.AppRecipe.dll", library)});
        auto manifest = nlohmann::json::parse(Read(category / "manifest.json"));
        manifest["payloadLayout"] = {{"schemaVersion", 1},
                                     {"entries", {{{"id", "Orvantis.AppRecipe"}, {"version", "1.0.0"}, {"target", ""}}}}};
        manifest["packages"] = nlohmann::json::array();
        if (declared)
            manifest["packages"].push_back({{"id", "Orvantis.AppRecipe"},
                                            {"version", "1.0.0"},
                                            {"sha256", digest.empty() ? Setup::Crypto::Sha256Hex(Read(package)) : digest}});
        WriteTreeFile(category / "manifest.json", manifest.dump(2));
    };
}

// Parses the full marker of the Blue instance; a missing or non-JSON file throws.
nlohmann::json Marker(const TempDir& dir) {
    return nlohmann::json::parse(Read(dir.Path() + "/install" + kRoot + "/Version/framework.version"));
}

}  // namespace

TEST(OfflineFrameworkLoader, InstallsTheWholeTreeThenUpdatesItOverBackups) {
    TempDir dir;
    const fs::path install = dir / "install";
    PayloadShape shape;
    shape.PortalPackage = true;
    auto first = Load(dir, shape);
    ASSERT_EQ(first.error, "");

    EXPECT_EQ(first.result.Version, "v1.02.0");
    EXPECT_TRUE(first.result.Success);
    // The Framework category's host is the pool's NugetLibs directory below the instance root,
    // while the other three are directly below the install root.
    const std::map<FrameworkCategoryKind, std::string> hosts = {
        {FrameworkCategoryKind::Framework, install.string() + kRoot + "/Version/Current/Nugets/NugetLibs"},
        {FrameworkCategoryKind::ApplicationService, install.string() + "/Services/Application Service"},
        {FrameworkCategoryKind::WorkflowService, install.string() + "/Services/Workflow Service"},
        {FrameworkCategoryKind::Web, install.string() + "/Web"},
    };
    EXPECT_EQ(first.result.HostDirectories, hosts);
    // The pool layout is NugetLibs/{id}/{version}/{library}.
    EXPECT_TRUE(fs::exists(hosts.at(FrameworkCategoryKind::Framework) + "/Orvantis.Gate/1.02.0/Orvantis.Gate.dll"));
    EXPECT_TRUE(fs::exists(hosts.at(FrameworkCategoryKind::Framework) + "/Newtonsoft.Json/13.0.3/Newtonsoft.Json.dll"));
    EXPECT_TRUE(fs::exists(hosts.at(FrameworkCategoryKind::ApplicationService) + "/Orvantis.ApplicationService.dll"));
    EXPECT_TRUE(fs::exists(hosts.at(FrameworkCategoryKind::Web) + "/appsettings.json"));
    EXPECT_TRUE(fs::exists(install.string() + kRoot + "/Version/Current/pool-manifest.json"));
    EXPECT_FALSE(fs::exists(install.string() + kRoot + "/Version/Current/.Nugets.stage"));
    EXPECT_EQ(Read(install.string() + kRoot + "/Applications/ROVadedu/ROVadedu.ovpck"), "portal-app-package v1.02.0");
    EXPECT_EQ(Read(install.string() + kRoot + "/Version/active-framework.txt"), "v1.02.0");
    auto marker = Marker(dir);
    EXPECT_EQ(marker["version"], "v1.02.0");
    EXPECT_EQ(marker["source"], "offline-installed");
    EXPECT_EQ(marker["categories"], nlohmann::json({"Framework", "ApplicationService", "WorkflowService", "Web"}));
    EXPECT_TRUE(marker["previousVersion"].is_null());
    EXPECT_EQ(marker["instanceName"], kInstance);

    // The lines of the run, in order, as an operator reads them.
    std::vector<std::string> expected = {"Extracting offline payload.zip",
                                         "Deploying offline category: Framework",
                                         "Deploying offline category: ApplicationService",
                                         "Deploying offline category: WorkflowService",
                                         "Deploying offline category: Web",
                                         "ROVadedu.ovpck placed under Applications/",
                                         "Framework installed (offline): v1.02.0"};
    // Checks the expected lines as an ordered subsequence: at advances only on the next expected
    // line, so other lines may appear between them but not out of order.
    size_t at = 0;
    for (const auto& line : first.lines)
        if (at < expected.size() && line == expected[at]) ++at;
    EXPECT_EQ(at, expected.size()) << "missing or out of order: " << (at < expected.size() ? expected[at] : "");

    // The same version again reinstalls over backups of the three host directories.
    auto second = Load(dir, shape);
    ASSERT_EQ(second.error, "");
    // Installing the same version again is reported as an update from that version, and
    // previousVersion records it.
    EXPECT_TRUE(HasLine(second.lines, "Framework updated (offline): v1.02.0 → v1.02.0"));
    EXPECT_EQ(Marker(dir)["previousVersion"], "v1.02.0");
    int backups = 0;
    for (auto& e : fs::directory_iterator(install))
        if (e.path().filename().string().rfind(".backup-", 0) == 0) ++backups;
    // Three backups, one per host directory; the Framework pool leaves no ".backup-" entry in the
    // install root.
    EXPECT_EQ(backups, 3);

    // A version directory of the old layout: refused without overwrite,
    // removed with it.
    const fs::path legacy = install.string() + kRoot + "/Version/Current/Framework/v1.02.0";
    WriteTreeFile(legacy / "old.dll", "old");
    auto refused = Load(dir, shape);
    EXPECT_EQ(refused.code, SetupErrorCode::FrameworkAlreadyInstalled);
    EXPECT_EQ(refused.error, "SETUP-E010: Framework version v1.02.0 is already installed at " + legacy.string() +
                                 ". Remove it manually if you want to reinstall.");
    // With overwrite the legacy directory is removed and the install goes ahead.
    auto forced = Load(dir, shape, true);
    ASSERT_EQ(forced.error, "");
    EXPECT_TRUE(HasLine(forced.lines, "Removing existing framework v1.02.0 for reinstall"));
    EXPECT_FALSE(fs::exists(legacy));
}

TEST(OfflineFrameworkLoader, PayloadShapesThatInstall) {
    struct Case {
        const char* what;
        PayloadShape shape;
        std::string version;
        std::string alsoInstalled = {};  // below the install root
    };
    PayloadShape recipe;
    recipe.Adjust = AppServiceRecipe();
    PayloadShape noVersion;
    // Without payload.version the version defaults to v0.00.0, and that value also lands in both
    // markers.
    noVersion.PayloadVersionFile = false;
    PayloadShape packagesOnly;
    // Packages only at the top level, with no Framework directory at all.
    packagesOnly.FrameworkDir = false;
    packagesOnly.TopLevelPackages = true;
    PayloadShape topLevel;
    topLevel.TopLevelPackages = true;
    const Case cases[] = {
        {"no payload.version", noVersion, "v0.00.0"},
        {"top-level NuGetPackages without a Framework directory", packagesOnly, "v1.02.0"},
        {"top-level NuGetPackages beside a Framework directory", topLevel, "v1.02.0"},
        {"a host category built from its verified recipe package", recipe, "v1.02.0",
         "Services/Application Service/Orvantis.AppRecipe.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto run = Load(dir, c.shape);
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.result.Version, c.version);
        auto marker = Marker(dir);
        EXPECT_EQ(marker["version"], c.version);
        // Every shape still records all four categories in the marker.
        EXPECT_EQ(marker["categories"].size(), 4u);
        EXPECT_EQ(Read(dir.Path() + "/install" + kRoot + "/Version/active-framework.txt"), c.version);
        EXPECT_TRUE(fs::exists(dir.Path() + "/install" + kRoot +
                               "/Version/Current/Nugets/NugetLibs/Orvantis.Gate/1.02.0/Orvantis.Gate.dll"));
        EXPECT_TRUE(fs::exists(dir.Path() + "/install/Web/Orvantis.WebPortal.dll"));
        // The recipe library's bytes land in the host directory named by the case.
        if (!c.alsoInstalled.empty()) { EXPECT_EQ(Read(dir / "install" / c.alsoInstalled), "recipe-bytes"); }
    }
}

// Each refused payload runs over an installed framework and must leave the
// install tree exactly as it was: host directories, pool, ledger, markers.
TEST(OfflineFrameworkLoader, RefusedPayloadsLeaveTheInstalledTreeAsItWas) {
    struct Case {
        const char* what;
        PayloadShape shape;
        std::string error;  // the message, or its start when it ends with "…"
    };
    // Every refused shape carries v1.03.0, unlike the baseline install each case starts from.
    auto shape = [](auto change) {
        PayloadShape s;
        s.Release.Version = "v1.03.0";
        change(s);
        return s;
    };
    const Case cases[] = {
        {"no Web directory", shape([](PayloadShape& s) { s.Web = false; }),
         "SETUP-E006: Offline payload missing required category directory: Web"},
        {"no manifest for the packages", shape([](PayloadShape& s) { s.FrameworkManifest = false; }),
         "SETUP-E006: Offline payload carries NuGetPackages but no manifest.json — package hashes cannot be verified. "
         "Looked in: {S}/Framework/manifest.json, {S}/Framework/manifest.json, {S}/manifest.json. Rebuild the payload "
         "with scripts/assemble-payload.ps1 so the framework manifest travels with the packages; installing them "
         "unverified is not offered as an option."},
        {"a manifest without packages", shape([](PayloadShape& s) { s.ManifestDeclaresPackages = false; }),
         "SETUP-E006: Offline payload manifest.json declares no NuGet packages, so the .nupkg files under "
         "NuGetPackages/ cannot be verified against anything. Refusing to install an unverifiable framework payload."},
        {"a package unlike its digest",
         shape([](PayloadShape& s) { s.WrongDigest = std::string(64, '0'); }),
         "SETUP-E006: NuGet package hash mismatch for 'Orvantis.Gate 1.03.0'."},
        {"a recipe package unlike its digest",
         shape([](PayloadShape& s) { s.Adjust = AppServiceRecipe(std::string(64, '0')); }),
         "SETUP-E006: Offline payload package 'Orvantis.AppRecipe.1.0.0.nupkg' of category ApplicationService does not "
         "match the SHA-256 its manifest.json declares."},
        {"a recipe package its manifest does not declare",
         shape([](PayloadShape& s) { s.Adjust = AppServiceRecipe("", false); }),
         "SETUP-E006: Offline payload package 'Orvantis.AppRecipe.1.0.0.nupkg' of category ApplicationService is not "
         "declared by {S}/ApplicationService/manifest.json, so it cannot be verified. Refusing to install an "
         "unverifiable framework payload."},
        {"a version that is no directory name",
         shape([](PayloadShape& s) { s.PayloadVersionText = "../../../../etc"; }),
         "SETUP-E006: Framework version '../../../../etc' cannot name a directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Each case starts from a fresh baseline install, so one refusal cannot affect the next.
        ASSERT_EQ(Load(dir, PayloadShape{}).error, "");
        const auto before = Snapshot(dir / "install");
        auto run = Load(dir, c.shape);
        // Every refusal, whatever its cause, carries the FrameworkUnavailable code.
        EXPECT_EQ(run.code, SetupErrorCode::FrameworkUnavailable);
        // The staging directory (in the install root, which exists now)
        // stands as {S}.
        const std::string error = std::regex_replace(
            run.error, std::regex((dir / "install").string() + "/\\.orvantis-setup-offline-staging-[A-Za-z0-9]{6}"),
            "{S}");
        EXPECT_EQ(error, c.error);
        // The full-mode snapshot shows that host directories, pool, ledger and markers are
        // unchanged after the refusal.
        EXPECT_EQ(Snapshot(dir / "install"), before);
    }
}

// The extraction bounds hold for the payload and for the packages inside it;
// each refusal is a setup error that names the setting bounding it and what to
// do, within the 200 characters a failure block shows.
TEST(OfflineFrameworkLoader, ArchivesPastTheExtractionBoundsNameTheirSetting) {
    using Setup::Core::Zip::ExtractOptions;
    // Each message must contain this remedy right after the name of the bounding setting.
    const std::string remedy = ": raise it in the installer's appsettings.json for an archive you trust. ";
    const struct Case {
        const char* what;
        std::function<void(ExtractOptions&)> bound;
        std::function<void(PayloadShape&)> change;
        std::string start;
    } cases[] = {
        {"a payload entry past the entry bound", [](ExtractOptions& e) { e.MaxEntryBytes = 10; }, {},
         "SETUP-E006: Offline payload extract failed: The archive is past Framework:ExtractMaxEntryBytes" + remedy +
             "ZIP entry '"},
        {"a payload past the bytes bound", [](ExtractOptions& e) { e.MaxTotalBytes = 10; }, {},
         "SETUP-E006: Offline payload extract failed: The archive is past Framework:ExtractMaxTotalBytes" + remedy +
             "ZIP archive '"},
        {"a payload past the entries bound", [](ExtractOptions& e) { e.MaxEntries = 2; }, {},
         "SETUP-E006: Offline payload extract failed: The archive is past Framework:ExtractMaxEntries" + remedy +
             "ZIP archive '"},
        // The package is small in the payload; its library expands past the bound.
        {"a recipe package's library past the entry bound", [](ExtractOptions& e) { e.MaxEntryBytes = 100000; },
         [](PayloadShape& s) { s.Adjust = AppServiceRecipe("", true, std::string(200000, 'z')); },
         "SETUP-E006: The archive is past Framework:ExtractMaxEntryBytes" + remedy +
             "ZIP entry 'lib/net10.0/Orvantis.AppRecipe.dll' of '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ExtractOptions extraction;
        c.bound(extraction);
        PayloadShape shape;
        if (c.change) c.change(shape);
        const auto run = Load(dir, shape, false, extraction);
        EXPECT_EQ(run.code, SetupErrorCode::FrameworkUnavailable);
        EXPECT_EQ(run.error.substr(0, c.start.size()), c.start) << run.error;
        // The end of the remedy must fall within the first 200 characters: its position plus its
        // length must be at most 200.
        EXPECT_LE(run.error.find(remedy) + remedy.size(), 200u) << run.error;
    }
}

TEST(OfflineFrameworkLoader, PayloadsWithoutAFrameworkChannel) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& tree)> damage;
        std::string error;
    } cases[] = {
        {"neither Framework nor NuGetPackages",
         [](const fs::path& t) { fs::remove_all(t / "Framework"); },
         "SETUP-E006: Offline payload contains neither Framework nor NuGetPackages directory."},
        {"a legacy Framework directory without packages",
         [](const fs::path& t) { fs::remove_all(t / "Framework/NuGetPackages"); },
         "SETUP-E006: Legacy Framework payload has no embedded NuGetPackages directory."},
        {"a recipe Framework directory without packages",
         [](const fs::path& t) {
             fs::remove_all(t / "Framework/NuGetPackages");
             WriteTreeFile(t / "Framework/manifest.json",
                           R"({"version":"v1.02.0","payloadLayout":{"schemaVersion":1,"entries":[]}})");
         },
         "SETUP-E006: Framework payload is a RECIPE package (manifest declares payloadLayout) but carries no "
         "NuGetPackages directory, so the dependency bytes it names are nowhere on this medium. A recipe payload "
         "resolves those bytes from the vendor's NuGet feed, which an offline install by definition cannot reach. "
         "Rebuild the offline payload with its packages embedded — this is NOT a legacy-format problem."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path tree = dir / "tree";
        // The tree is built, damaged and then zipped by hand, so each case removes exactly the
        // part it names.
        WritePayloadTree(tree.string());
        c.damage(tree);
        ZipDirectory(tree.string(), dir.Path() + "/payload.zip");
        try {
            OfflineFrameworkLoader().LoadFromPayloadAsync(dir.Path() + "/payload.zip", dir.Path() + "/install", "", {},
                                                          {}, false);
            ADD_FAILURE() << "installed";
        } catch (const InstallationAbortedException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // These channel checks fail before any host directory is deployed.
        EXPECT_FALSE(fs::exists(dir.Path() + "/install/Web"));
        EXPECT_FALSE(fs::exists(dir.Path() + "/install/Services/Application Service"));
    }
}

TEST(OfflineFrameworkLoader, ArgumentsAndUnreadablePayloads) {
    TempDir dir;
    OfflineFrameworkLoader loader;
    auto message = [&](const std::string& zip, const std::string& install) -> std::string {
        try {
            loader.LoadFromPayloadAsync(zip, install, "", {}, {}, false);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "installed";
    };
    // A whitespace-only payload path is an argument error rather than a setup error.
    EXPECT_THROW(loader.LoadFromPayloadAsync(" ", "/x", "", {}, {}, false), std::invalid_argument);
    EXPECT_EQ(message("", dir.Path()), "payloadZipPath is required.");
    // The zip's existence is checked before the install path, since a missing zip is reported even
    // when the install path is empty.
    EXPECT_EQ(message(dir.Path() + "/none.zip", ""), "SETUP-E006: Offline payload zip not found: " + dir.Path() + "/none.zip");
    std::ofstream(dir / "bad.zip") << "not an archive";
    // A zip that exists but is no archive still reports the empty install path first, so that
    // check comes before extraction.
    EXPECT_EQ(message(dir.Path() + "/bad.zip", ""), "installPath is required.");
    EXPECT_EQ(message(dir.Path() + "/bad.zip", dir.Path() + "/install").rfind("SETUP-E006: Offline payload extract failed: ", 0), 0u);
    // A failed extraction does not create the install directory.
    EXPECT_FALSE(fs::exists(dir / "install"));

    // A cancelled run stops before anything is extracted.
    std::stop_source stop;
    // The stop is requested before the call, so the run throws without creating the install
    // directory.
    stop.request_stop();
    WritePayloadZip(dir.Path() + "/payload.zip");
    EXPECT_ANY_THROW(loader.LoadFromPayloadAsync(dir.Path() + "/payload.zip", dir.Path() + "/install", "", {},
                                                 stop.get_token(), false));
    EXPECT_FALSE(fs::exists(dir / "install"));
}

TEST(OfflineFrameworkLoader, PayloadVersionAndManifestLookup) {
    TempDir dir;
    const std::pair<std::optional<std::string>, std::string> versions[] = {
        {std::nullopt, "v0.00.0"}, {" \n\t", "v0.00.0"}, {" v2.01.3 \r\n", "v2.01.3"}};
    for (const auto& [content, expected] : versions) {
        fs::remove(dir / "payload.version");
        if (content) std::ofstream(dir / "payload.version") << *content;
        EXPECT_EQ(OfflineFrameworkLoader::ReadPayloadVersion(dir.Path()), expected);
    }
    fs::remove(dir / "payload.version");
    // A directory named payload.version counts as no version file.
    fs::create_directory(dir / "payload.version");
    EXPECT_EQ(OfflineFrameworkLoader::ReadPayloadVersion(dir.Path()), "v0.00.0");

    WriteTreeFile(dir / "b/manifest.json", "{}");
    WriteTreeFile(dir / "c/manifest.json", "{}");
    // Returns the manifest.json of the first candidate, in order, that has one; the empty
    // candidate and the one without a manifest are skipped.
    EXPECT_EQ(OfflineFrameworkLoader::FindExistingManifest({"", (dir / "a").string(), (dir / "b").string(),
                                                            (dir / "c").string()}),
              (dir / "b/manifest.json").string());
    EXPECT_EQ(OfflineFrameworkLoader::FindExistingManifest({(dir / "a").string()}), std::nullopt);
    // The manifest beside the packages wins over the Framework directory's and the top one.
    WriteTreeFile(dir / "S/manifest.json", "{}");
    WriteTreeFile(dir / "S/Framework/manifest.json", "{}");
    WriteTreeFile(dir / "S/NuGetPackages/manifest.json", "{}");
    // The manifest chosen is the one in the packages directory's parent, so a manifest.json inside
    // NuGetPackages itself is never picked.
    EXPECT_EQ(OfflineFrameworkLoader::ResolveOfflineManifestPath((dir / "S").string(), (dir / "S/Framework").string(),
                                                                 (dir / "S/NuGetPackages").string()),
              (dir / "S/manifest.json").string());
    EXPECT_EQ(OfflineFrameworkLoader::ResolveOfflineManifestPath((dir / "S").string(), (dir / "S/Framework").string(),
                                                                 (dir / "S/Framework/NuGetPackages").string()),
              (dir / "S/Framework/manifest.json").string());
}

// A failure after the new pool went live (here the marker cannot be
// written) swaps the previous pool back and restores the host directories,
// the ledger, the other marker and the portal app.
TEST(OfflineFrameworkLoader, AFailureAfterThePoolWentLiveSwapsItBack) {
    TempDir dir;
    PayloadShape first;
    first.PortalPackage = true;
    ASSERT_EQ(Load(dir, first).error, "");
    const fs::path marker = dir.Path() + "/install" + kRoot + "/Version/framework.version";
    // Replacing the marker file with a non-empty directory makes the marker write fail after the
    // new pool is live.
    fs::remove(marker);
    fs::create_directories(marker / "blocked");
    const auto before = Snapshot(dir / "install");
    PayloadShape next;
    next.Release.Version = "v1.03.0";
    next.PortalPackage = true;
    // This failure surfaces as an exception type Load does not catch, so the staging check inside
    // Load is skipped and is repeated below.
    EXPECT_ANY_THROW(Load(dir, next));
    EXPECT_EQ(Snapshot(dir / "install"), before);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A work directory in a parent directory: made there and locked while it
// lives; one a killed run left (nobody holds it) goes when the next is made,
// a live one stays; no usable parent means the temporary directory.
TEST(FrameworkInstallSteps, WorkDirectoriesBelowAParentAndThoseLeftBehind) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    // A work directory with the same label that no live holder has locked is removed when the next
    // one is made.
    const fs::path abandoned = dir / "install/.orvantis-setup-offline-staging-AbCdEf";
    WriteTreeFile(abandoned / "Web/Binaries/a.dll", "left by a killed run");
    // A different label is never touched.
    WriteTreeFile(dir / "install/.orvantis-setup-other-staging-AbCdEf/x", "another label");
    {
        PrivateWorkDirectory live("offline-staging", (dir / "install").string());
        EXPECT_EQ(fs::path(live.Path()).parent_path(), dir / "install");
        EXPECT_EQ(fs::path(live.Path()).filename().string().rfind(".orvantis-setup-offline-staging-", 0), 0u);
        EXPECT_FALSE(fs::exists(abandoned));
        EXPECT_TRUE(fs::exists(dir / "install/.orvantis-setup-other-staging-AbCdEf/x"));
        {
            // A second work directory made while the first is alive gets its own path and leaves
            // the first in place.
            PrivateWorkDirectory second("offline-staging", (dir / "install").string());
            EXPECT_TRUE(fs::is_directory(live.Path())) << "a live work directory was taken";
            EXPECT_NE(second.Path(), live.Path());
        }
        EXPECT_TRUE(fs::is_directory(live.Path()));
        WriteTreeFile(fs::path(live.Path()) / "a/b", "work");
        // A missing parent falls back to TMPDIR and is not created.
        PrivateWorkDirectory elsewhere("offline-staging", (dir / "missing").string());
        EXPECT_EQ(fs::path(elsewhere.Path()).parent_path(), dir / "tmp");
        EXPECT_FALSE(fs::exists(dir / "missing"));
        // A parent others may write to, or another account's, is not used.
        struct Parent {
            std::string name;
            unsigned mode;
            uid_t owner;
        };
        // A world-writable sticky parent owned by uid 0 and a 0755 parent owned by uid 65534 are
        // both refused; the chown must succeed, so the test needs the privilege to change
        // ownership.
        for (const Parent& p : {Parent{"shared", 01777, 0}, Parent{"foreign", 0755, 65534}}) {
            fs::create_directories(dir / p.name);
            fs::permissions(dir / p.name, fs::perms(p.mode));
            ASSERT_EQ(::chown((dir / p.name).c_str(), p.owner, p.owner), 0) << p.name;
            PrivateWorkDirectory notUsed("offline-staging", (dir / p.name).string());
            EXPECT_EQ(fs::path(notUsed.Path()).parent_path(), dir / "tmp") << p.name;
        }
    }
    // Once every work directory has gone out of scope, each has been removed.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    // The install directory keeps only the directory with the other label: the abandoned one and
    // the live ones are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "install"), fs::directory_iterator()), 1);
}

TEST(FrameworkInstallSteps, LegacyPoolWarningRollbackLinesAndLedgerWarning) {
    TempDir dir;
    // A whitespace-only instance name resolves to the Default instance.
    const auto paths = FrameworkInstallPaths::Resolve(dir.Path(), " ");
    EXPECT_EQ(paths.InstanceRoot, dir.Path() + "/Apps/Instance/Default");
    std::vector<std::string> lines;
    auto sink = [&](const std::string& l) { lines.push_back(l); };

    // Without a Framework directory under Version there is no warning.
    FrameworkInstallSteps::WarnLegacyPool(paths, sink);
    EXPECT_TRUE(lines.empty());
    fs::create_directories(paths.VersionDir + "/Framework");
    FrameworkInstallSteps::WarnLegacyPool(paths, sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[warn] Legacy framework pool found at '" + paths.VersionDir +
                            "/Framework'. Since 2026-08-13 the installer writes "
                            "Version/Current/Nugets/NugetLibs/{PackageId}/{Version} and NO host reads the legacy path "
                            "any more. It has been left untouched (nothing was migrated or deleted); review it against "
                            "Version/Current/pool-manifest.json before removing it by hand.");

    // Last first, each on its own, failures named on standard error.
    std::vector<int> order;
    // The middle step throws, to show that a failing step does not stop the ones before it in the
    // list from running.
    RollbackList rollback = {[&] { order.push_back(1); }, [&] { throw std::runtime_error("disk gone"); },
                             [&] { order.push_back(3); }};
    testing::internal::CaptureStderr();
    FrameworkInstallSteps::RunRollback(rollback, "FrameworkInstaller");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[FrameworkInstaller] rollback step failed: disk gone\n");
    // Steps run from last to first, each failure is written to stderr under the given tag, and the
    // rest still run.
    EXPECT_EQ(order, (std::vector<int>{3, 1}));

    // A ledger that cannot be written is a warning, not a stop.
    lines.clear();
    fs::create_directories(paths.VersionDir);
    // A file where the Current directory belongs makes the ledger write fail; the failure becomes
    // one warning line instead of an exception.
    std::ofstream(paths.CurrentDir) << "a file where the directory belongs";
    FrameworkInstallSteps::WriteLedger(paths, {}, sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[warn] Pool ledger could not be written: ", 0), 0u) << lines[0];
}
