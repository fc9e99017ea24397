#pragma once
// Traces of an earlier installation of one instance: its host services known
// to the service manager, its install manifest and its instance directory.
// Detection only reads; a failing query, an unreadable manifest or a failing
// directory test each count as nothing found.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Setup::Core::Input {

// Which file the manifest was when it was read: every write of it (a new
// file renamed into place) changes this, also when the content comes out the
// same (an install of the same instance by another run).
struct ManifestFileIdentity {
    unsigned long long Device = 0, Inode = 0;
    long long Size = 0;
    long long ChangedSeconds = 0, ChangedNanoseconds = 0;
    long long ModifiedSeconds = 0, ModifiedNanoseconds = 0;
    bool operator==(const ManifestFileIdentity&) const = default;
};

struct ExistingInstall {
    std::string InstanceName;
    std::string InstallDir;
    std::optional<std::string> ManifestPath;
    std::vector<std::string> RegisteredServices;
    std::optional<std::string> InstanceDir;
    int AppPort = 0;
    int WorkflowPort = 0;
    int ManagementPort = 0;
    std::optional<std::string> Status;
    // The install root the registered units run from, when one of them names
    // an existing directory (another root than InstallDir before InstallDir
    // itself). Units are host-wide by name: a root other than InstallDir
    // means the name is installed there, not here.
    std::optional<std::string> ServicesRoot;
    // The root the registered units name when no directory is there any
    // more (units a deleted root left behind); set only without ServicesRoot.
    std::optional<std::string> ServicesRootGone;
    // The manifest file as found, so that two looks tell a rewritten
    // manifest from the same one.
    std::optional<ManifestFileIdentity> ManifestFile;

    bool ServicesRegistered() const { return !RegisteredServices.empty(); }
    // The units of this name belong to another install root.
    bool ServicesInOtherRoot() const;
    // The root of InstallDir holds the instance: its manifest or instance
    // directory is there, or its units run from there.
    bool HeldByThisRoot() const;
    // Units of the name are all there is: InstallDir holds neither its
    // manifest nor its instance directory, and the units run from no
    // existing root (theirs was deleted, or they name none).
    bool OnlyServicesLeft() const;
    // "Existing install '<name>': " + the known parts joined by "; ".
    std::string Describe() const;
    bool operator==(const ExistingInstall&) const = default;
};

struct ExistingInstallProbe {
    // Whether the service manager knows a unit.
    using ServiceLookup = std::function<bool(const std::string& unit)>;

    // None for a blank instance name, or when neither a manifest, a known
    // unit nor an instance directory is found. Without a lookup the service
    // manager is asked (ServiceQuery::ServiceExists).
    static std::optional<ExistingInstall> Detect(const std::optional<std::string>& installRoot,
                                                 const std::optional<std::string>& instanceName,
                                                 const ServiceLookup& serviceExists = {});
    // <installRoot>/Apps/Instance/<instanceName> when that directory exists.
    static std::optional<std::string> ProbeInstanceDir(const std::string& installRoot, const std::string& instanceName);
    // The roots the units' ExecStart values name (asked of the service
    // manager): Existing is the first existing root other than installRoot,
    // else installRoot when one runs from there; Gone, only without Existing,
    // the first named root that no longer exists.
    struct UnitRoots {
        std::optional<std::string> Existing, Gone;
    };
    static UnitRoots ProbeServicesRoot(const std::vector<std::string>& units, const std::string& installRoot);
};

}  // namespace Setup::Core::Input
