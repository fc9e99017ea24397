#pragma once
// Port planning for an install: the application, workflow and management
// ports, each checked against the valid range, the ports that installed
// Orvantis services reserve even while stopped, live listeners and trial
// binds, and the ports already given to the other slots. A port that is busy
// only because this installation holds it is accepted, and a reinstall starts
// from the ports its own manifest records, unless another program holds
// them now. An unusable port is
// re-asked at a terminal, or, for a default nobody asked for, moved to a
// nearby free port.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Setup.Core/Input/IInstallInputSource.h"
#include "Setup.Core/Input/InstallInputError.h"
#include "Setup.Core/Input/InstalledServicePortInventory.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Setup.Core/Serialization/Records/InstallManifest.h"
#include "Support/Progress.h"

namespace Setup::Core::Input {

enum class PortOwnershipVerdict : int {
    Free = 0,
    OwnedByInstallListener = 1,
    RecordedByInstall = 2,
    Foreign = 3,
};

struct PortPlanner {
    using Options = Setup::Core::Input::InstallationOptions;

    // The Application Service's management service port (a MAIN's
    // upgrade-mode service port) lies from the application port + 100 up to
    // the application port + 109.
    static constexpr int UpgradeServicePortOffset = 100;
    static constexpr int UpgradeServicePortCandidates = 10;

    // Whether an install manifest under the install directory records the
    // port as one of its own; on true, instanceName names that instance.
    using RecordedPortLookup =
        std::function<bool(const std::string& installDir, int port, std::optional<std::string>& instanceName)>;

    // One of the three ports of an install.
    struct PortSlot {
        std::string Field;  // "appPort": error field, and the option name ("app-port")
        std::string Label;  // "Application port": prompts and messages
        int Default = 0;    // used when the options hold a value below 1
        std::function<int(const Options&)> Get;
        std::function<void(Options&, int)> Set;
        std::function<bool(const Options&)> IsExplicit;
        // Makes the port the operator's choice, as its option would: a port
        // answered at the terminal is kept by a later planning run.
        std::function<void(Options&)> MarkExplicit;
        // The slot's port in an install manifest's record (0: none).
        std::function<int(const Install::InstallManifestPorts&)> Recorded;
    };
    // Application, workflow, management: the order in which they are planned.
    static const std::vector<PortSlot>& Slots();

    // What every check of one planning run is judged against.
    struct OwnershipScope {
        std::string InstallRoot;
        std::vector<InstalledPortReservation> Reservations;
        bool Reinstall = false;
        // The instance this run installs, and who records which port in the
        // install root's manifests: on a reinstall, a port that another
        // instance of the same root records stays that instance's.
        std::string InstanceName;
        RecordedPortLookup RecordedBy;
        // The account the hosts run as (Deploy:ServiceUser).
        std::string ServiceAccount;
        // On a reinstall, the ports the instance's own install manifest
        // records: each slot the operator gave no port for starts there.
        Install::InstallManifestPorts Own;
        // Whether one of the instance's hosts runs (InstanceHostsRunning).
        std::function<bool()> HostsRunning;
    };

    // The roles of InstanceUninstaller::Roles whose units are the instance's
    // started hosts (application, workflow, Web Portal).
    static constexpr std::size_t HostRoles = 3;
    // Whether the service manager finds one of the instance's started hosts'
    // units active (ServiceRegistrar::AnyActive); false for a blank name.
    static bool InstanceHostsRunning(const std::string& instanceName);

    // Plans the three ports and writes the accepted ones into the options,
    // and those taken while this installation held them into HeldOwnPorts.
    // A slot starts from its port option, else, on a reinstall, from the
    // port the instance's own manifest records, else from its default.
    // At a terminal an unusable port is asked again (three attempts), the
    // question being the slot's label and why the last answer was refused a
    // progress line of its own; when it took the inventory itself, each
    // answer is checked against a fresh one (another install may have taken
    // ports while the question waited). Without a terminal a port nobody
    // asked for moves to a free one nearby ("[warn]" for one the instance's
    // manifest records).
    // Without an inventory it takes one (InstalledServicePortInventory::Scan
    // with the same sink); an incomplete inventory gives the single error
    // "PORT_INVENTORY_UNAVAILABLE" and leaves the options alone. Returns true
    // when errors is empty. Null options or source throw
    // std::invalid_argument naming "options" or "source".
    static bool Resolve(Options* options, IInstallInputSource* source, std::vector<InstallInputError>& errors,
                        const Support::ProgressSink& progress = {},
                        const InstalledServicePortInventoryResult* inventory = nullptr);
    static bool Resolve(Options& options, IInstallInputSource& source, std::vector<InstallInputError>& errors,
                        const Support::ProgressSink& progress = {},
                        const InstalledServicePortInventoryResult* inventory = nullptr) {
        return Resolve(&options, &source, errors, progress, inventory);
    }

