#pragma once
// The in-process remover of an instance: removes what the install manifest
// records (or what the naming rules give) for the requested scope, and never
// harms another installation on the same host.
//
// Its knowledge of the host (where manifests live, which units and other
// installations still use the shared service account, the payload of every
// other installation) only reads; its steps (deregistration, units, nginx
// site, polkit rule, service account) each return true when the step may
// count as done and report through the progress sink. Nothing here throws
// for a host condition.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Setup.Core/Serialization/Records/InstallManifest.h"
#include "Setup.Core/Install/Uninstall/UninstallScope.h"
#include "Setup.Platform/HostPaths.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

class InstanceUninstaller {
public:
    InstanceUninstaller() = default;

    // Called before the removal changes anything (its script runs, the MAIN
    // is told, a unit is stopped); it may throw to stop the removal there.
    // Until then, a run cut short removed nothing.
    std::function<void()> BeforeChanges;

    // The host-service roles of an instance, in removal-table order.
    static constexpr std::array<const char*, 4> Roles = {"ApplicationService", "WorkflowService", "WebPortal",
                                                         "UpdateService"};
    // The roles in the order their units are removed.
    static constexpr std::array<const char*, 4> RemovalOrder = {"UpdateService", "WebPortal", "WorkflowService",
                                                                "ApplicationService"};
    // Where systemd keeps unit files, in scan order.
    static constexpr std::array<std::string_view, 4> UnitDirectories = {
        Setup::Platform::HostPaths::SystemdUnitDirectory, Setup::Platform::HostPaths::SystemdRuntimeUnitDirectory,
        Setup::Platform::HostPaths::SystemdLibUnitDirectory, Setup::Platform::HostPaths::SystemdVendorUnitDirectory};
    // The machine-wide roots below which other installations are looked for.
    static constexpr std::array<std::string_view, 2> MachineWideRoots = {
        Setup::Platform::HostPaths::HostConfigDirectory, Setup::Platform::HostPaths::DefaultInstallRoot};
    static constexpr std::chrono::seconds DeregisterTimeout{10};
    static constexpr const char* FingerprintFileName = "instance.fingerprint";
    static constexpr const char* DeregisterPath = "/gate/runtimeservice/Federation.Deregister";
    // The first line of every nginx site the installer writes.

    // What the unit scan learns of one unit (its file and drop-ins together).
    struct SystemdUnitFacts {
        explicit SystemdUnitFacts(std::string name) : Name(std::move(name)) {}
        std::string Name;  // with ".service"
        std::vector<std::string> Users;
        std::vector<std::string> CommandsAndDirectories;
        bool Unreadable = false;
    };

    struct NeighbourPayload {
        std::string Root;
        bool HasApplicationService = false;
        bool HasWeb = false;
        bool HasUninstallScript = false;
    };

    struct NeighbourSnapshot {
        std::vector<NeighbourPayload> Payloads;
        bool Incomplete = false;
    };

    // One conf removed by an nginx removal, with where it was enabled and its backup.
    struct RemovedConf {
        std::string ConfPath;
        std::string EnabledPath;
        std::string BackupPath;
    };

    // ---- The instance's manifest -------------------------------------------------

    static std::string ResolveManifestPath(const std::string& installDir, const std::optional<std::string>& instanceName);
    static std::optional<InstallManifest> TryLoadManifest(const std::string& installDir,
                                                          const std::optional<std::string>& instanceName);
    // The manifest at path; its paths.manifestPath is always the path read.
    static std::optional<InstallManifest> ReadManifest(const std::string& path);

    // The instance's four unit names by the naming rule, in the order of Roles.
    static std::vector<std::string> ResolveServiceNames(const std::optional<std::string>& instanceName);
    // Absolute, lexically normal, without trailing "/"; none for blank or "/".
    static std::optional<std::string> NormalizeRootPath(const std::string& path);

    // ---- Units and installations that share the service account ----------------

