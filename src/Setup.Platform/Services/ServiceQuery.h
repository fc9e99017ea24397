#pragma once
// Whether the service manager knows a unit.
#include <chrono>
#include <string>
#include <vector>

namespace Setup::Platform::Services {

struct ServiceQuery {
    // Limit of the unit-file listing.
    static constexpr std::chrono::seconds ListTimeout{2};

    // False for a blank name; true when <unitDirectory>/<unit>.service exists
    // or "systemctl list-unit-files" lists <unit>.service (letter case
    // ignored). A listing that fails or outlasts its limit, and every other
    // failure, gives false; one a termination signal ended throws
    // Support::RunInterrupted.
    static bool ServiceExists(const std::string& unit);
    static bool ServiceExists(const std::string& unit, const std::string& unitDirectory);
    // The same question for several units at once, answered in their order:
    // the unit files first, then one listing for all units without one (the
    // listing is the slow part of a query).
    static std::vector<bool> ServicesExist(const std::vector<std::string>& units);
    static std::vector<bool> ServicesExist(const std::vector<std::string>& units, const std::string& unitDirectory);
};

}  // namespace Setup::Platform::Services
