// Expansion of framework NuGet packages into an instance's pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Orvantis.Common/InstanceLayout/NuGetPayloadLayout.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Text.h"
#include "support/NupkgWriter.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace Orvantis::Common::InstanceLayout;
using namespace TestSupport;

namespace {

// Fixture for one package install under a fresh temporary directory. src and root are built from
// dir, which works because dir is declared first and members are initialised in declaration order.
struct Pool {
    TempDir dir;
    std::string src = dir.Path() + "/NuGetPackages";
    std::string root = dir.Path() + "/Nugets";
    std::vector<std::string> lines;
    // The bounds every package keeps within (the defaults unless a case
    // lowers them).
    Orvantis::Common::Zip::ArchiveLimits limits;
    // Creating src up front means a case starts from an existing but empty package directory.
    // Cases remove it or add to it as needed.
    Pool() { fs::create_directories(src); }

    // Expectations go in by pointer, and an empty vector still counts as a list. There are no
    // known digests, and the fixture's limits apply.
    NuGetPayloadInstallResult Install(const std::vector<NuGetPackageExpectation>& expected, bool runtimes = true)
    {
        return NuGetPayloadLayout::InstallPayload(src, root, &expected, [this](const std::string& l) { lines.push_back(l); },
                                                  runtimes, nullptr, limits);
    }
    // Returns the NuGetPayloadException text, or "(installed)" on success. Any other exception
    // type propagates and fails the test.
    std::string Refusal(const std::vector<NuGetPackageExpectation>& expected)
    {
        try {
            Install(expected);
        } catch (const NuGetPayloadException& e) {
            return e.what();
        }
        return "(installed)";
    }
    std::string Read(const std::string& rel) const { return ReadWholeFile(root + "/" + rel); }
    // symlink_status counts a dangling link as present.
    bool Has(const std::string& rel) const { return fs::exists(fs::symlink_status(root + "/" + rel)); }
};

std::string Digest(const std::string& path) { return NuGetPayloadLayout::ComputeSha256(path); }

}  // namespace

