#include "Setup.Platform/Services/ServiceQuery.h"

#include <gtest/gtest.h>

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
        EXPECT_TRUE(ServiceQuery::ServiceExists("orvantis.b.webportal"));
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
