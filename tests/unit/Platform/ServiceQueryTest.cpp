/*
 * Tests whether ServiceQuery::ServiceExists finds a unit by its unit file or by the service
 * manager's listing, inside a sandbox namespace. In the sandbox, systemctl logs each call to
 * calls.log under SETUP_FAKE_STATE, and a fail-list-unit-files file there makes its listing fail.
 * While a SharedListing is in scope, one listing answers every question until Forget.
 */
#include "Setup.Platform/Services/ServiceQuery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/Sandbox.h"
#include "support/TempDir.h"

using Setup::Platform::Services::ServiceQuery;

TEST(ServiceQuery, UnitFileOrServiceManagerListing) {
    TestSupport::Sandbox sb;
    sb.WriteFile("/etc/systemd/system/Orvantis.A.ApplicationService.service", "[Service]\n");
    sb.RunInNamespace([] {
        // Known only to the service manager's listing (vendor directory).
        std::ofstream("/usr/lib/systemd/system/Orvantis.B.WebPortal.service") << "[Service]\n";
        EXPECT_TRUE(ServiceQuery::ServiceExists("Orvantis.A.ApplicationService"));
        EXPECT_TRUE(ServiceQuery::ServiceExists("Orvantis.B.WebPortal"));
        // The lowercase spelling still matches, so names are compared without regard to case.
        EXPECT_TRUE(ServiceQuery::ServiceExists("orvantis.b.webportal"));
        // A prefix of a known unit's name does not count as a match.
        EXPECT_FALSE(ServiceQuery::ServiceExists("Orvantis.B.Web"));
        EXPECT_FALSE(ServiceQuery::ServiceExists("Orvantis.C.WebPortal"));
        EXPECT_FALSE(ServiceQuery::ServiceExists("  "));
    });
}

TEST(ServiceQuery, AFailingListingIsNotKnown) {
    TestSupport::Sandbox sb;
    TempDir units;
    std::ofstream(units / "Orvantis.A.WebPortal.service") << "";
    sb.RunInNamespace([&] {
        EXPECT_TRUE(ServiceQuery::ServiceExists("Orvantis.A.WebPortal", units.Path()));
        // No service manager at all: false, not an error.
        ::setenv("PATH", "/nonexistent", 1);
        EXPECT_FALSE(ServiceQuery::ServiceExists("Orvantis.B.WebPortal", units.Path()));
    });
}

// Within a shared listing the service manager lists its units once: a unit
// that appears afterwards is seen once the listing is forgotten. A listing
// that failed is not kept; without a shared listing each question lists.
TEST(ServiceQuery, ASharedListingIsAskedOnceAndAFailedOneAgain) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const std::string state = std::string(std::getenv("SETUP_FAKE_STATE")) + "/systemctl";
        auto listings = [&] {
            std::ifstream calls(state + "/calls.log");
            int n = 0;
            // The rfind at position 0 is a prefix test, so this counts only listing calls.
            for (std::string line; std::getline(calls, line);) n += line.rfind("list-unit-files", 0) == 0;
            return n;
        };
        const std::string unit = "Orvantis.B.WebPortal";
        {
            ServiceQuery::SharedListing listing;
            EXPECT_FALSE(ServiceQuery::ServiceExists(unit));
            std::ofstream("/usr/lib/systemd/system/" + unit + ".service") << "[Service]\n";
            // This is still false because the listing taken at the previous question is reused.
            EXPECT_FALSE(ServiceQuery::ServiceExists(unit));
            EXPECT_EQ(listings(), 1);
            listing.Forget();
            EXPECT_TRUE(ServiceQuery::ServiceExists(unit));
            EXPECT_TRUE(ServiceQuery::ServicesExist({unit, "Orvantis.C.WebPortal"}).front());
            // After Forget, one new listing answers both ServiceExists and ServicesExist, making
            // two listings in all.
            EXPECT_EQ(listings(), 2);

            listing.Forget();
            std::ofstream(state + "/fail-list-unit-files") << "";
            EXPECT_FALSE(ServiceQuery::ServiceExists(unit));
            std::filesystem::remove(state + "/fail-list-unit-files");
            EXPECT_TRUE(ServiceQuery::ServiceExists(unit));
            EXPECT_TRUE(ServiceQuery::ServiceExists(unit));
            // The failed listing counts as 3 and is not kept, so 620 lists again (4) and 621
            // reuses that listing.
            EXPECT_EQ(listings(), 4);
        }
        EXPECT_TRUE(ServiceQuery::ServiceExists(unit));
        EXPECT_TRUE(ServiceQuery::ServiceExists(unit));
        // Outside the shared scope, each question makes its own listing: 4 + 2 = 6.
        EXPECT_EQ(listings(), 6);
    });
}
