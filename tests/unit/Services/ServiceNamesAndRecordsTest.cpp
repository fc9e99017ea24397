/*
 * Checks naming rules and option records. It covers sanitizing an instance name and composing it,
 * with a hashed suffix when needed, into instance-scoped service names. It also checks the
 * defaults of InstallationOptions and the deploy options, their service-name fallbacks,
 * UninstallScope text, mode normalization and connection-string validation.
 */
#include <gtest/gtest.h>

#include "Setup.Core/Install/Framework/FrameworkOptions.h"
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Install/Uninstall/UninstallScope.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Setup.Core/Input/ModeDefaults.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"

using namespace Setup::Core::Install;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Input::ModeDefaults;
using Setup::Platform::Services::ServiceNameHelper;

// Only letters and digits of the basic plane survive; spaces, punctuation and path characters are
// removed, and an absent name gives an empty string.
TEST(ServiceNameHelper, SanitizesToBasicPlaneLettersAndDigits) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""},
        {"Default", "Default"},
        {"my-inst_1.a b", "myinst1ab"},
        {"Çağrı 2", "Çağrı2"},
        {"名前", "名前"},
        {"a\xF0\x9D\x90\x80" "b", "ab"},  // a letter beyond the basic plane is dropped
        {"e\xCC\x81", "e"},                // a combining mark is dropped
        {"x\xFFy\xC3", "xy"},              // invalid UTF-8 is dropped
        {"../../etc;rm -rf", "etcrmrf"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ServiceNameHelper::SanitizeWindowsServiceName(in), out);
}

TEST(ServiceNameHelper, ComposesUnitNames) {
    EXPECT_EQ(ServiceNameHelper::ComposeInstanceScopedName("Default", "ApplicationService"),
              "Orvantis.Default.ApplicationService");
    EXPECT_EQ(ServiceNameHelper::ComposeInstanceScopedName(std::nullopt, "WebPortal"), "Orvantis.Default.WebPortal");
    // "--" sanitizes to nothing, so the segment falls back to Default, as for an absent name.
    EXPECT_EQ(ServiceNameHelper::ComposeInstanceScopedName("--", "WebPortal"), "Orvantis.Default.WebPortal");
    // FNV-1a 32 of "a-b".
    EXPECT_EQ(ServiceNameHelper::StableFingerprint(""), "811C9DC5");
    auto fp = ServiceNameHelper::StableFingerprint("a-b");
    // "a-b" loses its dash in sanitizing; because the name changed, the fingerprint of the raw
    // name is appended. That is why "a-b" and "a_b", both "ab" once sanitized, still differ.
    EXPECT_EQ(ServiceNameHelper::ComposeInstanceScopedName("a-b", "UpdateService"), "Orvantis.ab-" + fp + ".UpdateService");
    EXPECT_NE(ServiceNameHelper::ComposeInstanceSegment("a-b"), ServiceNameHelper::ComposeInstanceSegment("a_b"));
    std::string s64(64, 'x'), s65(65, 'x');
    EXPECT_EQ(ServiceNameHelper::ComposeInstanceSegment(s64), s64);
    auto long65 = ServiceNameHelper::ComposeInstanceSegment(s65);
    // A 65-character name exceeds the 64 limit: 55 characters, a dash and the eight-digit
    // fingerprint add up to exactly 64.
    EXPECT_EQ(long65, std::string(55, 'x') + "-" + ServiceNameHelper::StableFingerprint(s65));
    EXPECT_EQ(long65.size(), 64u);
}

