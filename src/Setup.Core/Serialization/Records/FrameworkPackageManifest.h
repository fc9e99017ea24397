/*
 * Holds a framework package's manifest as nested records: identity and version numbers,
 * compatibility rules, build metadata, per-file checksums, NuGet package references and a payload
 * layout of entries. Text members and nested records start as empty text or default records rather
 * than null, while CommitSha and Signature start as null. Each record compares member by member
 * through defaulted equality. MinFrameworkVersion and BreakingChange read through Compatibility,
 * so callers need not check its optional layers.
 */
#pragma once
// The records that hold a framework package's "manifest.json" and its payload
// layout block. Their registry JSON form (src/Setup.Core/Serialization/
// SetupJsonContext.h) uses the member names below, not the lower-case-first
// names of "manifest.json".
#include <string>

#include "Setup.Core/Serialization/JsonValues.h"

namespace Setup::Core::Install {

using Serialization::NullableString;

struct FrameworkManifestCompatibility {
    NullableString MinSupportedFramework = std::string();
    NullableString DotnetTfm = std::string();
    bool BreakingChange = false;
    bool operator==(const FrameworkManifestCompatibility&) const = default;
};

struct FrameworkManifestBuildMetadata {
    // Starts as null, unlike its neighbours, so a missing commit hash differs from an empty one.
    NullableString CommitSha;
    NullableString BuildConfiguration = std::string();
    NullableString BuiltAt = std::string();  // kept as text, never parsed
    NullableString BuiltBy = std::string();
    bool operator==(const FrameworkManifestBuildMetadata&) const = default;
};

struct FrameworkManifestChecksum {
    NullableString Algorithm = std::string();
    // Keys keep their insertion order, and a repeated key replaces the earlier digest in place, as
    // StringMap::Set does.
    std::optional<Serialization::StringMap> Files = Serialization::StringMap();  // packaged path -> digest
    bool operator==(const FrameworkManifestChecksum&) const = default;
};

struct FrameworkManifestNuGetPackage {
    NullableString Id = std::string();
    NullableString Version = std::string();
    NullableString Sha256 = std::string();
    bool operator==(const FrameworkManifestNuGetPackage&) const = default;
};

struct FrameworkManifestPayloadEntry {
    NullableString Id = std::string();
    NullableString Version = std::string();
    NullableString Target = std::string();
    bool operator==(const FrameworkManifestPayloadEntry&) const = default;
};

struct FrameworkManifestPayloadLayout {
    int32_t SchemaVersion = 0;
    std::optional<Serialization::List<FrameworkManifestPayloadEntry>> Entries =
        Serialization::List<FrameworkManifestPayloadEntry>();
    bool operator==(const FrameworkManifestPayloadLayout&) const = default;
};

struct FrameworkPackageManifest {
    int32_t ManifestVersion = 0;
    NullableString PackageType = std::string();
    NullableString ReleaseId = std::string();
    NullableString Category = std::string();
    NullableString Variant = std::string();
    NullableString Version = std::string();
    int32_t Major = 0;
    int32_t Minor = 0;
    int32_t Revision = 0;
    std::optional<FrameworkManifestCompatibility> Compatibility = FrameworkManifestCompatibility();
    std::optional<FrameworkManifestBuildMetadata> BuildMetadata = FrameworkManifestBuildMetadata();
    std::optional<FrameworkManifestChecksum> Checksum = FrameworkManifestChecksum();
    std::optional<Serialization::List<FrameworkManifestNuGetPackage>> Packages =
        Serialization::List<FrameworkManifestNuGetPackage>();
    int64_t SizeBytes = 0;
    NullableString Signer = std::string();
    NullableString ReleaseNotes = std::string();
    // Starts as null, unlike the other text members of the manifest.
    NullableString Signature;

    // Computed from Compatibility; never stored, never written. A manifest
    // whose Compatibility was read as null gives empty text and false.
    std::string MinFrameworkVersion() const {
        // Also yields empty text when Compatibility is present but its MinSupportedFramework is
        // null.
        return Compatibility && Compatibility->MinSupportedFramework ? *Compatibility->MinSupportedFramework
                                                                     : std::string();
    }
    bool BreakingChange() const { return Compatibility && Compatibility->BreakingChange; }

    bool operator==(const FrameworkPackageManifest&) const = default;
};

}  // namespace Setup::Core::Install
