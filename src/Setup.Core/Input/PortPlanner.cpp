#include "Setup.Core/Input/PortPlanner.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "Setup.Core/Install/Deploy/FrameworkDeployer.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Platform/Net/PortUtil.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Core::Input {

using Setup::Platform::Net::PortUtil;

bool PortPlanner::InstanceHostsRunning(const std::string& instanceName) {
    if (Support::Text::IsBlank(instanceName)) return false;
    auto units = Install::InstanceUninstaller::ResolveServiceNames(instanceName);
    // The three hosts a reinstall stops and starts again; the Update Service
    // is started on demand and keeps running through a reinstall.
    units.resize(HostRoles);
    return Setup::Platform::ServiceRegistrar::AnyActive(units);
}

PortOwnershipVerdict PortPlanner::ClassifyOwnership(int port, const std::string& installRoot, bool reinstall,
                                                    std::optional<std::string>& detail,
                                                    const RecordedPortLookup& lookup,
                                                    const std::string& serviceAccount,
                                                    const std::function<bool()>& hostsRunning,
                                                    const std::string& instanceName) {
    detail.reset();
    try {
        std::optional<std::string> bindError;
        if (PortUtil::IsPortAvailable(port) && PortUtil::TryBindTcp(port, bindError)) return PortOwnershipVerdict::Free;
        if (Support::Text::IsBlank(installRoot)) return PortOwnershipVerdict::Foreign;
        if (!PortUtil::IsPortAvailable(port)) {
            const auto units = Support::Text::IsBlank(instanceName)
                                   ? std::vector<std::string>{}
                                   : Install::InstanceUninstaller::ResolveServiceNames(instanceName);
            if (auto seen = PortUtil::DescribeInstallListener(port, installRoot, serviceAccount, units)) {
                detail = "listener " + *seen;
                return PortOwnershipVerdict::OwnedByInstallListener;
            }
        }
        std::optional<std::string> instance;
        const bool recorded =
            reinstall && (lookup ? lookup(installRoot, port, instance)
                                 : Install::InstallManifestWriter::IsPortRecordedByInstall(installRoot, port, instance));
        if (recorded) {
            const std::string record = "the install manifest of instance '" + instance.value_or("") + "' under '" +
                                       installRoot + "'";
            // The record says whose the port was, not who holds it now.
            // Nothing listens, yet the bind fails: a socket bound without
            // listening holds the port, whoever made it and whatever runs: its
            // holder may listen there at any time. No host of the instance
            // holds a port that way: it listens as it binds, and until then
            // its socket (SO_REUSEADDR) lets the bind tried here share the port.
            if (PortUtil::IsPortAvailable(port)) {
                detail = "held by a socket that is bound but does not listen, though " + record +
                         " records it as its own port";
                return PortOwnershipVerdict::Foreign;
            }
            // A listener seen to be another program (none of the instance's
            // hosts, found above) keeps the host from binding it.
            if (auto other = PortUtil::DescribeListenerProcess(port)) {
                detail = "held by another program, " + *other + ", though " + record + " records it as its own port";
                return PortOwnershipVerdict::Foreign;
            }
            // A listener another user made is that user's, held by a process
            // nobody can see or by none (left in flight in a socket pair,
            // to be taken back once the instance runs on it).
            if (auto maker = PortUtil::DescribeForeignListenerMaker(port, serviceAccount)) {
                detail = "held by a listener that " + *maker + " made, neither root nor the service account, though " +
                         record + " records it as its own port";
                return PortOwnershipVerdict::Foreign;
            }
            // A listener nobody can see (a socket passed on to another
            // process and left in flight, a process of another namespace) is
            // taken for one of the instance's hosts only while one of them
            // runs: with none running, it is someone else's.
            if (!(hostsRunning ? hostsRunning() : InstanceHostsRunning(instance.value_or("")))) {
                detail = "held by a listener that no process of this host can be seen to hold while none of the "
                         "instance's hosts runs, though " + record + " records it as its own port";
                return PortOwnershipVerdict::Foreign;
            }
            detail = "recorded as its own port by " + record + " (accepted because a reinstall was requested)";
            return PortOwnershipVerdict::RecordedByInstall;
        }
    } catch (const Support::RunInterrupted&) {
        // A signal that cut the service manager's answer short is the run's
        // interruption, not an answer.
        throw;
    } catch (...) {
        detail.reset();
    }
    return PortOwnershipVerdict::Foreign;
}