TEST(NuGetPayloadLayout, ExpandsLibrariesOfTheChosenFolderAndRuntimeAssets)
{
    Pool pool;
    // The file on disk is not named after the package, so the pool folders must come from the
    // .nuspec. net8.0 is chosen over netstandard2.0. The .xml file is not installed, and
    // lib/net8.0/sub/a.dll is flattened onto a.dll.
    WriteNupkg(pool.src, "Acme.Json", "13.0.1",
               {ZipFile("lib/net8.0/Acme.Json.dll", "json8"), ZipFile("lib/net8.0/Acme.Json.xml", "doc"),
                ZipFile("lib/netstandard2.0/Acme.Json.dll", "json-ns"), ZipFile("lib/net8.0/a.dll", "first"),
                ZipFile("lib/net8.0/sub/a.dll", "second"), ZipFile("runtimes/linux-x64/native/libx.so", "x-acme"),
                ZipFile("runtimes/linux-x64/file", "two segments"), ZipFile("runtimes/linux-x64/native/", "")},
               "renamed-on-disk.nupkg");
    // _._ is the only lib entry, so Zeta.Native gets an empty library folder and outcome 1. Its
    // libx.so overwrites Acme's, and the overwrite is logged.
    WriteNupkg(pool.src, "Zeta.Native", "2.0",
               {ZipFile("lib/net8.0/_._", ""), ZipFile("runtimes/linux-x64/native/libx.so", "x-zeta"),
                ZipFile("runtimes/osx-arm64/native/liby.dylib", "y")});
    auto result = pool.Install({});  // nothing declared: nothing verified

    // Keyed by the .nuspec identity, not the file name.
    EXPECT_EQ(pool.Read("NugetLibs/Acme.Json/13.0.1/Acme.Json.dll"), "json8");
    EXPECT_EQ(pool.Read("NugetLibs/Acme.Json/13.0.1/a.dll"), "second");  // flattened; the later entry wins
    EXPECT_FALSE(pool.Has("NugetLibs/Acme.Json/13.0.1/Acme.Json.xml"));
    EXPECT_TRUE(pool.Has("NugetPkgs/renamed-on-disk.nupkg"));
    EXPECT_TRUE(fs::is_directory(pool.root + "/NugetLibs/Zeta.Native/2.0"));
    EXPECT_TRUE(fs::is_empty(pool.root + "/NugetLibs/Zeta.Native/2.0"));
    EXPECT_EQ(pool.Read("runtimes/linux-x64/native/libx.so"), "x-zeta");  // the later package wins
    // runtimes/linux-x64/file has only two segments below runtimes and is not written.
    EXPECT_FALSE(pool.Has("runtimes/linux-x64/file"));

    ASSERT_EQ(result.Placements.size(), 2u);
    auto& acme = result.Placements[0];
    EXPECT_EQ(acme.TargetFramework, "net8.0");
    EXPECT_EQ(acme.Outcome, 0);
    EXPECT_EQ(acme.Files.size(), 1u + 3 + 1);
    EXPECT_EQ(result.Placements[1].Outcome, 1);
    EXPECT_EQ(result.Installed().size(), 1u);
    EXPECT_EQ(result.Skipped().size(), 1u);
    // Three runtime files are counted: two libx.so copies and liby.dylib. The identifiers come
    // back as linux-x64 then osx-arm64.
    EXPECT_EQ(result.RuntimeAssetFileCount(), 3u);
    EXPECT_EQ(result.RuntimeIdentifiers(), (std::vector<std::string>{"linux-x64", "osx-arm64"}));
    EXPECT_EQ(pool.lines,
              (std::vector<std::string>{
                  "Installed framework NuGet package: Acme.Json 13.0.1 (lib/net8.0, 3 assembly file(s), 1 runtime file(s) for linux-x64)",
                  "Runtime asset written twice by different packages: runtimes/linux-x64/native/libx.so — 'Acme.Json 13.0.1' then 'Zeta.Native 2.0'; the second wins.",
                  "Stored framework NuGet package with no managed libraries: Zeta.Native 2.0, 2 runtime file(s) for linux-x64/osx-arm64"}));

    // Without runtime assets none are written and none are reported.
    Pool plain;
    WriteNupkg(plain.src, "Zeta.Native", "2.0", {ZipFile("runtimes/linux-x64/native/libx.so", "x")});
    // With runtimes off, RuntimesDirectory is empty and no runtimes folder exists, but the
    // libraries are still laid out.
    auto r2 = plain.Install({}, false);
    EXPECT_EQ(r2.RuntimesDirectory, "");
    EXPECT_FALSE(plain.Has("runtimes"));
    EXPECT_TRUE(plain.Has("NugetLibs"));
}

TEST(NuGetPayloadLayout, VerifiesAgainstTheDeclaredListAndDigests)
{
    struct Case {
        const char* what;
        std::function<std::vector<NuGetPackageExpectation>(const std::string& pkg)> expected;
        std::string message;  // "(installed)" when accepted
    } cases[] = {
        {"upper-case digest matches",
         [](const std::string& p) { return std::vector<NuGetPackageExpectation>{{"Acme.Core", "1.0", Support::Text::ToUpperAscii(Digest(p))}}; },
         "(installed)"},
        {"blank digest skips the check",
         [](const std::string&) { return std::vector<NuGetPackageExpectation>{{"acme.core", "1.0", " "}}; }, "(installed)"},
        {"prefixed digest does not match",
         [](const std::string& p) { return std::vector<NuGetPackageExpectation>{{"Acme.Core", "1.0", "sha256:" + Digest(p)}}; },
         "NuGet package hash mismatch for 'Acme.Core 1.0'."},
        {"undeclared package",
         [](const std::string&) { return std::vector<NuGetPackageExpectation>{{"Other", "1.0", ""}}; },
         "NuGet package 'Acme.Core 1.0' is not declared by the framework manifest."},
        {"version is not normalised",
         [](const std::string&) { return std::vector<NuGetPackageExpectation>{{"Acme.Core", "1.0.0", ""}}; },
         "NuGet package 'Acme.Core 1.0' is not declared by the framework manifest."},
        {"declared package absent",
         [](const std::string&) {
             // GONE.A repeats Gone.A in a different case, so the missing list names it only once.
             // Package ids compare case-insensitively, as the acme.core case shows. Versions
             // compare as exact strings: 1.0.0 does not match 1.0.
             return std::vector<NuGetPackageExpectation>{{"Acme.Core", "1.0", ""}, {"Gone.A", "2.0", ""}, {"Gone.B", "3.0", ""}, {"GONE.A", "2.0", "x"}};
         },
         "Framework payload is missing manifest-declared NuGet packages: Gone.A 2.0, Gone.B 3.0"},
    };
    for (auto& c : cases) {
        Pool pool;
        std::string pkg = WriteNupkg(pool.src, "Acme.Core", "1.0", {ZipFile("lib/net8.0/Acme.Core.dll", "core")});
        std::string message = pool.Refusal(c.expected(pkg));
        EXPECT_EQ(message, c.message) << c.what;
        // Files are expected in the pool when the package was installed, or when only some other
        // declared package is missing. Any other refusal must leave nothing behind.
        bool writes = c.message == "(installed)" || c.message.rfind("Framework payload is missing", 0) == 0;
        // A refused package writes nothing of its own; present packages stay
        // expanded when only a declared one is missing.
        EXPECT_EQ(pool.Has("NugetPkgs/Acme.Core.1.0.nupkg"), writes) << c.what;
        EXPECT_EQ(pool.Has("NugetLibs/Acme.Core/1.0/Acme.Core.dll"), writes) << c.what;
        // A refused install may leave an empty NugetPkgs folder, but never a partial copy inside
        // it.
        if (fs::exists(pool.root + "/NugetPkgs")) {
            EXPECT_TRUE(writes || fs::is_empty(pool.root + "/NugetPkgs")) << c.what << ": a temporary copy was left";
        }
    }
}

