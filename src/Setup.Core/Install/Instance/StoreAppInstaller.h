#pragma once
// The store app installer. The JSON records of the store's instance API are in
// Serialization/Records/StoreAppRecords.h (named here as members).
//
// InstallAsync installs every base app of an instance's store catalog: an
// install grant per app, a verified download into a private directory of
// root's (never the instance's "downloads", which the service account owns),
// the grant's digest checked again on the one open package file, the store's
// package signature against the operator's pinned key (never a key the
// catalog offers), the per-file digests of the package manifest (a package
// whose manifest lists none is refused; entries it does not list are not
// installed), one application version extracted into a staging directory
// beside its final place, the
// verified-install receipt, then a swap into place with rollback under
// PromotionLock and the "instance.json" entry inside it, and last the
// "settings.xml" item. The first failure ends the run (earlier apps stay);
// only cancellation is thrown (an HTTP time-out counts as one).
//
// The registration of an installed app lives here too (StoreAppRegistration.cpp):
// its entry in the instance's "Version/instance.json" and its application item
// in "Sites/localhost/settings.xml". Instance provisioning uses the same calls
// for the base apps it copies from a seed.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Install/StoreAppInstallResult.h"
#include "Setup.Core/Serialization/Records/StoreAppRecords.h"
#include "Setup.Core/Serialization/JsonValues.h"
#include "Support/Http/HttpClient.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

class StoreAppInstaller {
public:
    // The failure of one store-app step; Step() names it ("install-request",
    // "package-download", "verify-signature", "verify-checksums", "extract",
    // "instance-json", "settings-xml").
    class StoreAppInstallStepException : public std::runtime_error {
    public:
        StoreAppInstallStepException(std::string step, const std::string& message)
            : std::runtime_error(message), step_(std::move(step)) {}
        const std::string& Step() const { return step_; }

    private:
        std::string step_;
    };

    static constexpr const char* EmptyGuid = "00000000-0000-0000-0000-000000000000";

    // Every request and download goes through this client; its time-out,
    // pinning and proxy settings are the caller's. It must outlive the
    // installer.
    // Every package is held to limits (entries, sizes) before any entry is
    // read.
    explicit StoreAppInstaller(const Support::Http::HttpClient& httpClient,
                               Orvantis::Common::Zip::ArchiveLimits limits = {});

    // Installs the store's base apps into the instance root R (the install
    // directory + "/Apps/Instance/" + instance name). The token is a secret:
    // it is sent only to the store's own origin and never shown. Throws only
    // Support::OperationCanceledException or Support::Http::HttpTimeoutException.
    StoreAppInstallResult InstallAsync(const std::string& storeBaseUrl, const std::string& instanceRoot,
                                       const std::string& instanceId, const std::string& instanceStoreToken,
                                       const std::string& pinnedStorePublicKeyBase64,
                                       const Support::ProgressSink& progress = {},
                                       std::stop_token cancellation = {}) const;

    // Root-level package entries that carry the package's own metadata
    // (compared ignoring case).
    static bool IsReservedEntryName(std::string_view entryName);

    // Held for the whole swap of a staged version into place and its commit.
    static inline std::mutex PromotionLock;

    // Moves an existing installedRoot to "<installedRoot>.rollback.<G>" (left
    // there), stagingRoot to installedRoot and runs commitRegistry, all under
    // PromotionLock. When any of it fails the new directory goes to
    // "<installedRoot>.failed.<G2>", the old one returns, and the error
    // travels on.
    static void PromoteStagedVersion(const std::string& stagingRoot, const std::string& installedRoot,
                                     const std::function<void()>& commitRegistry);

