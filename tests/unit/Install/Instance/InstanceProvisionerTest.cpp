// Provisioning a fresh instance directory: seed choice, base apps and their
// registration, the provider file, the management site and its registry entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Install/Instance/TreeCopy.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

using Setup::Core::Install::InstanceProvisioner;
using Setup::Platform::Net::InterfaceAddress;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The fixture writes into nested paths it never creates itself, such as the whole embedded site
// tree, so these tests rely on the support helper to create parent directories.
void Write(const fs::path& path, const std::string& text) { TestSupport::WriteTreeFile(path, text); }

std::string Read(const fs::path& path) { return TestSupport::ReadWholeFile(path.string()); }

using TestSupport::HasLine;
const std::string kSiteSettings =
    "<Site xmlns:Orvantis=\"urn:ov\">\n\t<Name> Console </Name>\n\t<Aliases>\n"
    "\t\t<Alias><VirtualUrl> Shop.example </VirtualUrl><IsRedirect> TRUE </IsRedirect></Alias>\n"
    "\t\t<Alias><VirtualUrl>shop.EXAMPLE</VirtualUrl><IsRedirect>false</IsRedirect></Alias>\n"
    "\t\t<Alias><VirtualUrl>  </VirtualUrl></Alias>\n"
    "\t\t<Alias><VirtualUrl>10.0.0.5</VirtualUrl><IsRedirect>yes</IsRedirect></Alias>\n"
    "\t</Aliases>\n\t<Applications></Applications>\n</Site>";

// An install directory as the framework leaves it, and a seed instance.
struct Fixture {
    // Members initialise in declaration order, and install, root and seed are all built from tmp.
    // Moving tmp below them would build them from an unset directory.
    TempDir tmp;
    fs::path install = tmp / "opt";
    fs::path root = install / "Apps/Instance/Default";
    fs::path seed = tmp / "seed";
    std::vector<std::string> lines;
    InstanceProvisioner provisioner{[] {
        return std::vector<InterfaceAddress>{{"lo", true, true, "127.0.0.1"},
                                             {"eth0", true, false, "10.0.0.5"},
                                             {"eth1", false, false, "10.0.0.9"},
                                             {"eth2", true, false, "10.0.0.5"},
                                             {"eth3", true, false, "169.254.1.1"}};
    }};
    // Lays out an install as the framework leaves it: an embedded site with exactly three files,
    // which is the "(3 files)" the run reports and includes the dot file checked later, plus a
    // seed instance "Default" holding three apps.
    Fixture() {
        const fs::path site = install / "Services/Application Service/BaseSites/ManagementSite/Site";
        Write(site / "settings.xml", kSiteSettings);
        Write(site / "Pages/index.html", "<p/>");
        Write(site / ".hidden", "h");
        // Each seed app carries a version directory named "seed", which provisioning renames to
        // "0.0.0".
        for (const char* app : {"ROVadedu", "Workflow", "Management"})
            Write(seed / "Apps/Instance/Default/Applications" / app / "seed/app.xml", "<App/>");
    }
    // The returned sink captures this, so it writes into this fixture's lines only while the
    // fixture lives.
    Support::ProgressSink Sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    // Always provisions instance "Default" with site "localhost". Every test reads the results
    // right after this returns, so the run is relied on to be finished by then.
    void Provision(const std::string& seedRoot, const std::string& connection = "") {
        provisioner.ProvisionAsync(install.string(), "Default", "localhost", seedRoot, Sink(), {}, connection);
    }
    // Lists only .json files directly under Sites, so site directories and cut-write leftovers are
    // not counted. For "aaaaaaaa.json.tmp-aaaa…" the extension is ".tmp-aaaa…", not ".json".
    std::vector<fs::path> RegistryEntries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root / "Sites"))
            if (e.path().extension() == ".json") out.push_back(e.path());
        return out;
    }
};

}  // namespace

