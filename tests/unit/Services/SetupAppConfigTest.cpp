#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Setup.Core/Services/SetupAppConfig.h"

using Setup::Core::Install::FrameworkCategoryKind;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::SetupAppConfig;

namespace {
class SetupAppConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/setupcfg-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        path_ = dir_ + "/appsettings.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    InstallationOptions Apply(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
        InstallationOptions o;
        SetupAppConfig::Apply(o, path_);
        return o;
    }

    std::string dir_, path_;
};
}  // namespace

TEST_F(SetupAppConfigTest, AppliesEveryKeyOfTheRightKind) {
    auto o = Apply(R"({
      "Framework": {"StoreBaseUrl": "https://store.example", "StoreApiPath": "/x", "MinimumVersion": "v1.00.0",
                    "FeedBaseUrl": "f", "AnonymousFeedBaseUrl": "a", "FeedApiKey": "k", "BearerToken": "t",
                    "InstallCategories": ["web", "1", 7.5, "other"], "ExtractWorkers": 8,
                    "ExtractMaxTotalBytes": 68719476736, "ExtractMaxEntryBytes": 1048576, "ExtractMaxEntries": 50},
      "Offline": {"AllowFallback": false, "PayloadPath": "/srv/payload.zip"},
      "Seed": {"Root": "/srv/seed"},
      "SetupCrypto": {"UseVault": true, "VaultToken": "   ", "StorePublicKeyBase64": "KEY",
                      "FallbackFrameworkBearerToken": "fb", "StoreSpkiPinBase64": "PIN"},
      "Deploy": {"ApplicationServiceName": "App.Unit", "WebPortalHttpPort": 8080, "WebPortalHttpsPort": null,
                 "EnableIis": true, "WebServer": " NONE ", "ServiceUser": "  svc  ",
                 "UpdateServicePortStart": 7000, "MainInstanceUrl": "  https://main.example  "},
      "Mode": {"Type": "Development", "IsMain": false},
      "Other": 1
    })");
    EXPECT_EQ(o.Framework.StoreBaseUrl, "https://store.example");
    EXPECT_EQ(o.Framework.StoreApiPath, "/x");
    EXPECT_EQ(o.Framework.MinimumVersion, "v1.00.0");
    EXPECT_EQ(o.Framework.FeedApiKey, "k");
    EXPECT_EQ(o.Framework.BearerToken, "t");
    EXPECT_EQ(o.Framework.InstallCategories,
              (std::vector<FrameworkCategoryKind>{FrameworkCategoryKind::Web, FrameworkCategoryKind::ApplicationService}));
    EXPECT_EQ(o.Framework.Extraction.Workers, 8u);
    EXPECT_EQ(o.Framework.Extraction.MaxTotalBytes, 64ull << 30);
    EXPECT_EQ(o.Framework.Extraction.MaxEntryBytes, 1ull << 20);
    EXPECT_EQ(o.Framework.Extraction.MaxEntries, 50u);
    EXPECT_FALSE(o.AllowOfflineFallback);
    EXPECT_EQ(o.PayloadPath, "/srv/payload.zip");
    EXPECT_EQ(o.SeedRoot, "/srv/seed");
    EXPECT_TRUE(o.SetupCrypto.UseVault);
    EXPECT_EQ(o.SetupCrypto.VaultToken, "");  // blank is skipped
    EXPECT_EQ(o.SetupCrypto.StorePublicKeyBase64, "KEY");
    EXPECT_EQ(o.SetupCrypto.FallbackFrameworkBearerToken, "fb");
    EXPECT_EQ(o.SetupCrypto.StoreSpkiPinBase64, "PIN");
    EXPECT_EQ(o.Deploy.ApplicationServiceName, "App.Unit");
    EXPECT_EQ(o.Deploy.WebPortalHttpPort, 8080);
    EXPECT_FALSE(o.Deploy.WebPortalHttpsPort.has_value());
    EXPECT_TRUE(o.Deploy.EnableIis);
    EXPECT_EQ(o.WebServer, "none");
    EXPECT_EQ(o.Deploy.ServiceUser, "svc");
    EXPECT_EQ(o.Deploy.UpdateServicePortStart, 7000);
    EXPECT_EQ(o.MainInstanceUrl, "  https://main.example  ");
    EXPECT_EQ(o.Mode, "Development");
    EXPECT_FALSE(o.IsMainInstance);
}