TEST(OptionRecords, DefaultsAndDeployOperations) {
    InstallationOptions o;
    EXPECT_TRUE(o.IsMainInstance);
    EXPECT_EQ(o.FederationStatus, "not-applicable");
    EXPECT_EQ(o.Mode, "prod");
    EXPECT_EQ(o.Environment, "Production");
    EXPECT_EQ(o.AppPort, 5005);
    EXPECT_EQ(o.WorkflowPort, 5006);
    EXPECT_EQ(o.MgmtPort, 5007);
    EXPECT_TRUE(o.AllowOfflineFallback);
    EXPECT_FALSE(o.Offline);
    EXPECT_EQ(o.WebServer, "nginx");
    EXPECT_EQ(o.PayloadPath, "./payload.zip");
    EXPECT_EQ(o.TemporalStorage, "Utc");
    EXPECT_FALSE(o.MainInstanceUrl.has_value());
    EXPECT_TRUE(o.BaseAppInstall.BaseAppInstallEnabled);
    EXPECT_EQ(o.Framework.InstallCategories,
              (std::vector<FrameworkCategoryKind>{FrameworkCategoryKind::Framework, FrameworkCategoryKind::ApplicationService,
                                                  FrameworkCategoryKind::WorkflowService, FrameworkCategoryKind::Web}));
    EXPECT_EQ(o.Framework.StoreApiPath, "/api/framework");
    EXPECT_EQ(o.Framework.MinimumVersion, "v0.00.0");
    EXPECT_EQ(o.Deploy.ServiceUser, "orvantis");
    EXPECT_EQ(o.Deploy.WebPortalHttpPort, 80);
    EXPECT_EQ(o.Deploy.WebPortalHttpsPort, 443);

    // Known names are trimmed and lowercased; an unknown or absent value gives an empty result
    // rather than a default.
    EXPECT_EQ(FrameworkDeployOptions::NormalizeWebServer(" NGINX "), "nginx");
    EXPECT_EQ(FrameworkDeployOptions::NormalizeWebServer("None"), "none");
    EXPECT_FALSE(FrameworkDeployOptions::NormalizeWebServer("apache"));
    EXPECT_FALSE(FrameworkDeployOptions::NormalizeWebServer(std::nullopt));
    FrameworkDeployOptions d;
    d.WebServer = "apache";
    EXPECT_FALSE(d.IsWebServerNone());
    EXPECT_EQ(d.ResolveApplicationServiceName(), "Orvantis.Default.ApplicationService");
    d.ApplicationServiceName = "Custom.App";
    // A blank custom name counts as unset and falls back to the composed default, while
    // "Custom.App" is used as given.
    d.WorkflowServiceName = "  ";
    EXPECT_EQ(d.ResolveApplicationServiceName(), "Custom.App");
    EXPECT_EQ(d.ResolveWorkflowServiceName(), "Orvantis.Default.WorkflowService");
    EXPECT_EQ(d.ResolveWebPortalServiceName(), "Orvantis.Default.WebPortal");

    // Combined flags print as their names joined by a comma and a space, while All and None print
    // as single names.
    EXPECT_EQ(ToString(UninstallScope::Services | UninstallScope::Files), "Services, Files");
    EXPECT_EQ(ToString(UninstallScope::All), "All");
    EXPECT_EQ(ToString(UninstallScope::None), "None");
}

TEST(ModeDefaults, NormalizesKnownNamesOnly) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, "prod"}, {"", "prod"},          {"  StAgInG ", "test"}, {"production", "prod"},
        {"DEV", "dev"},         {"development", "dev"}, {"test", "test"},       {"qa", std::nullopt},
    };
    // Names are trimmed and compared case-insensitively, with aliases such as staging to test.
    // Empty or absent means prod, and an unknown name like "qa" gives no value.
    for (const auto& [in, out] : cases) EXPECT_EQ(ModeDefaults::Normalize(in), out) << in.value_or("(none)");
    EXPECT_STREQ(ModeDefaults::Supported[0], "dev");
    EXPECT_STREQ(ModeDefaults::Supported[2], "prod");
}

TEST(InstanceProvisioner, ValidatesPostgreSqlConnectionStrings) {
    const std::string needsBoth = "a PostgreSQL connection needs both Host (or Server) and Database";
    // The cases show key names matched case-insensitively, blanks around parts tolerated and empty
    // segments skipped. An empty key or value does not count, and a Data Source key is refused
    // even alongside Host and Database.
    const std::pair<std::string, std::string> cases[] = {
        {"Host=db;Database=app;Username=u;Password=p", ""},
        {"server = db ; DATABASE = app", ""},
        {";;Host=db;;Database=app;", ""},
        {"   ", "the connection string is empty."},
        {"Host=db", needsBoth},
        {"Host=;Database=app", needsBoth},
        {"=db;Database=app", needsBoth},
        {"Host=db;Data Source=x.db;Database=app",
         "'Data Source=' is a SQLite/file connection; the platform database must be PostgreSQL (Host=...;Database=...)."},
    };
    for (const auto& [text, reason] : cases) {
        std::string got;
        bool ok = InstanceProvisioner::TryValidatePostgreSqlConnectionString(text, got);
        EXPECT_EQ(ok, reason.empty()) << text;
        // Only the expected prefix is compared, so extra detail may follow; for valid strings the
        // expected reason is empty and this check always holds.
        EXPECT_EQ(got.substr(0, reason.size()), reason) << text;
        // No reason may echo the password from the input.
        EXPECT_EQ(got.find("Password=p"), std::string::npos);
    }
}
