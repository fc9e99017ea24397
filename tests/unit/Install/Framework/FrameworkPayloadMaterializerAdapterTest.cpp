#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/FrameworkPayloadMaterializer.h"
#include "Support/Error.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Install::FrameworkManifestPayloadEntry;
using Setup::Core::Install::FrameworkManifestPayloadLayout;
using Setup::Core::Install::FrameworkPayloadMaterializer;

TEST(FrameworkPayloadMaterializerAdapterTest, RefusalsBecomeSetupError6WithTheirCause) {
    TempDir dir;
    FrameworkManifestPayloadLayout layout;
    FrameworkManifestPayloadEntry row;
    row.Id = "P";
    row.Version = "1";
    layout.Entries->push_back(row);
    try {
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
    EXPECT_EQ((*read->Entries)[0]->Target, "");
    std::ofstream(dir / "manifest.json", std::ios::trunc) << R"({"payloadLayout":"x"})";
    EXPECT_THROW(FrameworkPayloadMaterializer::ReadPayloadLayout((dir / "manifest.json").string()),
                 InstallationAbortedException);

    FrameworkManifestPayloadLayout noEntries;
    noEntries.Entries.reset();
    auto result = FrameworkPayloadMaterializer::Materialize("", (dir / "B").string(), noEntries);
    EXPECT_TRUE(result.NothingToMaterialize);
    EXPECT_FALSE(FrameworkPayloadMaterializer::ToShared(std::nullopt));
}
