#pragma once
// The install manifest of one instance: what an install set up on the host
// (units, nginx site, polkit rule, service account), its ports and its
// directories, when it began and whether it finished. Stored as
// "<install dir>/Setup/instance-<name>.json", written indented and read
// leniently through the record registry (Serialization/SetupJsonContext.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Setup.Core/Serialization/JsonValues.h"

namespace Setup::Core::Install {

using Serialization::NullableString;

enum class InstallManifestStatus : int32_t {
    Partial = 0,
    Complete = 1,
};

// "Partial" or "Complete".
std::string ToString(InstallManifestStatus status);

struct InstallManifestService {
    NullableString Role = std::string();
    NullableString Name = std::string();
    NullableString Kind = std::string();
    NullableString UnitPath;
    NullableString LaunchdPlistPath;
    std::optional<bool> Registered;
    bool operator==(const InstallManifestService&) const = default;
};

struct InstallManifestNginx {
    NullableString SiteName = std::string();
    NullableString LegacySiteName;
    NullableString LegacyAvailablePath;
    NullableString LegacyEnabledPath;
    NullableString AvailablePath = std::string();
    NullableString EnabledPath = std::string();
    bool CreatedByInstall = false;
    // Whether the site (its file or its link) was there when the first
    // install of this instance began; kept by every later write (reruns,
    // reinstalls). False: whatever stands there now, an install of it made.
    std::optional<bool> PresentBeforeInstall;
    bool operator==(const InstallManifestNginx&) const = default;
};

// Readable for manifests of other platforms; this installer writes null.
struct InstallManifestIis {
    NullableString SiteName = std::string();
    NullableString AppPoolName = std::string();
    bool CreatedByInstall = false;
    bool operator==(const InstallManifestIis&) const = default;
};

struct InstallManifestPorts {
    int32_t App = 0;
    int32_t Workflow = 0;
    int32_t Management = 0;
    // The Web Portal's loopback port, the Update Service's three ports and a
    // MAIN's upgrade-mode service port; 0 in a manifest written before they
    // were recorded.
    int32_t WebPortal = 0;
    int32_t UpdateGate = 0;
    int32_t UpdateManagementUi = 0;
    int32_t UpdateManagementService = 0;
    // The Application Service's management (a MAIN's upgrade-mode) service
    // port; 0 when none was planned.
    int32_t UpgradeService = 0;
    bool operator==(const InstallManifestPorts&) const = default;
    // Every recorded port, 0s left out.
    std::vector<int32_t> All() const {
        std::vector<int32_t> all;
        for (int32_t p : {App, Workflow, Management, WebPortal, UpdateGate, UpdateManagementUi, UpdateManagementService,
                          UpgradeService})
            if (p != 0) all.push_back(p);
        return all;
    }
};

struct InstallManifestPaths {
    NullableString InstanceDir = std::string();
    std::optional<Serialization::StringArray> HostDirs = Serialization::StringArray();
    NullableString WebDir = std::string();
    NullableString LogsDir = std::string();
    NullableString ManifestPath = std::string();
    NullableString ScriptPath = std::string();
    bool operator==(const InstallManifestPaths&) const = default;
};

struct InstallManifest {
    int32_t SchemaVersion = 2;
    NullableString Status = std::string("complete");
    NullableString FailureCode;
    NullableString InstanceName = std::string();
    NullableString InstallDir = std::string();
    NullableString Platform = std::string();
    NullableString WebServer;
    NullableString PrivilegeRulePath;
    bool IsMainInstance = false;
    NullableString MainInstanceUrl;
    NullableString InstalledAtUtc = std::string();
    bool ServicesRegistered = false;
    NullableString ServiceUser;
    NullableString ServiceGroup;
    std::optional<Serialization::List<InstallManifestService>> Services =
        Serialization::List<InstallManifestService>();
    std::optional<InstallManifestNginx> Nginx;
    std::optional<InstallManifestIis> Iis;
    NullableString PolkitRulePath;
    std::optional<bool> PolkitRuleProvisioned;
    std::optional<bool> ServiceUserProvisioned;
    std::optional<InstallManifestPorts> Ports = InstallManifestPorts();
    std::optional<InstallManifestPaths> Paths = InstallManifestPaths();
    NullableString Environment = std::string("Production");
    // True only when an install of this instance created the account named
    // by ServiceUser (it was absent when the install first looked and its
    // useradd ended; recorded before the home is filled, so that a fill cut
    // or failed leaves an account of the install's); the uninstaller removes
    // no other account. False when the account was there before, null when
    // that cannot be told.
    std::optional<bool> ServiceUserCreatedByInstall;
    // A secondary installed with --skip-federation-register: the install
    // never registered it with its MAIN, so its uninstall deregisters
    // nothing. Null for a MAIN and in manifests written before it was kept.
    std::optional<bool> FederationRegisterSkipped;
    // Whether the account named by ServiceUser had an entry in the account
    // files when the first install of this instance began; kept by every
    // later write (reruns, reinstalls). False: whatever of the account there
    // is now, an install of it made (a cut run perhaps only half).
    std::optional<bool> ServiceUserPresentBeforeInstall;
    // True from just before an install of this instance ran "useradd" for the
    // account named by ServiceUser: nothing of the account (no entry, no home)
    // stood then, so whatever of it a cut run left is this instance's own.
    // Kept by every later write for the same account; false for an account
    // the installs found or never made, and once a rerun recorded that it
    // used the account as it found it (ServiceUserUsedAsFound); null in
    // manifests written before it was kept (their account is judged by the
    // members above).
    std::optional<bool> ServiceUserAddStarted;
    // Who the account an install of this instance made is, so that only
    // that account is ever taken back: the user id and home given to its
    // "useradd" and the device and inode of the home the install made for it
    // (recorded with ServiceUserAddStarted, before useradd runs), then its
    // group id (recorded with ServiceUserCreatedByInstall, once it ended). Kept by every later write
    // for the same account; null where nothing was made, and in manifests
    // written before they were kept (their account is never taken back).
    std::optional<int64_t> ServiceUserUid;
    std::optional<int64_t> ServiceUserGid;
    NullableString ServiceUserHome;
    std::optional<int64_t> ServiceUserHomeDevice;
    std::optional<int64_t> ServiceUserHomeInode;
    // True from just before an install of this secondary sent its
    // registration to the MAIN (kept by every later write: the node may be
    // known there); false while none was sent, so an uninstall has nothing
    // to deregister. Null for a MAIN and in manifests written before it was
    // kept (their uninstall deregisters as before).
    std::optional<bool> FederationRegisterStarted;
    // The birth time of the account's home directory (nanoseconds since 1970
    // UTC), recorded with its device and inode: inode numbers recur, so a
    // home made again at the path is told from the one the install made by
    // it. Null where the file system keeps no birth time and in manifests
    // written before it was kept (device and inode alone tell the home).
    std::optional<int64_t> ServiceUserHomeBirthTime;
    // True once a rerun of an install cut inside its "useradd" found the
    // account it names not to be what that useradd left (made or finished
    // by hand, or a home holding what the install did not put there) and
    // used it as it is: from then on no install or uninstall of this
    // instance takes it back. Recorded with ServiceUserAddStarted false, so
    // that a build that does not know this member reads the same. Kept by
    // every later write for the same account; null in manifests written
    // before it was kept.
    std::optional<bool> ServiceUserUsedAsFound;
    // Whether the home of the account an install of this instance made was
    // filled by setup: false from the record that the install made the
    // account (ServiceUserCreatedByInstall) until setup's copy of the
    // skeleton into its home was whole, true from then on (recorded before
    // the home is handed over to the account). A home whose fill was not recorded as done
    // and that is no longer as the install made it (root's, mode 0700) was
    // finished by someone else, and is judged by what it holds. Kept by
    // every later write for the same account; null where no install made
    // the account, and in manifests written before it was kept (their home
    // is read as filled when the manifest is complete, as not filled when it
    // is partial: see TryReadStoredManifest).
    std::optional<bool> ServiceUserHomeFilled;
    bool operator==(const InstallManifest&) const = default;
};

}  // namespace Setup::Core::Install
