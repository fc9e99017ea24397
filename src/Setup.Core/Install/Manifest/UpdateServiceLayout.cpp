/*
 * Locates an instance's Update Service under the install directory, names its systemd unit, and
 * makes an install manifest record both. Record finds or adds the service entry whose role is
 * UpdateService. It sets that entry's fields through SetIfDifferent so it can report whether
 * anything changed. It then adds the service directory to the manifest's host directories when no
 * equal entry exists. Nothing is written to disk here.
 */
#include "Setup.Core/Install/Manifest/UpdateServiceLayout.h"

#include <filesystem>
#include <system_error>

#include "Setup.Platform/HostPaths.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Text.h"

namespace Setup::Core::Install {
namespace {
using Setup::Platform::Services::ServiceNameHelper;

constexpr const char* kRole = "UpdateService";

// Drops leading and trailing slashes and backslashes, so "/a/b/" and "a/b" compare equal.
std::string TrimSlashes(const std::string& s) {
    size_t b = s.find_first_not_of("/\\");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of("/\\");
    return s.substr(b, e - b + 1);
}

// Sets a member to the wanted value; true when it differed.
template <class T>
bool SetIfDifferent(T& member, const T& wanted) {
    if (member == wanted) return false;
    member = wanted;
    return true;
}
}  // namespace

std::string UpdateServiceLayout::ResolveDirectory(const std::optional<std::string>& installDir) {
    return (std::filesystem::path(installDir.value_or("")) / "Services" / "Update Service").string();
}

std::string UpdateServiceLayout::ResolveServiceName(const std::optional<std::string>& instanceName) {
    return ServiceNameHelper::ComposeInstanceScopedName(instanceName.value_or(""), kRole);
}

// Tells "not there" (false) apart from "could not tell", such as a permission error on the way
// (none).
std::optional<bool> UpdateServiceLayout::SafeExists(const std::string& path) {
    std::error_code ec;
    bool exists = std::filesystem::exists(path, ec);
    if (ec) return std::nullopt;
    return exists;
}

bool UpdateServiceLayout::Record(InstallManifest* manifest, const std::optional<std::string>& installDir,
                                 const std::optional<std::string>& instanceName) {
    if (manifest == nullptr || Support::Text::IsBlank(installDir.value_or(""))) return false;
    bool changed = false;

    // A blank instance name is replaced by "Default" before the unit name is composed.
    std::string instance = Support::Text::IsBlank(instanceName.value_or("")) ? "Default" : *instanceName;
    std::string unit = ResolveServiceName(instance);
    std::string unitPath = std::string(Setup::Platform::HostPaths::SystemdUnitDirectory) + "/" + unit + ".service";

    if (!manifest->Services) manifest->Services.emplace();
    auto& services = *manifest->Services;
    InstallManifestService* entry = nullptr;
    // The first entry whose role matches case-insensitively is taken; empty entries are skipped
    // and any later matches are left as they are.
    for (auto& s : services) {
        if (s && Support::Text::EqualsIgnoreCase(s->Role.value_or(""), kRole)) {
            entry = &*s;
            break;
        }
    }
    if (entry == nullptr) {
        // A fresh entry counts as a change even if every field set below would otherwise match.
        services.emplace_back(InstallManifestService());
        entry = &*services.back();
        changed = true;
    }
    // Role is rewritten too, so an entry matched case-insensitively gets the exact spelling.
    changed |= SetIfDifferent(entry->Role, NullableString(kRole));
    changed |= SetIfDifferent(entry->Name, NullableString(unit));
    changed |= SetIfDifferent(entry->Kind, NullableString("systemd"));
    changed |= SetIfDifferent(entry->UnitPath, NullableString(unitPath));
    // Any launchd plist path is cleared, since the entry now describes a systemd unit.
    changed |= SetIfDifferent(entry->LaunchdPlistPath, NullableString());
    std::optional<bool> registered = entry->Registered;
    // Registered is sticky: once true it stays true; otherwise it follows whether the unit file
    // exists, and keeps its old value when that cannot be tested.
    if (registered != true) {
        auto exists = SafeExists(unitPath);
        if (exists) registered = *exists;
    }
    changed |= SetIfDifferent(entry->Registered, registered);

    if (!manifest->Paths) manifest->Paths.emplace();
    auto& paths = *manifest->Paths;
    if (!paths.HostDirs) paths.HostDirs.emplace();
    std::string dir = ResolveDirectory(installDir);
    std::string wanted = TrimSlashes(dir);
    // When the directory is already listed, the result is only whether the service entry changed.
    for (const auto& d : *paths.HostDirs) {
        if (d && TrimSlashes(*d) == wanted) return changed;
    }
    // The untrimmed directory is stored, as ResolveDirectory built it.
    paths.HostDirs->push_back(dir);
    return true;
}

}  // namespace Setup::Core::Install
