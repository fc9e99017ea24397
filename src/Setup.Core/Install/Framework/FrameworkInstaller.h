#pragma once
// The online framework installer: one signed package per install category
// from the store, each checked against the store key before it is unpacked,
// then the instance's NuGet pool, the host directories (with backups), the
// pool ledger and the version markers. A failure after the first host
// directory or the pool changed puts them back as they were.
//
// Also the consistency checks that refuse a release whose binaries and
// packages disagree before anything is deployed; each writes nothing and
// stops the install only with setup error 6.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Setup.Core/Install/FrameworkInstallResult.h"
#include "Setup.Core/Install/Framework/FrameworkOptions.h"
#include "Setup.Core/Serialization/Records/FrameworkPackageManifest.h"
#include "Setup.Crypto/ISignerKeyProvider.h"
#include "Support/Http/HttpClient.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

class FrameworkInstaller {
public:
    static constexpr int BackupsToKeep = 3;

    // storeClient talks to the store (required: std::invalid_argument when
    // absent); feedClient to the NuGet feeds (absent: the store client). Both
    // must outlive the installer. The bearer token is a secret and goes to
    // the store only.
    explicit FrameworkInstaller(const Support::Http::HttpClient* storeClient,
                                std::shared_ptr<Crypto::ISignerKeyProvider> signerKeyProvider = nullptr,
                                std::string bearerToken = {}, const Support::Http::HttpClient* feedClient = nullptr);

    // Installs the latest release of options.InstallCategories into the
    // instance below options.InstallPath. Refusals are
    // InstallationAbortedException with their setup error number (digest
    // differences of a download PayloadCorruptException, an installed version
    // without OverwriteExisting FrameworkAlreadyInstalledException).
    FrameworkInstallResult RunAsync(const FrameworkInstallOptions& options, const Support::ProgressSink& progress,
                                    std::stop_token cancellation = {});

    // The digests of checksum.files against those taken while extracting
    // (paths relative to the unpack directory, "/" separated): a listed file
    // missing or different is setup error 4 naming it. Returns the extracted
    // files the list does not name (manifest and signature entries aside),
    // sorted; nothing is checked when the list is empty.
    static std::vector<std::string> VerifyExtractedFiles(const std::string& category,
                                                         const FrameworkPackageManifest& manifest,
                                                         const std::map<std::string, std::string>& extracted);

    // The platform's own assemblies in the flat Binaries listing and in the
    // embedded NuGet packages (their chosen lib/ folder) must be the same set.
    static void VerifyPlatformAssemblyCoverage(const std::string& nugetPackagesDir, const std::string& binariesDir,
                                               const std::string& version, const Support::ProgressSink& progress);

    // Some channel must carry the third-party assemblies: the payload's
    // NugetLibs / runtimes trees or flat foreign assemblies, or foreign
    // packages in the manifest.
    static void ResolveForeignClosureChannel(
        const std::string& binariesDir,
        const std::optional<Serialization::List<FrameworkManifestNuGetPackage>>& packages,
        const Support::ProgressSink& progress);

    // The manifest packages that the layout's entries name, in entry order.
    static std::vector<FrameworkManifestNuGetPackage> ResolveLayoutPackages(const FrameworkPackageManifest& manifest,
                                                                            const FrameworkManifestPayloadLayout& layout);

    // Files below dir at any depth; 0 when it does not exist.
    static int CountFiles(const std::string& dir);
    // "*.dll" files directly in dir whose names are not platform-owned.
    static int CountFlatForeignAssemblies(const std::string& dir);
    static bool IsOrvantisOwnedPackageId(std::string_view id);
    // Platform-owned and not "OV_": in effect "Orvantis." names.
    static bool IsCrossChannelComparable(std::string_view fileName);

private:
    // The declared packages missing from packageDir, from the NuGet feeds; a
    // feed package unlike its declared digest is setup error 6.
    void Acquire(const std::string& packageDir, const std::vector<FrameworkManifestNuGetPackage>& packages,
                 const FrameworkInstallOptions& options, const Support::ProgressSink& progress,
                 std::stop_token cancellation) const;

    const Support::Http::HttpClient* store_;
    const Support::Http::HttpClient* feeds_;
    std::shared_ptr<Crypto::ISignerKeyProvider> signer_;
    std::string bearer_;
};

}  // namespace Setup::Core::Install
