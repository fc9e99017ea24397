// Seeding an instance from a template instance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Setup.Core/Install/Instance/TemplateInstanceSeeder.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

using Setup::Core::Install::TemplateInstanceSeeder;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& text) { TestSupport::WriteTreeFile(path, text); }

std::string Read(const fs::path& path) { return TestSupport::ReadWholeFile(path.string()); }

using TestSupport::HasLine;
// A template instance whose version is proven by its marker.
void WriteInstance(const fs::path& i) {
    // The lowercase "version" key is what proves the version; the unproven test rewrites it as
    // "Version" and seeding then fails.
    Write(i / "Version/framework.version", R"({"version":"v2.03.1"})");
    // Host=LOCALHOST gives the host rewrite something to replace, and shows that the match ignores
    // case.
    Write(i / "Settings/Providers.json", R"([{"Source":{"ConnectionString":"Host=LOCALHOST;Port=5432;Database=d"}}])");
    Write(i / "Sites/localhost/settings.xml", "<Site/>");
    Write(i / "Sites/localhost/Pages/index.html", "<p/>");
}

// Template and install root side by side in one temp dir; target is where the seeded Default
// instance is expected, and lines collects progress.
struct SeedRun {
    TempDir tmp;
    fs::path templ = tmp / "template";
    fs::path install = tmp / "opt";
    fs::path target = install / "Apps/Instance/Default";
    std::vector<std::string> lines;
    // Only dbHost and domain vary; the third argument and the last stay empty in every call here.
    Setup::Core::Install::FrameworkInstallResult Seed(const std::string& dbHost = "", const std::string& domain = "") {
        return TemplateInstanceSeeder().SeedAsync(templ.string(), install.string(), "", dbHost, domain,
                                                  [this](const std::string& l) { lines.push_back(l); }, {});
    }
};

}  // namespace