    // Consumers (unit names and sentinel entries, sorted) of the account the
    // manifest records, other than this instance; the result is their number.
    // Another installation counts only by a manifest judged as an install
    // root's own would be (root, "Setup" and the file of root's or the
    // running user's, writable by their owner alone), read through its held
    // "Setup" directory.
    static int CountOtherSharedResourceConsumers(const std::optional<InstallManifest>& manifest,
                                                 const std::string& installDir, bool productUnitsOnly,
                                                 std::vector<std::string>& consumers);
    // When this instance's install made the account and others keep it:
    // the remaining manifests that name the account (judged as the count
    // judges them) are given what this manifest records of it as it is
    // (created, or a useradd begun and not finished, with who the account is
    // and the mark of the home the install made), so the last instance
    // removed takes back what the first made; each is written through its
    // held "Setup" directory.
    static void HandOnAccountCreation(const std::optional<InstallManifest>& manifest, const std::string& installDir,
                                      const std::string& account, const Support::ProgressSink& progress);
    // Every other product unit and every other installation, whatever account
    // it runs as (what keeps the one machine-wide polkit rule needed).
    static int CountOtherProductConsumers(const std::optional<InstallManifest>& manifest,
                                          const std::string& installDir, std::vector<std::string>& consumers);
    static std::string FormatBlockers(const std::vector<std::string>& consumers);

    static bool TryReadSystemdUnits(std::vector<SystemdUnitFacts>& units);
    static void ReadUnitFileInto(const std::string& path, SystemdUnitFacts& facts);
    static bool TryReadDirective(std::string_view line, std::string_view key, std::string& value);
    static std::set<std::string> BuildOwnedUnitNames(const std::optional<InstallManifest>& manifest);
    static bool IsOurUnit(const SystemdUnitFacts& facts, const std::set<std::string>& ownedNames,
                          const std::optional<std::string>& installRoot);
    // Whether a recorded unit name has the naming rule's form: "Orvantis."
    // first, no "/" and no control character.
    static bool IsProductUnitName(std::string_view name);

    // ---- Other installations' payload ---------------------------------------------

    // The roots of every other installation's manifest: a "Setup" directory
    // or manifest another user could have made is none, and is named in a
    // "[warn]" through progress (once a run).
    static std::vector<std::string> EnumerateNeighbourRoots(const std::optional<InstallManifest>& manifest,
                                                            const std::string& installDir, bool& incomplete,
                                                            const Support::ProgressSink& progress = {});
    static NeighbourPayload ProbeNeighbourPayload(const std::string& root);
    static NeighbourSnapshot SnapshotOtherInstances(const std::optional<InstallManifest>& manifest,
                                                    const std::string& installDir,
                                                    const Support::ProgressSink& progress);
    // False when a payload recorded by the snapshot is gone or the snapshot
    // was incomplete.
    static bool AssertOtherInstancesUsable(const std::optional<NeighbourSnapshot>& snapshot,
                                           const Support::ProgressSink& progress);

    // ---- Removal of the instance's registrations ----------------------------------

    // beforeSending, when given, is called just before the request goes
    // out (never when none is sent); it may throw to stop there.
    static bool DeregisterFromMainAsync(const std::optional<InstallManifest>& manifest, const std::string& installDir,
                                        const Support::ProgressSink& progress, std::stop_token cancellation = {},
                                        std::chrono::milliseconds timeout = DeregisterTimeout,
                                        const std::function<void()>& beforeSending = {});
    static std::string TryReadNodeFingerprint(const std::optional<InstallManifest>& manifest,
                                              const std::string& installDir);
    static std::string JsonStringEscape(const std::optional<std::string>& text);

    // The four unit names in removal order; a recorded name that lacks the
    // naming rule's form is replaced by the derived one (with a warning).
    static std::vector<std::string> OrderedServiceNames(const std::optional<InstallManifest>& manifest,
                                                        const std::optional<std::string>& instanceName,
                                                        const Support::ProgressSink& progress = {});
    // Throws Support::OperationCanceledException when cancelled.
    static bool RemoveServices(const std::optional<InstallManifest>& manifest,
                               const std::optional<std::string>& instanceName, const Support::ProgressSink& progress,
                               std::stop_token cancellation = {});

