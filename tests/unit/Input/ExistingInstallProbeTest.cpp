#include "Setup.Core/Input/ExistingInstallProbe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "support/TempDir.h"

using Setup::Core::Input::ExistingInstall;
using Setup::Core::Input::ExistingInstallProbe;
using Setup::Core::Install::InstanceUninstaller;

namespace {
namespace fs = std::filesystem;

const ExistingInstallProbe::ServiceLookup NoUnits = [](const std::string&) { return false; };

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
}  // namespace

TEST(ExistingInstallProbe, UnitNamesInRoleOrder) {
    EXPECT_EQ(InstanceUninstaller::ResolveServiceNames("Default"),
              (std::vector<std::string>{"Orvantis.Default.ApplicationService", "Orvantis.Default.WorkflowService",
                                        "Orvantis.Default.WebPortal", "Orvantis.Default.UpdateService"}));
}

TEST(ExistingInstallProbe, NothingFoundOrNoName) {
    TempDir root;
    EXPECT_FALSE(ExistingInstallProbe::Detect(root.Path(), "Default", NoUnits));
    EXPECT_FALSE(ExistingInstallProbe::Detect(root.Path(), "  ", [](const std::string&) { return true; }));
    EXPECT_FALSE(ExistingInstallProbe::Detect(root.Path(), std::nullopt, NoUnits));
}

TEST(ExistingInstallProbe, ManifestFindings) {
    TempDir root;
    const auto manifest = root / "Setup" / "instance-Default.json";
    struct Case {
        std::string text;
        std::optional<std::string> status;
        int app, workflow, management;
        std::optional<std::string> instanceDir;
        std::string describe;
    };
    const std::string m = manifest.string();
    const std::string conventional = (root / "Apps" / "Instance" / "Default").string();
    fs::create_directories(conventional);
    const std::vector<Case> cases = {
        {R"({"status":"complete","ports":{"app":6005,"workflow":6006,"management":6007},"paths":{"instanceDir":"/srv/x"}})",
         "complete", 6005, 6006, 6007, "/srv/x",
         "Existing install 'Default': manifest=" + m + " (status=complete); dir=/srv/x; ports=6005/6006/6007"},
        // Not JSON: still found, nothing read; the directory test fills the dir.
        {"{not json", std::nullopt, 0, 0, 0, conventional,
         "Existing install 'Default': manifest=" + m + "; dir=" + conventional},
        // No "paths": the directory test; ports of the wrong kind count as 0.
        {R"({"status":"partial","ports":{"app":"6005","workflow":6006.5,"management":4294967296}})", "partial", 0, 0,
         0, conventional, "Existing install 'Default': manifest=" + m + " (status=partial); dir=" + conventional},
        // An empty instanceDir is a value; comments are not strict JSON.
        {R"({"paths":{"instanceDir":""},"ports":{"app":7005}})", std::nullopt, 7005, 0, 0, "",
         "Existing install 'Default': manifest=" + m + "; dir=; ports=7005/0/0"},
        {"// c\n{\"status\":\"complete\"}", std::nullopt, 0, 0, 0, conventional,
         "Existing install 'Default': manifest=" + m + "; dir=" + conventional},
    };
    for (const auto& c : cases) {
        Write(manifest, c.text);
        auto found = ExistingInstallProbe::Detect(root.Path(), "Default", NoUnits);
        ASSERT_TRUE(found) << c.text;
        EXPECT_EQ(found->ManifestPath, m);
        EXPECT_EQ(found->Status, c.status) << c.text;
        EXPECT_EQ(found->AppPort, c.app) << c.text;
        EXPECT_EQ(found->WorkflowPort, c.workflow) << c.text;
        EXPECT_EQ(found->ManagementPort, c.management) << c.text;
        EXPECT_EQ(found->InstanceDir, c.instanceDir) << c.text;
        EXPECT_EQ(found->Describe(), c.describe);
    }
}

TEST(ExistingInstallProbe, DirectoryOnlyServicesOnlyAndSanitisedManifestName) {
    TempDir root;
    // A leftover directory alone.
    fs::create_directories(root / "Apps" / "Instance" / "Old");
    auto leftover = ExistingInstallProbe::Detect(root.Path(), "Old", NoUnits);
    ASSERT_TRUE(leftover);
    EXPECT_EQ(*leftover, (ExistingInstall{"Old", root.Path(), std::nullopt, {},
                                          (root / "Apps" / "Instance" / "Old").string(), 0, 0, 0, std::nullopt}));
    EXPECT_EQ(leftover->Describe(), "Existing install 'Old': dir=" + (root / "Apps" / "Instance" / "Old").string());

    // A name with a blank: manifest of the sanitised name, directory of the name as given.
    Write(root / "Setup" / "instance-EastWing.json", "{}");
    fs::create_directories(root / "Apps" / "Instance" / "East Wing");
    auto spaced = ExistingInstallProbe::Detect(root.Path(), "East Wing", NoUnits);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->ManifestPath, (root / "Setup" / "instance-EastWing.json").string());
    EXPECT_EQ(spaced->InstanceDir, (root / "Apps" / "Instance" / "East Wing").string());
    EXPECT_EQ(spaced->Describe(), "Existing install 'East Wing': manifest=" + *spaced->ManifestPath +
                                      "; dir=" + *spaced->InstanceDir);

    // A blank root: only units count; a failing query skips that unit.
    std::vector<std::string> asked;
    auto units = ExistingInstallProbe::Detect(std::nullopt, "Default", [&](const std::string& unit) {
        asked.push_back(unit);
        if (unit == "Orvantis.Default.WorkflowService") throw std::runtime_error("query failed");
        return unit != "Orvantis.Default.WebPortal";
    });
    ASSERT_TRUE(units);
    EXPECT_EQ(asked, InstanceUninstaller::ResolveServiceNames("Default"));
    EXPECT_EQ(units->InstallDir, "");
    EXPECT_TRUE(units->ServicesRegistered());
    EXPECT_EQ(units->Describe(),
              "Existing install 'Default': services=Orvantis.Default.ApplicationService, Orvantis.Default.UpdateService");
    EXPECT_FALSE(ExistingInstallProbe::Detect("", "Default", NoUnits));
}

// Two looks at the same manifest agree; a manifest written again between them
// (renamed into place, even with the same content, as another run's install
// of the instance does) makes them differ.
TEST(ExistingInstallProbe, AManifestWrittenAgainIsNotTheSame) {
    TempDir root;
    const auto manifest = root / "Setup" / "instance-Default.json";
    const std::string text = R"({"status":"complete","ports":{"app":6005,"workflow":6006,"management":6007}})";
    Write(manifest, text);
    const auto first = ExistingInstallProbe::Detect(root.Path(), "Default", NoUnits);
    ASSERT_TRUE(first && first->ManifestFile);
    EXPECT_EQ(ExistingInstallProbe::Detect(root.Path(), "Default", NoUnits), first);

    const auto written = root / "Setup" / "instance-Default.json.tmp";
    Write(written, text);
    fs::rename(written, manifest);
    EXPECT_NE(ExistingInstallProbe::Detect(root.Path(), "Default", NoUnits), first);
}