TEST(TemplateInstanceSeeder, SourceInstanceChoice) {
    struct Case {
        std::vector<std::string> instances;  // "" for the root itself
        std::string expected;                // relative to the root, or the error text's start
    } cases[] = {
        {{""}, ""},
        {{"Apps/Instance/Default", "Apps/Instance/Other"}, "Apps/Instance/Default"},
        {{"Apps/Instance/Other"}, "Apps/Instance/Other"},
    };
    // A template whose root is itself an instance is used directly; otherwise Apps/Instance is
    // searched, with Default preferred over Other and Other taken when it is the only one.
    for (const auto& c : cases) {
        SeedRun r;
        for (const auto& i : c.instances) WriteInstance(r.templ / i);
        const auto result = r.Seed();
        EXPECT_TRUE(result.Success) << c.expected;
        EXPECT_EQ(result.Version, "v2.03.1");
        const std::string source = c.expected.empty() ? r.templ.string() : (r.templ / c.expected).string();
        EXPECT_TRUE(HasLine(r.lines, "Template source instance: " + source)) << c.expected;
        EXPECT_TRUE(HasLine(r.lines, "Seeded instance 'Default' (framework v2.03.1)"));
    }

    SeedRun empty;
    // Apps/Instance exists but holds no instance.
    fs::create_directories(empty.templ / "Apps/Instance");
    // The reason is the message itself, not wrapped by the file system library.
    auto seedError = [&] {
        try {
            empty.Seed();
        } catch (const Setup::Core::Install::TemplateSourceNotFoundException& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(seedError(), "No instance found under " + empty.templ.string() + "/Apps/Instance");
    // With Apps gone and no Version/, the root is neither form, and the error says so.
    fs::remove_all(empty.templ / "Apps");
    EXPECT_EQ(seedError(), "Template root has neither a Version/ subdir nor Apps/Instance/: " + empty.templ.string());
    // An empty template path or a blank install path is rejected before any file work.
    EXPECT_THROW(TemplateInstanceSeeder().SeedAsync("", "/x", "", "", "", {}, {}), std::invalid_argument);
    EXPECT_THROW(TemplateInstanceSeeder().SeedAsync("/x", " ", "", "", "", {}, {}), std::invalid_argument);
}

TEST(TemplateInstanceSeeder, AnUnprovenTemplateCopiesNothing) {
    SeedRun r;
    WriteInstance(r.templ);
    // "Version" with a capital V does not prove the version, so nothing is seeded: no target, no
    // Cache, an empty Version and the fixed message.
    Write(r.templ / "Version/framework.version", R"({"Version":"v2.03.1"})");
    const auto result = r.Seed();
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Version, "");
    EXPECT_EQ(result.Error, TemplateInstanceSeeder::UnprovenVersionMessage);
    EXPECT_FALSE(fs::exists(r.target));
    EXPECT_FALSE(fs::exists(r.install / "Cache"));
}

TEST(TemplateInstanceSeeder, CopiesTheTreeWithoutBackupsStagingAndLogs) {
    SeedRun r;
    WriteInstance(r.templ);
    // Skipped only directly under Version: Backup, debug, update, CachePermanent, names like
    // .staging-1 and .BACKUP-x, and .LOG files, with case ignored where the names show it.
    for (const char* skipped : {"Version/Backup/a", "Version/debug/a", "Version/.staging-1/a", "Version/.BACKUP-x/a",
                                "Version/install.LOG", "Version/CachePermanent/a", "Version/update/a"})
        Write(r.templ / skipped, "x");
    // The same names one level deeper or outside Version are kept, as is a dotfile that matches no
    // rule.
    for (const char* kept : {"Version/Current/Backup/a", "Version/Current/x.log", "Version/Logs/a", "Logs/today.log",
                             "Version/.hidden", "top.txt"})
        Write(r.templ / kept, "k");
    // A relative symlink is expected to be copied as a link, not followed.
    fs::create_symlink("../Settings/Providers.json", r.templ / "Version/provider-link");
    // A file already in the target that the template lacks; it is expected to survive, so seeding
    // adds to the tree rather than replacing it.
    Write(r.install / "Apps/Instance/Default/Stays/x", "old");
    ASSERT_TRUE(r.Seed().Success);

    for (const char* skipped : {"Version/Backup", "Version/debug", "Version/.staging-1", "Version/.BACKUP-x",
                                "Version/install.LOG", "Version/CachePermanent", "Version/update"})
        EXPECT_FALSE(fs::exists(r.target / skipped)) << skipped;
    for (const char* kept : {"Version/Current/Backup/a", "Version/Current/x.log", "Version/Logs/a", "Logs/today.log",
                             "Version/.hidden", "top.txt", "Version/framework.version", "Stays/x"})
        EXPECT_TRUE(fs::exists(r.target / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(r.target / "Version/provider-link"));
    // The install's web data directories are created although the template has no Web tree.
    EXPECT_TRUE(fs::is_directory(r.install / "Web/App_Data/Logs"));
    EXPECT_TRUE(fs::is_directory(r.install / "Web/App_Data/RequestSR"));
}

TEST(TemplateInstanceSeeder, ProviderHostAndFingerprints) {
    SeedRun r;
    WriteInstance(r.templ);
    ::chmod((r.templ / "Settings/Providers.json").c_str(), 0644);
    ASSERT_TRUE(r.Seed("db1").Success);
    const fs::path providers = r.target / "Settings/Providers.json";
    // Only the host value changes, and LOCALHOST matches whatever its case.
    EXPECT_EQ(Read(providers), R"([{"Source":{"ConnectionString":"Host=db1;Port=5432;Database=d"}}])");
    struct stat st {};
    ASSERT_EQ(::stat(providers.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The host is no secret: the line names it, so the operator sees where the instance points.
    EXPECT_TRUE(HasLine(r.lines, "Providers.json DB host \xE2\x86\x92 db1"));

    // One fingerprint, a lowercase hyphenated GUID, goes to both the install's Cache and the
    // instance's Cache, and is logged.
    const std::string first = Read(r.install / "Cache/instance.fingerprint");
    EXPECT_TRUE(std::regex_match(first, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")));
    EXPECT_EQ(Read(r.target / "Cache/instance.fingerprint"), first);
    EXPECT_TRUE(HasLine(r.lines, "Instance fingerprint: " + first));

    // A second run issues a new fingerprint to both; a blank host leaves the file alone.
    Write(providers, "Host=127.0.0.1");
    r.lines.clear();
    ASSERT_TRUE(r.Seed("").Success);
    const std::string second = Read(r.install / "Cache/instance.fingerprint");
    // Each run issues a new fingerprint, even when nothing else about the template changed.
    EXPECT_NE(second, first);
    EXPECT_EQ(Read(r.target / "Cache/instance.fingerprint"), second);

    // The host is escaped for the JSON text it lands in.
    struct Case {
        std::string text, host, expected;
    } cases[] = {
        {"a Host=127.0.0.1;x Host=localhost;y HOST=LocalHost", "db1", "a Host=db1;x Host=db1;y Host=db1"},
        {"Host=localhost.example;", "db1", "Host=db1.example;"},
        {"Host=other;", "db1", "Host=other;"},
        {"Host=localhost;", "d\"b\\1", "Host=d\\u0022b\\\\1;"},
    };
    for (const auto& c : cases) EXPECT_EQ(TemplateInstanceSeeder::RewriteProviderHost(c.text, c.host), c.expected);
}

TEST(TemplateInstanceSeeder, DomainSiteAndPagesAliases) {
    SeedRun r;
    WriteInstance(r.templ);
    // withpages has only Pages, so it gets a lowercase pages link; both already has a real pages
    // directory, so it gets none.
    Write(r.templ / "Sites/withpages/Pages/a.html", "a");
    Write(r.templ / "Sites/both/Pages/a.html", "a");
    Write(r.templ / "Sites/both/pages/b.html", "b");
    // The domain site is made by copying localhost's settings.xml.
    ASSERT_TRUE(r.Seed("", "shop.example").Success);
    EXPECT_TRUE(HasLine(r.lines, "Registered VirtualSite for domain: shop.example (from localhost)"));
    EXPECT_EQ(Read(r.target / "Sites/shop.example/settings.xml"), "<Site/>");
    for (const char* site : {"localhost", "shop.example", "withpages"}) {
        EXPECT_TRUE(fs::is_symlink(r.target / "Sites" / site / "pages")) << site;
        // The link target is the relative name Pages, so it resolves inside the same site
        // directory.
        EXPECT_EQ(fs::read_symlink(r.target / "Sites" / site / "pages"), "Pages");
    }
    EXPECT_FALSE(fs::is_symlink(r.target / "Sites/both/pages"));
    EXPECT_TRUE(HasLine(r.lines, "Site case alias: withpages/pages -> Pages"));

    struct Case {
        std::string domain;
        bool withSettings;
        std::string line;
    } cases[] = {
        {"shop.example", true, "Domain site already present: shop.example"},
        {"other.example", false, "No template site with settings.xml \xE2\x80\x94 domain other.example not registered"},
        {"../evil", true, "[warn] Domain '../evil' cannot name a site directory; no domain site registered."},
    };
    // RegisterDomainSite is called directly on a bare Sites tree: an existing domain directory is
    // reported and left alone, no template settings.xml means nothing is created, and a domain
    // that leaves Sites is refused.
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path sites = tmp / "Sites";
        if (c.withSettings) Write(sites / "localhost/settings.xml", "<Site/>");
        else Write(sites / "localhost/Pages/a", "a");
        if (c.domain == "shop.example") fs::create_directories(sites / c.domain);
        std::vector<std::string> lines;
        TemplateInstanceSeeder::RegisterDomainSite(sites.string(), c.domain,
                                                   [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.domain;
        if (c.domain != "shop.example") {
            EXPECT_FALSE(fs::exists(sites / c.domain)) << c.domain;
        }
        // tmp/evil is where Sites/../evil would resolve.
        EXPECT_FALSE(fs::exists(tmp / "evil"));
    }
}

TEST(TemplateInstanceSeeder, LinksPlantedInTheTargetAreNeverWrittenThrough) {
    SeedRun r;
    WriteInstance(r.templ);
    const fs::path outside = r.tmp / "outside";
    fs::create_directories(outside);
    fs::create_directories(r.target);
    // Settings and Cache in the target are planted links to the same outside directory.
    fs::create_directory_symlink(outside, r.target / "Settings");
    fs::create_directory_symlink(outside, r.target / "Cache");
    ASSERT_TRUE(r.Seed("db1").Success);
    // The outside directory stays empty, and Settings becomes a real directory holding the
    // rewritten providers file.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::is_symlink(r.target / "Settings"));
    EXPECT_NE(Read(r.target / "Settings/Providers.json").find("Host=db1"), std::string::npos);
    // The instance copy of the fingerprint is not written through the link;
    // the install's own copy is.
    EXPECT_TRUE(fs::exists(r.install / "Cache/instance.fingerprint"));
}

TEST(TemplateInstanceSeeder, HandsOnTheHostDirectoriesTheInstallRootAlreadyHeld) {
    using Kind = Setup::Core::Install::FrameworkCategoryKind;
    {
        // Only the seed's own web data directories: nothing to deploy.
        SeedRun r;
        WriteInstance(r.templ);
        const auto result = r.Seed();
        ASSERT_TRUE(result.Success);
        EXPECT_TRUE(result.HostDirectories.empty());
    }
    SeedRun r;
    WriteInstance(r.templ);
    // A library under the template's Nugets tree, plus service and web assemblies already in the
    // install root, yield one host directory per kind.
    Write(r.templ / "Version/Current/Nugets/NugetLibs/Orvantis.Gate/1.0.0/lib/Orvantis.Gate.dll", "MZ");
    Write(r.install / "Services/Application Service/Orvantis.Application.Service.dll", "MZ");
    Write(r.install / "Web/Orvantis.Web.Portal.dll", "MZ");
    const auto result = r.Seed();
    ASSERT_TRUE(result.Success);
    // Framework maps to the target's NugetLibs directory, the other two to the install's own
    // directories where their .dll files were found.
    const std::map<Kind, std::string> expected = {
        {Kind::Framework, (r.target / "Version/Current/Nugets/NugetLibs").string()},
        {Kind::ApplicationService, (r.install / "Services/Application Service").string()},
        {Kind::Web, (r.install / "Web").string()}};
    EXPECT_EQ(result.HostDirectories, expected);
}
