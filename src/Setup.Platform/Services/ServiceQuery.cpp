/*
 * Answers whether units are known to the service manager. It first looks for the unit file in a
 * directory, then makes one "systemctl list-unit-files" call for every unit still unfound.
 * SharedListing objects form a per-thread stack through the thread_local pointer and each one's
 * outer_ link. While one lives, a successful listing is cached in the innermost object and reused
 * by later queries on the same thread.
 */
#include "Setup.Platform/Services/ServiceQuery.h"

#include <filesystem>

#include "Setup.Platform/HostPaths.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Platform::Services {

namespace {

bool HasUnitFile(const std::string& unit, const std::string& unitDirectory) {
    std::error_code ec;
    // The error_code overload makes an unreadable path count as absent instead of throwing, which
    // sends that unit on to the listing.
    return std::filesystem::exists(std::filesystem::path(unitDirectory) / (unit + ".service"), ec);
}

// The listing of this thread's innermost SharedListing; none without one.
thread_local ServiceQuery::SharedListing* shared = nullptr;

// Whether a listing line names <unit>.service (letter case ignored).
bool Lists(const std::vector<std::string>& lines, const std::string& unit) {
    const std::string name = unit + ".service";
    for (const auto& line : lines)
        if (Support::Text::StartsWithIgnoreCase(line, name)) return true;
    return false;
}

}  // namespace

bool ServiceQuery::ServiceExists(const std::string& unit) {
    return ServiceExists(unit, std::string(HostPaths::SystemdUnitDirectory));
}

bool ServiceQuery::ServiceExists(const std::string& unit, const std::string& unitDirectory) {
    return ServicesExist({unit}, unitDirectory).front();
}

std::vector<bool> ServiceQuery::ServicesExist(const std::vector<std::string>& units) {
    return ServicesExist(units, std::string(HostPaths::SystemdUnitDirectory));
}

std::vector<bool> ServiceQuery::ServicesExist(const std::vector<std::string>& units,
                                              const std::string& unitDirectory) {
    std::vector<bool> known(units.size(), false);
    try {
        bool listingNeeded = false;
        for (std::size_t i = 0; i < units.size(); ++i) {
            // Blank names stay false and never cause a listing.
            if (Support::Text::IsBlank(units[i])) continue;
            known[i] = HasUnitFile(units[i], unitDirectory);
            listingNeeded = listingNeeded || !known[i];
        }
        // When every non-blank unit has a file, no process is started at all.
        if (!listingNeeded) return known;
        const auto listing = ListServiceUnitFiles(ListTimeout);
        if (!listing.Succeeded()) return known;
        const auto lines = Support::Text::Split(listing.StdOut, '\n');
        for (std::size_t i = 0; i < units.size(); ++i)
            if (!known[i] && !Support::Text::IsBlank(units[i])) known[i] = Lists(lines, units[i]);
    } catch (const Support::RunInterrupted&) {
        // A termination signal is passed on to the caller; every other failure is swallowed below.
        throw;
    } catch (...) {
        // What was found before the failure stands.
    }
    return known;
}

Support::ProcessResult ServiceQuery::ListServiceUnitFiles(std::chrono::milliseconds limit) {
    // The cached result is returned as a copy, so callers never share or change it.
    if (shared && shared->kept_) return *shared->kept_;
    Support::ProcessStartInfo info;
    info.Program = "systemctl";
    info.Arguments = {"list-unit-files", "--type=service", "--no-legend", "--no-pager"};
    info.Timeout = limit;
    info.StdinText = "";
    auto result = Support::Process::Run(info);
    Support::ThrowIfCutShort(result, info.Program, info.Arguments);
    // Only a successful result is kept, so a failed or timed-out listing is asked for again by the
    // next caller.
    if (shared && result.Succeeded()) shared->kept_ = result;
    return result;
}

// The new object becomes the innermost one and remembers the previous one, which its destructor
// restores. Objects on one thread must therefore end in the reverse order of their creation, as
// scoped objects do.
ServiceQuery::SharedListing::SharedListing() : outer_(shared) { shared = this; }

ServiceQuery::SharedListing::~SharedListing() { shared = outer_; }

}  // namespace Setup::Platform::Services