TEST_F(SetupAppConfigTest, SkipsKeysOfTheWrongKindAndKeepsTargets) {
    auto o = Apply(R"({
      "Framework": {"StoreApiPath": 5, "InstallCategories": ["nothing", 2], "ExtractWorkers": 0,
                    "ExtractMaxTotalBytes": -1, "ExtractMaxEntryBytes": "1", "ExtractMaxEntries": 2.5},
      "Offline": "yes",
      "Seed": {"Root": null},
      "Deploy": {"WebPortalHttpPort": "81", "EnableIis": "true", "WebServer": "apache", "ServiceUser": "   ",
                 "UpdateServicePortStart": 1e12, "MainInstanceUrl": " ", "storebaseurl": "x"},
      "Mode": 3
    })");
    InstallationOptions fresh;
    EXPECT_EQ(o.Framework.StoreApiPath, fresh.Framework.StoreApiPath);
    EXPECT_EQ(o.Framework.InstallCategories, fresh.Framework.InstallCategories);
    EXPECT_EQ(o.Framework.Extraction.Workers, fresh.Framework.Extraction.Workers);
    EXPECT_EQ(o.Framework.Extraction.MaxTotalBytes, fresh.Framework.Extraction.MaxTotalBytes);
    EXPECT_EQ(o.Framework.Extraction.MaxEntryBytes, fresh.Framework.Extraction.MaxEntryBytes);
    EXPECT_EQ(o.Framework.Extraction.MaxEntries, fresh.Framework.Extraction.MaxEntries);
    EXPECT_EQ(o.Deploy.WebPortalHttpPort, 80);
    EXPECT_EQ(o.Deploy.WebPortalHttpsPort, 443);  // absent key leaves it
    EXPECT_FALSE(o.Deploy.EnableIis);
    EXPECT_EQ(o.WebServer, "nginx");
    EXPECT_EQ(o.Deploy.ServiceUser, "orvantis");
    EXPECT_FALSE(o.Deploy.UpdateServicePortStart.has_value());
    EXPECT_FALSE(o.MainInstanceUrl.has_value());
    EXPECT_EQ(o.Mode, "prod");

    auto s = Apply(R"({"Mode": "Development", "Deploy": {"WebPortalHttpsPort": "443"}})");
    EXPECT_EQ(s.Mode, "Development");
    EXPECT_FALSE(s.Deploy.WebPortalHttpsPort.has_value());  // any non-number clears
}

TEST_F(SetupAppConfigTest, IgnoresFilesThatAreNotStrictJson) {
    const char* texts[] = {
        R"({"Seed": {"Root": "/a"}, // comment
            "Mode": "dev"})",
        R"({"Seed": {"Root": "/a"}, "Mode": "dev",})",
        R"({"Seed": {"Root": "/a"})",
        "",
        "{\"Seed\": {\"Root\": \"\xFF\"}}",
    };
    for (const char* text : texts) {
        auto o = Apply(text);
        EXPECT_EQ(o.SeedRoot, "") << text;
        EXPECT_EQ(o.Mode, "prod") << text;
    }
    // 64 levels are read, 65 are not.
    auto nest = [](int depth) {
        std::string t = "{\"Seed\": {\"Root\": \"/deep\"}, \"X\": ";
        for (int i = 0; i < depth - 1; ++i) t += "[";
        for (int i = 0; i < depth - 1; ++i) t += "]";
        return t + "}";
    };
    EXPECT_EQ(Apply(nest(64)).SeedRoot, "/deep");
    EXPECT_EQ(Apply(nest(65)).SeedRoot, "");
    // Missing file, blank path, a directory.
    InstallationOptions o;
    SetupAppConfig::Apply(o, dir_ + "/none.json");
    SetupAppConfig::Apply(o, std::string("  "));
    SetupAppConfig::Apply(o, std::nullopt);
    SetupAppConfig::Apply(o, dir_);
    EXPECT_EQ(o.SeedRoot, "");
    EXPECT_THROW(SetupAppConfig::Apply(nullptr, path_), std::invalid_argument);
}

TEST_F(SetupAppConfigTest, FailsOnANonObjectOrAPortBeyondInt32) {
    const char* texts[] = {
        "[1, 2]",
        "\"text\"",
        R"({"Deploy": {"WebPortalHttpPort": 80.5}})",
        R"({"Deploy": {"WebPortalHttpPort": 4294967296}})",
        R"({"Deploy": {"WebPortalHttpsPort": -2147483649}})",
    };
    for (const char* text : texts) {
        std::ofstream(path_, std::ios::binary) << text;
        InstallationOptions o;
        EXPECT_THROW(SetupAppConfig::Apply(o, path_), std::runtime_error) << text;
    }
    // A negative port that fits passes here; the install command range-checks it.
    EXPECT_EQ(Apply(R"({"Deploy": {"WebPortalHttpPort": -1}})").Deploy.WebPortalHttpPort, -1);
}

TEST_F(SetupAppConfigTest, LastDuplicateNameWins) {
    auto o = Apply(R"({"Seed": {"Root": "/first", "Root": "/second"}, "Mode": "a", "Mode": "b"})");
    EXPECT_EQ(o.SeedRoot, "/second");
    EXPECT_EQ(o.Mode, "b");
}