    // Free when no listener uses the port and the trial bind on the wildcard
    // address, where the hosts bind, succeeds (PortUtil::TryBindTcp);
    // Foreign for a blank install root; OwnedByInstallListener when the
    // listener runs from under the root; RecordedByInstall on a reinstall when
    // the lookup finds the port in a manifest of the root, a listener holds
    // it that no one can see to be another program, and one of the
    // instance's hosts runs (hostsRunning; without it, InstanceHostsRunning
    // of the instance whose manifest records the port): a listener that
    // cannot be identified (PortUtil::DescribeListenerProcess) is taken for
    // one of those hosts only then. Else Foreign. The detail is set for
    // verdicts 1 and 2 ("recorded as its own port by the install manifest of
    // instance '<name>' under '<root>' (accepted because a reinstall was
    // requested)"), and for a recorded port another program holds ("held by
    // a socket that is bound but does not listen, though the install manifest
    // ... records it as its own port" when no listener shows and the bind
    // fails, whether or not a host runs; "held by another program, '<exe>'
    // (pid N), though ..."; "held by a listener that no process of this host
    // can be seen to hold while none of the instance's hosts runs, though
    // ..."; "held by a listener that user id N made, neither root nor the
    // service account, though ..." for a socket no process seen holds, made
    // by another user (PortUtil::DescribeForeignListenerMaker), whether or not
    // a host runs). Throws only Support::RunInterrupted, when a signal cut the
    // hosts' query short. Without a lookup, the install manifests of the root
    // are asked (InstallManifestWriter::IsPortRecordedByInstall).
    // A listener counts as the root's only when it runs as root or as
    // serviceAccount (real and effective user id) and its executable or an
    // argument lies under the root, or it runs in the control group of one of
    // instanceName's units (PortUtil::JudgeInstallListener), and root or
    // serviceAccount made its socket; a process of any other user is another
    // program, whatever it runs, and another user's socket holds the port
    // whoever holds it and whatever a manifest records.
    static PortOwnershipVerdict ClassifyOwnership(int port, const std::string& installRoot, bool reinstall,
                                                  std::optional<std::string>& detail,
                                                  const RecordedPortLookup& lookup = {},
                                                  const std::string& serviceAccount = {},
                                                  const std::function<bool()>& hostsRunning = {},
                                                  const std::string& instanceName = {});

    // The steps of planning.
    // The rejection text of a port, or none when it may be used.
    static std::optional<std::string> Validate(int port, const OwnershipScope& scope, const std::vector<int>& assigned);
    // "INVALID_PORT", "PORT_DUPLICATE" or "PORT_IN_USE".
    static std::string ClassifyCode(int port, const OwnershipScope& scope, const std::vector<int>& assigned);
    // A usable port near the given one, or none; never one the instance's
    // own manifest records (scope.Own) for any of its slots.
    static std::optional<int> Suggest(int port, const std::vector<int>& assigned, const OwnershipScope& scope);
    // Whether the port is busy as this installation's (verdict 1 or 2),
    // which the line "[input] <label> <port> is in use but belongs to this
    // installation (<detail>); ..." then says.
    static bool ReportExemption(const PortSlot& slot, int port, const OwnershipScope& scope,
                                const Support::ProgressSink& progress);
    // Why a port held by no program of this installation is refused: while
    // no listener shows and the trial bind fails, its usual cause (another
    // local user's socket bound there, not listening), how root finds its
    // holder, and what else could hold it; else the reason (or "Port <port>
    // is already in use (active TCP listener detected).") and what to do.
    static std::string DescribePortConflict(int port, const std::optional<std::string>& reason);
    // Why a port another installation reserves is refused: the instance that
    // holds it and its root, and how to free it.
    static std::string DescribeReservation(const InstalledPortReservation& reservation);
    // The first reservation of the port, in the inventory's order.
    static const InstalledPortReservation* FindInstalledReservation(int port, const OwnershipScope& scope);
    // Only on a reinstall into the same install root, and only when no other
    // instance of that root records the port.
    static bool CanReuseInstalledReservation(const InstalledPortReservation& reservation, const OwnershipScope& scope);
    // The Web Portal's loopback port, the Update Service's three ports and the
    // Application Service's management service port (a MAIN's upgrade-mode
    // service port; a secondary's unit carries one too), planned like the
    // instance's own after them: a port another installation of the host
    // records or carries is taken, running or not; a reinstall first tries
    // the ones its manifest records (scope.Own), and a slot that searches
    // passes over every port recorded there. Written into options.Deploy; no portal
    // port is error "webPortalPort"/"PORT_IN_USE", too few update ports leave
    // those unplanned (the deployer searches), no free management service
    // port leaves it unplanned (a MAIN's bootstrap searches; a secondary's
    // unit carries the application port + 100, with a warning).
    static void PlanHostPorts(Options& options, const OwnershipScope& scope, std::vector<int>& assigned,
                              std::vector<InstallInputError>& errors, const Support::ProgressSink& progress);
    // Free (no listener, a trial bind works) or, on a reinstall, this
    // installation's own; never one another installation reserves.
    static bool IsUsableHostPort(int port, const OwnershipScope& scope, const std::vector<int>& assigned);
    // Full paths without trailing separators, compared case-sensitively, or
    // two paths to one existing directory; false when either is blank.
    static bool PathsEqual(const std::string& a, const std::string& b);
};

}  // namespace Setup::Core::Input
