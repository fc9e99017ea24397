/*
 * Deploys one instance's hosts on a Linux install root. DeployAsync runs the steps in order:
 * service account, instance tree ownership, Update Service unit, then configuration files and
 * units for the Application Service, Workflow Service and Web Portal, with an nginx site in front
 * of the portal unless no web server is chosen. Between steps it checks for a termination signal.
 * The service account is made through ServiceRegistrar, whose callbacks record each stage in the
 * instance's install manifest; another install's manifest, read through held directories, is
 * consulted when its unfinished useradd left the home now standing. An appsettings file shared
 * with another instance of the root is left to that instance, while each of the three host units
 * carries this instance's values in its environment with secret values removed. Separate helpers
 * chown the host trees to the account and list files there that it does not own.
 */
#include "Setup.Core/Install/Deploy/FrameworkDeployer.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Deploy/InstanceConfigGenerator.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Core/Install/StoredManifest.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"
#include "Setup.Core/Install/Manifest/UpdateServiceLayout.h"
#include "Setup.Platform/HostLaunchCore.h"
#include "Setup.Platform/Linux/NginxConfigWriter.h"
#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Setup.Platform/Net/PortUtil.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

namespace fs = std::filesystem;
using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;
using Orvantis::Common::HostRuntime::HostLaunchCore;
using Setup::Platform::ServiceRegistrar;
using Setup::Platform::Linux::NginxConfigWriter;
using Setup::Platform::Net::PortUtil;
using Support::Json::Node;
using Support::Text::IsBlank;

namespace {

using Support::Report;

// Uses std::filesystem's "/" operator, so a leaf that is itself absolute replaces base entirely;
// "/opt/r" with "appsettings.json" gives "/opt/r/appsettings.json".
std::string Join(const std::string& base, std::string_view leaf) { return (fs::path(base) / leaf).string(); }

// A lone "/" is kept so the root directory is not emptied: "/opt/r//" becomes "/opt/r" and "/"
// stays "/". This lets MainPath and the instance root compare equal whatever trailing slashes they
// carry.
std::string TrimTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A file in a tree the service account owns, reached from a held directory
// without following links: below the install root when it lies there, else
// from the file's own directory.
struct HeldFile {
    // The directory handle that every Stat, Read and WriteAtomic on the file goes through.
    Support::BeneathRoot Root;
    // The file's path relative to Root.
    std::string Rel;
};

// A blank install root, a path outside it, or a path equal to it falls back to the parent
// directory and bare filename, so only the last component is then reached without following links.
// Example: root "/opt/r" and path "/opt/r/Web/appsettings.json" hold "/opt/r" with the relative
// rest.
HeldFile Hold(const std::string& installRoot, const std::string& path) {
    if (!IsBlank(installRoot)) {
        if (auto rel = Support::RelativeBelow(installRoot, path); rel && !rel->empty())
            return {Support::BeneathRoot(installRoot), *rel};
    }
    const fs::path p(path);
    return {Support::BeneathRoot(p.parent_path().string()), p.filename().string()};
}

// The text of a string member; none for a missing member, null or another kind.
std::optional<std::string> StringMember(const Node& object, const std::string& key) {
    // Also none when the holder is not an object, so callers may pass whatever node they found
    // under "Settings".
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// "Version" of the object member; none when the member is missing or not an
// object; a "Version" of another kind than text is an error.
std::string VersionOf(const Node& document, const std::string& member) {
    // An empty result covers a missing member, a non-object member, a missing Version and a null
    // Version alike, and callers read it as absent. A number or other non-text Version throws,
    // which EvaluateWebPortalPrerequisites catches and reports as a parse failure of the instance
    // file.
    if (!document.is_object()) return {};
    auto object = document.find(member);
    if (object == document.end() || !object->is_object()) return {};
    auto version = object->find("Version");
    if (version == object->end() || version->is_null()) return {};
    if (!version->is_string()) throw std::runtime_error(member + ".Version is not a text value.");
    return version->get<std::string>();
}

// Walks every level below directory, skipping unreadable directories and not entering directory
// links. A match must be a regular file by its own status, so a link carrying the name does not
// count.
bool TreeHoldsFileNamed(const std::string& directory, const std::string& name) {
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec), end;
    // The first iteration error ends the walk, which then gives false unless the file was already
    // found.
    for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == name && it->symlink_status(ec).type() == fs::file_type::regular) return true;
    }
    return false;
}

constexpr const char* EmDash = "\u2014";

// The fixed assignment placed before the values in the Application and Workflow Service units.
const std::vector<SharedHostSettings::Assignment> ProductionEnvironment = {{"ASPNETCORE_ENVIRONMENT", "Production"}};

// The values a unit may carry: units are world-readable, so a value holding
// URL credentials stays in the file alone.
ConfigValues UnitValues(ConfigValues values) {
    // Values flagged by SharedHostSettings::IsSecretValue are dropped, and the rest keep their
    // order.
    std::erase_if(values, [](const ConfigValue& v) { return SharedHostSettings::IsSecretValue(v.Text); });
    return values;
}

// True when the shared file holds the values of another installed instance
// of the root: it is left as it is, and this instance's values reach its
// host through its unit alone.
bool KeptForOtherInstance(const FrameworkDeployOptions& options, SharedHostSettings::Host host,
                          const std::string& file, const std::string& label, const Support::ProgressSink& progress) {
    // No other holder means this instance writes the file itself, which the caller then does.
    const auto holder = SharedHostSettings::OtherHolder(options.InstallPath, options.InstanceName, host, file);
    if (!holder) return false;
    // The Web Portal file is left with its permissions, and only the two service files are
    // tightened.
    if (host != SharedHostSettings::Host::WebPortal) {
        // The file holds secrets: whatever the framework's layout left it
        // with, it is not readable by others (as when it is written).
        auto [root, rel] = Support::OpenBeneath(options.InstallPath, file);
        // Only the bits for others are cleared; owner, group and special bits stay, so 0644
        // becomes 0640 and 0666 becomes 0660. A file already closed to others, or one that is not
        // regular, is left alone.
        if (const auto st = root.Stat(rel); st && S_ISREG(st->st_mode) && (st->st_mode & 0007))
            root.SetOwnerAndMode(rel, std::nullopt, std::nullopt, st->st_mode & 07770);
    }
    Report(progress, "[config] " + label + " config kept for instance '" + *holder + "' (" + file +
                         " is shared by the instances of this root); instance '" + options.InstanceName +
                         "' runs with its own values from its unit.");
    return true;
}

// One of the three started hosts: enabled, started, 150 s to stop, 90 s to
// start, 3G/4G of memory.
ServiceRegistrar::ServiceSpec HostUnit(const std::string& name, const std::string& displayName,
                                       const std::string& description, const std::string& launcher,
                                       const std::string& directory, const std::string& account,
                                       const std::string& environment) {
    // Unlike these three, the Update Service's unit is registered with AutoStart false, longer
    // timeouts and no memory limits.
    return {.Name = name,
            .DisplayName = displayName,
            .Description = description,
            .BinaryPath = launcher,
            .WorkingDirectory = directory,
            .User = account,
            .Environment = environment,
            .AutoStart = true,
            .StopTimeoutSeconds = 150,
            .StartTimeoutSeconds = 90,
            .MemoryHigh = "3G",
            .MemoryMax = "4G"};
}

}  // namespace

// ---- Records ----

std::string FrameworkDeployer::WebPortalPrerequisites::ToString() const {
    // Failures are joined with ", " inside brackets: {"a","b"} gives "[a, b]" and an empty list
    // gives "[]".
    std::string failures = "[";
    for (std::size_t i = 0; i < Failures.size(); ++i) failures += (i ? ", " : "") + Failures[i];
    failures += "]";
    return "WebPortalPrerequisites { Satisfied = " + std::string(Satisfied ? "True" : "False") +
           ", PoolVersion = " + PoolVersion + ", PoolVersionKey = " + PoolVersionKey +
           ", InstanceRoot = " + InstanceRoot + ", Failures = " + failures + " }";
}

std::string FrameworkDeployer::UpdateServicePorts::ToString() const {
    return "UpdateServicePorts { Gate = " + std::to_string(Gate) + ", ManagementUi = " + std::to_string(ManagementUi) +
           ", ManagementService = " + std::to_string(ManagementService) + " }";
}

// ---- The deployment ----

