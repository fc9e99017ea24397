// The installer's entry to package expansion: manifest records as
// expectations, setup error 6 for refusals, the closing summary line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/FrameworkNuGetPayloadInstaller.h"
#include "support/NupkgWriter.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace Setup::Core::Install;
using namespace Setup::Core::Errors;
using namespace TestSupport;

namespace {
// Copies each record into the list type that Install takes as its optional package declarations;
// as the hash-mismatch case below shows, the third field is the expected hash of that package.
Setup::Core::Serialization::List<FrameworkManifestNuGetPackage> Declared(std::initializer_list<FrameworkManifestNuGetPackage> list)
{
    Setup::Core::Serialization::List<FrameworkManifestNuGetPackage> out;
    for (auto& p : list) out.push_back(p);
    return out;
}
}  // namespace

// Each case sets whether runtime assets are counted (Install's last argument) and whether the
// Native package carries runtimes/ entries. In the first case, Orvantis.Core has a lib/ assembly
// and Native has none, which gives "1 with, 1 without". The two RIDs are listed as linux-arm64,
// linux-x64, sorted rather than in the order the archive wrote them.
TEST(FrameworkNuGetPayloadInstaller, ReportsTheSummaryOnlyWithASinkAndRuntimeAssets)
{
    struct Case {
        bool runtimes;
        bool withRids;
        // Without runtime counting, the last line must not start with the summary prefix at all.
        std::string summary;  // empty: no summary line
    } cases[] = {
        {true, true, "Framework NuGet payload: 1 package(s) with managed libraries, 1 without, 2 runtime file(s) across 2 RID(s): linux-arm64, linux-x64."},
        {true, false, "Framework NuGet payload: 1 package(s) with managed libraries, 1 without, 0 runtime file(s) across 0 RID(s)."},
        {false, true, ""},
    };
    for (auto& c : cases) {
        TempDir dir;
        std::string src = dir.Path() + "/NuGetPackages";
        fs::create_directories(src);
        WriteNupkg(src, "Orvantis.Core", "1.0", {ZipFile("lib/net10.0/Orvantis.Core.dll", "c")});
        std::vector<ZipFixtureEntry> assets;
        // Without RIDs, Native is an archive with no entries, which still counts as a package
        // without managed libraries.
        if (c.withRids)
            assets = {ZipFile("runtimes/linux-x64/native/a.so", "a"), ZipFile("runtimes/linux-arm64/native/a.so", "a")};
        WriteNupkg(src, "Native", "2.0", assets);
        std::vector<std::string> lines;
        // No declared packages are passed, so no hash is compared.
        FrameworkNuGetPayloadInstaller::Install(src, dir.Path() + "/Nugets", std::nullopt,
                                                [&](const std::string& l) { lines.push_back(l); }, c.runtimes);
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 is a starts-with test.
        if (c.summary.empty())
            EXPECT_EQ(lines.back().rfind("Framework NuGet payload:", 0), std::string::npos) << lines.back();
        else
            EXPECT_EQ(lines.back(), c.summary);
        // Absent sink: nothing to report, same pool.
        FrameworkNuGetPayloadInstaller::Install(src, dir.Path() + "/Nugets2", std::nullopt, {}, c.runtimes);
        EXPECT_TRUE(fs::exists(dir.Path() + "/Nugets2/NugetLibs/Orvantis.Core/1.0/Orvantis.Core.dll"));
    }
}

TEST(FrameworkNuGetPayloadInstaller, RefusalsBecomeSetupError6AndOtherErrorsPassThrough)
{
    TempDir dir;
    std::string src = dir.Path() + "/NuGetPackages";
    fs::create_directories(src);
    // The identity "../x" would climb out of NugetLibs; the archive is named x.nupkg so the
    // message can be checked against that path.
    WriteNupkg(src, "../x", "1.0", {ZipFile("lib/net8.0/x.dll", "x")}, "x.nupkg");
    std::string nugets = dir.Path() + "/pool/Nugets";
    try {
        // The declaration matches the archive's id and version, so the refusal comes from the
        // identity check, not from the declaration.
        FrameworkNuGetPayloadInstaller::Install(src, nugets, Declared({{"../x", "1.0", ""}}), {}, true);
        FAIL() << "installed";
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(e.ErrorCode(), SetupErrorCode::FrameworkUnavailable);
        EXPECT_EQ(std::string(e.what()), "SETUP-E006: NuGet package identity cannot name a pool folder: " + src + "/x.nupkg");
    }
    // Nothing may appear beside or inside the pool, and NugetLibs exists but is left empty, so the
    // refusal comes before any file is written.
    EXPECT_FALSE(fs::exists(dir.Path() + "/pool/x"));
    EXPECT_FALSE(fs::exists(dir.Path() + "/pool/Nugets/x"));
    EXPECT_TRUE(fs::is_empty(nugets + "/NugetLibs"));

    fs::remove(src + "/x.nupkg");
    // Package A has no entries, and the declared hash "00" cannot match it.
    WriteNupkg(src, "A", "1.0", {});
    try {
        FrameworkNuGetPayloadInstaller::Install(src, nugets, Declared({{"A", "1.0", "00"}}), {}, true);
        FAIL() << "installed";
    } catch (const InstallationAbortedException& e) {
        EXPECT_STREQ(e.what(), "SETUP-E006: NuGet package hash mismatch for 'A 1.0'.");
    }
    // A damaged archive is not a payload refusal.
    std::ofstream(src + "/A.1.0.nupkg") << "not a zip";
    EXPECT_THROW(FrameworkNuGetPayloadInstaller::Install(src, nugets, std::nullopt, {}, true), std::runtime_error);
    // EXPECT_THROW alone would also pass for a setup error that is a std::runtime_error, so this
    // call checks that the failure is not reported as a setup error.
    try {
        FrameworkNuGetPayloadInstaller::Install(src, nugets, std::nullopt, {}, true);
    } catch (const InstallationAbortedException&) {
        ADD_FAILURE() << "a damaged archive became a setup error";
    } catch (const std::exception&) {
    }
    // An empty source path is an argument error, not a setup error.
    EXPECT_THROW(FrameworkNuGetPayloadInstaller::Install("", nugets, std::nullopt, {}, true), std::invalid_argument);
}