TEST(InstanceProvisioner, ProvisionsAFreshInstance) {
    Fixture f;
    f.Provision(f.seed.string());
    const auto& l = f.lines;
    // The seed root holds Apps/Instance/Default, so that instance directory is the source, not the
    // seed root itself.
    EXPECT_TRUE(HasLine(l, "[provision] seeding instance 'Default' from '" + (f.seed / "Apps/Instance/Default").string() + "'"));
    EXPECT_TRUE(HasLine(l, "[provision] copying base app 'ROVadedu'"));
    EXPECT_TRUE(HasLine(l, "[provision] 'ROVadedu': seed marker 'seed' renamed to '0.0.0' so the first update check can "
                       "compare it against the Store."));
    EXPECT_TRUE(HasLine(l, "[provision] registered base app 'Management' 0.0.0 (instance.json + settings.xml)"));
    EXPECT_TRUE(HasLine(l, "[provision] site 'localhost' materialized from embedded Management Site \xE2\x86\x92 " +
                           (f.root / "Sites/localhost").string() + " (3 files)"));
    // rfind(prefix, 0) == 0 is a prefix test. Every line must carry the prefix except those
    // reporting a missing SolutionId.
    for (const auto& line : l) {
        if (line.find("SolutionId not found") == std::string::npos) {
            EXPECT_EQ(line.rfind("[provision] ", 0), 0u) << line;
        }
    }

    // Base apps as "0.0.0", registered in both files.
    EXPECT_TRUE(fs::exists(f.root / "Applications/Workflow/0.0.0/app.xml"));
    // Registration order puts ROVadedu first, and each entry records the renamed version "0.0.0".
    const auto instance = Json::parse(Read(f.root / "Version/instance.json"));
    ASSERT_EQ(instance["Solutions"].size(), 3u);
    EXPECT_EQ(instance["Solutions"][0]["SolutionName"], "ROVadedu");
    EXPECT_EQ(instance["Solutions"][0]["Version"], "0.0.0");
    // Registration also writes each app's Name into the materialised site's settings.xml. The
    // merge base checked next must still equal the untouched embedded text, so the base is saved
    // before that edit.
    const std::string settings = Read(f.root / "Sites/localhost/settings.xml");
    for (const char* app : {"ROVadedu", "Workflow", "Management"})
        EXPECT_NE(settings.find(std::string(">") + app + "</Name>"), std::string::npos) << app;

    // The merge base is the site's settings.xml as first materialised.
    EXPECT_EQ(Read(f.root / "Sites/localhost/.orvantis/settings.base.xml"), kSiteSettings);
    EXPECT_TRUE(fs::exists(f.root / "Sites/localhost/.hidden"));

    // One registry entry with the site's name and aliases.
    const auto entries = f.RegistryEntries();
    ASSERT_EQ(entries.size(), 1u);
    const auto entry = Json::parse(Read(entries[0]));
    // The registry file is named after the entry's own installationId, which is how one entry is
    // found again.
    EXPECT_EQ(entries[0].filename().string(), entry["installationId"].get<std::string>() + ".json");
    EXPECT_EQ(entry["schemaVersion"], 1);
    EXPECT_EQ(entry["siteId"], InstanceProvisioner::ManagementSiteId);
    EXPECT_EQ(entry["directory"], "localhost");
    EXPECT_EQ(entry["displayName"], "Console");
    // Alias order is the site directory first, then the surviving settings aliases, then interface
    // addresses not already listed.
    EXPECT_EQ(entry["aliases"], Json::parse(R"([{"host":"localhost","isRedirect":false},
        {"host":"Shop.example","isRedirect":true},{"host":"10.0.0.5","isRedirect":false},
        {"host":"169.254.1.1","isRedirect":false}])"));
    EXPECT_EQ(entry["owner"], Json::parse(R"({"appId":"39e960af-7f82-4f9b-9320-c92ea6d33b25",
        "appName":"management-site","organizationId":null,"organizationName":null,"solutionId":null,
        "solutionName":null,"version":"0.0.0"})"));
    // A freshly written entry has equal created and updated stamps.
    EXPECT_EQ(entry["createdAtUtc"], entry["updatedAtUtc"]);
    EXPECT_EQ(entry["warnings"], nullptr);
    for (const char* dir : {"Apps", "Downloads", "Logs"}) EXPECT_TRUE(fs::is_directory(f.root / dir)) << dir;

    // A second run changes nothing but the registration's previous version.
    f.lines.clear();
    // The second run skips every copy and the site, and writes no second registry entry. It only
    // rewrites instance.json, where "PreviosVersion" (the key as spelled) now holds the earlier
    // "0.0.0".
    f.Provision(f.seed.string());
    EXPECT_TRUE(HasLine(f.lines, "[provision] base app 'ROVadedu' already present \xE2\x80\x94 skip."));
    EXPECT_TRUE(HasLine(f.lines, "[provision] site 'localhost' already present \xE2\x80\x94 skip."));
    EXPECT_EQ(f.RegistryEntries().size(), 1u);
    EXPECT_EQ(Json::parse(Read(f.root / "Version/instance.json"))["Solutions"][0]["PreviosVersion"], "0.0.0");
}

