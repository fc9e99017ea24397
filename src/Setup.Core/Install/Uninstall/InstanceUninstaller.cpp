#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Install/StoredManifest.h"
#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/AtomicFile.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

using Support::Text::IsBlank;
using Support::Text::Trim;

namespace {

constexpr const char* kNoAccountSentinel = "<no service account recorded in the manifest - cannot measure>";
constexpr const char* kUnitScanSentinel = "<systemd unit directories are absent or unreadable - cannot measure>";
constexpr const char* kWalkFailedSentinel = "<machine-wide install roots could not be enumerated - cannot measure>";

using Support::Report;

std::string Value(const std::optional<std::string>& text) { return text.value_or(std::string()); }

bool IsManifestFileName(const std::string& name) {
    return name.size() >= std::string_view("instance-.json").size() && name.starts_with("instance-") &&
           name.ends_with(".json");
}

bool IsDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool IsFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The "instance-*.json" files directly in a "Setup" directory, in listing
// order; none when there is no such directory. Throws when the directory
// cannot be listed, or cannot even be looked at: an unmeasured directory
// never counts as empty.
std::vector<std::string> ListManifestFiles(const std::string& directory) {
    std::vector<std::string> files;
    std::error_code ec;
    const auto status = fs::status(directory, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("cannot look at the directory", directory, ec);
    if (!fs::is_directory(status)) return files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::error_code ec;
        if (IsManifestFileName(entry.path().filename().string()) && !entry.is_directory(ec))
            files.push_back(entry.path().string());
    }
    return files;
}

// What a file or directory is whatever its names: a root reached through a
// link and by its own path is one root, a manifest one manifest.
using Identity = std::pair<dev_t, ino_t>;

std::optional<Identity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (IsBlank(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// The manifest being removed, by its path and by what it is: the same file
// met under another name of its root is no other installation's.
class OwnManifest {
public:
    explicit OwnManifest(const std::optional<InstallManifest>& manifest) {
        if (!manifest || !manifest->Paths) return;
        path_ = InstanceUninstaller::NormalizeRootPath(Value(manifest->Paths->ManifestPath));
        if (path_) identity_ = IdentityOf(*path_);
    }

    // identity: what the file at path is, when known.
    bool Is(const std::string& path, std::optional<Identity> identity = std::nullopt) const {
        if (path_ && InstanceUninstaller::NormalizeRootPath(path).value_or(path) == *path_) return true;
        return identity_ && identity && *identity == *identity_;
    }

private:
    std::optional<std::string> path_;
    std::optional<Identity> identity_;
};

// What another installation's directory or manifest could have been made by
// a user other than root and this run's: named once a run, by whichever
// reader meets it first with a progress sink.
void NameRefused(const std::string& what, const DistrustedPath& why, const Support::ProgressSink& progress) {
    if (!progress) return;
    static std::mutex lock;
    static std::set<std::string> named;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!named.insert(what).second) return;
    }
    Report(progress, "[warn] " + what + " is not counted as another installation: " + why.Detailed() +
                         ". Nothing in it is read or changed.");
}

// A "Setup" directory the walk met, by the path it was met by, held open
// once judged; Fd is empty when it could not be looked at.
struct MetSetup {
    std::string Path;
    Support::UniqueFd Fd;
};

// A manifest of another installation, read through its held "Setup"
// directory (SetupFd, the walk's own) and written back through it alone.
struct NeighbourManifest {
    int SetupFd = -1;
    std::string Name;  // its entry in SetupFd
    std::string Path;  // "<Setup as met>/<Name>", for messages
    std::string Text;  // what was read
    // None when it could not be read or is no manifest.
    std::optional<InstallManifest> Manifest;
};

// The walk below install roots that remembers every "<subdirectory>/Setup"
// it passes, each directory once whatever the path it was met by, in the
// order met. A link met in the walk is not followed: the directory it leads
// to is a root only where it lies itself. A "Setup" directory, and each
// manifest in it, counts only as an install root's own would
// (OpenHeldSetup, OpenHeldManifest): what another user could have made or
// changed is no installation, named once in a "[warn]", never read further
// nor written.
struct SetupDirectoryWalk {
    std::vector<MetSetup> Remembered;
    std::set<Identity> Seen;
    // Directories that could not even be looked at, by path: listing them
    // later says so.
    std::set<std::string> SeenUnexamined;
    std::function<void(const std::string&)> OnListError;
    // Where a refused directory or manifest is named.
    Support::ProgressSink Progress;

