#pragma once
// Provisioning of a fresh instance directory: the base apps from a seed, the
// platform database provider file, the management site with its merge base,
// the registration of the base apps and the site's registry entry, and the
// working directories. Every line it reports begins "[provision] ".
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Setup.Platform/Net/NetworkInterfaces.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

// Provisioning stopped before it finished (a full disk, a failed copy): its
// message is the cause, Missing what it did not make ("base app 'Workflow'",
// "management site 'localhost'"), empty when nothing the instance needs is
// missing.
class ProvisioningIncomplete : public std::runtime_error {
public:
    ProvisioningIncomplete(const std::string& cause, std::vector<std::string> missing)
        : std::runtime_error(cause), missing_(std::move(missing)) {}
    const std::vector<std::string>& Missing() const { return missing_; }

private:
    std::vector<std::string> missing_;
};

class InstanceProvisioner {
public:
    using ProgressSink = Support::ProgressSink;

    // The base apps a seed provides, in the order they are provisioned.
    static const std::vector<std::string>& BaseApps();
    static constexpr const char* ManagementSiteId = "39e960af-7f82-4f9b-9320-c92ea6d33b25";
    // A version directory name that counts as a release; others are seed markers.
    static constexpr const char* SemanticVersionPattern =
        R"(^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)";

    struct Alias {
        std::string Host;
        bool IsRedirect = false;
        bool operator==(const Alias&) const = default;
    };

    InstanceProvisioner() = default;
    // Takes the host's interface list from source (tests give a fixed one).
    explicit InstanceProvisioner(Platform::Net::InterfaceSource interfaces) : interfaces_(std::move(interfaces)) {}

    // Runs every step on the calling thread; a failure of the unguarded
    // steps (base apps, provider file, site, registration) is thrown as a
    // ProvisioningIncomplete that names what is missing (a stop by signal or
    // cancellation as it is).
    void ProvisionAsync(const std::string& installDir, const std::string& instanceName, const std::string& siteName,
                        const std::string& seedRoot, const ProgressSink& progress, std::stop_token cancellation,
                        const std::string& dbConnection) const;

    // What provisioning makes that the instance lacks: each base app the
    // seed holds that the instance has not (with a version directory), and
    // the management site.
    static std::vector<std::string> Unprovisioned(const std::string& installDir, const std::string& instanceName,
                                                  const std::string& siteName, const std::string& seedRoot);

    // True when the text names a PostgreSQL server (Host or Server) and a
    // Database; otherwise false with the reason. The reason never repeats the
    // connection string, so it can be shown and logged.
    static bool TryValidatePostgreSqlConnectionString(const std::string& connectionString, std::string& reason);

    static void ProvisionBaseApps(const std::string& instanceRoot, const std::string& instanceName,
                                  const std::string& seedRoot, const ProgressSink& progress,
                                  std::stop_token cancellation);
    // Writes R/Settings/Providers.json (mode 0600) unless it exists. Neither
    // the connection string nor any part of it is reported.
    static void WritePlatformDbProvider(const std::string& instanceRoot, const std::string& connection,
                                        const ProgressSink& progress);
    // The text as the inside of a JSON string literal.
    static std::string JsonEscape(const std::string& text);
    // The provider file's text for a connection string.
    static std::string ProviderFileText(const std::string& connection);
    static void MaterializeDefaultSite(const std::string& installDir, const std::string& instanceRoot,
                                       const std::string& siteName, const ProgressSink& progress,
                                       std::stop_token cancellation);
    static void WriteSettingsBaseSnapshot(const std::string& siteDir, const ProgressSink& progress);
    static void RegisterProvisionedApps(const std::string& instanceRoot, const ProgressSink& progress);
    // The written registry path, or none when it was skipped.
    std::optional<std::string> RegisterManagedDefaultSite(const std::string& instanceRoot,
                                                          const ProgressSink& progress) const;
    // The site's name (trimmed, none when missing or empty) and its aliases;
    // a file that cannot be read gives what was collected before the failure.
    static std::pair<std::optional<std::string>, std::vector<Alias>> ReadSiteNameAndAliases(
        const std::string& settingsPath);
    // IPv4 addresses of up, non-loopback interfaces, without loopback
    // addresses, each once, in interface order.
    std::vector<std::string> LocalUnicastAddresses(const ProgressSink& progress) const;
    static std::optional<std::string> ResolveSeedInstanceDir(const std::string& seedRoot);
    static void CopyTree(const std::string& source, const std::string& destination, std::stop_token cancellation,
                         bool skipExisting = false);

private:
    Platform::Net::InterfaceSource interfaces_ = [] { return Platform::Net::ListInterfaceIPv4Addresses(); };
};

}  // namespace Setup::Core::Install