    // The app directory and version a package installs: from its first
    // "Applications/<app>/<version>/..." entry, preferring the app named
    // displayName; (displayName, "") when it has none.
    static std::pair<std::string, std::string> ResolveInstalledAppDirectory(const Orvantis::Common::Zip::ZipReader& package,
                                                                            const std::string& displayName);
    // Checks each file the package manifest's "checksum.files" lists and
    // returns the indexes of the entries it checked. Fails the step
    // "verify-checksums" when the manifest lists no file, and when two
    // entries name one file ("\" read as "/", "." and empty segments dropped,
    // ASCII case folded), so no later entry can stand in for a checked one.
    static std::set<std::size_t> VerifyPerFileChecksums(Orvantis::Common::Zip::ZipReader& package,
                                                        std::stop_token cancellation = {});
    // Extracts "Applications/<appDirectory>/<version>/..." into stagingRoot;
    // any other entry (root metadata aside) fails the step "extract". Every
    // name is checked, but only the entries of `listed` (the checked ones)
    // are written; returns the names of the files left out, in archive
    // order. Files get 0755 when the entry has an execute bit, else 0644.
    static std::vector<std::string> ExtractPackageVersion(Orvantis::Common::Zip::ZipReader& package,
                                                          const std::string& stagingRoot,
                                                          const std::string& appDirectory, const std::string& version,
                                                          const std::set<std::size_t>& listed,
                                                          std::stop_token cancellation = {});
    // The DER key of the pinned Base64 text (step "verify-signature" when
    // blank or not Base64).
    static std::vector<std::uint8_t> ReadStorePublicKey(const std::string& keyText);
    // Every NUL and "/" as "_"; "app" for an empty name.
    static std::string SanitizeFileName(const std::string& name);

    // Held around every update of any "instance.json" in this process. A
    // caller that also holds the promotion lock takes that one first.
    static inline std::mutex InstanceJsonLock;

    // Adds the app's entry to R/Version/instance.json, or moves its current
    // version to "PreviosVersion" and records the new one. App name, app
    // directory and version must each be a safe path segment. The file is
    // replaced atomically; any failure leaves it as it was.
    static void UpsertInstanceJson(const std::string& instanceRoot, const std::string& appName,
                                   const std::string& appDirectory, const std::string& version,
                                   const Support::ProgressSink& progress = {});
    // Adds the app's item to the "Applications" element of
    // R/Sites/localhost/settings.xml unless one names it already. A missing
    // file is only reported. The file is replaced atomically, keeping its
    // whitespace, mode and owner.
    static void EnsureSettingsXmlApplicationItem(const std::string& instanceRoot, const std::string& appName,
                                                 const Support::ProgressSink& progress = {});
    // The "SolutionId" of R/Applications/<dir>/<version>/app.xml in lower-case
    // hyphenated form, or EmptyGuid; never throws.
    static std::string TryReadSolutionIdFromAppXml(const std::string& instanceRoot, const std::string& appDirectory,
                                                   const std::string& version);
    // The text as UTF-8 through a fresh temporary file renamed over path.
    static void AtomicWriteUtf8(const std::string& path, const std::string& text);
    // Fails with step "instance-json" when path or a directory between it and
    // the install root is a symbolic link. Links at or above the install root
    // are the operator's and are not looked at. An empty install root stops
    // at the path's parent.
    static void RejectLinkedAncestors(const std::string& path, const std::string& installRoot);
    // The install root of an instance root ".../Apps/Instance/<name>", else
    // the instance root's parent.
    static std::string InstallRootOf(const std::string& instanceRoot);

    using NullableString = Serialization::NullableString;
    template <class T>
    using List = Serialization::List<T>;

    // The store's records (Serialization/Records/StoreAppRecords.h).
    using BaseAppDto = StoreAppRecords::BaseAppDto;
    using BaseAppsResponse = StoreAppRecords::BaseAppsResponse;
    using ChecksumDto = StoreAppRecords::ChecksumDto;
    using OvpckManifestDto = StoreAppRecords::OvpckManifestDto;
    using InstallGrantDto = StoreAppRecords::InstallGrantDto;
    using InstallRequestDto = StoreAppRecords::InstallRequestDto;
    using InstallRequestWithVersionDto = StoreAppRecords::InstallRequestWithVersionDto;
    template <class T>
    using Envelope = StoreAppRecords::Envelope<T>;

private:
    BaseAppsResponse FetchBaseAppsAsync(const std::string& base, std::stop_token cancellation) const;
    InstallGrantDto RequestInstallGrantAsync(const std::string& base, const std::string& instanceId,
                                             const std::string& token, const std::string& appKey,
                                             const NullableString& version, std::stop_token cancellation) const;
    InstalledAppInfo InstallSingleAppAsync(const std::string& base, const std::string& instanceRoot,
                                           const std::string& instanceId, const std::string& token,
                                           const std::string& pinnedKey, const BaseAppDto& app,
                                           const std::string& displayName, const Support::ProgressSink& progress,
                                           std::stop_token cancellation) const;

    const Support::Http::HttpClient& http_;
    Orvantis::Common::Zip::ArchiveLimits limits_;
};

}  // namespace Setup::Core::Install
