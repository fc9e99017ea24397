#pragma once
// Whether the service manager knows a unit.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Support/Process.h"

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

    // The service manager's listing of the service unit files ("systemctl
    // list-unit-files --type=service --no-legend --no-pager") within limit,
    // as the process runner gives it. A termination signal that cut it short
    // (or kept it from starting) throws Support::RunInterrupted. While a
    // SharedListing lives on this thread, a listing that succeeded is given
    // again to every later asker instead of being asked anew; one that failed
    // or outlasted its limit is asked again by the next.
    static Support::ProcessResult ListServiceUnitFiles(std::chrono::milliseconds limit);

    // One listing for one look at the host (the search for an existing
    // install and the port plan after it, under the host's install lock): the
    // units cannot change in between but by another program, which a listing
    // asked a moment later could miss as well. The innermost one of a thread
    // counts.
    class SharedListing {
    public:
        SharedListing();
        ~SharedListing();
        SharedListing(const SharedListing&) = delete;
        SharedListing& operator=(const SharedListing&) = delete;
        // The next asker asks the service manager again: the host may have
        // changed since (the lock was let go while a question waited).
        void Forget() { kept_.reset(); }

    private:
        friend struct ServiceQuery;
        std::optional<Support::ProcessResult> kept_;
        SharedListing* outer_;
    };
};

}  // namespace Setup::Platform::Services
