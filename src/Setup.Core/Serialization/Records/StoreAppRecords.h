#pragma once
// The JSON records of the store's instance API, data only. Their JSON form is
// in Serialization/SetupJsonContext.h; JSON names are the member names. Absent
// members of the store's answers stay null. StoreAppInstaller names them as
// its own members (StoreAppInstaller::BaseAppDto, ...).
#include <optional>
#include <string>

#include "Setup.Core/Serialization/JsonValues.h"

namespace Setup::Core::Install::StoreAppRecords {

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

}  // namespace Setup::Core::Install::StoreAppRecords
