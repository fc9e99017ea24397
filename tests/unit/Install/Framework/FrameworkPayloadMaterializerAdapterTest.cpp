/*
 * Checks the setup-side wrapper that unpacks the packages named by a manifest's payload layout
 * into the binaries folder. Failures of the shared materializer become setup error 6, either
 * keeping the original exception as Inner or naming the file and the system reason.
 * ReadPayloadLayout parses a manifest's payloadLayout, defaulting a missing target to empty and
 * turning a malformed value into a setup error. A layout with no entries reports
 * NothingToMaterialize, and ToShared maps an absent layout to an empty result.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/FrameworkPayloadMaterializer.h"
#include "Support/Error.h"
#include "support/TempDir.h"
#include "support/ZipWriter.h"

namespace fs = std::filesystem;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Install::FrameworkManifestPayloadEntry;
using Setup::Core::Install::FrameworkManifestPayloadLayout;
using Setup::Core::Install::FrameworkPayloadMaterializer;

namespace {
// A layout that routes package P 1 into the binaries root.
FrameworkManifestPayloadLayout OnePackage() {
    FrameworkManifestPayloadLayout layout;
    FrameworkManifestPayloadEntry row;
    row.Id = "P";
    row.Version = "1";
    // Entries is pushed to directly, so a default layout holds an empty list; a later test resets
    // it to make it absent.
    layout.Entries->push_back(row);
    return layout;
}
}  // namespace

TEST(FrameworkPayloadMaterializerAdapterTest, RefusalsBecomeSetupError6WithTheirCause) {
    TempDir dir;
    const auto layout = OnePackage();
    try {
        // A packages folder that does not exist is refused, with the shared
        // FrameworkPayloadException kept as the inner cause.
        FrameworkPayloadMaterializer::Materialize((dir / "none").string(), (dir / "Binaries").string(), layout);
        FAIL() << "no refusal";
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(static_cast<int>(e.ErrorCode()), 6);
        EXPECT_EQ(std::string(e.what()).rfind("SETUP-E006: Payload layout declares 1 package(s) to unpack", 0), 0u);
        ASSERT_TRUE(e.Inner());
        try {
            std::rethrow_exception(e.Inner());
        } catch (const Orvantis::Common::InstanceLayout::FrameworkPayloadException&) {
        }
    }
    EXPECT_THROW(FrameworkPayloadMaterializer::Materialize("", "", layout), std::invalid_argument);

    std::ofstream(dir / "manifest.json") << R"({"payloadLayout":{"schemaVersion":1,"entries":[{"id":"A","version":"2"}]}})";
    auto read = FrameworkPayloadMaterializer::ReadPayloadLayout((dir / "manifest.json").string());
    ASSERT_TRUE(read && read->Entries && read->Entries->size() == 1u);
    EXPECT_EQ((*read->Entries)[0]->Id, "A");
    // An entry without a target reads back with an empty Target.
    EXPECT_EQ((*read->Entries)[0]->Target, "");
    std::ofstream(dir / "manifest.json", std::ios::trunc) << R"({"payloadLayout":"x"})";
    EXPECT_THROW(FrameworkPayloadMaterializer::ReadPayloadLayout((dir / "manifest.json").string()),
                 InstallationAbortedException);

    FrameworkManifestPayloadLayout noEntries;
    noEntries.Entries.reset();
    // With no entries, nothing is touched, and the empty source path is not rejected, unlike at
    // the empty-path call above.
    auto result = FrameworkPayloadMaterializer::Materialize("", (dir / "B").string(), noEntries);
    EXPECT_TRUE(result.NothingToMaterialize);
    EXPECT_FALSE(FrameworkPayloadMaterializer::ToShared(std::nullopt));
}

// A write that fails part-way (here a full disk: the binaries root is a
// small file system of this test's own mount namespace) is setup error 6
// naming the file it was for and the reason, like the pool expansion's.
TEST(FrameworkPayloadMaterializerAdapterTest, AFullDiskNamesTheFileAndTheCode) {
    TempDir dir;
    fs::create_directories(dir / "pkgs");
    // small.dll fits on the 64 KiB file system mounted below; big.dll, at 256 KiB, cannot.
    TestSupport::WriteZip((dir / "pkgs/P.1.nupkg").string(),
                          {TestSupport::ZipFile("lib/net10.0/small.dll", "s"),
                           TestSupport::ZipFile("lib/net10.0/big.dll", std::string(256 * 1024, 'x'))});
    const auto binaries = dir / "Binaries";
    fs::create_directories(binaries);
    // Mounting needs mount privileges; without them the test stops here.
    ASSERT_EQ(::mount("tmpfs", binaries.c_str(), "tmpfs", 0, "size=64k"), 0) << "cannot mount a small file system";
    // Detaches the mount when the test ends, including when an assertion returns early.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{binaries};
    const auto layout = OnePackage();
    try {
        FrameworkPayloadMaterializer::Materialize((dir / "pkgs").string(), binaries.string(), layout);
        FAIL() << "a full disk went unnoticed";
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(static_cast<int>(e.ErrorCode()), 6);
        // The message names big.dll directly under the binaries root, because the lib/net10.0
        // folders are not kept in the output path.
        EXPECT_EQ(std::string(e.what()), "SETUP-E006: Payload layout materialization cannot write '" +
                                             (binaries / "big.dll").string() + "': No space left on device");
    }
}