    static bool RemoveNginxSite(const std::optional<InstallManifest>& manifest, const std::string& installDir,
                                const Support::ProgressSink& progress);
    static bool RemoveOneNginxConf(const std::string& confPath, const std::string& enabledPath,
                                   const std::string& label, int managementPort, const std::string& backupDirectory,
                                   std::vector<RemovedConf>& removed, const Support::ProgressSink& progress);
    // True for a conf the installer's nginx writer made, standing directly in
    // the sites-available directory.
    static bool NginxConfIsOurs(const std::string& confPath, int managementPort);
    // Backups of the conf (by its file name, carrying the writer's header)
    // that earlier runs left in the run directories of the backup directory:
    // a run cut off between removing the site and checking nginx.
    static std::vector<std::string> LeftoverNginxBackups(const std::string& confPath);
    // "/var/backups/orvantis/yyyyMMddTHHmmssZ" for the current time.
    static std::string NginxBackupDirectory();

    static bool RemovePolkitRule(const std::optional<InstallManifest>& manifest, const std::string& installDir,
                                 const Support::ProgressSink& progress);
    // Takes back the service account only while it is the one an install of
    // this instance made: its name, user id and passwd home as recorded (a
    // manifest that recorded none of that leaves it), and no other unit or
    // installation uses it (counted, and the account removed, while the
    // caller holds the host's install lock, as the uninstall command does
    // for its whole run, so an install into another root cannot adopt it
    // meanwhile nor another uninstall count this one); while others use it, what this install recorded of it is
    // handed on to them (HandOnAccountCreation), unless the account is no
    // longer the one recorded. Its home goes with it only while it is the
    // recorded directory (device and inode) of the account's, or of root's
    // with mode 0700 as the install made it (its fill cut or failed); any
    // other is kept and named in a "[warn]" line, and the removal still ends
    // as done; a home holding a mount point is removed but for that mount
    // point and what is on it (added to mountPointsLeft), and the removal
    // does not end as done.
    // summary, when given, gets one sentence of what happened to the account.
    static bool RemoveServiceUser(const std::optional<InstallManifest>& manifest, const std::string& installDir,
                                  const Support::ProgressSink& progress, std::string* summary = nullptr,
                                  std::vector<std::string>* mountPointsLeft = nullptr);

    // Runs a program with its argument list (no shell, no time limit);
    // output is standard output followed by standard error. -1 when it could
    // not run.
    static int RunTool(const std::string& program, const std::vector<std::string>& arguments,
                       const Support::ProgressSink& progress, std::string& output);

    static void ReportAbsentArtifact(const std::optional<InstallManifest>& manifest, const std::string& text,
                                     const Support::ProgressSink& progress);

    // ---- Removal of the instance's files ------------------------------------------

