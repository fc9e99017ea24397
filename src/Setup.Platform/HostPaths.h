#pragma once
// The host locations this program reads and writes, named once. Other code
// takes them from here (or from a path injected for tests), never from a
// literal of its own.
#include <array>
#include <string_view>

namespace Setup::Platform::HostPaths {

inline constexpr std::string_view SystemdUnitDirectory = "/etc/systemd/system";
inline constexpr std::string_view SystemdRuntimeUnitDirectory = "/run/systemd/system";
inline constexpr std::string_view SystemdLibUnitDirectory = "/lib/systemd/system";
inline constexpr std::string_view SystemdVendorUnitDirectory = "/usr/lib/systemd/system";
inline constexpr std::string_view PolkitRulesDirectory = "/etc/polkit-1/rules.d";
inline constexpr std::string_view PolkitRuleFile = "/etc/polkit-1/rules.d/49-orvantis.rules";
inline constexpr std::string_view NginxSitesAvailable = "/etc/nginx/sites-available";
inline constexpr std::string_view NginxSitesEnabled = "/etc/nginx/sites-enabled";
inline constexpr std::string_view NginxLogDirectory = "/var/log/nginx";
inline constexpr std::string_view HostConfigDirectory = "/etc/Orvantis";
inline constexpr std::string_view DefaultInstallRoot = "/opt/orvantis";
// The host's install lock (ports are host-wide): a file in this directory,
// present only while an install holds it.
inline constexpr std::string_view HostInstallLockDirectory = "/run";
inline constexpr std::string_view HostInstallLockName = "orvantis-setup.lock";
// The host's list of install roots (one absolute path a line), so that port
// planning also sees installations that registered no service: kept in this
// directory, which setup makes and owns.
inline constexpr std::string_view InstallRootListDirectory = "/var/lib/orvantis-setup";
inline constexpr std::string_view InstallRootListName = "install-roots";
inline constexpr std::string_view BackupDirectory = "/var/backups/orvantis";
// Home directories of service accounts are made below this directory.
inline constexpr std::string_view ServiceAccountHomeParent = "/var/lib";
inline constexpr std::string_view NoLoginShell = "/usr/sbin/nologin";
// The local account database.
inline constexpr std::string_view AccountDatabase = "/etc/passwd";
// The other local account files an account has entries in, and what the
// account tools copy into a new home directory and read their defaults from.
inline constexpr std::string_view ShadowDatabase = "/etc/shadow";
inline constexpr std::string_view GroupDatabase = "/etc/group";
inline constexpr std::string_view GroupShadowDatabase = "/etc/gshadow";
inline constexpr std::string_view SkeletonDirectory = "/etc/skel";
inline constexpr std::string_view LoginDefaults = "/etc/login.defs";
// Directories searched for the dotnet host after DOTNET_ROOT and PATH.
inline constexpr std::array<std::string_view, 6> WellKnownDotnetDirectories = {
    "/usr/share/dotnet", "/usr/lib/dotnet", "/usr/local/share/dotnet", "/opt/dotnet", "/usr/bin", "/usr/local/bin"};
// Fixed dotnet host locations of the install's runtime check, in search
// order after DOTNET_ROOT and before PATH.
inline constexpr std::array<std::string_view, 2> PreflightDotnetHosts = {"/usr/share/dotnet/dotnet", "/usr/bin/dotnet"};
// The kernel's process and socket tables.
inline constexpr std::string_view ProcRoot = "/proc";

}  // namespace Setup::Platform::HostPaths
