// Recording the Update Service in an install manifest.
#include <gtest/gtest.h>

#include "Setup.Core/Install/Manifest/UpdateServiceLayout.h"

using namespace Setup::Core::Install;
using Setup::Core::Serialization::List;
using Setup::Core::Serialization::StringArray;

namespace {

// kDir is the directory that ResolveDirectory(kRoot) is expected to give, and kUnit is the unit
// name expected for the instance "Default".
const std::string kRoot = "/opt/orvantis";
const std::string kDir = "/opt/orvantis/Services/Update Service";
const std::string kUnit = "Orvantis.Default.UpdateService";

// Builds the entry Record is expected to write: a systemd unit whose file is under
// /etc/systemd/system, with no plist path and Registered false unless another value is passed.
InstallManifestService Entry(const std::string& role, std::optional<bool> registered = false) {
    InstallManifestService s;
    s.Role = role;
    s.Name = kUnit;
    s.Kind = "systemd";
    s.UnitPath = "/etc/systemd/system/" + kUnit + ".service";
    s.Registered = registered;
    return s;
}

// A manifest that already holds everything Record needs, so Record on it reports no change: an
// application entry and an UpdateService entry, with kDir among the host directories.
InstallManifest Recorded() {
    InstallManifest m;
    m.Services = List<InstallManifestService>{Entry("ApplicationService"), Entry("UpdateService")};
    (*m.Services)[0]->Name = "Orvantis.Default.ApplicationService";
    m.Paths->HostDirs = StringArray{"/opt/orvantis/Web", kDir};
    return m;
}

}  // namespace

// ResolveDirectory puts the service directory under the given root, and with no root it gives the
// same directory as a relative path; SafeExists is expected to answer false for a path that does
// not exist.
TEST(UpdateServiceLayout, NamesAndDirectory) {
    EXPECT_EQ(UpdateServiceLayout::ResolveServiceName("Default"), kUnit);
    EXPECT_EQ(UpdateServiceLayout::ResolveDirectory(kRoot), kDir);
    EXPECT_EQ(UpdateServiceLayout::ResolveDirectory(std::nullopt), "Services/Update Service");
    EXPECT_EQ(UpdateServiceLayout::SafeExists("/nonexistent/x"), false);
}

// Each case changes a fresh copy of Recorded(), expects Record's return value to be true exactly
// when it had to change the manifest, and then runs the case's check, if it has one.
TEST(UpdateServiceLayout, RecordBringsTheEntryInLine) {
    struct Case {
        const char* name;
        std::function<void(InstallManifest&)> change;
        bool changed;
        std::function<void(const InstallManifest&)> check;
    };
    const std::vector<Case> cases = {
        {"already recorded", [](InstallManifest&) {}, false, nullptr},
        {"directory with a trailing slash counts", [](InstallManifest& m) { (*m.Paths->HostDirs)[1] = kDir + "/"; },
         false, nullptr},
        {"directory in other letter case does not",
         [](InstallManifest& m) { (*m.Paths->HostDirs)[1] = "/opt/orvantis/services/update service"; }, true,
         [](const InstallManifest& m) {
             // The directory written in other letter case is not taken as a match, so kDir is
             // appended as a third entry and the mismatched one is left in place.
             EXPECT_EQ(m.Paths->HostDirs->size(), 3u);
             EXPECT_EQ(m.Paths->HostDirs->back(), kDir);
         }},
        {"missing entry is appended", [](InstallManifest& m) { m.Services->pop_back(); }, true,
         [](const InstallManifest& m) {
             ASSERT_EQ(m.Services->size(), 2u);
             EXPECT_EQ((*m.Services)[0]->Role, "ApplicationService");
             // The appended entry comes after the application entry and is the same as
             // Entry("UpdateService", false).
             EXPECT_EQ(m.Services->back(), Entry("UpdateService", false));
         }},
        {"no services at all", [](InstallManifest& m) { m.Services.reset(); }, true,
         [](const InstallManifest& m) { EXPECT_EQ(*m.Services, List<InstallManifestService>{Entry("UpdateService")}); }},
        {"role in lower case and a plist path",
         [](InstallManifest& m) {
             // The role is matched whatever its letter case; Record then rewrites the entry so the
             // whole entry equals Entry("UpdateService"), with the role spelled out and the plist
             // path cleared.
             m.Services->back()->Role = "updateservice";
             m.Services->back()->LaunchdPlistPath = "/Library/x.plist";
         },
         true, [](const InstallManifest& m) { EXPECT_EQ(m.Services->back(), Entry("UpdateService")); }},
        {"registered stays true without the unit file",
         [](InstallManifest& m) { m.Services->back()->Registered = true; }, false,
         [](const InstallManifest& m) { EXPECT_EQ(m.Services->back()->Registered, true); }},
        {"no paths", [](InstallManifest& m) { m.Paths.reset(); }, true,
         [](const InstallManifest& m) {
             // With no paths at all, Record makes a paths object whose host directories hold only
             // kDir.
             InstallManifestPaths expected;
             expected.HostDirs = StringArray{kDir};
             EXPECT_EQ(m.Paths, expected);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Recorded();
        c.change(m);
        EXPECT_EQ(UpdateServiceLayout::Record(&m, kRoot, "Default"), c.changed);
        if (c.check) c.check(m);
    }

    // A blank root makes Record refuse: it returns false and leaves the manifest exactly as it
    // was, even though the UpdateService entry is missing. A null manifest also gives false.
    auto m = Recorded();
    m.Services->pop_back();
    const auto untouched = m;
    EXPECT_FALSE(UpdateServiceLayout::Record(&m, " ", "Default"));
    EXPECT_EQ(m, untouched);
    EXPECT_FALSE(UpdateServiceLayout::Record(nullptr, kRoot, "Default"));
}
