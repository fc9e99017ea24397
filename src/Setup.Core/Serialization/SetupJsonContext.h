/*
 * Binds each installer record type to a compile-time description: a name and a tuple of Property
 * entries, each pairing a JSON name with a member pointer, so reading or writing a type is a walk
 * over its tuple rather than code written per type. The blocks are grouped by the data they carry:
 * federation, the store's instance API, framework releases and package manifests, and the install
 * manifest. JsonRegistration lines mark which List<T> instantiations exist as types of their own.
 * SetupJsonContext then holds one JsonSerializerOptions value and hands out a JsonTypeInfo<T> for
 * any registered top-level type, with named shortcuts for the ones the installer uses.
 */
#pragma once
// SetupJsonContext: the registry of every JSON record that the installer
// reads or writes as a typed record.
//
// Each registered record has one description block below: its description
// name and its members in declaration order, each with its JSON name, the
// member, an optional converter of its own (PropertyWith<Converter>) and
// whether a null is left out when writing (JsonIgnoreCondition::
// WhenWritingNull). The one generic reader and writer of JsonRegistry.h work
// from these tables; a type without a block cannot be read or written (it
// does not compile).
//
// Adding a record:
//  1. declare the record as a plain struct with default member values and
//     "bool operator==(const X&) const = default;" (strings, lists, maps and
//     nested records as std::optional so that JSON null stays distinct);
//  2. include its header here and add one block
//         template <> struct RecordDescription<Ns::X> {
//             static constexpr std::string_view Name = "X";
//             static constexpr auto Properties = std::tuple{
//                 Property("FirstName", &Ns::X::FirstName),
//                 Property("other", &Ns::X::Other, JsonIgnoreCondition::WhenWritingNull),
//             };
//         };
//  3. a list of the record used as a member or document needs one line
//         template <> struct JsonRegistration<List<Ns::X>> : std::true_type {};
//  4. optionally a named entry on SetupJsonContext (as the ones below).
// Then JsonSerializer::Serialize(x, SetupJsonOptions::Indented) and
// JsonSerializer::Deserialize<Ns::X>(text, SetupJsonOptions::Lenient, "name")
// work for it.
#include <string_view>
#include <tuple>

#include "Setup.Core/Serialization/JsonRegistry.h"
#include "Setup.Core/Serialization/Records/FederationRecords.h"
#include "Setup.Core/Serialization/Records/FrameworkPackageManifest.h"
#include "Setup.Core/Serialization/Records/FrameworkReleaseDto.h"
#include "Setup.Core/Serialization/Records/InstallManifest.h"
#include "Setup.Core/Serialization/Records/StoreAppRecords.h"
#include "Setup.Core/Serialization/StringOrIntConverters.h"