    void AddRoot(const std::string& root) {
        auto normalized = InstanceUninstaller::NormalizeRootPath(root);
        if (!normalized) return;
        const std::string setupPath = *normalized + "/" + InstallManifestWriter::ManifestDirectoryName;
        auto held = OpenHeldSetup(*normalized);
        if (held.Refused && held.Refused->Fault != PathFault::Unexaminable) {
            NameRefused(setupPath, *held.Refused, Progress);
            return;
        }
        struct stat st {};
        if (held.Refused || (held.Fd && ::fstat(held.Fd.Get(), &st) != 0)) {
            if (SeenUnexamined.insert(setupPath).second) Remembered.push_back({setupPath, {}});
            return;
        }
        // Nothing there holds a manifest.
        if (!held.Fd) return;
        if (Seen.insert(Identity{st.st_dev, st.st_ino}).second) Remembered.push_back({setupPath, std::move(held.Fd)});
    }

    void AddRootsUnder(const std::string& directory, int depth) {
        if (IsBlank(directory) || depth <= 0 || !IsDirectory(directory)) return;
        try {
            for (const auto& entry : fs::directory_iterator(directory)) {
                std::error_code ec;
                if (!fs::is_directory(entry.symlink_status(ec))) continue;
                AddRoot(entry.path().string());
                AddRootsUnder(entry.path().string(), depth - 1);
            }
        } catch (const fs::filesystem_error&) {
            if (OnListError) OnListError(directory);
        }
    }

    // The parent of each known install root (the root and its siblings), then
    // the machine-wide roots.
    void AddAround(const std::vector<std::optional<std::string>>& roots, bool rememberRootsThemselves) {
        for (const auto& root : roots) {
            if (!root) continue;
            if (rememberRootsThemselves) AddRoot(*root);
            AddRootsUnder(fs::path(*root).parent_path().string(), 1);
        }
        for (auto machineWide : InstanceUninstaller::MachineWideRoots) AddRootsUnder(std::string(machineWide), 2);
        // Every root an install listed, by the directory it resolved to: a
        // neighbour installed through a link elsewhere is found there, since
        // the walks above follow no link.
        for (const auto& listed : InstallRootList().Read()) AddRoot(listed);
    }