namespace {
// Sets members of the instance's manifest for the service account (through
// the writer's lock, read and written whole); false when there is no
// manifest to write them in. Throws when it is there and cannot be written.
bool RecordAccountFact(const FrameworkDeployOptions& options, const std::function<void(InstallManifest&)>& set) {
    // The read-modify-write runs under the lock, so two setters in this process cannot interleave
    // and lose each other's members.
    std::lock_guard lock(InstallManifestWriter::WriteLock());
    const auto path = InstallManifestWriter::ResolveManifestPath(options.InstallPath, options.InstanceName);
    std::error_code ec;
    // symlink_status is used, so a link at the path counts as present and is left to
    // TryReadPrevious. An error from the status call reads as absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
    auto manifest = InstallManifestWriter::TryReadPrevious(path);
    if (!manifest) throw std::runtime_error("the install manifest " + path + " cannot be read");
    // ServiceUser is refreshed from the options on every call, before the caller's members are
    // set.
    manifest->ServiceUser = options.ServiceUser;
    set(*manifest);
    // The whole manifest is serialized again and replaces the file atomically.
    InstallManifestWriter::WriteAtomic(
        path, Serialization::JsonSerializer::Serialize(*manifest, Serialization::SetupJsonOptions::Indented));
    return true;
}

// Records in the manifest name of root's "Setup" (display) that the home
// of the account it records making (recorded, as it was found there) is
// filled: this run finished that install's fill, and that install's rerun,
// its uninstall and the hand-on of the account read the fill there. The
// manifest is judged and read again as it was found (OpenHeldSetup,
// OpenHeldManifest) and written through the held "Setup", its other members
// as they are; one gone, or no longer recording that account and home,
// leaves nothing to record. Throws when it cannot be written.
void RecordHomeFilledElsewhere(const std::string& root, const std::string& name, const std::string& display,
                               const std::string& account,
                               const Setup::Platform::Linux::ServiceAccount::Identity& recorded) {
    // The Setup directory and the manifest are opened through held descriptors. A refusal from the
    // Setup directory is reported ahead of one from the manifest.
    const auto setup = OpenHeldSetup(root);
    HeldManifest held;
    if (setup.Fd) held = OpenHeldManifest(setup.Fd.Get(), name, display);
    if (const auto& refused = setup.Refused ? setup.Refused : held.Refused)
        throw std::runtime_error(refused->Path + " " + refused->Problem);
    // A manifest that is gone leaves nothing to record and is no error.
    if (!held.Fd) return;
    const std::string text = Support::ReadCapped(held.Fd.Get(), Support::DefaultReadCap, display);
    const auto other = ParseStoredManifest(text);
    // Nothing is written when the manifest no longer names this account, no longer records it as
    // the install's, or already says the home is filled.
    if (!other || other->ServiceUser != account || !ServiceAccountIsInstalls(*other) ||
        other->ServiceUserHomeFilled == true)
        return;
    // The home must still be the very directory recorded, with uid, path, device, inode and birth
    // all equal. A home replaced since, even at the same path, is not marked.
    const auto now = RecordedAccountIdentity(*other);
    if (now.Uid != recorded.Uid || now.Home != recorded.Home || now.HomeDevice != recorded.HomeDevice ||
        now.HomeInode != recorded.HomeInode || now.HomeBirth != recorded.HomeBirth)
        return;
    // Parsed again as ordered JSON so every other member keeps its place and value, and only
    // serviceUserHomeFilled is set. The text goes back through the held Setup descriptor with
    // two-space indentation and a final newline.
    auto json = nlohmann::ordered_json::parse(text);
    json["serviceUserHomeFilled"] = true;
    Support::WriteFileAtomicAt(setup.Fd.Get(), name, json.dump(2) + "\n", {}, display);
}

// The install of this host, other than the instance's own, whose manifest
// records making the directory that stands at the account's home now, of
// root's as that install made it, while the account is its (it began or
// made it and did not record finding it): its fill, or its useradd, did
// not end. Its root is one of the host's list (or the instance's own). A
// root and its manifests are believed only as the uninstall believes a
// neighbour's (OpenHeldSetup, OpenHeldManifest): the path from "/", the
// root, "Setup" and the manifest root's or the running user's, none of them
// writable by another user, no link at "Setup" or the manifest, the file
// read through the held "Setup". What another user could have made or
// changed says nothing about the home: it is neither obeyed nor named.
std::optional<ServiceRegistrar::AccountPlan::BegunElsewhere> FindBegunElsewhere(const std::string& installDir,
                                                                               const std::string& instanceName,
                                                                               const std::string& account) {
    using Setup::Platform::Linux::ServiceAccount;
    // A blank or invalid name stops the search before any file system lookup.
    if (IsBlank(account) || !ServiceAccount::IsValidPosixAccountName(account)) return std::nullopt;
    const std::string home = ServiceAccount::HomeOf(account);
    // With no directory standing at the account's home, there is nothing another install could
    // have begun.
    const auto standing = ServiceAccount::HomeIdentity(home, 0);
    if (!standing) return std::nullopt;
    auto roots = InstallRootList().Read();
    const auto own = InstallRootList::Normalize(installDir);
    // The instance's own root is searched even when the host's list does not carry it.
    if (own && std::find(roots.begin(), roots.end(), *own) == roots.end()) roots.push_back(*own);
    // The file name of this instance's own manifest, skipped in its own root so the search finds
    // only other installs.
    const std::string ownName =
        fs::path(InstallManifestWriter::ResolveManifestPath(installDir, instanceName)).filename().string();
    for (const auto& root : roots) {
        // Any exception while reading a root abandons that root and goes on to the next.
        try {
            const auto setup = OpenHeldSetup(root);
            if (!setup.Fd) continue;
            const std::string setupPath = Join(root, InstallManifestWriter::ManifestDirectoryName);
            for (const auto& name : InstallRootList::ManifestNamesIn(setup.Fd.Get(), setupPath)) {
                if (own && root == *own && name == ownName) continue;
                const std::string display = Join(setupPath, name);
                const auto held = OpenHeldManifest(setup.Fd.Get(), name, display);
                if (!held.Fd) continue;
                std::optional<InstallManifest> other;
                // A manifest that cannot be read or deserialized is passed over without a report.
                try {
                    other = Serialization::JsonSerializer::Deserialize<InstallManifest>(
                        Support::ReadCapped(held.Fd.Get(), Support::DefaultReadCap, display),
                        Serialization::SetupJsonOptions::Lenient, "install manifest");
                } catch (const std::exception&) {
                    continue;
                }
                if (!other || other->ServiceUser != account || !ServiceAccountIsInstalls(*other)) continue;
                const auto recorded = RecordedAccountIdentity(*other);
                // The record must carry device and inode, name the same home path, and match the
                // standing directory's device and inode. Birth is compared only when recorded, so
                // a record without it matches on device and inode alone.
                if (!recorded.HomeDevice || !recorded.HomeInode || recorded.Home != home ||
                    *recorded.HomeDevice != standing->Device || *recorded.HomeInode != standing->Inode ||
                    (recorded.HomeBirth && recorded.HomeBirth != standing->Birth))
                    continue;
                // Uses the manifest's instance name when it gives one, else the manifest file name
                // with its first nine and last five characters cut.
                const std::string instance = !IsBlank(other->InstanceName.value_or(""))
                                                 ? *other->InstanceName
                                                 : name.substr(9, name.size() - 14);
                const std::string who = "instance '" + instance + "' in " + root;
                // The first matching install wins. The HomeFilled callback captures root, name,
                // display, account and recorded by value, so it stays valid after this function
                // returns. It turns a failed write into a message naming that install's manifest.
                return ServiceRegistrar::AccountPlan::BegunElsewhere{
                    .Recorded = recorded, .Who = who, .HomeFilled = [=] {
                        try {
                            RecordHomeFilledElsewhere(root, name, display, account, recorded);
                        } catch (const std::exception& e) {
                            throw std::runtime_error("The home of the service account '" + account +
                                                     "' that the unfinished install of " + who +
                                                     " made was filled, but that could not be recorded in " +
                                                     display + " (" + e.what() + ").");
                        }
                    }};
            }
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> FrameworkDeployer::ServiceAccountRefusal(const std::string& installDir,
                                                                    const std::string& instanceName,
                                                                    const std::string& account) {
    using Setup::Platform::Linux::ServiceAccount;
    // The registrar's refusal is the starting point; none means the account can be used as things
    // stand.
    auto refusal = ServiceRegistrar::HomeWithoutAccount(account);
    if (!refusal) return std::nullopt;
    const auto manifest = TryReadStoredManifest(InstallManifestWriter::ResolveManifestPath(installDir, instanceName));
    // This instance's own unfinished useradd is left for EnsureServiceAccount to clear, so it is
    // not refused here.
    if (manifest && manifest->ServiceUser == account && ServiceAccountAddUnfinished(*manifest)) return std::nullopt;
    // A home an unfinished install of this host made before its useradd
    // ran: the deployment takes it away as that install's rerun would when
    // nothing else stands there; else that install is named.
    if (const auto other = FindBegunElsewhere(installDir, instanceName, account)) {
        // When the other install's remains are judged to be what it left, the deployment may take
        // them away and nothing is refused. Any other finding refuses, with that install's name
        // and the reason found.
        const auto found = ServiceAccount::JudgeCutAdd(account, other->Recorded);
        if (found.What == ServiceAccount::Finding::Remains) return std::nullopt;
        return ServiceRegistrar::BegunElsewhereRefusal(account, other->Who, found.Why);
    }
    return refusal;
}

// Builds an AccountPlan from this instance's manifest and hands it to
// ServiceRegistrar::EnsureSystemUserExists, whose callbacks record each step of making the account
// as it happens. The callbacks capture locals by reference, so they are valid only during that
// call.
void FrameworkDeployer::EnsureServiceAccount(const FrameworkDeployOptions& options,
                                             const ProgressSink& progress) const {
    using Setup::Platform::Linux::ServiceAccount;
    const std::string& account = options.ServiceUser;
    // A blank account means the hosts run as root, and no account is made or recorded.
    if (IsBlank(account)) return;
    const auto manifest =
        TryReadStoredManifest(InstallManifestWriter::ResolveManifestPath(options.InstallPath, options.InstanceName));
    ServiceRegistrar::AccountPlan plan;
    // Only what a "useradd" this instance's install recorded beginning left
    // is taken away and made again, and only while nothing else uses it.
    if (manifest && manifest->ServiceUser == account && ServiceAccountAddUnfinished(*manifest)) {
        // Without a counter installed, one other user is assumed, so the remains of a cut useradd
        // are never taken for the instance's own.
        const int others = CountOtherAccountUsers ? CountOtherAccountUsers(*manifest, options.InstallPath) : 1;
        plan.RemainsAreOwn = others == 0;
        plan.Recorded = RecordedAccountIdentity(*manifest);
        if (others != 0)
            Report(progress, "[svc-account] '" + account +
                                 "' was begun by an interrupted run of this install, but other units or "
                                 "installations use it: it is used as it is.");
    }
    // The account this install made, whose home's fill was cut or failed.
    if (manifest && manifest->ServiceUser == account && manifest->ServiceUserCreatedByInstall == true &&
        ServiceAccountIsInstalls(*manifest)) {
        plan.FinishRecordedHome = true;
        plan.HomeFillUnrecorded = manifest->ServiceUserHomeFilled == false;
        plan.HomeFillRecorded = manifest->ServiceUserHomeFilled == true;
        plan.Recorded = RecordedAccountIdentity(*manifest);
    }
    plan.FindBegunElsewhere = [&] { return FindBegunElsewhere(options.InstallPath, options.InstanceName, account); };
    plan.Report = [&](const std::string& line) { Report(progress, line); };
    // What this rerun decides of an account its cut useradd did not leave
    // is the uninstall's to follow: it takes that account back no more. The
    // useradd is recorded as not begun with it, and the account as not made,
    // so that a build that reads only those says the same.
    plan.UsedAsFound = [&] {
        try {
            RecordAccountFact(options, [](InstallManifest& m) {
                m.ServiceUserUsedAsFound = true;
                m.ServiceUserAddStarted = false;
                m.ServiceUserCreatedByInstall = false;
            });
        } catch (const std::exception& e) {
            throw std::runtime_error("The service account '" + account +
                                     "' is used as it is, but that no uninstall takes it back could not be "
                                     "recorded (" + e.what() + ").");
        }
    };
    // Set when BeforeUserAdd's record reached a manifest; only then is there a record to undo
    // after a failure.
    bool recorded = false;
    // Recorded before useradd runs, so an interruption after this point leaves the manifest saying
    // the add began and which identity was to be made.
    plan.BeforeUserAdd = [&](const ServiceAccount::Identity& identity) {
        try {
            recorded = RecordAccountFact(options, [&](InstallManifest& m) {
                m.ServiceUserAddStarted = true;
                m.ServiceUserUsedAsFound = std::nullopt;  // what this useradd makes is the install's
                RecordAccountIdentity(m, identity);
            });
        } catch (const std::exception& e) {
            throw std::runtime_error("The service account '" + account +
                                     "' was not created: that this install creates it could not be recorded (" +
                                     e.what() + ").");
        }
    };
    // Who the account is, with the fact that this install made it: recorded
    // before its home is filled. A record that fails stops the run: a
    // manifest left saying only that the useradd began would have every
    // later run judge a live account as what a cut left.
    plan.AfterUserAdd = [&](const ServiceAccount::Identity& made) {
        try {
            RecordAccountFact(options, [&](InstallManifest& m) {
                m.ServiceUserCreatedByInstall = true;
                m.ServiceUserHomeFilled = false;
                RecordAccountIdentity(m, made);
            });
        } catch (const std::exception& e) {
            throw std::runtime_error("The service account '" + account + "' was created, but that this install "
                                     "created it could not be recorded in its manifest (" + e.what() + ").");
        }
    };
    // Once the home is filled: a home whose fill is not recorded as done and
    // that is no longer root's and closed was finished by someone else.
    plan.HomeFilled = [&] {
        try {
            RecordAccountFact(options, [](InstallManifest& m) { m.ServiceUserHomeFilled = true; });
        } catch (const std::exception& e) {
            throw std::runtime_error("The home of the service account '" + account + "' was filled, but that "
                                     "could not be recorded in the install manifest (" + e.what() + ").");
        }
    };
    try {
        ServiceRegistrar::EnsureSystemUserExists(account, plan);
    } catch (...) {
        // A useradd that failed having made nothing made nothing of this
        // install's: an account made later (by hand) is not the install's.
        if (recorded && !ServiceAccount::Inspect(account).Any()) try {
                RecordAccountFact(options, [](InstallManifest& m) {
                    m.ServiceUserAddStarted = false;
                    RecordAccountIdentity(m, {});
                });
            } catch (const std::exception&) {
            }
        throw;
    }
}

// The legacy digest is computed once per deployer. It is used to recognise the retired shared
// forwarder secret when a Workflow Service file is replaced.
FrameworkDeployer::FrameworkDeployer()
    : legacySecretDigest_(InstanceConfigGenerator::LegacySharedSecretDigest()) {}

// A missing category directory skips its host with a warning. A step that throws ends the
// deployment, and Completed is set only when the end is reached. The stop token is not consulted;
// interruption is checked by ThrowIfInterrupted between steps.
FrameworkDeployResult FrameworkDeployer::DeployAsync(const FrameworkDeployOptions& options,
                                                     const HostDirectories& directories, const ProgressSink& progress,
                                                     std::stop_token) const {
    if (IsBlank(options.InstallPath)) throw std::invalid_argument("InstallPath is required. (Parameter 'options')");

    FrameworkDeployResult result;
    const ServiceRegistrar registrar(progress);
    const std::string& instance = options.InstanceName;
    const std::string& account = options.ServiceUser;
    // Maps a category to its extracted directory; none when that category was not extracted.
    auto directoryOf = [&](FrameworkCategoryKind kind) -> std::optional<std::string> {
        auto found = directories.find(kind);
        if (found == directories.end()) return std::nullopt;
        return found->second;
    };

    Report(progress, "Deploy target: instance='" + instance + "' installPath='" + options.InstallPath + "'");
    Report(progress, "[svc-account] Linux service account: " +
                         (IsBlank(account) ? std::string("<none ") + EmDash +
                                                 " hosts run as root; set Deploy:ServiceUser to change this>"
                                           : account) +
                         " (recorded to the install manifest as serviceUser)");
    // A termination signal stops the deployment between its steps: the
    // step a signal cut short is the last one that ran.
    EnsureServiceAccount(options, progress);
    Support::ThrowIfInterrupted();

    // This first pass makes the canonical subdirectories and chowns the tree before any host is
    // configured.
    EnsureInstanceTreeOwnership(options, progress, result);
    Support::ThrowIfInterrupted();

    const auto appDir = directoryOf(FrameworkCategoryKind::ApplicationService);
    // Runs before the Application Service is configured and uses only its directory to pick a
    // launcher. Its failures become warnings, not errors.
    RegisterUpdateService(options, appDir, registrar, progress, result);
    Support::ThrowIfInterrupted();

    // Application Service.
    if (!appDir) {
        result.Warnings.push_back(std::string("ApplicationService category not extracted ") + EmDash +
                                  " service skip.");
    } else {
        const std::string unit = options.ResolveApplicationServiceName();
        const std::string launcher = Join(*appDir, options.ApplicationServiceBinary);
        const std::string file = Join(*appDir, "appsettings.json");
        const std::string bind = InstanceConfigGenerator::ApplicationServiceBindHost(options.BindAddress);
        Report(progress, "Writing Application.Service config → " + file + " (mode=Main:" +
                             (options.IsMainInstance ? "True" : "False") + ", gatePort=" +
                             std::to_string(options.AppPort) + ", mgmtPort=" + std::to_string(options.MgmtPort) +
                             ", bind=" + bind + ")");
        // Only the trimmed key's length is reported, never the key itself.
        const std::string key = Support::Text::Trim(options.UpdateStorePublicKeyBase64);
        Report(progress, "Application.Service Update block: StoreBaseUrl=" +
                             (IsBlank(options.UpdateStoreBaseUrl) ? std::string("<omitted>")
                                                                  : options.UpdateStoreBaseUrl) +
                             ", StorePublicKeyBase64=" +
                             (key.empty() ? std::string("<omitted>")
                                          : "present (len=" + std::to_string(key.size()) + ")"));
        const InstanceConfigGenerator::ApplicationServiceSettings settings{
            .InstallRoot = options.InstallPath,
            .InstanceName = instance,
            .ApplicationPort = options.AppPort,
            .ManagementPort = options.MgmtPort,
            .ServicePort = options.UpgradeServicePort,
            .IsMain = options.IsMainInstance,
            .InstallationType = options.InstallationType,
            .MainSiteUrl = options.MainSite,
            .BindHost = bind,
            .MainServiceUrl = options.MainServiceUrl,
            .NodeFingerprint = options.NodeFingerprint,
            .NodeId = "",
            .HeartbeatSeconds = 300,
            .StoreBaseUrl = options.UpdateStoreBaseUrl,
            .StorePublicKeyBase64 = options.UpdateStorePublicKeyBase64};
        // Built from the same settings whether or not the file is written, so the unit carries
        // this instance's values even when the file is kept for another instance.
        const ConfigValues values = UnitValues(InstanceConfigGenerator::ApplicationServiceValues(settings));
        if (!KeptForOtherInstance(options, SharedHostSettings::Host::ApplicationService, file, "Application.Service",
                                  progress))
            InstanceConfigGenerator().WriteApplicationServiceConfig(file, settings);
        Report(progress, "Registering Application.Service → service='" + unit + "' bin='" + launcher + "'");
        // The unit's environment holds the production assignment followed by the filtered values.
        registrar.Install(HostUnit(unit, "Orvantis Application Service (" + instance + ")",
                                   "Orvantis Application host for instance '" + instance + "'.", launcher, *appDir,
                                   account, SharedHostSettings::EnvironmentText(ProductionEnvironment, values)));
        result.RegisteredHosts.push_back(unit);
    }
    Support::ThrowIfInterrupted();

    // Workflow Service.
    if (const auto wfDir = directoryOf(FrameworkCategoryKind::WorkflowService); !wfDir) {
        result.Warnings.push_back(std::string("WorkflowService category not extracted ") + EmDash + " service skip.");
    } else {
        const std::string unit = options.ResolveWorkflowServiceName();
        const std::string launcher = Join(*wfDir, options.WorkflowServiceBinary);
        const std::string file = Join(*wfDir, "appsettings.json");
        Report(progress, "Writing Workflow.Service config → " + file + " (wfPort=" +
                             std::to_string(options.WorkflowPort) + ", appPort=" + std::to_string(options.AppPort) +
                             ")");
        // The secret of the file being replaced is kept (a retired shared
        // value included, with a warning), else a new one is made.
        const auto secret = InstanceConfigGenerator::ResolveForwarderSecret(file, legacySecretDigest_);
        // The origin decides the report line and whether the retired-value warning is added.
        const auto origin = secret.Origin;
        const InstanceConfigGenerator::WorkflowServiceSettings settings{.InstallRoot = options.InstallPath,
                                                                       .ApplicationPort = options.AppPort,
                                                                       .WorkflowPort = options.WorkflowPort,
                                                                       .MainSiteUrl = options.MainSite,
                                                                       .ForwarderSecret = secret.Secret};
        // As for the Application Service, the unit receives only the values that pass the secret
        // filter.
        const ConfigValues values = UnitValues(InstanceConfigGenerator::WorkflowServiceValues(settings));
        // The secret stays in the file, which every instance of the root reads.
        if (!KeptForOtherInstance(options, SharedHostSettings::Host::WorkflowService, file, "Workflow.Service",
                                  progress))
            InstanceConfigGenerator().WriteWorkflowServiceConfig(file, settings);
        Report(progress, "Workflow.Service Security:ForwarderSecret: " +
                             std::string(InstanceConfigGenerator::OriginName(origin)));
        // Only a kept legacy value warns; a preserved or newly made secret does not.
        if (origin == InstanceConfigGenerator::ForwarderSecretOrigin::PreservedLegacy)
            result.Warnings.push_back(
                "Workflow.Service Security:ForwarderSecret still carries the retired SHARED value every install "
                "before 2026-09-22 received; it is public (it lived in source) and was KEPT so the peers paired "
                "with it keep working. Rotate it by hand: write a new random value to Security:ForwarderSecret "
                "here AND to every peer that signs with it (MCP:WorkflowForwarderSecret, "
                "Application/WorkflowForwarderSecret or OV_WF_FORWARDER_SECRET).");
        Report(progress, "Registering Workflow.Service → service='" + unit + "' bin='" + launcher + "'");
        registrar.Install(HostUnit(unit, "Orvantis Workflow Service (" + instance + ")",
                                   "Orvantis Workflow host for instance '" + instance + "'.", launcher, *wfDir,
                                   account, SharedHostSettings::EnvironmentText(ProductionEnvironment, values)));
        result.RegisteredHosts.push_back(unit);
    }
    Support::ThrowIfInterrupted();

    // Web Portal.
    if (const auto webDir = directoryOf(FrameworkCategoryKind::Web); !webDir) {
        result.Warnings.push_back(std::string("Web category not extracted ") + EmDash + " portal skip.");
    } else {
        Report(progress, "Publishing Web.Portal");
        // A taken HTTP port only warns. The deployment goes on, and the nginx step may fail on
        // that port later.
        if (!PortUtil::IsPortAvailable(options.WebPortalHttpPort))
            result.Warnings.push_back("Port " + std::to_string(options.WebPortalHttpPort) + " already in use " +
                                      EmDash + " assuming IIS/nginx owns it.");
        const ConfigValues values = UnitValues(WebPortalValues(options));
        const bool kept = KeptForOtherInstance(options, SharedHostSettings::Host::WebPortal,
                                               Join(*webDir, "appsettings.json"), "Web.Portal", progress);
        // The path keys derived from webDir are reconciled and the file is rewritten even when it
        // is kept for another instance; only this instance's own keys are held back.
        ReconcileWebPortalConfig(*webDir, options, progress, result, !kept);
        EnsureWebAppDataDirectories(*webDir, progress, result);
        // The unit's values are passed so a MainPath there takes precedence over the file's.
        const auto prerequisites = EvaluateWebPortalPrerequisites(*webDir, options, progress, &values);
        const std::string unit = options.ResolveWebPortalServiceName();
        // With unmet prerequisites the portal gets no unit and no nginx site, and the failures are
        // handed back in MissingPrerequisites.
        if (!prerequisites.Satisfied) {
            result.MissingPrerequisites.insert(result.MissingPrerequisites.end(), prerequisites.Failures.begin(),
                                               prerequisites.Failures.end());
            Report(progress, "[svc] NOT registering/starting " + unit + " " + EmDash + " " +
                                 std::to_string(prerequisites.Failures.size()) +
                                 " unmet prerequisite(s); the install will abort rather than leave a host "
                                 "restarting into the same missing file.");
        } else {
            const int kestrelPort = ResolveKestrelPort(options, progress);
            const std::string launcher = Join(*webDir, options.WebPortalBinary);
            const std::string keyDir =
                (fs::path(prerequisites.InstanceRoot) / "Settings" / "DataProtection-Keys").string();
            // Preparing the key directory is best effort: a failure becomes a warning and the unit
            // is still installed.
            try {
                const Support::BeneathRoot instanceTree(prerequisites.InstanceRoot);
                if (!instanceTree.Stat("Settings/DataProtection-Keys")) {
                    // Only the account reads its keys.
                    instanceTree.CreateDirectories("Settings");
                    instanceTree.CreateDirectories("Settings/DataProtection-Keys", 0700);
                    Report(progress, "[layout] DataProtection key dir created: " + keyDir);
                }
                // The key directory is chowned to the account even when it already existed.
                ServiceRegistrar::ChownRecursive(account, keyDir, options.InstallPath, progress);
            } catch (const std::exception& e) {
                result.Warnings.push_back("Could not prepare DataProtection key directory '" + keyDir +
                                          "': " + e.what());
            }
            Report(progress, "Web.Portal (Kestrel) → service='" + unit + "' bin='" + launcher + "'");
            Report(progress, "[svc] starting " + unit + " (instance.json present, " + prerequisites.PoolVersionKey +
                                 "=" + prerequisites.PoolVersion +
                                 ", Current/Nugets/NugetLibs/Orvantis.Gate resolved, Settings:MainPath → " +
                                 prerequisites.InstanceRoot + ")");
            // With no web server, the portal answers on loopback alone and nginx is skipped.
            const bool alone = options.IsWebServerNone();
            // The loopback URL and key directory come first, then the filtered values.
            registrar.Install(HostUnit(
                unit, "Orvantis Web Portal (" + instance + ", Kestrel)",
                alone ? "Orvantis Web Portal Kestrel host (loopback, no reverse proxy)."
                      : "Orvantis Web Portal Kestrel host (fronted by nginx).",
                launcher, *webDir, account,
                SharedHostSettings::EnvironmentText(
                    {{"ASPNETCORE_URLS", "http://127.0.0.1:" + std::to_string(kestrelPort)},
                     {"ORVANTIS_DP_KEYS_DIR", keyDir}},
                    values)));
            Support::ThrowIfInterrupted();
            if (!alone) {
                DeployNginxSite(options, kestrelPort, progress, result);
            } else {
                Report(progress, "[web] none (workstation profile) - no reverse proxy configured; Web.Portal answers "
                                 "on http://127.0.0.1:" +
                                     std::to_string(kestrelPort) + "/ and the management console on its own port.");
            }
        }
    }

    Support::ThrowIfInterrupted();
    // The second ownership pass covers what the host steps wrote since the first.
    EnsureInstanceTreeOwnership(options, progress, result);
    Support::ThrowIfInterrupted();
    result.Completed = true;
    return result;
}

// ---- Instance tree, Kestrel port, nginx site ----

std::string FrameworkDeployer::ResolveInstanceRoot(const FrameworkDeployOptions& options) {
    // Example: install path "/opt/r" and instance "a" give "/opt/r/Apps/Instance/a".
    return (fs::path(options.InstallPath) / "Apps" / "Instance" / options.InstanceName).string();
}

void FrameworkDeployer::EnsureInstanceTreeOwnership(const FrameworkDeployOptions& options,
                                                    const ProgressSink& progress, FrameworkDeployResult& result) {
    const std::string root = ResolveInstanceRoot(options);
    // The root itself is not made here; when it is missing there is only a warning and nothing is
    // chowned.
    if (!fs::is_directory(root)) {
        result.Warnings.push_back("Instance root '" + root + "' not found at deploy time " + EmDash +
                                  " directory provisioning and chown skipped; ownership must be fixed by the caller "
                                  "once the tree exists.");
        return;
    }
    // The tree belongs to the service account: no link in it is followed.
    const Support::BeneathRoot held(root);
    // Each missing canonical subdirectory is made through the held root, and existing entries are
    // left whatever their kind.
    for (auto sub : CanonicalInstanceSubdirectories) {
        if (held.Stat(sub)) continue;
        held.CreateDirectories(sub);
        Report(progress, "[layout] instance dir created: " + Join(root, sub));
    }
    Report(progress, "[layout] chown -R " + options.ServiceUser + ":" + options.ServiceUser + " → " + root + " (" +
                         std::to_string(CanonicalInstanceSubdirectories.size()) +
                         " canonical subdirectories present)");
    // The chown runs every time, not only when something was created.
    ServiceRegistrar::ChownRecursive(options.ServiceUser, root, options.InstallPath, progress);
}

// A planned port is returned without probing. Otherwise consecutive ports from the base are tried:
// each must pass the availability check and then a real TCP bind. Ports below 1 are skipped, and
// the search stops past the maximum port. Example: base 5000 in use and 5001 free gives 5001, with
// a message naming both.
int FrameworkDeployer::ResolveKestrelPort(const FrameworkDeployOptions& options, const ProgressSink& progress) {
    if (options.WebPortalPort > 0) {
        // Planned with the instance's ports against every installation of the host.
        Report(progress, "[web] Kestrel loopback port " + std::to_string(options.WebPortalPort) + " (planned).");
        return options.WebPortalPort;
    }
    const int base = options.KestrelPort.value_or(DefaultKestrelPort);
    for (int i = 0; i < KestrelPortCandidates; ++i) {
        const int port = base + i;
        if (port > PortUtil::MaxPort) break;
        if (port < 1 || !PortUtil::IsPortAvailable(port)) continue;
        std::optional<std::string> error;
        if (!PortUtil::TryBindTcp(port, error)) continue;
        Report(progress, port == base ? "[web] Kestrel loopback port " + std::to_string(port) + "."
                                      : "[web] Kestrel loopback port " + std::to_string(base) + " is in use " + EmDash +
                                            " using " + std::to_string(port) + " instead.");
        return port;
    }
    // Throws a PortConflict abort naming the whole range searched.
    throw InstallationAbortedException(
        SetupErrorCode::PortConflict,
        "No free Kestrel loopback port for Web.Portal in [" + std::to_string(base) + ", " +
            std::to_string(base + KestrelPortCandidates - 1) +
            "]. Free one of them, or pass an explicit port for this instance.");
}

void FrameworkDeployer::DeployNginxSite(const FrameworkDeployOptions& options, int kestrelPort,
                                        const ProgressSink& progress, FrameworkDeployResult& result) {
    // The site name is derived from the instance name, and its file lands under sites-available
    // with ".conf".
    const std::string site = InstallManifestWriter::ResolveNginxSiteName(options.InstanceName);
    const std::string conf = "/etc/nginx/sites-available/" + site + ".conf";
    const std::string listen = std::to_string(options.WebPortalHttpPort);
    Report(progress, "nginx site → site='" + site + "' listen=" + listen + " upstream=127.0.0.1:" +
                         std::to_string(kestrelPort) + " conf='" + conf + "'");
    // A blank server name becomes "_". Empty log paths and absent certificate settings are passed
    // as empty strings.
    const NginxConfigWriter::NginxSiteSpec spec{
        .SiteName = site,
        .ServerName = IsBlank(options.ServerName) ? "_" : options.ServerName,
        .ListenPort = options.WebPortalHttpPort,
        .UpstreamHost = "127.0.0.1",
        .UpstreamPort = kestrelPort,
        .AccessLogPath = "",
        .ErrorLogPath = "",
        .CertificatePath = options.CertificatePath.value_or(""),
        .CertificateKeyPath = options.CertificateKeyPath.value_or(""),
        .UseCertbot = options.UseCertbot,
        .CertbotEmail = options.CertbotEmail.value_or("")};
    // An interruption passes through unchanged. Any other failure becomes a PortConflict abort
    // with advice, with the original exception nested.
    try {
        NginxConfigWriter().CreateOrUpdate(spec);
    } catch (const Support::RunInterrupted&) {
        // Stopped, not failed: no port was found taken.
        throw;
    } catch (const std::exception& e) {
        // A configuration nginx rejects is named by nginx -t: that step comes
        // right after what failed, before the advice on the port.
        throw InstallationAbortedException(
            SetupErrorCode::PortConflict,
            "nginx deployment failed for site '" + site + "' (listen port " + listen + ", conf '" + conf +
                "'): " + e.what() +
                "\nRun nginx -t and fix what it names, then run the install again. When it finds nothing wrong:"
                "\nThe most common cause is another process holding port " + listen +
                " that the pre-flight check cannot see from inside this environment (e.g. a Windows listener under "
                "WSL2 mirrored networking). Re-run the installer with --web-port <n> to use a free port, or stop the "
                "process holding port " +
                listen + " and retry.",
            std::current_exception());
    }
    // The site is recorded only after it was written.
    result.RegisteredHosts.push_back("nginx:" + site);
    // Another enabled site on the same port may answer the portal's requests.
    try {
        for (const auto& other : NginxConfigWriter::FindConflictingSites(spec))
            result.Warnings.push_back("nginx site '" + other.SiteFile + "' also listens on port " +
                                      std::to_string(other.Port) + " (" +
                                      (other.DefaultServer ? "as default_server" : "with the same server_name") +
                                      ") and may answer requests meant for '" + site +
                                      "'. Disable it, or re-run the installer with --web-port <n>.");
    } catch (const std::exception& e) {
        result.Warnings.push_back("Other nginx sites on port " + listen + " could not be checked: " + e.what());
    }
}

// ---- Web Portal configuration and prerequisites ----

void FrameworkDeployer::SetInstallOwnedValue(Node& settings, const std::string& key, const std::string& value,
                                             const ProgressSink& progress) {
    // A string member equal to the value is left and reported as correct. Any other member is
    // overwritten, including a non-string one, which is reported as newly set rather than
    // rewritten.
    const auto current = StringMember(settings, key);
    if (current && *current == value) {
        Report(progress, "[config] Settings:" + key + " already correct = " + value);
        return;
    }
    settings[key] = value;
    Report(progress, current ? "[config] Settings:" + key + " rewritten: '" + *current + "' -> '" + value + "'"
                             : "[config] Settings:" + key + " set = " + value);
}

// A non-blank string is kept as shipped; a missing, blank or non-string member gets the default.
// Example: "StaticFiles": " " is replaced.
void FrameworkDeployer::SetDefaultIfAbsent(Node& settings, const std::string& key, const std::string& value,
                                           const ProgressSink& progress) {
    const auto current = StringMember(settings, key);
    if (current && !IsBlank(*current)) {
        Report(progress, "[config] Settings:" + key + " already present - left as shipped");
        return;
    }
    settings[key] = value;
    Report(progress, "[config] Settings:" + key + " was absent - default written = " + value);
}

ConfigValues FrameworkDeployer::WebPortalValues(const FrameworkDeployOptions& options) {
    const std::string applications = Join(ResolveInstanceRoot(options), "Applications");
    ConfigValues values = {{"Settings:MainPath", applications + "/"},
                           {"Settings:AppFileExtender", applications},
                           {"Settings:AppServiceUrl", "http://127.0.0.1:" + std::to_string(options.AppPort)},
                           {"Settings:WorkflowServiceUrl", "http://127.0.0.1:" + std::to_string(options.WorkflowPort)}};
    if (!IsBlank(options.MainSite)) values.push_back({"Settings:MainSite", options.MainSite});
    return values;
}

void FrameworkDeployer::ReconcileWebPortalConfig(const std::string& webDir, const FrameworkDeployOptions& options,
                                                 const ProgressSink& progress, FrameworkDeployResult& result,
                                                 bool instanceValues) {
    // Starts from an empty object when the file is missing, parses to null, or cannot be parsed.
    // In the unparseable case a warning is added and no member of the old file survives the write.
    const std::string file = Join(webDir, "appsettings.json");
    const HeldFile held = Hold(options.InstallPath, file);
    const bool existed = held.Root.Stat(held.Rel).has_value();
    Node document;
    if (existed) {
        try {
            document = Support::Json::Parse(held.Root.Read(held.Rel));
        } catch (const std::exception& e) {
            document = nullptr;
            result.Warnings.push_back(std::string("Web.Portal appsettings.json was unparseable (") + e.what() + ") " +
                                      EmDash + " rebuilt from install values.");
        }
    }
    if (document.is_null()) document = Node::object();
    // A root of another kind fails here, before anything is written.
    Node& settings = document["Settings"];
    // A Settings member of another kind is replaced by an empty object.
    if (!settings.is_object()) settings = Node::object();

    Report(progress, "Reconciling Web.Portal config → " + file + " (shipped file " +
                         (existed ? std::string("present ") + EmDash + " install-owned keys rewritten"
                                  : std::string("absent ") + EmDash + " created") +
                         ")");
    // The instance's own keys, in their order; those of another instance of
    // the root stay when the file is kept for it.
    const ConfigValues own = WebPortalValues(options);
    // Writes this instance's value for a key only when the instance owns the file. A key absent
    // from own, as MainSite is when blank, leaves the file's member untouched.
    auto ownValue = [&](const std::string& key) {
        if (!instanceValues) return;
        for (const auto& value : own)
            if (value.Key == "Settings:" + key) SetInstallOwnedValue(settings, key, value.Text, progress);
    };
    ownValue("MainPath");
    ownValue("AppFileExtender");
    // These three are written whether or not the file is kept for another instance, since they
    // depend only on webDir; RequestSerializerPath is always emptied.
    SetInstallOwnedValue(settings, "PortalPath", webDir + "/", progress);
    SetInstallOwnedValue(settings, "LogPath", (fs::path(webDir) / "App_Data" / "Logs").string() + "/", progress);
    SetInstallOwnedValue(settings, "RequestSerializerPath", "", progress);
    ownValue("AppServiceUrl");
    ownValue("WorkflowServiceUrl");
    ownValue("MainSite");
    // Keys are set in this order, so a newly created file lists them that way.
    SetDefaultIfAbsent(settings, "StaticFiles", std::string(DefaultStaticFiles), progress);

    // A fresh file renamed over the old one: a link planted there is
    // replaced, never written through; mode and owner carry over.
    held.Root.WriteAtomic(held.Rel, Support::Json::Write(document, true));
}

void FrameworkDeployer::EnsureWebAppDataDirectories(const std::string& webDir, const ProgressSink& progress,
                                                    FrameworkDeployResult& result) {
    // Each directory is handled on its own: a failure warns and the next one is tried.
    for (auto rel : WebAppDataDirectories) {
        const std::string path = Join(webDir, rel);
        try {
            const Support::BeneathRoot web(webDir);
            // An operator's link there is kept, and nothing made through it.
            if (const auto link = InstanceTreeFiles::LinkOnTheWay(web, rel)) {
                if (auto kept = InstanceTreeFiles::WebAppDataLinkKept(*link)) result.Warnings.push_back(*kept);
                continue;
            }
            if (web.Stat(rel)) continue;
            web.CreateDirectories(rel);
            Report(progress, "[layout] Web App_Data dir created: " + path);
        } catch (const std::exception& e) {
            result.Warnings.push_back("Could not create Web App_Data directory '" + path + "': " + e.what());
        }
    }
}

// Collects every failure instead of stopping at the first, so the record lists all that is
// missing. Satisfied is true only when none was found.
FrameworkDeployer::WebPortalPrerequisites FrameworkDeployer::EvaluateWebPortalPrerequisites(
    const std::string& webDir, const FrameworkDeployOptions& options, const ProgressSink& progress,
    const ConfigValues* unitValues) {
    WebPortalPrerequisites record;
    const std::string root = ResolveInstanceRoot(options);
    record.InstanceRoot = root;
    auto& failures = record.Failures;

    // Configuration and its main path.
    const std::string file = Join(webDir, "appsettings.json");
    bool exists = false;
    std::string mainPath;
    // A failure to read or parse the file counts the file as existing. That failure is then the
    // only one reported for it, and no "does not exist" is added.
    try {
        const HeldFile held = Hold(options.InstallPath, file);
        exists = held.Root.Stat(held.Rel).has_value();
        if (exists) {
            const Node document = Support::Json::Parse(held.Root.Read(held.Rel));
            if (document.is_object()) {
                auto settings = document.find("Settings");
                if (settings != document.end()) mainPath = StringMember(*settings, "MainPath").value_or("");
            }
        }
    } catch (const std::exception& e) {
        exists = true;
        failures.push_back("Web.Portal config '" + file + "' could not be read back: " + e.what());
    }
    if (!exists) failures.push_back("Web.Portal config '" + file + "' does not exist");
    // The unit's own main path is what the portal reads over the file.
    if (unitValues && exists)
        for (const auto& value : *unitValues)
            if (Support::Text::EqualsIgnoreCase(value.Key, "Settings:MainPath")) mainPath = value.Text;
    // A missing file has already failed, so a blank main path adds nothing more in that case.
    if (IsBlank(mainPath)) {
        if (exists)
            failures.push_back("Settings:MainPath is not configured in '" + file +
                               "' (Web.Portal aborts on this before it opens a socket)");
    } else {
        // MainPath must name a directory directly below the instance root.
        // "/opt/r/Apps/Instance/a/Applications/" plus ".." normalizes to
        // "/opt/r/Apps/Instance/a/", which equals the root once trimmed. A relative MainPath is
        // resolved against the process's current directory.
        const std::string resolved =
            TrimTrailingSlashes(fs::absolute(fs::path(mainPath) / "..").lexically_normal().string());
        if (resolved != TrimTrailingSlashes(root))
            failures.push_back("Settings:MainPath '" + mainPath + "' resolves to '" + resolved + "', " +
                               "not to this install's instance root '" + root + "' " + EmDash +
                               " Web.Portal would look for instance.json in the wrong tree");
    }

    // The instance file and the version it names.
    const std::string instanceFile = (fs::path(root) / "Version" / "instance.json").string();
    try {
        const HeldFile held = Hold(options.InstallPath, instanceFile);
        if (!held.Root.Stat(held.Rel)) {
            failures.push_back("instance configuration '" + instanceFile +
                               "' has not been written yet (Hosts/Orvantis.Web.Portal/InstanceConfiguration:39-40 "
                               "throws FileNotFoundException on this)");
        } else {
            const Node document = Support::Json::Parse(held.Root.Read(held.Rel));
            // Framework.Version is tried first and Portal.Version only when that is empty;
            // PoolVersionKey changes only for the fallback.
            record.PoolVersion = VersionOf(document, "Framework");
            if (IsBlank(record.PoolVersion)) {
                record.PoolVersionKey = "Portal.Version";
                record.PoolVersion = VersionOf(document, "Portal");
            }
            if (IsBlank(record.PoolVersion))
                failures.push_back("'" + instanceFile +
                                   "' carries neither Framework.Version nor Portal.Version, so nothing names the "
                                   "framework pool to load (InstanceConfiguration:48-49 throws "
                                   "InvalidOperationException on this)");
        }
    } catch (const std::exception& e) {
        failures.push_back("'" + instanceFile + "' is not parsable JSON: " + e.what());
    }

    // The framework pool that version points at.
    if (!IsBlank(record.PoolVersion)) {
        const std::string pool = (fs::path(root) / "Version" / "Current" / "Nugets" / "NugetLibs").string();
        const std::string anchor = Join(pool, "Orvantis.Gate");
        std::error_code ec;
        // The pool and its Gate directory must both be directories, and a regular file with the
        // Gate assembly's name must lie somewhere below the latter.
        const bool present = fs::is_directory(pool, ec) && fs::is_directory(anchor, ec) &&
                             TreeHoldsFileNamed(anchor, "Orvantis.Gate.dll");
        if (!present)
            failures.push_back(
                "the instance framework pool does not carry Orvantis.Gate.dll " + std::string(EmDash) +
                " expected it under '" + anchor + "\\{version}\\'. This is the pool the hosts load from; " +
                record.PoolVersionKey + "='" + record.PoolVersion + "' in '" + instanceFile +
                "' says a framework release was installed, so either the framework category did not land or its "
                "NuGet payload was not expanded. Do NOT go looking in Version/Current/Framework " + EmDash +
                " that pool is retired and a fresh install never creates it");
    }

    record.Satisfied = failures.empty();
    if (record.Satisfied) {
        Report(progress, "[svc][prereq] Web.Portal OK: '" + instanceFile + "' present (" + record.PoolVersionKey + "=" +
                             record.PoolVersion +
                             "), Current/Nugets/NugetLibs carries Orvantis.Gate.dll, Settings:MainPath → '" + root +
                             "'");
    } else {
        for (const auto& failure : failures) Report(progress, "[svc][prereq] UNMET: " + failure);
    }
    return record;
}

// ---- Update Service ----

void FrameworkDeployer::RegisterUpdateService(const FrameworkDeployOptions& options,
                                              const std::optional<std::string>& appServiceDir,
                                              const ServiceRegistrar& registrar, const ProgressSink& progress,
                                              FrameworkDeployResult& result) {
    // The unit name follows the instance, and the directory follows the install root.
    const std::string unit = UpdateServiceLayout::ResolveServiceName(options.InstanceName);
    const std::string directory = UpdateServiceLayout::ResolveDirectory(options.InstallPath);
    // The launcher the unit would run, once known: until the Application
    // Service has put its program there, an apphost's unit cannot be written.
    std::string launcher;
    try {
        // Created only when nothing is at the path; a link there counts as something and is not
        // created through.
        if (!fs::exists(fs::symlink_status(directory))) {
            fs::create_directories(directory);
            Report(progress, "[layout] update service dir created (empty " + std::string(EmDash) +
                                 " payload is a run-time copy): " + directory);
        }
        launcher = ResolveUpdateServiceBinary(options, appServiceDir, directory, progress);
        const UpdateServicePorts ports = ResolveUpdateServicePorts(options, progress, result);
        std::error_code ec;
        Report(progress, "[update-svc] registering '" + unit + "' workingDir='" + directory + "' bin='" + launcher +
                             "' payloadPresent=" + (fs::is_regular_file(launcher, ec) ? "True" : "False") +
                             " autoStart=false gatePort=" + std::to_string(ports.Gate) +
                             " mgmtUiPort=" + std::to_string(ports.ManagementUi) +
                             " mgmtServicePort=" + std::to_string(ports.ManagementService) +
                             " startType=Manual (the Application Service produces the payload and starts this unit)");
        const std::string& instance = options.InstanceName;
        // Registered stopped and not started at boot, with 300 s to stop and 180 s to start.
        registrar.Install({.Name = unit,
                           .DisplayName = "Orvantis Update Service (" + instance + ")",
                           .Description = "Orvantis update supervisor for instance '" + instance +
                                          "'. Runs from its own directory and its own cgroup so it can stop, replace "
                                          "and restart the Application Service without stopping itself.",
                           .BinaryPath = launcher,
                           .WorkingDirectory = directory,
                           .User = options.ServiceUser,
                           .Environment = BuildUpdateServiceEnvironment(ports),
                           .AutoStart = false,
                           .StopTimeoutSeconds = 300,
                           .StartTimeoutSeconds = 180});
        result.RegisteredHosts.push_back(unit);
    } catch (const std::exception& e) {
        std::error_code ec;
        // The "program not there yet" advice applies only to a known apphost launcher with nothing
        // at its path. A dll launcher, or no launcher at all, gets the general advice.
        const bool programAbsent = !launcher.empty() && !Support::Text::EndsWith(launcher, ".dll") &&
                                   !fs::exists(fs::symlink_status(launcher, ec));
        // A rerun writes the unit only once the program is there; before
        // that it would fail the same way.
        const std::string advice =
            programAbsent ? "The unit is written by the next install run (the same install again with --force) once "
                            "the Application Service has put its program at '" +
                                launcher + "'."
                          : "Re-run the installer, or register it by hand against '" + directory + "'.";
        const std::string text = "Update Service '" + unit + "' could not be registered (" + e.what() + ") " +
                                 EmDash +
                                 " the instance installs and runs, but it has no independent update supervisor until "
                                 "the unit exists. " +
                                 advice;
        result.Warnings.push_back(text);
        Report(progress, "[warn][update-svc] " + text);
    }
}

// Checks the Application Service directory but returns a path in the Update Service directory. No
// app directory gives the dll path unchecked, and an executable apphost gives the bare name.
// Otherwise an existing dll gives the dll path, with a reason saying whether the apphost was
// missing or not executable. Example: name "Svc", with "/a/Svc" not executable and "/a/Svc.dll"
// present, gives the update directory's "Svc.dll", reason not-executable. RegisterUpdateService
// turns the logic_error thrown when neither form exists into a warning.
std::string FrameworkDeployer::ResolveUpdateServiceBinary(const FrameworkDeployOptions& options,
                                                          const std::optional<std::string>& appServiceDir,
                                                          const std::string& updateServiceDir,
                                                          const ProgressSink& progress) {
    const std::string& name = options.ApplicationServiceBinary;
    if (!appServiceDir) {
        const std::string launcher = Join(updateServiceDir, name + ".dll");
        Report(progress, "[update-svc-bin] shape=dotnet-dll path=" + launcher + " reason=no-app-root");
        return launcher;
    }
    const std::string apphost = Join(*appServiceDir, name);
    if (HostLaunchCore::IsExecutable(apphost)) {
        const std::string launcher = Join(updateServiceDir, name);
        Report(progress, "[update-svc-bin] shape=apphost path=" + launcher + " reason=executable");
        return launcher;
    }
    std::error_code ec;
    const std::string reason = fs::exists(apphost, ec) ? "not-executable" : "missing";
    if (fs::exists(apphost + ".dll", ec)) {
        const std::string launcher = Join(updateServiceDir, name + ".dll");
        Report(progress, "[update-svc-bin] shape=dotnet-dll path=" + launcher + " reason=" + reason);
        return launcher;
    }
    Report(progress, "[update-svc-bin] shape=none path=" + apphost + ".dll reason=missing");
    throw std::logic_error("The extracted Application Service payload at '" + *appServiceDir +
                           "' offers no launchable form of '" + name + "': the apphost '" + apphost + "' is " +
                           reason + " and '" + apphost +
                           ".dll' does not exist. The Update Service unit is NOT registered rather than pointed at a "
                           "path that cannot start " + EmDash +
                           " re-extract the ApplicationService package and re-run the installer.");
}

FrameworkDeployer::UpdateServicePorts FrameworkDeployer::ResolveUpdateServicePorts(
    const FrameworkDeployOptions& options, const ProgressSink& progress, FrameworkDeployResult& result) {
    // Planned ports are used only when all three are set; any one missing starts the search.
    if (options.UpdateGatePort > 0 && options.UpdateManagementUiPort > 0 && options.UpdateManagementServicePort > 0) {
        Report(progress, "[update-svc] ports gate=" + std::to_string(options.UpdateGatePort) +
                             " mgmtUi=" + std::to_string(options.UpdateManagementUiPort) +
                             " mgmtService=" + std::to_string(options.UpdateManagementServicePort) + " (planned)");
        return {options.UpdateGatePort, options.UpdateManagementUiPort, options.UpdateManagementServicePort};
    }
    int start = options.UpdateServicePortStart.value_or(DefaultUpdateServicePortStart);
    // The highest start that keeps the whole candidate window below the maximum port. A start
    // outside [MinPort, lastStart] falls back to the default with a warning.
    const int lastStart = PortUtil::MaxPort - UpdateServicePortCandidates;
    if (start < PortUtil::MinPort || start > lastStart) {
        Report(progress, "[warn][update-svc] Deploy:UpdateServicePortStart=" + std::to_string(start) +
                             " is outside the usable range [" + std::to_string(PortUtil::MinPort) + ", " +
                             std::to_string(lastStart) + "] " + EmDash + " falling back to " +
                             std::to_string(DefaultUpdateServicePortStart) + ".");
        start = DefaultUpdateServicePortStart;
    }
    // The instance's own ports are not bound yet: they are left out by value.
    const std::set<int> excluded = {options.AppPort, options.WorkflowPort, options.MgmtPort};
    std::vector<int> taken;
    // Takes available ports in rising order, stopping at the window's end or once enough are
    // found. The first three taken become the gate, management UI and management service ports, in
    // that order.
    for (int i = 0; i < UpdateServicePortCandidates && static_cast<int>(taken.size()) < UpdateServicePortCount;
         ++i) {
        const int candidate = start + i;
        if (candidate > PortUtil::MaxPort) break;
        if (excluded.contains(candidate)) continue;
        if (PortUtil::IsPortAvailable(candidate)) taken.push_back(candidate);
    }
    if (static_cast<int>(taken.size()) < UpdateServicePortCount) {
        // When free ports run short, the rest are taken unprobed from the start upward, skipping
        // excluded and already taken ones, and a warning lists them all. Example with three
        // sought: start 9000, 9001 excluded and only 9000 free gives 9000, 9002 and 9003.
        for (int candidate = start; static_cast<int>(taken.size()) < UpdateServicePortCount; ++candidate) {
            if (excluded.contains(candidate) || std::find(taken.begin(), taken.end(), candidate) != taken.end())
                continue;
            taken.push_back(candidate);
        }
        std::vector<std::string> texts;
        for (int port : taken) texts.push_back(std::to_string(port));
        result.Warnings.push_back(
            "Fewer than " + std::to_string(UpdateServicePortCount) + " free ports in [" + std::to_string(start) +
            ", " + std::to_string(start + UpdateServicePortCandidates - 1) +
            "] for the Update Service; it was registered on " + Support::Text::Join(texts, ", ") +
            " without all of them being proven free. The unit is registered STOPPED, so nothing is broken now - but "
            "if the update supervisor fails to bind, set Deploy:UpdateServicePortStart to a free range and re-run "
            "the installer.");
    }
    Report(progress, "[update-svc] ports gate=" + std::to_string(taken[0]) + " mgmtUi=" + std::to_string(taken[1]) +
                         " mgmtService=" + std::to_string(taken[2]) + " (searched from " + std::to_string(start) +
                         "; instance ports " + std::to_string(options.AppPort) + "/" +
                         std::to_string(options.WorkflowPort) + "/" + std::to_string(options.MgmtPort) +
                         " excluded by value, not by probe - they are not bound yet at this point in the deploy)");
    return {taken[0], taken[1], taken[2]};
}

// Each assignment is quoted and separated by a space. The double underscores stand for the ":" of
// configuration keys, as ASP.NET Core reads environment variables. StartType is fixed to Manual.
std::string FrameworkDeployer::BuildUpdateServiceEnvironment(const UpdateServicePorts& ports) {
    return "\"ASPNETCORE_ENVIRONMENT=Production\" \"Kestrel__Endpoints__Http__Url=http://127.0.0.1:" +
           std::to_string(ports.Gate) + "\" \"Settings__Mode__Management__UIPOrt=" +
           std::to_string(ports.ManagementUi) + "\" \"Settings__Mode__Management__ServicePort=" +
           std::to_string(ports.ManagementService) + "\" \"Settings__Mode__Management__StartType=Manual\"";
}

// ---- Host tree ownership ----

std::vector<std::string> FrameworkDeployer::ResolveHostTrees(const std::optional<std::string>& installRoot) {
    // With no install root the four paths come out relative, e.g. "Web". The order is Application
    // Service, Workflow Service, Web, Update Service.
    const fs::path root(installRoot.value_or(""));
    return {(root / "Services" / "Application Service").string(), (root / "Services" / "Workflow Service").string(),
            (root / "Web").string(), UpdateServiceLayout::ResolveDirectory(installRoot)};
}

void FrameworkDeployer::EnsureHostTreeOwnership(const std::optional<std::string>& installRoot,
                                                const std::string& account, const std::string& label,
                                                const ProgressSink& progress) {
    if (IsBlank(account)) return;
    for (const auto& tree : ResolveHostTrees(installRoot)) {
        std::error_code ec;
        // A tree that is not a directory is skipped without a report.
        if (!fs::is_directory(tree, ec)) continue;
        try {
            ServiceRegistrar::ChownRecursive(account, tree, installRoot.value_or(""), progress);
            Report(progress, "[owner:" + label + "] chown -R " + account + ":" + account + " -> " + tree +
                                 " (host tree)");
        } catch (const std::exception& e) {
            // A failed chown is only reported through the sink, and a sink that throws is ignored.
            // Nothing reaches the caller, so VerifyHostTreeOwnership is what tells whether
            // ownership holds.
            if (!progress) continue;
            try {
                progress("[warn][owner:" + label + "] chown -R " + account + ":" + account + " '" + tree +
                         "' FAILED: " + e.what() + " - the host running as '" + account +
                         "' may be unable to rewrite its own appsettings.json (a framework apply then fails with "
                         "\"Access to the path ... is denied\"). Re-run manually: chown -R " +
                         account + ":" + account + " '" + tree + "'");
            } catch (...) {
            }
        }
    }
}

std::vector<std::string> FrameworkDeployer::VerifyHostTreeOwnership(const std::optional<std::string>& installRoot,
                                                                    const std::string& account,
                                                                    const ProgressSink& progress) {
    // Returns every foreign-owned path across the measured trees; only the first ten get a line
    // each, and the rest are given as a count.
    std::vector<std::string> foreign;
    if (IsBlank(account)) return foreign;
    constexpr std::size_t Listed = 10;
    int measured = 0;
    for (const auto& tree : ResolveHostTrees(installRoot)) {
        std::error_code ec;
        if (!fs::is_directory(tree, ec)) continue;
        const ForeignOwnedFiles probe = FindForeignOwnedFiles(tree, account);
        // An unmeasured tree is warned about and not counted, so it cannot make the result look
        // clean.
        if (!probe.Success) {
            Report(progress, "[warn][owner:verify] ownership of '" + tree + "' could NOT be verified (" + probe.Error +
                                 ") - this is not a clean result, it is an unmeasured one. Check by hand: find '" +
                                 tree + "' ! -user " + account);
            continue;
        }
        ++measured;
        for (const auto& at : probe.MountPoints)
            Report(progress, "[warn][owner:verify] '" + at + "' is a mount point: it was left with everything on it; "
                             "what is on it is not the host tree's, so its owners were not checked.");
        for (const auto& [path, owner] : probe.Files) {
            foreign.push_back(path);
            if (foreign.size() <= Listed)
                Report(progress, "[warn][owner:verify] file='" + path + "' owner='" + owner + "' expectedOwner='" +
                                     account + "' - the host runs as '" + account +
                                     "' and cannot write this file; a framework apply fails with \"Access to the "
                                     "path ... is denied\". Fix: chown " +
                                     account + ":" + account + " '" + path + "'");
        }
    }
    if (foreign.size() > Listed)
        Report(progress, "[warn][owner:verify] " + std::to_string(foreign.size() - Listed) +
                             " further file(s) with the wrong owner were not listed individually; expectedOwner='" +
                             account + "'.");
    // With no tree measured there is nothing to call clean: the gate must
    // not read an empty list as "every file is owned".
    if (measured == 0)
        throw std::runtime_error("no host tree below " + installRoot.value_or(std::string("<no install root>")) +
                                 " could be measured (none exists, or none could be read)");
    if (foreign.empty())
        Report(progress, "[owner:verify] " + std::to_string(measured) +
                             " host tree(s) verified: every file is owned by '" + account +
                             "' (0 foreign-owned files).");
    return foreign;
}

FrameworkDeployer::ForeignOwnedFiles FrameworkDeployer::FindForeignOwnedFiles(const std::string& tree,
                                                                              const std::string& account) {
    // Runs find for files not owned by the account, which prints one "path|owner" line each.
    ForeignOwnedFiles probe;
    try {
        Support::ProcessStartInfo info;
        info.Program = "find";
        // On the tree's own file system only (-xdev); links are not followed.
        info.Arguments = {tree, "-xdev", "!", "-user", account, "-printf", "%p|%u\\n"};
        info.StdinText = "";
        const Support::ProcessResult run = Support::Process::Run(info);
        if (!run.Started) {
            probe.Error = "process could not be started";
            return probe;
        }
        // A nonzero exit with output is still parsed, so partial results from a tree with
        // unreadable parts are kept. Only a nonzero exit with no output is an error.
        if (run.ExitCode != 0 && IsBlank(run.StdOut)) {
            probe.Error = "find exited " + std::to_string(run.ExitCode) + ": " + Support::Text::Trim(run.StdErr);
            return probe;
        }
        for (const auto& raw : Support::Text::Split(run.StdOut, '\n')) {
            const std::string line = Support::Text::Trim(raw);
            if (line.empty()) continue;
            // The split is at the last bar, so a bar inside the path stays in the path; a line
            // without a bar, or starting with one, is skipped.
            const auto bar = line.rfind('|');
            if (bar == std::string::npos || bar < 1) continue;
            probe.Files.emplace_back(line.substr(0, bar), line.substr(bar + 1));
        }
        // A directory bound in from the same file system shares its device,
        // so find enters it, and a file bound over a file is listed as a
        // file: what lies at or below a mount point the one walker meets in
        // the tree is not the tree's, and is no wrong-owned file of it.
        if (!probe.Files.empty()) {
            const Support::BeneathRoot held(tree);
            Support::WalkBelow(held.Fd(), tree, {}, probe.MountPoints);
            // A path counts as on a mount when it equals a mount point or lies below it at a
            // component boundary. For "/t/m", "/t/m/x" is dropped and "/t/mx" is kept.
            const auto onMount = [&](const std::string& path) {
                for (const auto& at : probe.MountPoints)
                    if (path == at || (path.size() > at.size() && path.starts_with(at) && path[at.size()] == '/'))
                        return true;
                return false;
            };
            std::erase_if(probe.Files, [&](const auto& file) { return onMount(file.first); });
        }
        probe.Success = true;
    } catch (const std::exception& e) {
        // Any exception discards partial results, leaving Success false with the message kept.
        probe = {};
        probe.Error = e.what();
    }
    return probe;
}

}  // namespace Setup::Core::Install
