#pragma once
// The TCP ports that Orvantis host services already installed on this host
// have claimed, running or stopped. A stopped service holds no listener, so
// the listener test cannot see its port; this inventory finds such ports from
// the systemd unit registrations, the install manifests of each install root
// (the roots the units name and those the host's list of install roots names)
// and the host services' configuration files. Read-only: it runs systemctl
// queries and reads files.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Setup.Core/Serialization/JsonDocument.h"
#include "Support/Beneath.h"
#include "Support/Progress.h"

namespace Setup::Core::Input {

// One port held by an installed service.
struct InstalledPortReservation {
    int Port = 0;
    // The unit (without ".service") through which the install root was found;
    // empty for a root found through the host's list of install roots.
    std::string ServiceName;
    // Full path of the install root, without a trailing separator.
    std::string InstallRoot;
    // "install manifest", "install manifest and host appsettings",
    // "host appsettings fallback" or "service unit environment".
    std::string Source;
    // The instance the port belongs to: the one whose install manifest
    // records it, else the instance of the unit whose environment names it;
    // empty when only the root's shared host configuration names it.
    std::string InstanceName;

    bool operator==(const InstalledPortReservation&) const = default;
    std::string ToString() const;
    // "instance '<name>' under '<root>'", or "the installation under
    // '<root>'" when no instance is known.
    std::string Holder() const;
};

// The answer of a scan. An incomplete answer has no reservations.
struct InstalledServicePortInventoryResult {
    std::vector<InstalledPortReservation> Reservations;
    bool Complete = false;
    std::optional<std::string> Error;
    // Listed roots another user could change (Install::UntrustedInstallRoot),
    // one line each saying why: their manifests reserve nothing.
    std::vector<std::string> Untrusted;

    bool operator==(const InstalledServicePortInventoryResult&) const = default;
    std::string ToString() const;
};

struct InstalledServicePortInventory {
    // One installed service unit.
    struct ServiceRegistration {
        std::string Name;         // unit name without ".service"
        std::string CommandLine;  // ExecStart as systemctl prints it, trimmed
        // The ports the unit's Environment gives its own listeners (none
        // when it names none, or could not be read).
        std::optional<std::vector<int>> DeclaredPorts;

        bool operator==(const ServiceRegistration&) const = default;
        std::string ToString() const;
    };

    static constexpr std::chrono::milliseconds QueryTimeout{10'000};

    // Reads the registrations and discovers their reservations; reports one
    // "[ports] " line per reservation when a sink is given. Throws only
    // Support::RunInterrupted (a termination signal ended a query); every
    // failure gives an incomplete result with its reason.
    static InstalledServicePortInventoryResult Scan(const Support::ProgressSink& progress = {});

    // The Orvantis units that systemctl lists, with their ExecStart values
    // and the ports their Environment gives (an installation older than the
    // manifest's record of its Web Portal and Update Service ports carries
    // those only there).
    // On error the list is empty and error says why. A unit whose ExecStart
    // cannot be read and whose name is not one of this installer's instance
    // unit names is skipped (reported through progress) instead of failing
    // the whole list.
    static std::vector<ServiceRegistration> ReadLinuxRegistrations(std::optional<std::string>& error,
                                                                   const Support::ProgressSink& progress = {});
    // Runs the program directly (no shell) under QueryTimeout. True on exit
    // code 0 with the whole standard output; otherwise error says why. A
    // termination signal that reached the program (or kept it from starting)
    // throws Support::RunInterrupted, naming the program that ran.
    static bool TryRun(const std::string& program, const std::vector<std::string>& arguments, std::string& output,
                       std::string& error);
    // The reservations of the roots the registrations name, then those of the
    // listed roots (InstallRootList) that the manifests there record, so that
    // an installation without units is seen too; a listed root is opened
    // without following a link, and one that holds no manifest, or that
    // another user could change, adds nothing.
    static InstalledServicePortInventoryResult Discover(const std::vector<ServiceRegistration>& registrations,
                                                        const std::vector<std::string>& listedRoots = {});

    static bool LooksLikeOrvantisService(std::string_view unitName, std::string_view commandLine);
    // "Orvantis." + instance segment + "." + one of the four host-service
    // roles (prefix and role without regard to letter case): the names this
    // installer gives to units.
    static bool IsInstanceUnitName(std::string_view unitName);
    // The install root named by an ExecStart value: the path before the first
    // "/Services/" (or "\Services\"), or for the Web Portal before its
    // "/Web/Orvantis.Web.Portal"; only an existing directory counts.
    // systemctl prints the arguments joined with plain blanks: in its
    // printout the path is the path= field's, or begins right after argv[0]
    // when that is the executable, blanks and all ("$$" read as "$"). Where
    // the text does not tell (no printout, or another argv[0]), the longest
    // tail after a blank that is a directory; "\x20" reads as a blank. A
    // path that is not absolute names no root.
    static bool TryResolveInstallRoot(std::string_view commandLine, std::string& installRoot);
    // The same path, whether or not a directory is there (the root of units
    // left behind when their root was deleted); none when it names none.
    static std::optional<std::string> NamedInstallRoot(std::string_view commandLine);
    // The "ports" of the install manifests in <root>/Setup/instance-*.json;
    // nothing below the root is reached through a link.
    static std::vector<int> ReadManifestPorts(const std::string& installRoot);
    // The same ports, each with the instance whose manifest records it (its
    // "instanceName", else the file name between "instance-" and ".json");
    // a port two manifests record goes with the first one read.
    struct RecordedPort {
        int Port = 0;
        std::string InstanceName;
        bool operator==(const RecordedPort&) const = default;
    };
    static std::vector<RecordedPort> ReadManifestPortOwners(const std::string& installRoot);
    static std::vector<RecordedPort> ReadManifestPortOwners(const Support::BeneathRoot& installRoot);
    // The instance segment of one of this installer's unit names
    // ("Orvantis.<segment>.<role>"); empty for any other name.
    static std::string UnitInstance(std::string_view unitName);
    // Ports named in every appsettings.json below <root>/Services.
    static std::vector<int> ReadHostConfigPorts(const std::string& installRoot);
    static void VisitConfig(const Serialization::JsonElement& element, const std::string& keyPath,
                            std::vector<int>& ports);
    static bool IsKnownPortProperty(std::string_view name);
    static bool IsKnownUrlProperty(std::string_view name);
    // The listener ports of a unit's Environment as "systemctl show" prints
    // it (space-separated assignments, double-quoted when they hold blanks):
    // ASPNETCORE_URLS, Kestrel endpoint URLs and the known port settings
    // ("__" as the configuration's ":"). Other addresses (a MAIN's, a
    // neighbour service's) are not this unit's listeners and are left out.
    static std::vector<int> ReadEnvironmentPorts(std::string_view environment);
    // Adds the explicit, non-default port of each ';'-separated absolute URL.
    static void AddUrlPort(std::string_view text, std::vector<int>& ports);
};

}  // namespace Setup::Core::Input