namespace Setup::Core::Serialization {

// --- Federation -------------------------------------------------------------

template <>
struct RecordDescription<Federation::FederationIdentityResponse> {
    using R = Federation::FederationIdentityResponse;
    // The JSON names of this block repeat the C++ member names exactly, so the identity answer's
    // keys are PascalCase, unlike the lower-camel keys of the install manifest further down.
    static constexpr std::string_view Name = "FederationIdentityResponse";
    // ManagementUiPort takes the plain Property form, so it gets the generic conversion for its
    // member's type; in this file only FrameworkReleaseDto names converters of its own.
    static constexpr auto Properties = std::tuple{
        Property("Product", &R::Product),
        Property("Role", &R::Role),
        Property("InstanceName", &R::InstanceName),
        Property("InstanceId", &R::InstanceId),
        Property("FrameworkVersion", &R::FrameworkVersion),
        Property("ApiVersion", &R::ApiVersion),
        Property("ManagementUiPort", &R::ManagementUiPort),
    };
};

// FederationServiceInfo is an element type: this block lets one entry be read or written, and the
// registration right after it adds List<FederationServiceInfo>, the form in which several of them
// travel as one member or document.
template <>
struct RecordDescription<Federation::FederationServiceInfo> {
    using R = Federation::FederationServiceInfo;
    static constexpr std::string_view Name = "FederationServiceInfo";
    static constexpr auto Properties = std::tuple{
        Property("Name", &R::Name),
        Property("Title", &R::Title),
        Property("Port", &R::Port),
        Property("Url", &R::Url),
        Property("Path", &R::Path),
        Property("ServiceType", &R::ServiceType),
    };
};
// Without this line List<FederationServiceInfo> is not a registered type, so any record member or
// document of that list type fails to compile.
template <> struct JsonRegistration<List<Federation::FederationServiceInfo>> : std::true_type {};

// The registration request; it is the only federation record that also gets a named entry on
// SetupJsonContext.
template <>
struct RecordDescription<Federation::FederationRegisterRequest> {
    using R = Federation::FederationRegisterRequest;
    static constexpr std::string_view Name = "FederationRegisterRequest";
    // Services can be written only because the list of service entries is registered above;
    // dropping that registration breaks this record as well.
    static constexpr auto Properties = std::tuple{
        Property("NodeFingerprint", &R::NodeFingerprint),
        Property("ServerName", &R::ServerName),
        Property("ServerIp", &R::ServerIp),
        Property("InstanceName", &R::InstanceName),
        Property("InstancePath", &R::InstancePath),
        Property("BaseUrl", &R::BaseUrl),
        Property("InstanceType", &R::InstanceType),
        Property("FrameworkVersion", &R::FrameworkVersion),
        Property("Services", &R::Services),
    };
};

// Only NodeId and Status are described, so they are the only members of the answer that this
// record can carry.
template <>
struct RecordDescription<Federation::FederationRegisterResponse> {
    using R = Federation::FederationRegisterResponse;
    static constexpr std::string_view Name = "FederationRegisterResponse";
    static constexpr auto Properties = std::tuple{
        Property("NodeId", &R::NodeId),
        Property("Status", &R::Status),
    };
};

// --- Store instance API -------------------------------------------------------

template <>
struct RecordDescription<Install::StoreAppRecords::BaseAppDto> {
    using R = Install::StoreAppRecords::BaseAppDto;
    // The catalog entries use PascalCase JSON names, the same rule as the federation records,
    // because each name here is the member name itself.
    static constexpr std::string_view Name = "BaseAppDto";
    static constexpr auto Properties = std::tuple{
        Property("Name", &R::Name),
        Property("AppKey", &R::AppKey),
        Property("LatestVersion", &R::LatestVersion),
    };
};
// Registers List<BaseAppDto>, the type that BaseAppsResponse::Apps holds inside its optional
// wrapper.
template <> struct JsonRegistration<List<Install::StoreAppRecords::BaseAppDto>> : std::true_type {};

// Apps is std::optional<List<BaseAppDto>>, so a null "Apps" stays distinct from an empty array,
// and a caller has to test it before walking the list.
template <>
struct RecordDescription<Install::StoreAppRecords::BaseAppsResponse> {
    using R = Install::StoreAppRecords::BaseAppsResponse;
    static constexpr std::string_view Name = "BaseAppsResponse";
    static constexpr auto Properties = std::tuple{
        Property("Apps", &R::Apps),
        Property("StorePackagePublicKeyBase64", &R::StorePackagePublicKeyBase64),
    };
};

template <>
struct RecordDescription<Install::StoreAppRecords::ChecksumDto> {
    using R = Install::StoreAppRecords::ChecksumDto;
    static constexpr std::string_view Name = "ChecksumDto";
    // Files is an optional StringMap with no converter, so the hash strings are kept exactly as
    // the package spells them.
    static constexpr auto Properties = std::tuple{Property("Files", &R::Files)};
};

template <>
struct RecordDescription<Install::StoreAppRecords::OvpckManifestDto> {
    using R = Install::StoreAppRecords::OvpckManifestDto;
    static constexpr std::string_view Name = "OvpckManifestDto";
    // Only Checksum is described, so reading a package's manifest.json through this record keeps
    // just its checksum part; every other member of that file has no place to go.
    static constexpr auto Properties = std::tuple{Property("Checksum", &R::Checksum)};
};

template <>
struct RecordDescription<Install::StoreAppRecords::InstallGrantDto> {
    using R = Install::StoreAppRecords::InstallGrantDto;
    static constexpr std::string_view Name = "InstallGrantDto";
    // Either member can come back null when the store leaves it out, so a grant may lack its URL,
    // its hash, or both.
    static constexpr auto Properties = std::tuple{
        Property("DownloadUrl", &R::DownloadUrl),
        Property("ManifestSha256", &R::ManifestSha256),
    };
};

// The two request blocks differ only by Version; both write every member, null ones included,
// since none of them carries JsonIgnoreCondition::WhenWritingNull.
template <>
struct RecordDescription<Install::StoreAppRecords::InstallRequestDto> {
    using R = Install::StoreAppRecords::InstallRequestDto;
    static constexpr std::string_view Name = "InstallRequestDto";
    static constexpr auto Properties = std::tuple{
        Property("InstanceId", &R::InstanceId),
        Property("AppId", &R::AppId),
    };
};

// Used in place of InstallRequestDto when one version is asked for; its members default to empty
// strings rather than null, so a field left unset is written as "".
template <>
struct RecordDescription<Install::StoreAppRecords::InstallRequestWithVersionDto> {
    using R = Install::StoreAppRecords::InstallRequestWithVersionDto;
    static constexpr std::string_view Name = "InstallRequestWithVersionDto";
    static constexpr auto Properties = std::tuple{
        Property("InstanceId", &R::InstanceId),
        Property("AppId", &R::AppId),
        Property("Version", &R::Version),
    };
};

template <>
struct RecordDescription<Install::StoreAppRecords::Envelope<Install::StoreAppRecords::BaseAppsResponse>> {
    using R = Install::StoreAppRecords::Envelope<Install::StoreAppRecords::BaseAppsResponse>;
    // Each instantiation of the Envelope template needs its own block, and its name folds in the
    // payload type: Envelope<BaseAppsResponse> is named "EnvelopeBaseAppsResponse". An Envelope of
    // any other payload has no block and cannot be read.
    static constexpr std::string_view Name = "EnvelopeBaseAppsResponse";
    static constexpr auto Properties = std::tuple{
        Property("Success", &R::Success),
        Property("Data", &R::Data),
        Property("Message", &R::Message),
    };
};

template <>
struct RecordDescription<Install::StoreAppRecords::Envelope<Install::StoreAppRecords::InstallGrantDto>> {
    using R = Install::StoreAppRecords::Envelope<Install::StoreAppRecords::InstallGrantDto>;
    // Same three members as the envelope above; Data is std::optional<InstallGrantDto>, so an
    // answer without data leaves it empty, whatever Success says.
    static constexpr std::string_view Name = "EnvelopeInstallGrantDto";
    static constexpr auto Properties = std::tuple{
        Property("Success", &R::Success),
        Property("Data", &R::Data),
        Property("Message", &R::Message),
    };
};

// --- Framework release and version marker -------------------------------------

template <>
struct RecordDescription<Install::FrameworkReleaseDto> {
    using R = Install::FrameworkReleaseDto;
    static constexpr std::string_view Name = "FrameworkReleaseDto";
    // Category and Status go through converters of their own, named for taking a string or an
    // integer, so the release JSON may give those two members in either form; every other member
    // uses the generic conversion.
    static constexpr auto Properties = std::tuple{
        Property("Id", &R::Id),
        Property("Version", &R::Version),
        Property("Major", &R::Major),
        Property("Minor", &R::Minor),
        Property("Revision", &R::Revision),
        PropertyWith<CategoryStringOrIntConverter>("Category", &R::Category),
        PropertyWith<StatusStringOrIntConverter>("Status", &R::Status),
        Property("PackageSizeBytes", &R::PackageSizeBytes),
        Property("ManifestSha256", &R::ManifestSha256),
        Property("Signer", &R::Signer),
        Property("ReleaseNotes", &R::ReleaseNotes),
        Property("BreakingChange", &R::BreakingChange),
        Property("CommitSha", &R::CommitSha),
        Property("BuildConfiguration", &R::BuildConfiguration),
        Property("UploadedAt", &R::UploadedAt),
        Property("PublishedAt", &R::PublishedAt),
    };
};

template <>
struct RecordDescription<Install::FrameworkEnvelope<Install::FrameworkReleaseDto>> {
    using R = Install::FrameworkEnvelope<Install::FrameworkReleaseDto>;
    // FrameworkEnvelope is a different template from the store's Envelope, and its one
    // instantiation described here wraps FrameworkReleaseDto.
    static constexpr std::string_view Name = "FrameworkEnvelopeFrameworkReleaseDto";
    static constexpr auto Properties = std::tuple{
        Property("Success", &R::Success),
        Property("Data", &R::Data),
        Property("Message", &R::Message),
    };
};

template <>
struct RecordDescription<Install::FrameworkVersionMarker> {
    using R = Install::FrameworkVersionMarker;
    static constexpr std::string_view Name = "FrameworkVersionMarker";
    // The version marker uses lower-camel JSON names, and it is the only record here that drops a
    // member, "source", from the written JSON when that member is null. Its other null members are
    // written as null.
    static constexpr auto Properties = std::tuple{
        Property("version", &R::Version),
        Property("installedAt", &R::InstalledAt),
        Property("source", &R::Source, JsonIgnoreCondition::WhenWritingNull),
        Property("categories", &R::Categories),
        Property("previousVersion", &R::PreviousVersion),
        Property("instanceName", &R::InstanceName),
    };
};

// --- Framework package manifest -----------------------------------------------

template <>
struct RecordDescription<Install::FrameworkManifestCompatibility> {
    using R = Install::FrameworkManifestCompatibility;
    static constexpr std::string_view Name = "FrameworkManifestCompatibility";
    // Nested in the package manifest as "Compatibility"; its members keep the PascalCase names
    // used throughout the package manifest.
    static constexpr auto Properties = std::tuple{
        Property("MinSupportedFramework", &R::MinSupportedFramework),
        Property("DotnetTfm", &R::DotnetTfm),
        Property("BreakingChange", &R::BreakingChange),
    };
};

template <>
struct RecordDescription<Install::FrameworkManifestBuildMetadata> {
    using R = Install::FrameworkManifestBuildMetadata;
    static constexpr std::string_view Name = "FrameworkManifestBuildMetadata";
    // Nested as "BuildMetadata"; none of its four members has a converter or a null-skip rule, so
    // each is carried as read.
    static constexpr auto Properties = std::tuple{
        Property("CommitSha", &R::CommitSha),
        Property("BuildConfiguration", &R::BuildConfiguration),
        Property("BuiltAt", &R::BuiltAt),
        Property("BuiltBy", &R::BuiltBy),
    };
};

template <>
struct RecordDescription<Install::FrameworkManifestChecksum> {
    using R = Install::FrameworkManifestChecksum;
    static constexpr std::string_view Name = "FrameworkManifestChecksum";
    // Nested as "Checksum"; it is described apart from the store's ChecksumDto because each record
    // type has exactly one description block.
    static constexpr auto Properties = std::tuple{
        Property("Algorithm", &R::Algorithm),
        Property("Files", &R::Files),
    };
};

template <>
struct RecordDescription<Install::FrameworkManifestNuGetPackage> {
    using R = Install::FrameworkManifestNuGetPackage;
    static constexpr std::string_view Name = "FrameworkManifestNuGetPackage";
    static constexpr auto Properties = std::tuple{
        Property("Id", &R::Id),
        Property("Version", &R::Version),
        Property("Sha256", &R::Sha256),
    };
};
// Lets List<FrameworkManifestNuGetPackage> be a member type; without it, no record holding a list
// of these packages compiles.
template <> struct JsonRegistration<List<Install::FrameworkManifestNuGetPackage>> : std::true_type {};

template <>
struct RecordDescription<Install::FrameworkManifestPayloadEntry> {
    using R = Install::FrameworkManifestPayloadEntry;
    static constexpr std::string_view Name = "FrameworkManifestPayloadEntry";
    static constexpr auto Properties = std::tuple{
        Property("Id", &R::Id),
        Property("Version", &R::Version),
        Property("Target", &R::Target),
    };
};
// Registers the list form of payload entries, which a layout needs in order to carry several of
// them as one member.
template <> struct JsonRegistration<List<Install::FrameworkManifestPayloadEntry>> : std::true_type {};

template <>
struct RecordDescription<Install::FrameworkManifestPayloadLayout> {
    using R = Install::FrameworkManifestPayloadLayout;
    static constexpr std::string_view Name = "FrameworkManifestPayloadLayout";
    // Both members are carried as read; nothing in this block checks SchemaVersion or rejects a
    // layout by it.
    static constexpr auto Properties = std::tuple{
        Property("SchemaVersion", &R::SchemaVersion),
        Property("Entries", &R::Entries),
    };
};

// The computed MinFrameworkVersion and BreakingChange are not members of the
// table: they are never written and never filled from JSON.
template <>
struct RecordDescription<Install::FrameworkPackageManifest> {
    using R = Install::FrameworkPackageManifest;
    static constexpr std::string_view Name = "FrameworkPackageManifest";
    // Seventeen members in this order. Category here takes the plain Property form, unlike
    // FrameworkReleaseDto's Category, so a package manifest gets no string-or-integer handling for
    // it.
    static constexpr auto Properties = std::tuple{
        Property("ManifestVersion", &R::ManifestVersion),
        Property("PackageType", &R::PackageType),
        Property("ReleaseId", &R::ReleaseId),
        Property("Category", &R::Category),
        Property("Variant", &R::Variant),
        Property("Version", &R::Version),
        Property("Major", &R::Major),
        Property("Minor", &R::Minor),
        Property("Revision", &R::Revision),
        Property("Compatibility", &R::Compatibility),
        Property("BuildMetadata", &R::BuildMetadata),
        Property("Checksum", &R::Checksum),
        Property("Packages", &R::Packages),
        Property("SizeBytes", &R::SizeBytes),
        Property("Signer", &R::Signer),
        Property("ReleaseNotes", &R::ReleaseNotes),
        Property("Signature", &R::Signature),
    };
};

// --- Install manifest ------------------------------------------------------------

template <>
struct RecordDescription<Install::InstallManifestService> {
    using R = Install::InstallManifestService;
    // Manifest JSON uses lower-camel names ("role", "unitPath") while the C++ members are
    // PascalCase; renaming a member needs no JSON change, but changing a JSON name here stops
    // every stored manifest from filling that member.
    static constexpr std::string_view Name = "InstallManifestService";
    static constexpr auto Properties = std::tuple{
        Property("role", &R::Role),
        Property("name", &R::Name),
        Property("kind", &R::Kind),
        Property("unitPath", &R::UnitPath),
        Property("launchdPlistPath", &R::LaunchdPlistPath),
        Property("registered", &R::Registered),
    };
};
// Needed because InstallManifest::Services is std::optional<List<InstallManifestService>>; it also
// backs the InstallManifestServiceArray entry below.
template <> struct JsonRegistration<List<Install::InstallManifestService>> : std::true_type {};

template <>
struct RecordDescription<Install::InstallManifestNginx> {
    using R = Install::InstallManifestNginx;
    static constexpr std::string_view Name = "InstallManifestNginx";
    // PresentBeforeInstall is std::optional<bool>, so a stored "presentBeforeInstall" of null
    // stays null rather than turning into false.
    static constexpr auto Properties = std::tuple{
        Property("siteName", &R::SiteName),
        Property("legacySiteName", &R::LegacySiteName),
        Property("legacyAvailablePath", &R::LegacyAvailablePath),
        Property("legacyEnabledPath", &R::LegacyEnabledPath),
        Property("availablePath", &R::AvailablePath),
        Property("enabledPath", &R::EnabledPath),
        Property("createdByInstall", &R::CreatedByInstall),
        Property("presentBeforeInstall", &R::PresentBeforeInstall),
    };
};

template <>
struct RecordDescription<Install::InstallManifestIis> {
    using R = Install::InstallManifestIis;
    static constexpr std::string_view Name = "InstallManifestIis";
    // Only these three members of an "iis" object are read; the record gives no other place to put
    // anything else the object holds.
    static constexpr auto Properties = std::tuple{
        Property("siteName", &R::SiteName),
        Property("appPoolName", &R::AppPoolName),
        Property("createdByInstall", &R::CreatedByInstall),
    };
};

template <>
struct RecordDescription<Install::InstallManifestPorts> {
    using R = Install::InstallManifestPorts;
    static constexpr std::string_view Name = "InstallManifestPorts";
    // Every port is a plain int32_t that defaults to 0, and InstallManifestPorts::All() leaves 0s
    // out. For example, app 5000, workflow 5001 and all others 0 give All() == {5000, 5001}.
    static constexpr auto Properties = std::tuple{
        Property("app", &R::App),
        Property("workflow", &R::Workflow),
        Property("management", &R::Management),
        Property("webPortal", &R::WebPortal),
        Property("updateGate", &R::UpdateGate),
        Property("updateManagementUi", &R::UpdateManagementUi),
        Property("updateManagementService", &R::UpdateManagementService),
        Property("upgradeService", &R::UpgradeService),
    };
};

template <>
struct RecordDescription<Install::InstallManifestPaths> {
    using R = Install::InstallManifestPaths;
    static constexpr std::string_view Name = "InstallManifestPaths";
    // hostDirs is std::optional<StringArray> and defaults to an empty array, so a fresh record
    // writes [] while a stored null stays null.
    static constexpr auto Properties = std::tuple{
        Property("instanceDir", &R::InstanceDir),
        Property("hostDirs", &R::HostDirs),
        Property("webDir", &R::WebDir),
        Property("logsDir", &R::LogsDir),
        Property("manifestPath", &R::ManifestPath),
        Property("scriptPath", &R::ScriptPath),
    };
};

// The stored form of an instance's install manifest. "serviceUserCreatedByInstall",
// "federationRegisterSkipped", "serviceUserPresentBeforeInstall", "serviceUserAddStarted", the
// account's identity ("serviceUserUid" ... "serviceUserHomeInode"), "federationRegisterStarted",
// "serviceUserHomeBirthTime", "serviceUserUsedAsFound", then "serviceUserHomeFilled" come last (and
// "presentBeforeInstall" last in "nginx") so that the earlier members keep their places for older
// readers.
template <>
struct RecordDescription<Install::InstallManifest> {
    using R = Install::InstallManifest;
    static constexpr std::string_view Name = "InstallManifest";
    // The record defaults schemaVersion to 2 and status to "complete", so a manifest written
    // without setting them claims both, and a partial run must set Status itself. None of the 36
    // members carries WhenWritingNull, so every unknown optional, such as serviceUserUid, is
    // written as an explicit null.
    static constexpr auto Properties = std::tuple{
        Property("schemaVersion", &R::SchemaVersion),
        Property("status", &R::Status),
        Property("failureCode", &R::FailureCode),
        Property("instanceName", &R::InstanceName),
        Property("installDir", &R::InstallDir),
        Property("platform", &R::Platform),
        Property("webServer", &R::WebServer),
        Property("privilegeRulePath", &R::PrivilegeRulePath),
        Property("isMainInstance", &R::IsMainInstance),
        Property("mainInstanceUrl", &R::MainInstanceUrl),
        Property("installedAtUtc", &R::InstalledAtUtc),
        Property("servicesRegistered", &R::ServicesRegistered),
        Property("serviceUser", &R::ServiceUser),
        Property("serviceGroup", &R::ServiceGroup),
        Property("services", &R::Services),
        Property("nginx", &R::Nginx),
        Property("iis", &R::Iis),
        Property("polkitRulePath", &R::PolkitRulePath),
        Property("polkitRuleProvisioned", &R::PolkitRuleProvisioned),
        Property("serviceUserProvisioned", &R::ServiceUserProvisioned),
        Property("ports", &R::Ports),
        Property("paths", &R::Paths),
        Property("environment", &R::Environment),
        Property("serviceUserCreatedByInstall", &R::ServiceUserCreatedByInstall),
        Property("federationRegisterSkipped", &R::FederationRegisterSkipped),
        Property("serviceUserPresentBeforeInstall", &R::ServiceUserPresentBeforeInstall),
        Property("serviceUserAddStarted", &R::ServiceUserAddStarted),
        Property("serviceUserUid", &R::ServiceUserUid),
        Property("serviceUserGid", &R::ServiceUserGid),
        Property("serviceUserHome", &R::ServiceUserHome),
        Property("serviceUserHomeDevice", &R::ServiceUserHomeDevice),
        Property("serviceUserHomeInode", &R::ServiceUserHomeInode),
        Property("federationRegisterStarted", &R::FederationRegisterStarted),
        Property("serviceUserHomeBirthTime", &R::ServiceUserHomeBirthTime),
        Property("serviceUserUsedAsFound", &R::ServiceUserUsedAsFound),
        Property("serviceUserHomeFilled", &R::ServiceUserHomeFilled),
    };
};

// --- The registry instance ----------------------------------------------------

class SetupJsonContext {
public:
    // The generated defaults: compact, exact member names, no comments, no
    // trailing commas, nesting limit 64.
    static constexpr JsonSerializerOptions GeneratedSerializerOptions{};
    // The shared registry instance, over a copy of the generated defaults.
    static const SetupJsonContext Default;

