/*
 * Reads stored install manifests and decides, from their recorded service-account and nginx
 * fields, what the install made. TryReadStoredManifest checks the path without following a final
 * link, reads it through Support::ReadRegularFile and passes the text to ParseStoredManifest. That
 * function strips a byte order mark, deserializes leniently and back-fills ServiceUserHomeFilled
 * for older manifests. The account predicates build on each other: ServiceAccountIsInstalls uses
 * ServiceAccountBegunByInstall, and each account predicate gives false once ServiceUserUsedAsFound
 * is true. RecordedAccountIdentity and RecordAccountIdentity convert between the manifest's signed
 * 64-bit members and the identity's unsigned ones.
 */
#include "Setup.Core/Install/StoredManifest.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "Setup.Core/Serialization/SetupJsonOptions.h"
#include "Support/Beneath.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

std::optional<InstallManifest> TryReadStoredManifest(const std::string& path) {
    if (Support::Text::IsBlank(path)) return std::nullopt;
    try {
        std::error_code ec;
        // symlink_status does not follow a final link, so a dangling link passes this check and
        // the read decides. A status error gives the type none, which exists treats as missing.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
        // Any exception from reading or deserializing is caught below and becomes none.
        return ParseStoredManifest(Support::ReadRegularFile(path));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<InstallManifest> ParseStoredManifest(std::string text) {
    constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
    try {
        // The mark is removed before the blank check, so a file holding only a mark and whitespace
        // reads as none.
        if (text.starts_with(utf8Bom)) text.erase(0, utf8Bom.size());
        if (Support::Text::IsBlank(text)) return std::nullopt;
        auto manifest = Serialization::JsonSerializer::Deserialize<InstallManifest>(
            text, Serialization::SetupJsonOptions::Lenient, "install manifest");
        // Written before the fill of the home was kept, by a build that
        // recorded the account as made before filling its home: a complete
        // install filled it; a partial one may have been cut before or
        // during the fill, so its home is judged as one whose fill no run
        // recorded as done.
        if (manifest && manifest->ServiceUserCreatedByInstall == true && !manifest->ServiceUserHomeFilled)
            manifest->ServiceUserHomeFilled =
                Support::Text::EqualsIgnoreCase(manifest->Status.value_or(""), "complete");
        return manifest;
    } catch (...) {
        return std::nullopt;
    }
}

bool ServiceAccountBegunByInstall(const InstallManifest& manifest) {
    // A blank or absent user name, or an account used as found, is never the install's, whatever
    // else is recorded.
    if (Support::Text::IsBlank(manifest.ServiceUser.value_or("")) || manifest.ServiceUserUsedAsFound == true)
        return false;
    // A recorded ServiceUserAddStarted decides either way. Only when it is absent does the older
    // rule apply, and there an unknown PresentBeforeInstall compares unequal to false, so the
    // result is false.
    if (manifest.ServiceUserAddStarted) return *manifest.ServiceUserAddStarted;
    return manifest.ServiceUserPresentBeforeInstall == false;
}

bool ServiceAccountAddUnfinished(const InstallManifest& manifest) {
    // An absent ServiceUserCreatedByInstall counts as not ended, so a recorded start with no
    // recorded outcome reads as unfinished.
    return !Support::Text::IsBlank(manifest.ServiceUser.value_or("")) && manifest.ServiceUserAddStarted == true &&
           manifest.ServiceUserCreatedByInstall != true && manifest.ServiceUserUsedAsFound != true;
}

bool ServiceAccountIsInstalls(const InstallManifest& manifest) {
    if (manifest.ServiceUserUsedAsFound == true) return false;
    // Example: CreatedByInstall absent, AddStarted absent and PresentBeforeInstall false give true
    // through ServiceAccountBegunByInstall.
    return manifest.ServiceUserCreatedByInstall == true || ServiceAccountBegunByInstall(manifest);
}

Setup::Platform::Linux::ServiceAccount::Identity RecordedAccountIdentity(const InstallManifest& manifest) {
    Setup::Platform::Linux::ServiceAccount::Identity identity;
    auto id = [](std::optional<int64_t> value) -> std::optional<uint32_t> {
        // Negative values and values above 0xfffffffe become none instead of wrapping into a uid
        // or gid.
        if (!value || *value < 0 || *value > 0xfffffffe) return std::nullopt;
        return static_cast<uint32_t>(*value);
    };
    identity.Uid = id(manifest.ServiceUserUid);
    identity.Gid = id(manifest.ServiceUserGid);
    identity.Home = manifest.ServiceUserHome.value_or("");
    // Device and inode are stored as signed numbers. This cast restores the bits written by
    // RecordAccountIdentity's cast, so values above INT64_MAX round-trip.
    if (manifest.ServiceUserHomeDevice) identity.HomeDevice = static_cast<uint64_t>(*manifest.ServiceUserHomeDevice);
    if (manifest.ServiceUserHomeInode) identity.HomeInode = static_cast<uint64_t>(*manifest.ServiceUserHomeInode);
    identity.HomeBirth = manifest.ServiceUserHomeBirthTime;
    return identity;
}

void RecordAccountIdentity(InstallManifest& manifest, const Setup::Platform::Linux::ServiceAccount::Identity& identity) {
    auto number = [](auto value) -> std::optional<int64_t> {
        if (!value) return std::nullopt;
        return static_cast<int64_t>(*value);
    };
    manifest.ServiceUserUid = number(identity.Uid);
    manifest.ServiceUserGid = number(identity.Gid);
    // An empty home is written as null, so a blank home and an unknown home read back the same.
    manifest.ServiceUserHome = identity.Home.empty() ? std::nullopt : std::optional<std::string>(identity.Home);
    manifest.ServiceUserHomeDevice = number(identity.HomeDevice);
    manifest.ServiceUserHomeInode = number(identity.HomeInode);
    manifest.ServiceUserHomeBirthTime = identity.HomeBirth;
}

bool NginxSiteIsInstalls(const InstallManifest& manifest) {
    // An absent PresentBeforeInstall does not count, so the site is the install's only on a
    // recorded write or a recorded absence.
    return manifest.Nginx && (manifest.Nginx->CreatedByInstall || manifest.Nginx->PresentBeforeInstall == false);
}

}  // namespace Setup::Core::Install