TEST(InstanceProvisioner, SeedChoice) {
    struct Case {
        const char* name;
        std::vector<std::string> seedDirs;  // below the seed root
        bool seedRootExists;
        bool bundled;
        // "bundled:" means the BaseApps directory under the install, empty means the seed root
        // itself, and anything else is a path below the seed root.
        std::string expectedSource;  // relative to the seed or to the install ("bundled:")
    } cases[] = {
        {"default in any case", {"Apps/Instance/default/Applications/ROVadedu/1.0.0", "Apps/Instance/Other/Applications/Workflow/1.0.0"}, true, false, "Apps/Instance/default"},
        {"first instance", {"Apps/Instance/Other/Applications/ROVadedu/1.0.0"}, true, false, "Apps/Instance/Other"},
        {"the root itself", {"Applications/ROVadedu/1.0.0"}, true, false, ""},
        {"missing seed, bundled", {}, false, true, "bundled:"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The fixture's own seed is removed so that only the case's directories decide the choice.
        fs::remove_all(f.seed);
        for (const auto& d : c.seedDirs) fs::create_directories(f.seed / d);
        if (!c.seedRootExists) fs::remove_all(f.seed);
        const fs::path bundled = f.install / "Services/Application Service/BaseApps";
        // The bundled seed is used only when the seed root is missing: the last case removes the
        // root and creates this directory.
        if (c.bundled) fs::create_directories(bundled / "Applications/ROVadedu/1.0.0");
        f.Provision(f.seed.string());
        const std::string source = c.expectedSource == "bundled:" ? bundled.string()
                                   : c.expectedSource.empty()     ? f.seed.string()
                                                                  : (f.seed / c.expectedSource).string();
        if (c.bundled) {
            EXPECT_TRUE(HasLine(f.lines, "[provision] using bundled base-app seed: " + bundled.string())) << c.name;
        }
        EXPECT_TRUE(HasLine(f.lines, "[provision] seeding instance 'Default' from '" + source + "'")) << c.name;
        // A version directory named "1.0.0" is copied as is, since only a "seed" marker gets
        // renamed.
        EXPECT_TRUE(fs::exists(f.root / "Applications/ROVadedu/1.0.0")) << c.name;
    }

    // With neither a seed root nor a bundled seed, provisioning logs the reason and carries on
    // without throwing.
    Fixture none;
    none.Provision((none.tmp / "nowhere").string());
    EXPECT_TRUE(HasLine(none.lines, "[provision] seed root '" + (none.tmp / "nowhere").string() +
                                    "' not found \xE2\x80\x94 skipping base-app provisioning. Management UI needs "
                                    "ROVadedu; set Seed:Root or provision manually."));
}

// An offline install leaves only the app's package in its directory: that
// is no installed app, so the seed goes beside the package and is registered.
TEST(InstanceProvisioner, AnAppDirectoryWithoutAVersionGetsTheSeedBesideItsPackage) {
    Fixture f;
    const fs::path app = f.root / "Applications/ROVadedu";
    // The package file stands in the app directory with no version directory beside it.
    Write(app / "ROVadedu.ovpck", "PK-package");
    f.Provision(f.seed.string());
    // The seed is copied into the existing directory rather than skipped, and the package keeps
    // its content.
    EXPECT_TRUE(HasLine(f.lines, "[provision] copying base app 'ROVadedu' beside the files already in " + app.string()));
    EXPECT_EQ(Read(app / "ROVadedu.ovpck"), "PK-package");
    EXPECT_TRUE(fs::exists(app / "0.0.0/app.xml"));
    const auto instance = Json::parse(Read(f.root / "Version/instance.json"));
    ASSERT_EQ(instance["Solutions"].size(), 3u);
    EXPECT_EQ(instance["Solutions"][0]["SolutionName"], "ROVadedu");
    EXPECT_EQ(instance["Solutions"][0]["Version"], "0.0.0");
}

// What a run cut off inside provisioning (a kill, a signal) left behind: a
// half-built copy of a base app or of the site, a site without its merge
// base, temporary files of cut writes. The next run completes the tree as an
// uncut run makes it, and nothing half-built stays.
TEST(InstanceProvisioner, WhatACutRunLeftIsCompletedOnTheNextRun) {
    // These give the shapes of leftover temporary names. The registry one is the first 8
    // characters of hex32 + ".json.tmp-" + hex32.
    const std::string hex32(32, 'a'), hex12(12, 'b');
    const struct Row {
        const char* Name;
        // Leave plants the leftovers of a cut run into a fresh fixture before provisioning starts.
        std::function<void(const Fixture&)> Leave;
    } rows[] = {
        {"half-built copies of a base app and of the site",
         [&](const Fixture& f) {
             // A half-built sibling ".setup-partial-<name>-1" with no finished app or site beside
             // it, plus a truncated registry temp file.
             Write(f.root / "Applications/.setup-partial-ROVadedu-1/seed/app.xml", "");
             Write(f.root / "Sites/.setup-partial-localhost-1/Pages/index.html", "<p");
             Write(f.root / "Sites" / (hex32.substr(0, 8) + ".json.tmp-" + hex32), "{\"direc");
         }},
        {"a site without its merge base, and the temporary file of its cut write",
         [&](const Fixture& f) {
             // A complete copy of the site, but its merge base exists only as a cut temporary
             // file.
             const fs::path site = f.root / "Sites/localhost";
             Write(site / "settings.xml", kSiteSettings);
             Write(site / "Pages/index.html", "<p/>");
             Write(site / ".hidden", "h");
             Write(site / (".orvantis/settings.base.xml.tmp." + hex12), "<Si");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Fixture f;
        row.Leave(f);
        f.Provision(f.seed.string());
        for (const char* app : {"ROVadedu", "Workflow", "Management"})
            EXPECT_EQ(Read(f.root / "Applications" / app / "0.0.0/app.xml"), "<App/>") << app;
        const fs::path site = f.root / "Sites/localhost";
        // Only the prefix is compared because registration edits settings.xml after materialising
        // it.
        EXPECT_EQ(Read(site / "settings.xml").substr(0, 5), "<Site");
        EXPECT_EQ(Read(site / "Pages/index.html"), "<p/>");
        EXPECT_EQ(Read(site / ".orvantis/settings.base.xml"), kSiteSettings);
        EXPECT_EQ(f.RegistryEntries().size(), 1u);
        // Afterwards no name in Applications, Sites or the merge-base directory may contain
        // ".setup-partial-" or ".tmp".
        for (const fs::path& dir : {f.root / "Applications", f.root / "Sites", site / ".orvantis"})
            for (const auto& e : fs::directory_iterator(dir)) {
                const auto name = e.path().filename().string();
                EXPECT_EQ(name.find(".setup-partial-"), std::string::npos) << e.path();
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << e.path();
            }
    }
}

// A copy into place is there whole or not at all: one that fails before its
// end leaves neither the destination nor its half-built sibling, and a
// directory already there (an app's package) keeps what it held.
TEST(InstanceProvisioner, ACopyIntoPlaceIsWholeOrAbsent) {
    namespace TreeCopy = Setup::Core::Install::TreeCopy;
    Fixture f;
    // Both roots are wrapped, and the copy's paths are given relative to them.
    const Support::BeneathRoot seed(f.seed.string()), install(f.install.string());
    const std::string from = "Apps/Instance/Default/Applications/ROVadedu";
    const std::string to = "Apps/Instance/Default/Applications/ROVadedu";
    // The last argument receives the half-built sibling's name, as the callback below shows.
    // Throwing from it cuts the copy part way.
    auto fail = [](const std::string&) { throw std::runtime_error("cut"); };
    EXPECT_THROW(TreeCopy::CopyIntoPlace(seed, from, install, to, {}, fail), std::runtime_error);
    EXPECT_FALSE(fs::exists(f.root / "Applications/ROVadedu"));
    // Applications itself exists afterwards, since is_empty would throw otherwise, but it holds
    // neither the destination nor the sibling.
    EXPECT_TRUE(fs::is_empty(f.root / "Applications"));

    // Second case: the destination already exists and holds a package file.
    Write(f.root / "Applications/ROVadedu/ROVadedu.ovpck", "PK");
    EXPECT_THROW(TreeCopy::CopyIntoPlace(seed, from, install, to, {}, fail), std::runtime_error);
    // A failed copy into an existing directory adds none of the seed's contents.
    EXPECT_FALSE(fs::exists(f.root / "Applications/ROVadedu/seed"));
    std::string sibling;
    TreeCopy::CopyIntoPlace(seed, from, install, to, {}, [&](const std::string& name) { sibling = name; });
    // The half-built copy is built beside the destination under ".setup-partial-ROVadedu-" plus a
    // suffix.
    EXPECT_EQ(sibling.rfind(".setup-partial-ROVadedu-", 0), 0u) << sibling;
    EXPECT_EQ(Read(f.root / "Applications/ROVadedu/ROVadedu.ovpck"), "PK");
    EXPECT_EQ(Read(f.root / "Applications/ROVadedu/seed/app.xml"), "<App/>");
    // Exactly one entry remains, so the sibling was moved or removed once the copy finished.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.root / "Applications"), fs::directory_iterator()), 1);
}

TEST(InstanceProvisioner, VersionDirectoriesOfBaseApps) {
    struct Case {
        std::vector<std::string> dirs;
        std::string registered;
        std::string line;
    } cases[] = {
        {{"seed"}, "0.0.0", "[provision] 'ROVadedu': seed marker 'seed' renamed to '0.0.0' so the first update check can compare it against the Store."},
        {{"1.2.3-beta+7"}, "1.2.3-beta+7", ""},
        {{"0.0.0", "marker"}, "0.0.0", "[provision] 'ROVadedu': seed version directory '0.0.0' already present."},
        {{}, "", "[provision] 'ROVadedu' has no version directory under Applications \xE2\x80\x94 registration skipped."},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path root = tmp / "opt/Apps/Instance/Default";
        fs::create_directories(root / "Applications/ROVadedu");
        for (const auto& d : c.dirs) {
            // d is a reference into c.dirs, so &d - c.dirs.data() is its index. For {"0.0.0",
            // "marker"} this stamps "0.0.0" now and "marker" one second later. "0.0.0" is still
            // registered although it is older.
            fs::create_directories(root / "Applications/ROVadedu" / d);
            // The last one listed is the newest.
            fs::last_write_time(root / "Applications/ROVadedu" / d,
                                fs::file_time_type::clock::now() + std::chrono::seconds(&d - c.dirs.data()));
        }
        std::vector<std::string> lines;
        // Registration alone, on an instance root with no install around it.
        InstanceProvisioner::RegisterProvisionedApps(root.string(), [&](const std::string& l) { lines.push_back(l); });
        if (!c.line.empty()) {
            EXPECT_TRUE(HasLine(lines, c.line)) << c.registered;
        }
        // With no version directory, no instance.json is created at all.
        if (c.registered.empty()) {
            EXPECT_FALSE(fs::exists(root / "Version/instance.json"));
            continue;
        }
        EXPECT_EQ(Json::parse(Read(root / "Version/instance.json"))["Solutions"][0]["Version"], c.registered);
        EXPECT_TRUE(fs::is_directory(root / "Applications/ROVadedu" / c.registered));
    }
}

TEST(InstanceProvisioner, ProviderFileHoldsTheConnectionSafely) {
    TempDir tmp;
    const fs::path root = tmp / "inst";
    std::vector<std::string> lines;
    auto sink = [&](const std::string& l) { lines.push_back(l); };
    // Surrounding spaces are trimmed. The quote, backslash, plus and ampersand must come back
    // unchanged after JSON parsing.
    const std::string connection = R"(  Host=db1;Database=ov;Username=u;Password=p"a\ss;w0rd+&  )";
    InstanceProvisioner::WritePlatformDbProvider(root.string(), connection, sink);
    const fs::path path = root / "Settings/Providers.json";
    const std::string text = Read(path);
    const auto doc = Json::parse(text);
    EXPECT_EQ(doc[0]["Source"]["ConnectionString"], R"(Host=db1;Database=ov;Username=u;Password=p"a\ss;w0rd+&)");
    EXPECT_EQ(doc[0]["Source"]["Type"], "Orvantis.Data.Stowbase.PostgreSql.PostgreSql");
    // The first 23 characters pin the layout: two-space indent, with "$attributes" as the first
    // key of the first object.
    EXPECT_EQ(text.substr(0, 23), "[\n  {\n    \"$attributes\"");
    EXPECT_EQ(text.back(), ']');
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No progress line may repeat the password's content.
    for (const auto& line : lines) EXPECT_EQ(line.find("w0rd"), std::string::npos) << line;
    EXPECT_EQ(lines, (std::vector<std::string>{"[provision] platform database provider written: PostgreSQL "
                                               "(Settings/Providers.json, Default=true)."}));

    // An existing file is never rewritten.
    lines.clear();
    // An existing file is left as it is. A non-empty connection and an empty one each get their
    // own message.
    InstanceProvisioner::WritePlatformDbProvider(root.string(), "Host=other;Database=x", sink);
    InstanceProvisioner::WritePlatformDbProvider(root.string(), "", sink);
    EXPECT_EQ(Read(path), text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[provision] Settings/Providers.json already present \xE2\x80\x94 left untouched; the "
                         "supplied --db-connection was NOT applied.",
                         "[provision] Settings/Providers.json already present \xE2\x80\x94 DB provider untouched."}));

    // A refused connection string writes nothing.
    TempDir other;
    lines.clear();
    // A string with "Data Source=" is refused even though Host and Database are present: nothing
    // is written, and there is exactly one warning line.
    InstanceProvisioner::WritePlatformDbProvider(other.Path(), "Data Source=x.db;Host=h;Database=d", sink);
    EXPECT_FALSE(fs::exists(other / "Settings/Providers.json"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[provision] WARNING: platform database provider NOT written \xE2\x80\x94 'Data Source=' is", 0), 0u);
}

TEST(InstanceProvisioner, SeedLinksStayLinksAndDestinationLinksAreReplaced) {
    Fixture f;
    const fs::path app = f.seed / "Apps/Instance/Default/Applications/ROVadedu/seed";
    Write(f.tmp / "outside/secret", "s");
    fs::create_symlink(f.tmp / "outside/secret", app / "escape");
    fs::create_directory_symlink(f.tmp / "outside", app / "dir-escape");
    // Links in the source are recreated as links with the same absolute target, not followed or
    // copied as content.
    InstanceProvisioner::CopyTree(app.string(), (f.tmp / "copy").string(), {});
    EXPECT_TRUE(fs::is_symlink(f.tmp / "copy/escape"));
    EXPECT_EQ(fs::read_symlink(f.tmp / "copy/escape"), f.tmp / "outside/secret");
    EXPECT_TRUE(fs::is_symlink(f.tmp / "copy/dir-escape"));

    // A link planted where a copied file or directory goes is replaced, not followed.
    Write(f.tmp / "victim/app.xml", "victim");
    fs::create_directories(f.tmp / "copy2");
    fs::create_symlink(f.tmp / "victim/app.xml", f.tmp / "copy2/app.xml");
    fs::create_directory_symlink(f.tmp / "victim", f.tmp / "copy2/dir-escape");
    fs::remove(app / "dir-escape");
    Write(app / "dir-escape/inner", "x");
    InstanceProvisioner::CopyTree(app.string(), (f.tmp / "copy2").string(), {});
    // Neither link target is written through. Both links become a regular file and a real
    // directory holding the seed's content.
    EXPECT_EQ(Read(f.tmp / "victim/app.xml"), "victim");
    EXPECT_FALSE(fs::exists(f.tmp / "victim/inner"));
    EXPECT_FALSE(fs::is_symlink(f.tmp / "copy2/app.xml"));
    EXPECT_EQ(Read(f.tmp / "copy2/app.xml"), "<App/>");
    EXPECT_EQ(Read(f.tmp / "copy2/dir-escape/inner"), "x");
}

TEST(InstanceProvisioner, RegistryEntryAndSiteFailures) {
    Fixture f;
    fs::create_directories(f.root / "Sites/localhost");
    // "LOCALHOST " is taken as naming the localhost directory, so the call returns nullopt and
    // reports old.json.
    Write(f.root / "Sites/old.json", R"({"directory":"LOCALHOST "})");
    Write(f.root / "Sites/broken.json", "{");
    // An entry naming a different directory does not count as a match, and an unparsable file is
    // only warned about.
    Write(f.root / "Sites/Sites.json", R"({"directory":"elsewhere"})");
    EXPECT_EQ(f.provisioner.RegisterManagedDefaultSite(f.root.string(), f.Sink()), std::nullopt);
    EXPECT_TRUE(HasLine(f.lines, "[provision] registry entry for 'localhost' already present (old.json) \xE2\x80\x94 skip."));

    fs::remove(f.root / "Sites/old.json");
    // The site directory exists but holds no settings.xml, so the display name is the directory
    // name.
    const auto written = f.provisioner.RegisterManagedDefaultSite(f.root.string(), f.Sink());
    ASSERT_TRUE(written);
    EXPECT_EQ(Json::parse(Read(*written))["displayName"], "localhost");
    EXPECT_TRUE(std::any_of(f.lines.begin(), f.lines.end(), [](const std::string& l) {
        return l.rfind("[provision] WARNING: unreadable registry file 'broken.json' ignored: ", 0) == 0;
    }));

    // No embedded site: provisioning stops with the reason.
    fs::remove_all(f.install / "Services/Application Service/BaseSites");
    fs::remove_all(f.root / "Sites/localhost");
    try {
        InstanceProvisioner::MaterializeDefaultSite(f.install.string(), f.root.string(), "localhost", {}, {});
        // Reached only if no exception was thrown.
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("embedded Management Site not found under '", 0), 0u) << e.what();
    }
}