    // A context is built only from a full options value, which it copies into options_, so later
    // changes to the source options do not reach it.
    constexpr explicit SetupJsonContext(const JsonSerializerOptions& options) : options_(options) {}
    // Returns a reference into this context, valid as long as the context lives; for Default that
    // is the whole program.
    constexpr const JsonSerializerOptions& Options() const { return options_; }

    // The entry of any registered type for this instance's settings.
    template <JsonSerializer::TopLevel T>
    JsonTypeInfo<T> GetTypeInfo() const {
        // Each call builds a fresh JsonTypeInfo<T> over this context's options; a T that does not
        // satisfy JsonSerializer::TopLevel is rejected at compile time.
        return JsonTypeInfo<T>(options_);
    }

    // Named entries used by the installer.
    JsonTypeInfo<Federation::FederationRegisterRequest> FederationRegisterRequest() const {
        // The named entries only forward to GetTypeInfo and add no settings of their own, so each
        // one behaves exactly like the generic call for its type.
        return GetTypeInfo<Federation::FederationRegisterRequest>();
    }
    JsonTypeInfo<Install::StoreAppRecords::InstallRequestDto> InstallRequestDto() const {
        return GetTypeInfo<Install::StoreAppRecords::InstallRequestDto>();
    }
    JsonTypeInfo<Install::StoreAppRecords::InstallRequestWithVersionDto> InstallRequestWithVersionDto() const {
        return GetTypeInfo<Install::StoreAppRecords::InstallRequestWithVersionDto>();
    }
    JsonTypeInfo<Install::FrameworkReleaseDto> FrameworkReleaseDto() const {
        return GetTypeInfo<Install::FrameworkReleaseDto>();
    }
    JsonTypeInfo<Install::FrameworkVersionMarker> FrameworkVersionMarker() const {
        return GetTypeInfo<Install::FrameworkVersionMarker>();
    }
    // The entry for a whole install manifest document, read and written with this context's
    // options.
    JsonTypeInfo<Install::InstallManifest> InstallManifest() const { return GetTypeInfo<Install::InstallManifest>(); }
    // A bare array of service entries as a document of its own, possible because
    // List<InstallManifestService> is registered above.
    JsonTypeInfo<List<Install::InstallManifestService>> InstallManifestServiceArray() const {
        return GetTypeInfo<List<Install::InstallManifestService>>();
    }
    // A lone true, false or null as the whole document; std::optional<bool> keeps null apart from
    // false.
    JsonTypeInfo<std::optional<bool>> NullableBoolean() const { return GetTypeInfo<std::optional<bool>>(); }

private:
    // Held by value, so Default's copy is fixed when the constant is initialized.
    JsonSerializerOptions options_;
};

// Defined inline so that every translation unit shares one constexpr Default; it copies
// GeneratedSerializerOptions, so the two hold the same settings.
inline constexpr SetupJsonContext SetupJsonContext::Default{SetupJsonContext::GeneratedSerializerOptions};

}  // namespace Setup::Core::Serialization