    // The "instance-*.json" manifests of a remembered directory, own aside,
    // in name order: each judged and read through the held directory (one
    // that could not be looked at or read has no Manifest). Throws when the
    // directory cannot be listed, or could not even be looked at: an
    // unmeasured directory never counts as empty.
    std::vector<NeighbourManifest> ManifestsIn(const MetSetup& setup, const OwnManifest& own) const {
        using Orvantis::Common::InstanceLayout::FileTree::EntryKind;
        if (!setup.Fd) throw std::runtime_error("cannot look at " + setup.Path);
        std::vector<NeighbourManifest> found;
        for (const auto& entry : Orvantis::Common::InstanceLayout::FileTree::List(setup.Fd.Get(), setup.Path)) {
            if (!IsManifestFileName(entry.Name) || entry.Kind == EntryKind::Directory) continue;
            NeighbourManifest manifest{setup.Fd.Get(), entry.Name, setup.Path + "/" + entry.Name, {}, {}};
            if (own.Is(manifest.Path)) continue;
            auto held = OpenHeldManifest(setup.Fd.Get(), entry.Name, manifest.Path);
            if (held.Refused && held.Refused->Fault != PathFault::Unexaminable) {
                NameRefused(manifest.Path, *held.Refused, Progress);
                continue;
            }
            if (held.Fd) {
                struct stat st {};
                if (::fstat(held.Fd.Get(), &st) == 0 && own.Is(manifest.Path, Identity{st.st_dev, st.st_ino}))
                    continue;
                try {
                    manifest.Text = Support::ReadCapped(held.Fd.Get(), Support::DefaultReadCap, manifest.Path);
                    manifest.Manifest = ParseStoredManifest(manifest.Text);
                } catch (const std::exception&) {
                    manifest.Manifest.reset();
                }
            } else if (!held.Refused) {
                continue;  // gone since it was listed
            }
            found.push_back(std::move(manifest));
        }
        return found;
    }
};

std::vector<std::optional<std::string>> KnownRoots(const std::optional<InstallManifest>& manifest,
                                                   const std::string& installDir) {
    return {InstanceUninstaller::NormalizeRootPath(installDir),
            InstanceUninstaller::NormalizeRootPath(manifest ? Value(manifest->InstallDir) : std::string())};
}

void AddOnce(std::vector<std::string>& list, const std::string& entry) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

// Other installations' manifests (found by the machine-wide walk) that name
// the account, or any other installation when account is none; the names of
// the instances they record go to instances.
void AddMachineWideManifestBlockers(const std::optional<InstallManifest>& manifest, const std::string& installDir,
                                    const std::optional<std::string>& account, std::vector<std::string>& consumers,
                                    std::set<std::string>& instances) {
    try {
        const OwnManifest own(manifest);
        SetupDirectoryWalk walk;
        walk.OnListError = [&](const std::string& directory) {
            consumers.push_back("<" + directory + " could not be enumerated - cannot measure>");
        };
        walk.AddAround(KnownRoots(manifest, installDir), false);
        for (const auto& setupDir : walk.Remembered) {
            std::vector<NeighbourManifest> files;
            try {
                files = walk.ManifestsIn(setupDir, own);
            } catch (const std::exception&) {
                consumers.push_back("<" + setupDir.Path + " could not be read - cannot measure>");
                continue;
            }
            for (const auto& found : files) {
                const std::string& path = found.Path;
                const auto& other = found.Manifest;
                if (!other) {
                    consumers.push_back("<manifest " + path + " is unreadable - cannot measure>");
                    continue;
                }
                if (account) {
                    const std::string user = Value(other->ServiceUser);
                    if (IsBlank(user) || Trim(user) != *account) continue;
                }
                const std::string name = Value(other->InstanceName);
                AddOnce(consumers, IsBlank(name) ? "<manifest " + path + ">" : "<instance " + name + " (" + path + ")>");
                if (!IsBlank(name)) instances.insert(name);
            }
        }
    } catch (...) {
        consumers.push_back(kWalkFailedSentinel);
    }
}

// The instance a product unit ("Orvantis.<name>.<role>.service") belongs to;
// none for any other unit.
std::optional<std::string> UnitInstance(const std::string& unit) {
    constexpr std::string_view prefix = "Orvantis.", suffix = ".service";
    std::string name = unit.ends_with(suffix) ? unit.substr(0, unit.size() - suffix.size()) : unit;
    const auto role = name.rfind('.');
    if (!name.starts_with(prefix) || role == std::string::npos || role <= prefix.size()) return std::nullopt;
    const std::string instance = name.substr(prefix.size(), role - prefix.size());
    const auto names = InstanceUninstaller::ResolveServiceNames(instance);
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    return instance;
}

// A count names each instance once: the units of an instance whose manifest
// is counted go, and the units of one without a manifest become one entry.
void OneEntryPerInstance(std::vector<std::string>& consumers, const std::set<std::string>& manifestInstances) {
    std::map<std::string, std::vector<std::string>> unitsOf;
    std::vector<std::string> kept;
    for (auto& entry : consumers) {
        const auto instance = UnitInstance(entry);
        if (!instance) kept.push_back(std::move(entry));
        else if (!manifestInstances.contains(*instance)) unitsOf[*instance].push_back(std::move(entry));
    }
    for (auto& [instance, units] : unitsOf) {
        if (units.size() == 1) {
            kept.push_back(std::move(units.front()));
            continue;
        }
        std::sort(units.begin(), units.end());
        kept.push_back("<instance " + instance + " (units " + Support::Text::Join(units, ", ") + ")>");
    }
    consumers = std::move(kept);
}

// The unit scan's part of a consumer count: units other than this
// instance's that run as the account (any unit when account is none).
bool AddUnitConsumers(const std::optional<InstallManifest>& manifest, const std::string& installDir,
                      const std::optional<std::string>& account, bool productUnitsOnly,
                      std::vector<std::string>& consumers) {
    std::vector<InstanceUninstaller::SystemdUnitFacts> units;
    if (!InstanceUninstaller::TryReadSystemdUnits(units)) return false;
    const auto owned = InstanceUninstaller::BuildOwnedUnitNames(manifest);
    const auto root = InstanceUninstaller::NormalizeRootPath(
        !IsBlank(installDir) || !manifest ? installDir : Value(manifest->InstallDir));
    // The root by the name its units were written with, too: the directory
    // a link on its path leads to.
    std::optional<std::string> resolved;
    if (root) {
        std::error_code ec;
        const auto canonical = fs::canonical(*root, ec);
        if (!ec && canonical.string() != *root) resolved = canonical.string();
    }
    for (const auto& unit : units) {
        if (account && !unit.Unreadable &&
            std::find(unit.Users.begin(), unit.Users.end(), *account) == unit.Users.end())
            continue;
        if (productUnitsOnly && !unit.Name.starts_with("Orvantis.")) continue;
        if (InstanceUninstaller::IsOurUnit(unit, owned, root)) continue;
        if (resolved && InstanceUninstaller::IsOurUnit(unit, owned, resolved)) continue;
        AddOnce(consumers, unit.Name);
    }
    return true;
}

}  // namespace