// A digest the caller took while writing the package stands for the
// package's bytes: it is what the declared digest is checked against, and
// the stored copy is still byte for byte the package.
TEST(NuGetPayloadLayout, ChecksAKnownDigestInsteadOfHashingAgain)
{
    for (bool matches : {true, false}) {
        SCOPED_TRACE(matches ? "known digest matches" : "known digest differs");
        Pool pool;
        const std::string pkg = WriteNupkg(pool.src, "Acme.Core", "1.0", {ZipFile("lib/net8.0/Acme.Core.dll", "core")});
        // The known map goes from package path to digest. With 64 'b's, the declared digest (the
        // true one) is refused, which proves the file was not hashed again.
        const std::map<std::string, std::string> known = {{pkg, matches ? Digest(pkg) : std::string(64, 'b')}};
        const std::vector<NuGetPackageExpectation> expected = {{"Acme.Core", "1.0", Digest(pkg)}};
        std::string message = "(installed)";
        try {
            NuGetPayloadLayout::InstallPayload(pool.src, pool.root, &expected, {}, true, &known);
        } catch (const NuGetPayloadException& e) {
            message = e.what();
        }
        EXPECT_EQ(message, matches ? "(installed)" : "NuGet package hash mismatch for 'Acme.Core 1.0'.");
        EXPECT_EQ(pool.Has("NugetPkgs/Acme.Core.1.0.nupkg"), matches);
        if (matches) {
            // The stored package must be byte for byte the source file.
            EXPECT_EQ(pool.Read("NugetPkgs/Acme.Core.1.0.nupkg"), ReadWholeFile(pkg));
            EXPECT_EQ(pool.Read("NugetLibs/Acme.Core/1.0/Acme.Core.dll"), "core");
        }
    }
}

