// Consistency checks of a framework release before anything is deployed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/FrameworkInstaller.h"
#include "support/NupkgWriter.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace Setup::Core::Install;
using namespace Setup::Core::Errors;
using namespace TestSupport;
using Orvantis::Common::InstanceLayout::InstancePoolRouter;

namespace {

// The retry advice that ends each refusal message checked in this file.
const std::string kRetry =
    "The install body was refused before any binary or registration was written, but this run may already have left "
    "diagnostic and state files (Setup/instance-*.json, Logs/) under the install root, so retry with a DIFFERENT "
    "--install-dir rather than reusing this one.";

// Creates the missing parent folders and a one-byte file.
void Touch(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Runs body; returns its progress lines, or "ERROR " + message of a setup error 6.
std::vector<std::string> Outcome(const std::function<void(const Support::ProgressSink&)>& body)
{
    std::vector<std::string> lines;
    try {
        body([&](const std::string& l) { lines.push_back(l); });
    } catch (const InstallationAbortedException& e) {
        // Any abort must carry FrameworkUnavailable, and it replaces the lines collected so far
        // with a single line. Exceptions of other types are not caught here and fail the calling
        // test.
        EXPECT_EQ(e.ErrorCode(), SetupErrorCode::FrameworkUnavailable);
        return {std::string("ERROR ") + e.what()};
    }
    return lines;
}

// Every id gets version 1.0 and an empty hash, which is all the closure check needs.
Setup::Core::Serialization::List<FrameworkManifestNuGetPackage> Packages(const std::vector<std::string>& ids)
{
    Setup::Core::Serialization::List<FrameworkManifestNuGetPackage> out;
    for (auto& id : ids) out.push_back(FrameworkManifestNuGetPackage{id, "1.0", ""});
    return out;
}

}  // namespace

// Names that start with "Orvantis." or "OV_" are platform-owned, in any letter case. The bare
// word, "Orvantis_X", "OV-X", "OV" and the empty string are not.
TEST(FrameworkPayloadChecks, PlatformOwnedNames)
{
    for (auto* yes : {"Orvantis.Gate.dll", "orvantis.core", "OV_Portal", "ov_x"})
        EXPECT_TRUE(InstancePoolRouter::IsPlatformOwned(yes)) << yes;
    for (auto* no : {"Orvantis", "ZAD_Lib.dll", "Newtonsoft.Json.dll", "OV", "Orvantis_X", "OV-X", ""})
        EXPECT_FALSE(InstancePoolRouter::IsPlatformOwned(no)) << no;
    // Package ids follow a different rule: the bare "ORVANTIS" counts as owned.
    EXPECT_TRUE(FrameworkInstaller::IsOrvantisOwnedPackageId("ORVANTIS"));
    EXPECT_FALSE(FrameworkInstaller::IsOrvantisOwnedPackageId("ZAD_Helpers"));
    EXPECT_FALSE(FrameworkInstaller::IsOrvantisOwnedPackageId(""));
    // OV_ assemblies are platform-owned but are left out of the cross-channel comparison, which is
    // why OV_Widgets.dll never shows up in the coverage results.
    EXPECT_FALSE(FrameworkInstaller::IsCrossChannelComparable("OV_Widgets.dll"));
}

// Names are compared without their .dll suffix and without regard to letter case. Only the highest
// lib/ framework folder of the package counts. In the first case, Orvantis.Extra under net8.0 is
// ignored beside net10.0, which leaves Core and Gate, 2 matches. In "both sides", net8.0 is the
// highest folder, so Core and sub/Orvantis.Z count while A under net6.0 is dropped. That leaves A
// and B, sorted, on the flat side and Z on the package side.
TEST(FrameworkPayloadChecks, CoverageOfFlatBinariesAndEmbeddedPackages)
{
    const std::string prefix =
        "ERROR SETUP-E006: Framework package 9.1 is internally inconsistent: its flat Binaries/ listing and its embedded "
        "NuGet packages do not cover the same set of platform-owned assemblies. ";
    const std::string suffix =
        ". A pool assembled from a partial payload fails at assembly-resolution time instead, far from this cause. " + kRetry;
    struct Case {
        const char* what;
        std::vector<std::string> flat;
        std::vector<ZipFixtureEntry> package;
        std::vector<std::string> outcome;
    } cases[] = {
        {"both channels agree",
         {"Orvantis.Core.dll", "orvantis.gate.dll", "OV_Widgets.dll", "Newtonsoft.Json.dll"},
         {ZipFile("lib/net10.0/Orvantis.Core.dll", "c"), ZipFile("lib/net10.0/Orvantis.Gate.dll", "g"),
          ZipFile("lib/net8.0/Orvantis.Extra.dll", "folder not chosen")},
         {"Framework payload coverage verified for 9.1: 2 platform-owned assemblies present in BOTH Binaries/ and the 1 embedded NuGet package(s)."}},
        {"flat only",
         {"Orvantis.Core.dll", "Orvantis.Extra.dll"},
         {ZipFile("lib/net10.0/Orvantis.Core.dll", "c")},
         {prefix + "present in Binaries/ but carried by NO embedded package (1): Orvantis.Extra" + suffix}},
        {"both sides",
         {"Orvantis.Core.dll", "Orvantis.B.dll", "Orvantis.A.dll"},
         {ZipFile("lib/net8.0/Orvantis.Core.dll", "c"), ZipFile("lib/net8.0/sub/Orvantis.Z.dll", "z"),
          ZipFile("lib/net6.0/Orvantis.A.dll", "a")},
         {prefix + "present in Binaries/ but carried by NO embedded package (2): Orvantis.A, Orvantis.B; carried by an "
                   "embedded package but absent from Binaries/ (1): Orvantis.Z" + suffix}},
        {"packages-only layout",
         {"OV_Widgets.dll", "Foreign.dll"},
         {ZipFile("lib/net10.0/Orvantis.Core.dll", "c")},
         {"Framework payload carries no flat platform-owned assemblies under Binaries/ — packages-only layout, "
          "cross-channel coverage check skipped."}},
    };
    for (auto& c : cases) {
        TempDir dir;
        for (auto& f : c.flat) Touch(dir / ("Binaries/" + f));
        fs::create_directories(dir / "NuGetPackages");
        WriteNupkg(dir.Path() + "/NuGetPackages", "Orvantis.Framework", "9.1", c.package);
        auto outcome = Outcome([&](auto& sink) {
            FrameworkInstaller::VerifyPlatformAssemblyCoverage(dir.Path() + "/NuGetPackages", dir.Path() + "/Binaries",
                                                               "9.1", sink);
        });
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
    // No packages at all: nothing to compare, nothing reported.
    TempDir dir;
    Touch(dir / "Binaries/Orvantis.Core.dll");
    EXPECT_TRUE(Outcome([&](auto& sink) {
                    FrameworkInstaller::VerifyPlatformAssemblyCoverage(dir.Path() + "/none", dir.Path() + "/Binaries", "1", sink);
                }).empty());
}

// Only ids for which IsOrvantisOwnedPackageId is false count as foreign. In the third case, only
// ZAD_Helpers is counted, so OV_Widgets is treated as owned. The payload count adds files under
// NugetLibs to foreign flat assemblies: 40 in the first case and 1 in the second.
TEST(FrameworkPayloadChecks, ForeignClosureChannel)
{
    struct Case {
        const char* what;
        int nugetLibs;
        std::vector<std::string> flat;
        std::vector<std::string> ids;
        std::string outcome;
    } cases[] = {
        {"payload and packages", 40, {}, {"Orvantis.Core", "Newtonsoft.Json", "ZAD_Helpers", "Serilog"},
         "Third-party closure: from the payload (40 file(s) under Binaries/NugetLibs, Binaries/runtimes and the flat "
         "Binaries listing), plus 3 foreign package(s) from the NuGet channel."},
        {"flat foreign only", 0, {"Foreign.dll", "Orvantis.Core.dll"}, {"Orvantis"},
         "Third-party closure: from the payload (1 file(s) under Binaries/NugetLibs, Binaries/runtimes and the flat "
         "Binaries listing)."},
        {"NuGet channel", 0, {"Orvantis.Core.dll"}, {"Orvantis", "Orvantis.Core", "OV_Widgets", "ZAD_Helpers"},
         "Third-party closure: from the NuGet channel (1 foreign package(s) in manifest.packages[]). The payload carried "
         "no foreign tree — that is the expected shape since Categories:Framework:EmitForeignPayload was retired, not a "
         "defect."},
        {"no channel", 0, {"Orvantis.Core.dll"}, {"Orvantis", "Orvantis.Core", "OV_Widgets"},
         "ERROR SETUP-E006: Framework payload carries NO third-party closure in any channel: no Binaries/NugetLibs, no "
         "Binaries/runtimes, no foreign assembly in the flat Binaries listing, and every one of the 3 package(s) in "
         "manifest.packages[] is Orvantis-owned."},
    };
    for (auto& c : cases) {
        TempDir dir;
        // Spreads the files over four package folders, P0 to P3, each holding version 1.0, so the
        // count covers the files and not the folders.
        for (int i = 0; i < c.nugetLibs; ++i) Touch(dir / ("Binaries/NugetLibs/P" + std::to_string(i % 4) + "/1.0/f" + std::to_string(i) + ".dll"));
        for (auto& f : c.flat) Touch(dir / ("Binaries/" + f));
        auto outcome = Outcome([&](auto& sink) {
            FrameworkInstaller::ResolveForeignClosureChannel(dir.Path() + "/Binaries", Packages(c.ids), sink);
        });
        // Each outcome is a single line: either one information line or one refusal.
        ASSERT_EQ(outcome.size(), 1u) << c.what;
        // For refusals, the table holds only the start of the message; the remedy and the retry
        // advice are checked as a substring that follows it.
        if (c.outcome.rfind("ERROR", 0) == 0) {
            EXPECT_EQ(outcome[0].rfind(c.outcome, 0), 0u) << outcome[0];
            EXPECT_NE(outcome[0].find("Re-publish the framework with Categories:Framework:EmitForeignPayload=true, or "
                                      "with Categories:Framework:HostClosureAsPackages=true so the closure ships as "
                                      "packages. " + kRetry),
                      std::string::npos);
        } else {
            EXPECT_EQ(outcome[0], c.outcome) << c.what;
        }
    }
}

// Acme.A is declared twice, differing only in letter case, and the layout names acme.b in lower
// case. Lookup therefore ignores case, the result follows the order of the layout entries, and
// each result carries the manifest's record, as the "Acme.B" spelling shows.
TEST(FrameworkPayloadChecks, LayoutEntriesMustNameDeclaredPackages)
{
    FrameworkPackageManifest manifest;
    manifest.Packages = Setup::Core::Serialization::List<FrameworkManifestNuGetPackage>{
        FrameworkManifestNuGetPackage{"Acme.A", "1.0", "first"}, FrameworkManifestNuGetPackage{"ACME.A", "1.0", "second"},
        FrameworkManifestNuGetPackage{"Acme.B", "2.0", ""}};
    FrameworkManifestPayloadLayout layout;
    layout.Entries = Setup::Core::Serialization::List<FrameworkManifestPayloadEntry>{
        FrameworkManifestPayloadEntry{"acme.b", "2.0", "Web"}, FrameworkManifestPayloadEntry{"Acme.A", "1.0", ""}};
    auto resolved = FrameworkInstaller::ResolveLayoutPackages(manifest, layout);
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].Id, "Acme.B");
    EXPECT_EQ(resolved[1].Sha256, "first");  // the first package with a key wins

    // An empty target is shown as "(category root)". Each pass appends the undeclared Acme.C and
    // removes it afterwards, so the next pass starts from the two valid entries.
    for (auto [target, shown] : {std::pair<std::string, std::string>{"", "(category root)"}, {"Web", "Web"}}) {
        layout.Entries->push_back(FrameworkManifestPayloadEntry{"Acme.C", "3.0", target});
        try {
            FrameworkInstaller::ResolveLayoutPackages(manifest, layout);
            ADD_FAILURE() << "resolved";
        } catch (const InstallationAbortedException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "SETUP-E006: manifest.payloadLayout routes 'Acme.C' 3.0 to '" + shown +
                          "', but manifest.packages[] does not declare that id at that version, so its contents could "
                          "not be verified against anything. The two lists are emitted from the same source by the "
                          "producer — a disagreement between them means the release was built by a tool that no longer "
                          "matches this installer. " + kRetry);
        }
        layout.Entries->pop_back();
    }
}
