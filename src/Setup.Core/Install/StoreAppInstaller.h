#pragma once
// The store app installer and the JSON records of the store's instance API.
// Their JSON form is in Serialization/SetupJsonContext.h; JSON names are the
// member names. Absent members of the store's answers stay null.
//
// The registration of an installed app lives here too (StoreAppRegistration.cpp):
// its entry in the instance's "Version/instance.json" and its application item
// in "Sites/localhost/settings.xml". Instance provisioning uses the same calls
// for the base apps it copies from a seed.
#include <mutex>
#include <stdexcept>
#include <string>

#include "Setup.Core/Serialization/JsonValues.h"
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

    // One base app of the catalog.
    struct BaseAppDto {
        NullableString Name;
        NullableString AppKey;
        NullableString LatestVersion;
        bool operator==(const BaseAppDto&) const = default;
    };

    // The base-app catalog of an instance.
    struct BaseAppsResponse {
        std::optional<List<BaseAppDto>> Apps;
        NullableString StorePackagePublicKeyBase64;
        bool operator==(const BaseAppsResponse&) const = default;
    };

    // Packaged path -> SHA-256 (hexadecimal) of each file of a package.
    struct ChecksumDto {
        std::optional<Serialization::StringMap> Files;
        bool operator==(const ChecksumDto&) const = default;
    };

    // The part of an app package's "manifest.json" that the installer reads.
    struct OvpckManifestDto {
        std::optional<ChecksumDto> Checksum;
        bool operator==(const OvpckManifestDto&) const = default;
    };

    // The store's answer to an install request.
    struct InstallGrantDto {
        NullableString DownloadUrl;
        NullableString ManifestSha256;
        bool operator==(const InstallGrantDto&) const = default;
    };

    // Install request without a version.
    struct InstallRequestDto {
        NullableString InstanceId = std::string();
        NullableString AppId = std::string();
        bool operator==(const InstallRequestDto&) const = default;
    };

    // Install request for one version.
    struct InstallRequestWithVersionDto {
        NullableString InstanceId = std::string();
        NullableString AppId = std::string();
        NullableString Version = std::string();
        bool operator==(const InstallRequestWithVersionDto&) const = default;
    };

    // The store's answer wrapper.
    template <class T>
    struct Envelope {
        bool Success = false;
        std::optional<T> Data;
        NullableString Message;
        bool operator==(const Envelope&) const = default;
    };
};

}  // namespace Setup::Core::Install