TEST(NuGetPayloadLayout, RefusesBrokenPayloadsAndHostileNames)
{
    struct Case {
        const char* what;
        std::function<void(Pool&)> make;
        std::string message;  // %s stands for the source dir, %p for the package path
    } cases[] = {
        {"source missing", [](Pool& p) { fs::remove(p.src); }, "Framework payload does not contain NuGetPackages: %s"},
        {"no packages", [](Pool& p) { std::ofstream(p.src + "/readme.txt") << "x"; },
         "Framework payload contains an empty NuGetPackages directory: %s"},
        {"no root nuspec", [](Pool& p) { WriteZip(p.src + "/a.nupkg", {ZipFile("sub/a.nuspec", NuspecXml("A", "1"))}); },
         "NuGet package has no root .nuspec: %s/a.nupkg"},
        {"blank version",
         [](Pool& p) { WriteZip(p.src + "/a.nupkg", {ZipFile("A.NUSPEC", NuspecXml("A", "  "))}); },
         "NuGet package identity is incomplete: %s/a.nupkg"},
        {"no metadata",
         [](Pool& p) { WriteZip(p.src + "/a.nupkg", {ZipFile("a.nuspec", "<package><id>A</id><version>1</version></package>")}); },
         "NuGet package identity is incomplete: %s/a.nupkg"},
        {"id with a parent segment", [](Pool& p) { WriteNupkg(p.src, "../x", "1.0", {ZipFile("lib/net8.0/x.dll", "x")}, "x.nupkg"); },
         "NuGet package identity cannot name a pool folder: %s/x.nupkg"},
        {"version with a slash", [](Pool& p) { WriteNupkg(p.src, "X", "1/../../../y", {ZipFile("lib/net8.0/x.dll", "x")}, "x.nupkg"); },
         "NuGet package identity cannot name a pool folder: %s/x.nupkg"},
        // The extraction bounds hold inside packages too.
        {"an entry beyond the entry bound",
         [](Pool& p) {
             WriteNupkg(p.src, "X", "1.0", {ZipFile("lib/net8.0/x.dll", std::string(5000, 'z'))}, "x.nupkg");
             // The entry declares 5000 bytes against a limit of 4999: one byte over.
             p.limits.MaxEntryBytes = 4999;
         },
         "The archive is past Framework:ExtractMaxEntryBytes: raise it in the installer's appsettings.json for an archive you "
         "trust. "
         "ZIP entry 'lib/net8.0/x.dll' of '%s/x.nupkg' declares 5000 bytes, more than the limit of 4999."},
        {"more entries than the bound",
         [](Pool& p) {
             // Only two files are listed, yet the message reports 3 entries, so the bound counts
             // every entry the archive holds.
             WriteNupkg(p.src, "X", "1.0", {ZipFile("lib/net8.0/x.dll", "x"), ZipFile("lib/net8.0/y.dll", "y")}, "x.nupkg");
             p.limits.MaxEntries = 2;
         },
         "The archive is past Framework:ExtractMaxEntries: raise it in the installer's appsettings.json for an archive you "
         "trust. "
         "ZIP archive '%s/x.nupkg' holds 3 entries, more than the limit of 2."},
        {"more bytes in all than the bound",
         [](Pool& p) {
             WriteNupkg(p.src, "X", "1.0", {ZipFile("lib/net8.0/x.dll", std::string(3000, 'z')),
                                            ZipFile("lib/net8.0/y.dll", std::string(3000, 'z'))}, "x.nupkg");
             // The entries add up to 3000 + 3000 = 6000 bytes, which is past 5000 even though each
             // one is under it.
             p.limits.MaxTotalBytes = 5000;
         },
         "The archive is past Framework:ExtractMaxTotalBytes: raise it in the installer's appsettings.json for an archive you "
         "trust. "
         "ZIP archive '%s/x.nupkg' declares more than the limit of 5000 bytes in all."},
    };
    for (auto& c : cases) {
        Pool pool;
        c.make(pool);
        EXPECT_EQ(pool.Refusal({}), Support::Text::ReplaceAll(c.message, "%s", pool.src)) << c.what;
        // Nothing outside the pool root, and no library of the refused package.
        for (auto& e : fs::recursive_directory_iterator(pool.dir.path)) {
            std::string p = e.path().string();
            EXPECT_TRUE(p.rfind(pool.src, 0) == 0 || p.rfind(pool.root, 0) == 0) << c.what << ": " << p;
        }
        EXPECT_FALSE(pool.Has("NugetLibs/X")) << c.what;
    }

    // A runtime entry that would leave the runtimes root is skipped.
    Pool pool;
    // The escaping runtime entry is logged and skipped, while the well-formed one beside it is
    // still written.
    WriteNupkg(pool.src, "Evil", "1.0",
               {ZipFile("runtimes/../../../escaped/native/x.so", "x"), ZipFile("runtimes/linux-x64/native/ok.so", "ok")});
    auto result = pool.Install({});
    EXPECT_EQ(pool.Read("runtimes/linux-x64/native/ok.so"), "ok");
    EXPECT_FALSE(fs::exists(pool.dir.Path() + "/escaped"));
    EXPECT_NE(std::find(pool.lines.begin(), pool.lines.end(),
                        "Skipped a runtime entry that escapes the runtimes pool: Evil 1.0 -> runtimes/../../../escaped/native/x.so"),
              pool.lines.end());
    // A blank source or an empty pool root is refused. nullptr expectations are allowed.
    EXPECT_THROW(NuGetPayloadLayout::InstallPayload(" ", pool.root, nullptr, {}, true), std::invalid_argument);
    EXPECT_THROW(NuGetPayloadLayout::InstallPayload(pool.src, "", nullptr, {}, true), std::invalid_argument);
}