    // Deletes the directories the manifest records (or the derived ones),
    // never anything outside the install root nor what another instance in
    // the root shares, then the manifest, then emptied directories; ends with
    // the neighbour check. A mount point in a directory is left with what is
    // on it (named in a "[warn]" line and added to mountPointsLeft), and then
    // the manifest is kept for the same uninstall to finish once it is
    // unmounted. True when everything was deleted and no neighbour lost its
    // payload. Throws Support::OperationCanceledException.
    static bool DeleteFiles(const std::optional<InstallManifest>& manifest, const std::string& instanceName,
                            const std::string& installDir, const std::optional<NeighbourSnapshot>& snapshot,
                            const Support::ProgressSink& progress, std::stop_token cancellation = {},
                            bool* neighbourDamaged = nullptr, std::vector<std::string>* mountPointsLeft = nullptr);
    static bool IsProtectedPath(const std::string& path, const std::optional<std::string>& installRoot);
    // Strictly below root (compared with case, after normalising both).
    static bool IsInside(const std::string& path, const std::string& root);
    static bool IsInstancePrivate(const std::string& path, const std::string& instanceDir,
                                  const std::string& manifestPath);
    static int CountOtherManifests(const std::string& installDir, const std::string& ownManifestPath);
    static std::vector<std::string> ResolveInstanceDirs(const std::string& installDir, const std::string& instanceName);
    static void ReportUnrecordedHostDir(const std::optional<InstallManifest>& manifest,
                                        const std::vector<std::string>& targets, const std::string& installDir,
                                        const std::string& segment1, const std::string& segment2,
                                        const Support::ProgressSink& progress);
    // The first six entry names (", ..." after them when there are more);
    // count -1 and "<unreadable>" when the directory cannot be listed.
    static std::string DescribeEntries(const std::string& directory, int& count);
    static bool TryRemoveEmptyDirectory(const std::string& directory, const std::string& reason,
                                        const Support::ProgressSink& progress);
    static void PruneEmptyDirectories(const std::string& installDir, const std::vector<std::string>& targets,
                                      const Support::ProgressSink& progress);
    static void PruneInstallRootIfEmpty(const std::string& installDir, const Support::ProgressSink& progress);
    // Takes a root left without any install manifest (or gone) off the host's
    // list of install roots, which port planning reads
    // (InstallRootList::ForgetIfWithoutManifest); warns when it cannot. True
    // when it took the root off.
    static bool ForgetRootWithoutManifest(const std::string& installDir, bool rootLockHeld,
                                          const Support::ProgressSink& progress);
    // Takes back what writes of the instance's manifest cut off part-way
    // left in the root's "Setup" directory: the atomic writer's temporary
    // files of that manifest, root's own and held by no writer
    // (Support::RemoveAbandonedTemporariesAt). Returns how many went.
    static int RemoveAbandonedManifestWrites(const std::string& installDir, const std::string& instanceName);
    static void AddIfSet(std::vector<std::string>& targets, const std::optional<std::string>& path);
    static void TryDeleteFile(const std::string& path);
    // Deletes the directory target (below installRoot) with everything in it
    // but the mount points it holds, which are left with what is on them and
    // returned. Every component is opened from the root without following
    // links, and links inside are removed, never followed; throws
    // std::system_error.
    static std::vector<std::string> DeleteTreeBeneath(const std::string& installRoot, const std::string& target);
    // The "[warn]" line for mount points a removal left: what is left and
    // the next step (unmount, then the same uninstall again).
    static std::string MountPointsLeftLine(const std::vector<std::string>& mountPoints);

    // ---- The driver ---------------------------------------------------------------

    // What a run ended with, beyond its bool.
    struct UninstallOutcome {
        bool Complete = false;
        // Another installation lost payload (the neighbour check, or an
        // uninstall script's exit code 4).
        bool NeighbourDamaged = false;
        // Why the run could not complete, for the result record; empty when
        // the progress lines above say it.
        std::string Reason;
    };

    // Removes the instance through its trusted uninstall script or in-process.
    // True when every requested step completed and no neighbour lost payload.
    // Throws std::invalid_argument for a blank or unsafe instance name and
    // Support::OperationCanceledException when cancelled.
    bool UninstallAsync(const std::string& instanceName, const std::string& installDir, bool deleteFiles,
                        UninstallScope scope, const Support::ProgressSink& progress,
                        std::stop_token cancellation = {}, UninstallOutcome* outcome = nullptr);

    static std::optional<std::string> ResolveScriptPath(const std::optional<InstallManifest>& manifest,
                                                        const std::string& installDir);
    struct ScriptRun {
        bool Ran = false;
        bool Succeeded = false;
        int ExitCode = -1;
    };
    static ScriptRun RunUninstallScriptAsync(const std::string& scriptPath,
                                             const std::optional<InstallManifest>& manifest,
                                             const std::string& instanceName, const std::string& installDir,
                                             bool effectiveFileDelete, UninstallScope scope,
                                             const Support::ProgressSink& progress, std::stop_token cancellation = {},
                                             int scriptFd = -1);
    static void RecordScope(const std::optional<InstallManifest>& manifest, std::vector<std::string>& completed,
                            const std::string& word, const Support::ProgressSink& progress);
    static void WriteCompletedScopes(const std::string& manifestPath, const std::vector<std::string>& scopes,
                                     const Support::ProgressSink& progress);
};

}  // namespace Setup::Core::Install