std::string InstanceUninstaller::ResolveManifestPath(const std::string& installDir,
                                                     const std::optional<std::string>& instanceName) {
    return InstallManifestWriter::ResolveManifestPath(installDir, instanceName);
}

std::optional<InstallManifest> InstanceUninstaller::ReadManifest(const std::string& path) {
    try {
        if (IsBlank(path) || !IsFile(path)) return std::nullopt;
        auto manifest = InstallManifestWriter::TryReadPrevious(path);
        if (!manifest) return std::nullopt;
        if (!manifest->Paths) manifest->Paths = InstallManifestPaths();
        // Whatever the file says of itself, the file later rewritten and
        // deleted is the one that was read.
        manifest->Paths->ManifestPath = path;
        return manifest;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<InstallManifest> InstanceUninstaller::TryLoadManifest(const std::string& installDir,
                                                                    const std::optional<std::string>& instanceName) {
    try {
        if (IsBlank(installDir)) return std::nullopt;
        const bool named = instanceName && !IsBlank(*instanceName);
        if (named) {
            if (auto manifest = ReadManifest(ResolveManifestPath(installDir, instanceName))) return manifest;
        }
        const fs::path setupDir = fs::path(installDir) / InstallManifestWriter::ManifestDirectoryName;
        const auto files = ListManifestFiles(setupDir.string());
        if (files.empty()) return std::nullopt;
        if (!named) return files.size() == 1 ? ReadManifest(files.front()) : std::nullopt;
        for (const auto& file : files) {
            auto manifest = ReadManifest(file);
            if (manifest && Support::Text::EqualsIgnoreCase(Value(manifest->InstanceName), *instanceName))
                return manifest;
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::vector<std::string> InstanceUninstaller::ResolveServiceNames(const std::optional<std::string>& instanceName) {
    std::vector<std::string> names;
    for (const char* role : Roles)
        names.push_back(Setup::Platform::Services::ServiceNameHelper::ComposeInstanceScopedName(instanceName, role));
    return names;
}

std::optional<std::string> InstanceUninstaller::NormalizeRootPath(const std::string& path) {
    try {
        if (IsBlank(path)) return std::nullopt;
        std::string full = fs::absolute(path).lexically_normal().string();
        while (!full.empty() && full.back() == '/') full.pop_back();
        if (full.empty()) return std::nullopt;
        return full;
    } catch (...) {
        return std::nullopt;
    }
}

// ---- Unit scan ------------------------------------------------------------------

bool InstanceUninstaller::TryReadDirective(std::string_view line, std::string_view key, std::string& value) {
    if (!line.starts_with(key)) return false;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return false;
    value = Trim(rest.substr(1));
    return true;
}

void InstanceUninstaller::ReadUnitFileInto(const std::string& path, SystemdUnitFacts& facts) {
    std::string text;
    try {
        text = Support::ReadFile(path);
    } catch (...) {
        facts.Unreadable = true;
        return;
    }
    for (const auto& raw : Support::Text::Split(text, '\n')) {
        const std::string line = Trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        std::string value;
        if (TryReadDirective(line, "User", value)) {
            if (!value.empty() && std::find(facts.Users.begin(), facts.Users.end(), value) == facts.Users.end())
                facts.Users.push_back(value);
        } else if (TryReadDirective(line, "ExecStart", value) || TryReadDirective(line, "WorkingDirectory", value)) {
            if (!value.empty()) facts.CommandsAndDirectories.push_back(value);
        }
    }
}

bool InstanceUninstaller::TryReadSystemdUnits(std::vector<SystemdUnitFacts>& units) {
    units.clear();
    std::map<std::string, size_t> index;
    auto get = [&](const std::string& name) -> SystemdUnitFacts& {
        auto [it, added] = index.emplace(name, units.size());
        if (added) units.emplace_back(name);
        return units[it->second];
    };
    bool anyDirectory = false;
    try {
        for (auto directory : UnitDirectories) {
            if (!IsDirectory(std::string(directory))) continue;
            anyDirectory = true;
            for (const auto& entry : fs::directory_iterator(std::string(directory))) {
                const std::string name = entry.path().filename().string();
                std::error_code ec;
                const bool isDirectory = entry.is_directory(ec);
                if (!isDirectory && name.ends_with(".service")) {
                    ReadUnitFileInto(entry.path().string(), get(name));
                } else if (isDirectory && name.ends_with(".service.d")) {
                    SystemdUnitFacts& facts = get(name.substr(0, name.size() - 2));
                    try {
                        for (const auto& dropIn : fs::directory_iterator(entry.path())) {
                            std::error_code dropInError;
                            const std::string dropInName = dropIn.path().filename().string();
                            if (dropInName.ends_with(".conf") && !dropIn.is_directory(dropInError))
                                ReadUnitFileInto(dropIn.path().string(), facts);
                        }
                    } catch (...) {
                        facts.Unreadable = true;
                    }
                }
            }
        }
    } catch (...) {
        return false;
    }
    return anyDirectory;
}

bool InstanceUninstaller::IsProductUnitName(std::string_view name) {
    if (!name.starts_with("Orvantis.") || name.size() == std::string_view("Orvantis.").size()) return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::set<std::string> InstanceUninstaller::BuildOwnedUnitNames(const std::optional<InstallManifest>& manifest) {
    std::set<std::string> names;
    auto add = [&](const std::string& raw) {
        const std::string name = Trim(raw);
        // Only names of the product's own form can make a unit this instance's.
        if (name.empty() || !IsProductUnitName(name)) return;
        names.insert(name);
        if (!name.ends_with(".service")) names.insert(name + ".service");
        if (!name.ends_with(".plist")) names.insert(name + ".plist");
    };
    if (!manifest) return names;
    if (manifest->Services) {
        for (const auto& service : *manifest->Services) {
            if (!service) continue;
            add(Value(service->Name));
            if (!IsBlank(Value(service->UnitPath))) add(fs::path(*service->UnitPath).filename().string());
            if (!IsBlank(Value(service->LaunchdPlistPath)))
                add(fs::path(*service->LaunchdPlistPath).filename().string());
        }
    }
    if (!IsBlank(Value(manifest->InstanceName)))
        for (const auto& name : ResolveServiceNames(manifest->InstanceName)) add(name);
    return names;
}

bool InstanceUninstaller::IsOurUnit(const SystemdUnitFacts& facts, const std::set<std::string>& ownedNames,
                                    const std::optional<std::string>& installRoot) {
    if (ownedNames.contains(facts.Name)) return true;
    if (!installRoot || installRoot->empty()) return false;
    // The root counts only where a path component ends: "/opt/orvantis" does
    // not own the units of "/opt/orvantis2".
    auto endsComponent = [](char c) { return c == '/' || c == '"' || c == '\'' || c == ' ' || c == '\t'; };
    for (const auto& value : facts.CommandsAndDirectories) {
        for (size_t at = value.find(*installRoot); at != std::string::npos; at = value.find(*installRoot, at + 1)) {
            const size_t end = at + installRoot->size();
            if (end == value.size() || endsComponent(value[end])) return true;
        }
    }
    return false;
}

// ---- Consumers of the shared resources ------------------------------------------

int InstanceUninstaller::CountOtherSharedResourceConsumers(const std::optional<InstallManifest>& manifest,
                                                           const std::string& installDir, bool productUnitsOnly,
                                                           std::vector<std::string>& consumers) {
    consumers.clear();
    const std::string recorded = manifest ? Value(manifest->ServiceUser) : std::string();
    if (IsBlank(recorded)) {
        consumers = {kNoAccountSentinel};
        return 1;
    }
    const std::string account = Trim(recorded);
    if (!AddUnitConsumers(manifest, installDir, account, productUnitsOnly, consumers)) {
        consumers = {kUnitScanSentinel};
        return 1;
    }
    std::set<std::string> instances;
    AddMachineWideManifestBlockers(manifest, installDir, account, consumers, instances);
    OneEntryPerInstance(consumers, instances);
    std::sort(consumers.begin(), consumers.end());
    return static_cast<int>(consumers.size());
}

int InstanceUninstaller::CountOtherProductConsumers(const std::optional<InstallManifest>& manifest,
                                                    const std::string& installDir,
                                                    std::vector<std::string>& consumers) {
    consumers.clear();
    if (!AddUnitConsumers(manifest, installDir, std::nullopt, true, consumers)) {
        consumers = {kUnitScanSentinel};
        return 1;
    }
    std::set<std::string> instances;
    AddMachineWideManifestBlockers(manifest, installDir, std::nullopt, consumers, instances);
    OneEntryPerInstance(consumers, instances);
    std::sort(consumers.begin(), consumers.end());
    return static_cast<int>(consumers.size());
}

void InstanceUninstaller::HandOnAccountCreation(const std::optional<InstallManifest>& manifest,
                                                const std::string& installDir, const std::string& account,
                                                const Support::ProgressSink& progress) {
    std::vector<std::string> told;
    try {
        const OwnManifest own(manifest);
        SetupDirectoryWalk walk;
        walk.Progress = progress;
        walk.AddAround(KnownRoots(manifest, installDir), true);
        for (const auto& setupDir : walk.Remembered) {
            std::vector<NeighbourManifest> files;
            try {
                files = walk.ManifestsIn(setupDir, own);
            } catch (const std::exception&) {
                continue;
            }
            for (const auto& found : files) {
                const std::string& path = found.Path;
                const auto& other = found.Manifest;
                if (!other || Trim(Value(other->ServiceUser)) != account) continue;
                // The account's state goes on as it is: created, or a useradd
                // begun and not finished (whose home, perhaps still root's,
                // its mark proves), never made "created" on the way.
                const bool created = manifest && !ServiceAccountAddUnfinished(*manifest);
                const bool homeToo = manifest && manifest->ServiceUserAddStarted == true;
                // Who the account is, without which no uninstall takes it back.
                const bool identity = manifest && manifest->ServiceUserUid &&
                                      (other->ServiceUserUid != manifest->ServiceUserUid ||
                                       other->ServiceUserGid != manifest->ServiceUserGid ||
                                       other->ServiceUserHome != manifest->ServiceUserHome ||
                                       other->ServiceUserHomeDevice != manifest->ServiceUserHomeDevice ||
                                       other->ServiceUserHomeInode != manifest->ServiceUserHomeInode ||
                                       other->ServiceUserHomeBirthTime != manifest->ServiceUserHomeBirthTime);
                // And whether the home's fill ended, where the install recorded
                // it: a home finished by someone else is then judged by what it
                // holds, by the last instance too. A fill the other records as
                // done for the same home (another root's run finished it) stays
                // done.
                const bool fill = manifest && manifest->ServiceUserHomeFilled &&
                                  other->ServiceUserHomeFilled != manifest->ServiceUserHomeFilled &&
                                  (identity || other->ServiceUserHomeFilled != true);
                if ((created && other->ServiceUserCreatedByInstall != true) ||
                    (homeToo && other->ServiceUserAddStarted != true) || identity || fill) {
                    auto json = nlohmann::ordered_json::parse(found.Text);
                    if (!json.is_object()) continue;
                    // What the other said it created was another account.
                    if (created || identity) json["serviceUserCreatedByInstall"] = created;
                    if (homeToo) json["serviceUserAddStarted"] = true;
                    if (fill) json["serviceUserHomeFilled"] = *manifest->ServiceUserHomeFilled;
                    if (identity) {
                        auto put = [&](const char* key, const auto& value) {
                            if (value)
                                json[key] = *value;
                            else
                                json[key] = nullptr;
                        };
                        put("serviceUserUid", manifest->ServiceUserUid);
                        put("serviceUserGid", manifest->ServiceUserGid);
                        put("serviceUserHome", manifest->ServiceUserHome);
                        put("serviceUserHomeDevice", manifest->ServiceUserHomeDevice);
                        put("serviceUserHomeInode", manifest->ServiceUserHomeInode);
                        put("serviceUserHomeBirthTime", manifest->ServiceUserHomeBirthTime);
                    }
                    Support::WriteFileAtomicAt(found.SetupFd, found.Name, json.dump(2) + "\n", {}, path);
                }
                told.push_back(path);
            }
        }
    } catch (const std::exception& e) {
        Report(progress, "[warn] Service account '" + account +
                             "': the fact that an install created it could not be handed on to the remaining "
                             "instances (" +
                             e.what() + ") - the last of them will leave the account in place.");
        return;
    }
    if (!told.empty())
        Report(progress, "Service account '" + account + "' was created by an install: recorded in " +
                             Support::Text::Join(told, ", ") + ", so the last instance removed removes it.");
}

std::string InstanceUninstaller::FormatBlockers(const std::vector<std::string>& consumers) {
    if (consumers.empty()) return "<none>";
    constexpr size_t shown = 12;
    if (consumers.size() <= shown) return Support::Text::Join(consumers, ", ");
    std::vector<std::string> first(consumers.begin(), consumers.begin() + shown);
    return Support::Text::Join(first, ", ") + ", ... (+" + std::to_string(consumers.size() - shown) + " more)";
}

// ---- Other installations' payload -----------------------------------------------

std::vector<std::string> InstanceUninstaller::EnumerateNeighbourRoots(const std::optional<InstallManifest>& manifest,
                                                                      const std::string& installDir,
                                                                      bool& incomplete,
                                                                      const Support::ProgressSink& progress) {
    incomplete = false;
    std::vector<std::string> roots;
    try {
        SetupDirectoryWalk walk;
        walk.OnListError = [&](const std::string&) { incomplete = true; };
        walk.Progress = progress;
        walk.AddAround(KnownRoots(manifest, installDir), true);
        const OwnManifest own(manifest);
        for (const auto& setupDir : walk.Remembered) {
            std::vector<NeighbourManifest> files;
            try {
                files = walk.ManifestsIn(setupDir, own);
            } catch (const std::exception&) {
                incomplete = true;
                continue;
            }
            // Each manifest is a neighbour's, whatever it holds.
            for (const auto& found : files) {
                auto root = NormalizeRootPath(fs::path(found.Path).parent_path().parent_path().string());
                if (root && std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(*root);
            }
        }
    } catch (...) {
        incomplete = true;
    }
    return roots;
}

namespace {
std::string ApplicationServiceDir(const std::string& root) { return root + "/Services/Application Service"; }
std::string WebDir(const std::string& root) { return root + "/Web"; }
std::string ScriptPath(const std::string& root) {
    return ApplicationServiceDir(root) + "/Scripts/" + InstallManifestWriter::UninstallScriptName;
}
}  // namespace

InstanceUninstaller::NeighbourPayload InstanceUninstaller::ProbeNeighbourPayload(const std::string& root) {
    NeighbourPayload payload;
    payload.Root = root;
    payload.HasApplicationService = IsDirectory(ApplicationServiceDir(root));
    payload.HasWeb = IsDirectory(WebDir(root));
    payload.HasUninstallScript = IsFile(ScriptPath(root));
    return payload;
}

InstanceUninstaller::NeighbourSnapshot InstanceUninstaller::SnapshotOtherInstances(
    const std::optional<InstallManifest>& manifest, const std::string& installDir,
    const Support::ProgressSink& progress) {
    NeighbourSnapshot snapshot;
    for (const auto& root : EnumerateNeighbourRoots(manifest, installDir, snapshot.Incomplete, progress))
        snapshot.Payloads.push_back(ProbeNeighbourPayload(root));
    if (snapshot.Incomplete)
        Report(progress,
               "[warn] The machine-wide scan for other instances could not be completed - this uninstall cannot "
               "prove afterwards that it left every neighbour usable.");
    Report(progress, "Recorded the payload of " + std::to_string(snapshot.Payloads.size()) +
                         " other instance(s) on this machine before removing anything.");
    return snapshot;
}

bool InstanceUninstaller::AssertOtherInstancesUsable(const std::optional<NeighbourSnapshot>& snapshot,
                                                     const Support::ProgressSink& progress) {
    if (!snapshot) return true;
    std::vector<std::string> removed;
    std::vector<std::string> alreadyMissing;
    std::vector<std::string> uninstalled;
    for (const auto& before : snapshot->Payloads) {
        const NeighbourPayload now = ProbeNeighbourPayload(before.Root);
        // A neighbour whose files went with its own uninstall (no manifest
        // of it is left in its root; this run removes none but its own) is
        // not one this run damaged.
        const bool lost = (before.HasApplicationService && !now.HasApplicationService) ||
                          (before.HasWeb && !now.HasWeb) || (before.HasUninstallScript && !now.HasUninstallScript);
        if (lost && !InstallRootList::HoldsManifest(before.Root)) {
            uninstalled.push_back(before.Root);
            continue;
        }
        const std::pair<bool, bool> states[] = {{before.HasApplicationService, now.HasApplicationService},
                                                {before.HasWeb, now.HasWeb},
                                                {before.HasUninstallScript, now.HasUninstallScript}};
        const std::string paths[] = {ApplicationServiceDir(before.Root), WebDir(before.Root), ScriptPath(before.Root)};
        for (size_t i = 0; i < 3; ++i) {
            // The uninstall script is optional in a payload: one that was
            // never there is nothing missing.
            const bool optional = i == 2;
            if (!states[i].first) {
                if (!optional) alreadyMissing.push_back(paths[i]);
            } else if (!states[i].second) {
                removed.push_back(paths[i]);
            }
        }
    }
    const std::string n = std::to_string(snapshot->Payloads.size());
    if (!uninstalled.empty())
        Report(progress, std::to_string(uninstalled.size()) + " other instance(s) were uninstalled meanwhile, their "
                                                              "install manifests with them: " +
                             Support::Text::Join(uninstalled, "; ") + " - not attributed to this uninstall.");
    if (!alreadyMissing.empty()) {
        Report(progress, "[warn] " + n + " other instance(s) on this box were ALREADY missing payload before this run "
                                         "started: " +
                             Support::Text::Join(alreadyMissing, "; "));
        Report(progress,
               "[warn] Reported for the operator, NOT attributed to this uninstall - the snapshot taken before the "
               "first destructive step says they were already gone.");
    }
    if (!removed.empty()) {
        Report(progress, "[error] THIS RUN removed files that " + n + " other instance(s) depend on: " +
                             Support::Text::Join(removed, "; ") +
                             ". Those instances can no longer run or be uninstalled. Restore the Application Service "
                             "payload (re-run the installer for one of them) before touching this box again.");
        return false;
    }
    if (snapshot->Incomplete) {
        Report(progress,
               "[error] The post-condition could not be verified: the machine-wide scan for other instances was "
               "incomplete, so a neighbour this run damaged could have been left out of the comparison entirely. "
               "Treated as a FAILURE rather than as success, because an unverified 'no damage' is what made this "
               "check useless before.");
        return false;
    }
    if (!snapshot->Payloads.empty())
        Report(progress, n + " other instance(s) remain installed; every payload artefact they had when this run "
                             "started is still there.");
    return true;
}

}  // namespace Setup::Core::Install