TEST(NuGetPayloadLayout, CopiesSharedTreesAndHashesFiles)
{
    TempDir dir;
    fs::create_directories(dir / "Binaries/NugetLibs/Foo/1.0");
    fs::create_directories(dir / "Binaries/runtimes/linux-x64/native");
    std::ofstream(dir / "Binaries/NugetLibs/Foo/1.0/Foo.dll") << "foo";
    std::ofstream(dir / "Binaries/runtimes/linux-x64/native/libfoo.so") << "so";
    std::ofstream(dir / "Binaries/other.txt") << "not copied";
    // Only the NugetLibs and runtimes subtrees are copied. The absolute paths come back in the
    // order shown, and other.txt is left behind.
    auto written = NuGetPayloadLayout::CopySharedPayload(dir.Path() + "/Binaries", dir.Path() + "/Nugets");
    EXPECT_EQ(written, (std::vector<std::string>{fs::absolute(dir / "Nugets/NugetLibs/Foo/1.0/Foo.dll").string(),
                                                 fs::absolute(dir / "Nugets/runtimes/linux-x64/native/libfoo.so").string()}));
    EXPECT_EQ(ReadWholeFile(dir.Path() + "/Nugets/runtimes/linux-x64/native/libfoo.so"), "so");
    EXPECT_FALSE(fs::exists(dir / "Nugets/other.txt"));
    // A missing source yields an empty list. An empty source path throws.
    EXPECT_TRUE(NuGetPayloadLayout::CopySharedPayload(dir.Path() + "/none", dir.Path() + "/Nugets2").empty());
    EXPECT_THROW(NuGetPayloadLayout::CopySharedPayload("", "x"), std::invalid_argument);

    EXPECT_EQ(NuGetPayloadLayout::ComputeSha256(dir.Path() + "/Binaries/other.txt"),
              Setup::Crypto::Sha256Hex("not copied"));
}

// The pool is staged as hard links of the live pool; every write into the
// stage must make a new file, or the live pool would change with it.
TEST(NuGetPayloadLayout, WritesIntoAHardLinkedStageLeaveTheLivePoolUntouched)
{
    Pool pool;
    std::string live = pool.dir.Path() + "/live";
    const std::vector<std::string> files = {"NugetLibs/Foo/1.0/Foo.dll", "runtimes/linux-x64/native/libfoo.so",
                                            "NugetLibs/Acme/2.0/Acme.dll", "NugetPkgs/acme.2.0.nupkg"};
    for (auto& rel : files) {
        fs::create_directories(fs::path(live + "/" + rel).parent_path());
        std::ofstream(live + "/" + rel) << "live " << rel;
        fs::create_directories(fs::path(pool.root + "/" + rel).parent_path());
        // Each stage file starts as a hard link to a live file, sharing its inode.
        fs::create_hard_link(live + "/" + rel, pool.root + "/" + rel);
    }
    std::string binaries = pool.dir.Path() + "/Binaries";
    fs::create_directories(binaries + "/NugetLibs/Foo/1.0");
    fs::create_directories(binaries + "/runtimes/linux-x64/native");
    std::ofstream(binaries + "/NugetLibs/Foo/1.0/Foo.dll") << "new foo";
    std::ofstream(binaries + "/runtimes/linux-x64/native/libfoo.so") << "new so";
    WriteNupkg(pool.src, "Acme", "2.0", {ZipFile("lib/net8.0/Acme.dll", "new acme")}, "acme.2.0.nupkg");

    // Both the shared copy and the package install write into the linked stage.
    NuGetPayloadLayout::CopySharedPayload(binaries, pool.root);
    pool.Install({});

    for (auto& rel : files) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(ReadWholeFile(live + "/" + rel), "live " + rel);
        // A link count of 1 shows each stage file was replaced by a new file and not written
        // through the link. The live bytes stay untouched.
        EXPECT_EQ(fs::hard_link_count(live + "/" + rel), 1u);
        EXPECT_NE(pool.Read(rel), "live " + rel);
    }
    EXPECT_EQ(pool.Read("NugetLibs/Foo/1.0/Foo.dll"), "new foo");
    EXPECT_EQ(pool.Read("NugetLibs/Acme/2.0/Acme.dll"), "new acme");
}