namespace {

using Options = PortPlanner::Options;
namespace fs = std::filesystem;

constexpr int MaxAttempts = 3;
constexpr int SuggestionTries = 50;
constexpr int SuggestionWindow = 50;

bool InRange(int port) { return port >= PortUtil::MinPort && port <= PortUtil::MaxPort; }

bool Contains(const std::vector<int>& ports, int port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// ClassifyOwnership with what the planning run judges against.
PortOwnershipVerdict ClassifyIn(const PortPlanner::OwnershipScope& scope, int port,
                                std::optional<std::string>& detail) {
    return PortPlanner::ClassifyOwnership(port, scope.InstallRoot, scope.Reinstall, detail, scope.RecordedBy,
                                          scope.ServiceAccount, scope.HostsRunning, scope.InstanceName);
}

// Whether the instance's own manifest records the port for one of its slots.
// After the old hosts stopped every such port is free, but a slot that moves
// never takes another's: only the slot whose port was taken changes.
bool RecordedForTheInstance(int port, const PortPlanner::OwnershipScope& scope) {
    return Contains(scope.Own.All(), port);
}

std::string OptionName(const std::string& field) {
    return Support::Text::ToLowerAscii(Support::Text::ReplaceAll(field, "Port", "-port"));
}

constexpr const char* PortOptions = "--app-port / --workflow-port / --management-port";

// "Port <port> cannot be bound (<error>), even though ...": the first
// sentence of the refusal of a port whose bind fails while no listener shows.
std::string UnboundSentence(int port) {
    std::optional<std::string> bindError;
    PortUtil::TryBindTcp(port, bindError);
    return "Port " + std::to_string(port) + " cannot be bound (" + bindError.value_or("bind refused") +
           "), even though this OS enumerates no TCP listener on it.";
}

// Why a port may not be used, in one sentence (Why), and the refusal whole,
// with what to do (Text).
struct Refusal {
    std::string Why, Text;
};

std::optional<Refusal> Refuse(int port, const PortPlanner::OwnershipScope& scope, const std::vector<int>& assigned) {
    if (!InRange(port)) {
        std::string text = "Port " + std::to_string(port) + " is outside the valid range 1024-65535.";
        return Refusal{text, text};
    }
    if (const auto* reservation = PortPlanner::FindInstalledReservation(port, scope);
        reservation && !PortPlanner::CanReuseInstalledReservation(*reservation, scope))
        return Refusal{"Port " + std::to_string(port) + " is reserved by " + reservation->Holder() + " (" +
                           reservation->Source + ").",
                       PortPlanner::DescribeReservation(*reservation)};
    std::optional<std::string> reason;
    if (!PortUtil::ValidateSinglePort(port, reason)) {
        std::optional<std::string> detail;
        if (ClassifyIn(scope, port, detail) == PortOwnershipVerdict::Foreign) {
            // The program that holds it, when one can be seen.
            if (!detail && !PortUtil::IsPortAvailable(port))
                if (auto other = PortUtil::DescribeListenerProcess(port)) detail = "held by another program, " + *other;
            if (detail) reason = "Port " + std::to_string(port) + " is " + *detail + ".";
            std::string text = PortPlanner::DescribePortConflict(port, reason);
            std::string why = detail || !PortUtil::IsPortAvailable(port) ? reason.value_or("") : UnboundSentence(port);
            return Refusal{std::move(why), std::move(text)};
        }
    }
    if (Contains(assigned, port)) {
        std::string text = "Port " + std::to_string(port) + " is already assigned to another service in this install.";
        return Refusal{text, text};
    }
    return std::nullopt;
}

}  // namespace

const std::vector<PortPlanner::PortSlot>& PortPlanner::Slots() {
    static const std::vector<PortSlot> slots = {
        {"appPort", "Application port", 5005, [](const Options& o) { return o.AppPort; },
         [](Options& o, int p) { o.AppPort = p; }, [](const Options& o) { return o.AppPortExplicit; },
         [](Options& o) { o.AppPortExplicit = true; },
         [](const Install::InstallManifestPorts& r) { return r.App; }},
        {"workflowPort", "Workflow port", 5006, [](const Options& o) { return o.WorkflowPort; },
         [](Options& o, int p) { o.WorkflowPort = p; }, [](const Options& o) { return o.WorkflowPortExplicit; },
         [](Options& o) { o.WorkflowPortExplicit = true; },
         [](const Install::InstallManifestPorts& r) { return r.Workflow; }},
        {"managementPort", "Management port", 5007, [](const Options& o) { return o.MgmtPort; },
         [](Options& o, int p) { o.MgmtPort = p; }, [](const Options& o) { return o.MgmtPortExplicit; },
         [](Options& o) { o.MgmtPortExplicit = true; },
         [](const Install::InstallManifestPorts& r) { return r.Management; }},
    };
    return slots;
}

bool PortPlanner::Resolve(Options* options, IInstallInputSource* source, std::vector<InstallInputError>& errors,
                          const Support::ProgressSink& progress, const InstalledServicePortInventoryResult* inventory) {
    if (!options) throw std::invalid_argument("Value cannot be null. (Parameter 'options')");
    if (!source) throw std::invalid_argument("Value cannot be null. (Parameter 'source')");
    errors.clear();
    std::vector<int> assigned;

    InstalledServicePortInventoryResult scanned;
    const bool scanning = !inventory;
    if (scanning) {
        scanned = InstalledServicePortInventory::Scan(progress);
        inventory = &scanned;
    }
    if (!inventory->Complete) {
        errors.push_back({"ports", "PORT_INVENTORY_UNAVAILABLE",
                          inventory->Error.value_or("Installed Orvantis service ports could not be inventoried.") +
                              " Setup cannot safely allocate ports because stopped services would be invisible. "
                              "[SETUP-E005]"});
        return false;
    }

    OwnershipScope scope{.InstallRoot = options->InstallDir,
                         .Reservations = inventory->Reservations,
                         .Reinstall = options->Framework.OverwriteExisting,
                         .InstanceName = options->InstanceName,
                         .RecordedBy = Install::InstallManifestWriter::IsPortRecordedByInstall,
                         .ServiceAccount = options->Deploy.ServiceUser,
                         .Own = {},
                         .HostsRunning = [name = options->InstanceName] { return InstanceHostsRunning(name); }};
    // A reinstall keeps the ports its own manifest records.
    if (scope.Reinstall)
        if (auto previous = Install::InstallManifestWriter::TryReadPrevious(
                Install::InstallManifestWriter::ResolveManifestPath(options->InstallDir, options->InstanceName));
            previous && previous->Ports)
            scope.Own = *previous->Ports;

    // While a question waits, another install may take ports (the caller
    // may let the host's lock go meanwhile): an answer is checked against
    // what is reserved once it is given.
    auto refresh = [&] {
        if (!scanning) return;
        auto again = InstalledServicePortInventory::Scan();
        if (again.Complete) scope.Reservations = std::move(again.Reservations);
    };

    options->HeldOwnPorts.clear();
    auto accept = [&](const PortSlot& slot, int port) {
        if (ReportExemption(slot, port, scope, progress)) options->HeldOwnPorts.push_back(port);
        slot.Set(*options, port);
        assigned.push_back(port);
    };

    for (const auto& slot : Slots()) {
        int candidate = slot.Get(*options);
        if (candidate < 1) candidate = slot.Default;
        const int own = slot.IsExplicit(*options) ? 0 : slot.Recorded(scope.Own);
        if (own > 0) candidate = own;
        auto rejection = Refuse(candidate, scope, assigned);
        if (!rejection) {
            accept(slot, candidate);
            continue;
        }

        if (source->CanPrompt()) {
            auto suggestion = Suggest(candidate, assigned, scope);
            int proposal = suggestion.value_or(candidate);
            int current = candidate;
            std::string latest = rejection->Text;
            bool resolved = false;
            // Why the last answer was refused goes on a line of its own, the
            // suggestion before it, since a refusal may end with a command;
            // the question stays the slot's label.
            auto refused = [&](const std::string& what) {
                if (progress)
                    progress("[input] " + slot.Label + what + " (suggesting " + std::to_string(proposal) + "): " +
                             latest);
            };
            refused(" " + std::to_string(candidate));
            for (int attempt = 1; attempt <= MaxAttempts && !resolved; ++attempt) {
                std::string answer = source->Ask(slot.Label, std::to_string(proposal));
                refresh();
                long long number = proposal;
                if (!Support::Text::IsBlank(answer)) {
                    auto parsed = Support::Text::TryParseInt32(answer);
                    if (!parsed || *parsed < 0) {
                        latest = "'" + answer + "' is not a number.";
                        if (attempt < MaxAttempts) refused("");
                        continue;
                    }
                    number = *parsed;
                }
                current = static_cast<int>(number);
                auto again = Validate(current, scope, assigned);
                if (!again) {
                    accept(slot, current);
                    slot.MarkExplicit(*options);
                    resolved = true;
                } else {
                    latest = *again;
                    proposal = Suggest(current, assigned, scope).value_or(current);
                    if (attempt < MaxAttempts) refused(" " + std::to_string(current));
                }
            }
            if (!resolved)
                errors.push_back({slot.Field, ClassifyCode(current, scope, assigned),
                                  slot.Label + " could not be resolved after " + std::to_string(MaxAttempts) +
                                      " attempts: " + latest});
            continue;
        }

        if (slot.IsExplicit(*options)) {
            errors.push_back({slot.Field, ClassifyCode(candidate, scope, assigned), rejection->Text});
            continue;
        }

        auto suggestion = Suggest(candidate, assigned, scope);
        if (suggestion && !Validate(*suggestion, scope, assigned)) {
            // Moving a port the instance had is a change its clients see.
            // One line: from which port to which, and why; the refusal's
            // remedy is for a run that stops.
            if (progress)
                progress((own > 0 ? "[warn] " : "[input] ") + slot.Label + ": " +
                         (own > 0 ? "its own recorded port " : std::string("the default ")) +
                         std::to_string(candidate) + " moved to " + std::to_string(*suggestion) + ": " +
                         rejection->Why + " Pass --" + OptionName(slot.Field) + " to choose it yourself.");
            slot.Set(*options, *suggestion);
            assigned.push_back(*suggestion);
        } else {
            // The refusal last: it may end with a command.
            errors.push_back({slot.Field, ClassifyCode(candidate, scope, assigned),
                              "No free port was found near " + std::to_string(candidate) +
                                  ", so this run cannot choose one for you; name a port explicitly. " +
                                  rejection->Text});
        }
    }
    if (errors.empty() && !options->SkipServices) PlanHostPorts(*options, scope, assigned, errors, progress);
    return errors.empty();
}

bool PortPlanner::IsUsableHostPort(int port, const OwnershipScope& scope, const std::vector<int>& assigned) {
    if (!InRange(port) || Contains(assigned, port)) return false;
    if (const auto* reservation = FindInstalledReservation(port, scope);
        reservation && !CanReuseInstalledReservation(*reservation, scope))
        return false;
    std::optional<std::string> bindError;
    if (PortUtil::IsPortAvailable(port) && PortUtil::TryBindTcp(port, bindError)) return true;
    // Busy: usable only on a reinstall, and only as this installation's own.
    std::optional<std::string> detail;
    return scope.Reinstall && ClassifyIn(scope, port, detail) != PortOwnershipVerdict::Foreign;
}

void PortPlanner::PlanHostPorts(Options& options, const OwnershipScope& scope, std::vector<int>& assigned,
                                std::vector<InstallInputError>& errors, const Support::ProgressSink& progress) {
    using Install::FrameworkDeployer;
    auto& deploy = options.Deploy;
    const auto& own = scope.Own;
    // A port taken while it is held is one this installation holds.
    auto held = [&](int port) {
        std::optional<std::string> bindError;
        if (!PortUtil::IsPortAvailable(port) || !PortUtil::TryBindTcp(port, bindError))
            options.HeldOwnPorts.push_back(port);
        return port;
    };
    auto pick = [&](int recorded, int start, int window) {
        if (recorded > 0 && IsUsableHostPort(recorded, scope, assigned)) return held(recorded);
        for (int i = 0; i < window; ++i)
            if (!RecordedForTheInstance(start + i, scope) && IsUsableHostPort(start + i, scope, assigned))
                return held(start + i);
        return 0;
    };

    const int portalStart = deploy.KestrelPort.value_or(FrameworkDeployer::DefaultKestrelPort);
    const int portal = pick(own.WebPortal, portalStart, FrameworkDeployer::KestrelPortCandidates);
    if (portal == 0) {
        errors.push_back({"webPortalPort", "PORT_IN_USE",
                          "No free Kestrel loopback port for Web.Portal in [" + std::to_string(portalStart) + ", " +
                              std::to_string(portalStart + FrameworkDeployer::KestrelPortCandidates - 1) +
                              "]: each is in use or recorded by another installation of this host. Free one of "
                              "them, or uninstall an instance that holds one. [SETUP-E005]"});
        return;
    }
    deploy.WebPortalPort = portal;
    assigned.push_back(portal);

    int start = deploy.UpdateServicePortStart.value_or(FrameworkDeployer::DefaultUpdateServicePortStart);
    if (start < PortUtil::MinPort || start > PortUtil::MaxPort - FrameworkDeployer::UpdateServicePortCandidates)
        start = FrameworkDeployer::DefaultUpdateServicePortStart;
    int* const slots[] = {&deploy.UpdateGatePort, &deploy.UpdateManagementUiPort, &deploy.UpdateManagementServicePort};
    const int recorded[] = {own.UpdateGate, own.UpdateManagementUi, own.UpdateManagementService};
    for (int i = 0; i < 3; ++i) {
        const int port = pick(recorded[i], start, FrameworkDeployer::UpdateServicePortCandidates);
        if (port == 0) {
            // The deployer then searches itself and says what it could not prove free.
            for (int* slot : slots) *slot = 0;
            break;
        }
        *slots[i] = port;
        assigned.push_back(port);
    }

    // The Application Service's management service port (a MAIN's
    // upgrade-mode service port), in its window above the application port:
    // every instance's unit carries one. None free leaves a MAIN's to its
    // bootstrap, which then stops with the window named, and a secondary's
    // unit with the application port + 100, unplanned.
    deploy.UpgradeServicePort = 0;
    const int first = options.AppPort + UpgradeServicePortOffset;
    const int window = std::min(UpgradeServicePortCandidates, PortUtil::MaxPort - first + 1);
    const bool ownInWindow = own.UpgradeService >= first && own.UpgradeService < first + window;
    const int port = window > 0 ? pick(ownInWindow ? own.UpgradeService : 0, first, window) : 0;
    if (port != 0) {
        deploy.UpgradeServicePort = port;
        assigned.push_back(port);
    } else if (!options.IsMainInstance && progress) {
        progress("[warn] No port from " + std::to_string(first) + " to " + std::to_string(first + UpgradeServicePortCandidates - 1) +
                 " is free for the Application Service's management service port; its unit carries " +
                 std::to_string(first) + ", which another service of this host may hold.");
    }
}

std::optional<std::string> PortPlanner::Validate(int port, const OwnershipScope& scope,
                                                 const std::vector<int>& assigned) {
    if (auto refusal = Refuse(port, scope, assigned)) return std::move(refusal->Text);
    return std::nullopt;
}

std::string PortPlanner::ClassifyCode(int port, const OwnershipScope& scope, const std::vector<int>& assigned) {
    if (!InRange(port)) return "INVALID_PORT";
    if (Contains(assigned, port)) return "PORT_DUPLICATE";
    if (const auto* reservation = FindInstalledReservation(port, scope);
        reservation && !CanReuseInstalledReservation(*reservation, scope))
        return "PORT_IN_USE";
    std::optional<std::string> detail;
    if (ClassifyIn(scope, port, detail) == PortOwnershipVerdict::Foreign) return "PORT_IN_USE";
    return "INVALID_PORT";
}

std::optional<int> PortPlanner::Suggest(int port, const std::vector<int>& assigned, const OwnershipScope& scope) {
    int start = std::max(port, PortUtil::MinPort);
    for (int tries = 0; tries < SuggestionTries; ++tries) {
        int candidate = 0;
        try {
            candidate = PortUtil::NextFreePort(start, SuggestionWindow);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        const auto* reservation = FindInstalledReservation(candidate, scope);
        if (!Contains(assigned, candidate) && !RecordedForTheInstance(candidate, scope) &&
            (!reservation || CanReuseInstalledReservation(*reservation, scope)))
            return candidate;
        start = candidate + 1;
    }
    return std::nullopt;
}

bool PortPlanner::ReportExemption(const PortSlot& slot, int port, const OwnershipScope& scope,
                                  const Support::ProgressSink& progress) {
    std::optional<std::string> detail;
    auto verdict = ClassifyIn(scope, port, detail);
    if (verdict != PortOwnershipVerdict::OwnedByInstallListener && verdict != PortOwnershipVerdict::RecordedByInstall)
        return false;
    if (progress)
        progress("[input] " + slot.Label + " " + std::to_string(port) + " is in use but belongs to this installation (" +
             detail.value_or("") + "); it will be freed when the existing instance is replaced.");
    return true;
}

std::string PortPlanner::DescribeReservation(const InstalledPortReservation& reservation) {
    // What cannot harm first (another port), then what frees this one. The
    // command comes last and bare, so that it pastes whatever the root holds.
    const std::string head = "Port " + std::to_string(reservation.Port) + " is reserved by " + reservation.Holder() +
                             " (" + reservation.Source + "), even if ";
    const std::string choose = " [SETUP-E005]. Choose a different port (" + std::string(PortOptions) + "), or ";
    if (Support::Text::IsBlank(reservation.InstanceName))
        return head + "none of its services runs" + choose +
               "free this one by removing the instance of that root that uses it, files and all (uninstall with --all).";
    return head + "its services are stopped" + choose + "free this one by removing that instance and its files: " +
           Support::ShownCommand("uninstall", {"--instance", Support::ShellQuote(reservation.InstanceName),
                                               "--install-dir", Support::ShellQuote(reservation.InstallRoot), "--all"});
}

std::string PortPlanner::DescribePortConflict(int port, const std::optional<std::string>& reason) {
    if (PortUtil::IsPortAvailable(port))
        // The step within the failure block's first 200 characters.
        return UnboundSentence(port) + " Choose another port (" + PortOptions +
               ") or stop its holder: on Linux that is usually another local user's socket bound to the port, on any "
               "address of this host, without listening. No listener table shows such a socket, "
               "and its owner can listen there at any time; as root, `ss -tBnp 'sport = :" +
               std::to_string(port) +
               "'` (ss of iproute2 6.9 or later, on Linux 6.9 or later) names that process, and with an older ss "
               "`lsof -nP | grep 'protocol: TCP'` lists the processes holding a TCP socket that neither listens nor "
               "connects. Failing that: Something OUTSIDE this network namespace is holding the port: on "
               "Windows with WSL2 mirrored networking a Linux-side listener occupies the Windows port while `netstat "
               "-ano` and Get-NetTCPConnection show NOTHING. Look from the other namespace (e.g. `wsl -- ss -ltn`) and "
               "stop that listener, or choose a different port (--app-port / --workflow-port / --management-port). "
               "Installing on it would produce services that deploy cleanly and then die at startup with "
               "SocketException 10048 (\"address already in use\"). [SETUP-E005]";
    return reason.value_or("Port " + std::to_string(port) + " is already in use (active TCP listener detected).") +
           " Stop the process holding it, or choose a different port (" + PortOptions + "). [SETUP-E005]";
}

const InstalledPortReservation* PortPlanner::FindInstalledReservation(int port, const OwnershipScope& scope) {
    for (const auto& reservation : scope.Reservations)
        if (reservation.Port == port) return &reservation;
    return nullptr;
}

bool PortPlanner::CanReuseInstalledReservation(const InstalledPortReservation& reservation,
                                               const OwnershipScope& scope) {
    if (!scope.Reinstall || !PathsEqual(reservation.InstallRoot, scope.InstallRoot)) return false;
    // Ownership is judged by install root, but a port that another instance of
    // the same root records in its manifest stays that instance's: handing it
    // out would give two instances one port.
    std::optional<std::string> owner;
    if (scope.RecordedBy && scope.RecordedBy(scope.InstallRoot, reservation.Port, owner) && owner &&
        !Support::Text::EqualsIgnoreCase(*owner, scope.InstanceName) &&
        !Support::Text::EqualsIgnoreCase(*owner, "instance-" + scope.InstanceName))
        return false;
    return true;
}

bool PortPlanner::PathsEqual(const std::string& a, const std::string& b) {
    try {
        if (Support::Text::IsBlank(a) || Support::Text::IsBlank(b)) return false;
        auto normal = [](const std::string& p) {
            std::string full = fs::absolute(fs::path(p)).lexically_normal().string();
            while (!full.empty() && (full.back() == '/' || full.back() == '\\')) full.pop_back();
            return full;
        };
        if (normal(a) == normal(b)) return true;
        // The host's list of install roots names a root as the file system
        // resolves it: a path to it through a link is the same root.
        std::error_code ec;
        return fs::equivalent(a, b, ec) && !ec;
    } catch (...) {
        return false;
    }
}

}  // namespace Setup::Core::Input
