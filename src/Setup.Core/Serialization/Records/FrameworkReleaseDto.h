#pragma once
// The store framework API's release record, its answer wrapper and the
// content of an instance's "framework.version" file. Their JSON forms are in
// Serialization/SetupJsonContext.h.
#include <string>

#include "Setup.Core/Serialization/JsonValues.h"

namespace Setup::Core::Install {

using Serialization::NullableString;

// The latest release of one framework category as the store reports it.
// Category and Status are read from a text or an integer and kept as text.
struct FrameworkReleaseDto {
    Serialization::Guid Id;
    NullableString Version = std::string();
    int32_t Major = 0;
    int32_t Minor = 0;
    int32_t Revision = 0;
    NullableString Category = std::string();
    NullableString Status = std::string();
    int64_t PackageSizeBytes = 0;
    NullableString ManifestSha256 = std::string();
    NullableString Signer = std::string();
    NullableString ReleaseNotes = std::string();
    bool BreakingChange = false;
    NullableString CommitSha;
    NullableString BuildConfiguration = std::string("Release");
    Serialization::DateTime UploadedAt;  // 0001-01-01T00:00:00, unspecified kind
    std::optional<Serialization::DateTime> PublishedAt;
    bool operator==(const FrameworkReleaseDto&) const = default;
};

// Answer wrapper of the store framework API.
template <class T>
struct FrameworkEnvelope {
    bool Success = false;
    std::optional<T> Data;
    NullableString Message;
    bool operator==(const FrameworkEnvelope&) const = default;
};

// Content of "framework.version": which framework version an instance has.
struct FrameworkVersionMarker {
    NullableString Version = std::string();
    Serialization::DateTimeOffset InstalledAt;
    NullableString Source;
    std::optional<Serialization::StringArray> Categories = Serialization::StringArray();
    NullableString PreviousVersion;
    NullableString InstanceName;
    bool operator==(const FrameworkVersionMarker&) const = default;
};

}  // namespace Setup::Core::Install
