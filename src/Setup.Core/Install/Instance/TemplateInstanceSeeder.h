#pragma once
// The template route of an install: copies a working instance (the template)
// into the new install's instance directory once its framework version is
// proven, points the copied database provider at the install's database host,
// gives the instance a fresh fingerprint, and prepares its sites.
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "Setup.Core/Install/FrameworkInstallResult.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

// The template holds no instance directory to seed from; the message is the
// whole reason (no library prefix or error-code text).
class TemplateSourceNotFoundException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TemplateInstanceSeeder {
public:
    using ProgressSink = Support::ProgressSink;

    // Directory names left out at the top of a copied "Version" directory
    // (compared ignoring case), besides ".staging-*" and ".backup-*".
    static const std::vector<std::string>& SkippedVersionDirectories();
    static constexpr const char* UnprovenVersionMessage =
        "Template instance framework version could not be proven from NugetLibs, a legacy anchor, or Version "
        "markers.";

    // Runs on the calling thread. Argument errors (std::invalid_argument) for
    // a blank template root or install directory; a template without an
    // instance is a std::filesystem::filesystem_error; copy errors travel on.
    // An unproven version returns Success false and copies nothing. The
    // result names the host directories ("Services/Application Service",
    // "Services/Workflow Service", "Web") that the install root held before
    // the seed, and the seeded pool with them, for the deployment.
    FrameworkInstallResult SeedAsync(const std::string& templateRoot, const std::string& installDir,
                                     const std::string& instanceName, const std::string& dbHost,
                                     const std::string& domain, const ProgressSink& progress,
                                     std::stop_token cancellation) const;

    static std::string ResolveSourceInstanceDir(const std::string& templateRoot);
    // The instance directory: "Version" through CopyVersionDir, the rest whole.
    static void CopyTree(const std::string& source, const std::string& destination, std::stop_token cancellation);
    // Leaves out the skipped directories and "*.log" files at its top level.
    static void CopyVersionDir(const std::string& source, const std::string& destination,
                               std::stop_token cancellation);
    static void CopyDirectory(const std::string& source, const std::string& destination,
                              std::stop_token cancellation);
    // Never fails.
    static void WriteFingerprint(const std::string& path, const std::string& text);
    static void RegisterDomainSite(const std::string& sitesDir, const std::string& domain,
                                   const ProgressSink& progress, std::stop_token cancellation = {});
    static void CreateSiteCaseAliases(const std::string& sitesDir, const ProgressSink& progress);
    // The provider text with "Host=127.0.0.1" and then "Host=localhost"
    // (ignoring case) pointing at host, escaped for a JSON string.
    static std::string RewriteProviderHost(const std::string& text, const std::string& host);
};

}  // namespace Setup::Core::Install
