/*
 * Detects traces of an earlier install of one instance name and classifies them. Detect asks the
 * service manager, or an injected lookup, which of the name's units exist. Without a lookup, it
 * also asks systemctl which install root those units run from. It then reads the manifest under
 * the install root and falls back to probing the instance directory. Int32OrZero and ReadManifest
 * take ports, status and the instance directory from the manifest. Every failing query, parse or
 * file test is swallowed, so a failure counts as nothing found. The ExistingInstall predicates
 * then judge whether this root, another root or only leftover units hold the name.
 */
#include "Setup.Core/Input/ExistingInstallProbe.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Setup.Core/Input/InstalledServicePortInventory.h"
#include "Setup.Core/Input/PortPlanner.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Platform/Services/ServiceQuery.h"
#include "Support/Beneath.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace Setup::Core::Input {

namespace {
namespace fs = std::filesystem;
using Node = nlohmann::json;

// A JSON number that is an integer within the 32-bit range; 0 otherwise.
int Int32OrZero(const Node& object, const char* name) {
    // A missing key gives 0, like any other value out of range.
    auto it = object.find(name);
    if (it == object.end()) return 0;
    // The parser stores non-negative integers as unsigned, so 5005 takes this branch and
    // 4294967296 gives 0. Checking unsigned first keeps large values from wrapping in
    // get<int64_t>.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? static_cast<int>(v) : 0;
    }
    // Negative integers, such as -1, pass when they are in range; a number such as 5005.0 reaches
    // the final return and gives 0.
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()
                   ? static_cast<int>(v)
                   : 0;
    }
    return 0;
}

// Reads what detection needs of the manifest into the record; a file that
// cannot be read or parsed leaves the rest unset.
void ReadManifest(const std::string& path, ExistingInstall& found, bool& hasInstanceDir) {
    try {
        std::string body = Support::ReadRegularFile(path);
        // Strips a UTF-8 byte-order mark, which the JSON parser would otherwise reject.
        if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
        auto root = Support::Json::Parse(body);
        if (!root.is_object()) return;
        if (auto s = root.find("status"); s != root.end() && s->is_string()) found.Status = s->get<std::string>();
        // Ports are set only from a "ports" object; any key that is missing stays 0.
        if (auto p = root.find("ports"); p != root.end() && p->is_object()) {
            found.AppPort = Int32OrZero(*p, "app");
            found.WorkflowPort = Int32OrZero(*p, "workflow");
            found.ManagementPort = Int32OrZero(*p, "management");
        }
        if (auto p = root.find("paths"); p != root.end() && p->is_object()) {
            if (auto d = p->find("instanceDir"); d != p->end() && d->is_string()) {
                found.InstanceDir = d->get<std::string>();
                // Tells Detect that the manifest named the directory, so the directory probe is
                // skipped even if that path does not exist.
                hasInstanceDir = true;
            }
        }
    } catch (...) {
        // Found, but not readable: what was read so far stands.
    }
}
}  // namespace

// Lists only the parts that are known. A name A with only a probed directory under root /srv gives
// "Existing install 'A': dir=/srv/Apps/Instance/A".
std::string ExistingInstall::Describe() const {
    std::vector<std::string> parts;
    if (ManifestPath) {
        std::string part = "manifest=" + *ManifestPath;
        if (Status) part += " (status=" + *Status + ")";
        parts.push_back(std::move(part));
    }
    if (!RegisteredServices.empty()) {
        std::string part = "services=" + Support::Text::Join(RegisteredServices, ", ");
        if (ServicesRoot) part += " (run from " + *ServicesRoot + ")";
        if (ServicesRootGone) part += " (run from " + *ServicesRootGone + ", which no longer exists)";
        parts.push_back(std::move(part));
    }
    if (InstanceDir) parts.push_back("dir=" + *InstanceDir);
    // Ports are shown when any of them is positive, for example "ports=5005/0/0".
    if (AppPort > 0 || WorkflowPort > 0 || ManagementPort > 0)
        parts.push_back("ports=" + std::to_string(AppPort) + "/" + std::to_string(WorkflowPort) + "/" +
                        std::to_string(ManagementPort));
    return "Existing install '" + InstanceName + "': " + Support::Text::Join(parts, "; ");
}

bool ExistingInstall::ServicesInOtherRoot() const {
    // A blank InstallDir never counts as another root.
    return ServicesRoot && !Support::Text::IsBlank(InstallDir) && !PortPlanner::PathsEqual(*ServicesRoot, InstallDir);
}

bool ExistingInstall::HeldByThisRoot() const {
    // Units from another root outweigh a manifest or directory found here.
    if (ServicesInOtherRoot()) return false;
    return ManifestPath.has_value() || InstanceDir.has_value() || ServicesRegistered();
}

bool ExistingInstall::OnlyServicesLeft() const {
    // ServicesRootGone does not prevent this: units whose root was deleted still count as only
    // services left.
    return ServicesRegistered() && !ManifestPath && !InstanceDir && !ServicesRoot;
}

ExistingInstallProbe::UnitRoots ExistingInstallProbe::ProbeServicesRoot(const std::vector<std::string>& units,
                                                                        const std::string& installRoot) {
    // Every unit is asked: one of them running from another root is enough
    // to make the name that root's.
    UnitRoots found;
    // Units running from roots /b and then /a, with installRoot /b, first record /b and then
    // return /a; another root wins whatever the order.
    for (const auto& unit : units) {
        std::string execStart, error, root;
        if (!InstalledServicePortInventory::TryRun("systemctl", {"show", unit, "-p", "ExecStart", "--value"},
                                                   execStart, error))
            continue;
        if (InstalledServicePortInventory::TryResolveInstallRoot(execStart, root)) {
            if (!PortPlanner::PathsEqual(root, installRoot)) return {.Existing = root, .Gone = std::nullopt};
            found.Existing = root;
        } else if (!found.Gone) {
            // Only the first root name that no longer exists is kept; later units do not replace
            // it.
            found.Gone = InstalledServicePortInventory::NamedInstallRoot(execStart);
        }
    }
    // A root that exists outranks one that is gone, as the header promises.
    if (found.Existing) found.Gone.reset();
    return found;
}

std::optional<std::string> ExistingInstallProbe::ProbeInstanceDir(const std::string& installRoot,
                                                                  const std::string& instanceName) {
    try {
        auto dir = fs::path(installRoot) / "Apps" / "Instance" / instanceName;
        std::error_code ec;
        // The error_code overload reports a failure as "not a directory" instead of throwing.
        if (fs::is_directory(dir, ec)) return dir.string();
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<ExistingInstall> ExistingInstallProbe::Detect(const std::optional<std::string>& installRoot,
                                                            const std::optional<std::string>& instanceName,
                                                            const ServiceLookup& serviceExists) {
    // A blank name is never probed, so there is no result.
    if (!instanceName || Support::Text::IsBlank(*instanceName)) return std::nullopt;

    ExistingInstall found;
    found.InstanceName = *instanceName;
    found.InstallDir = installRoot.value_or("");

    const auto units = Install::InstanceUninstaller::ResolveServiceNames(*instanceName);
    // With an injected lookup the run-from root is not probed, so ServicesRoot and
    // ServicesRootGone stay unset.
    if (serviceExists) {
        for (const auto& unit : units) {
            try {
                if (serviceExists(unit)) found.RegisteredServices.push_back(unit);
            } catch (...) {
                // One failing query skips that unit only.
            }
        }
    } else {
        // One listing of the service manager for all the units.
        const auto known = Setup::Platform::Services::ServiceQuery::ServicesExist(units);
        // known is read by position, in parallel with units.
        for (std::size_t i = 0; i < units.size(); ++i)
            if (known[i]) found.RegisteredServices.push_back(units[i]);
        if (found.ServicesRegistered()) {
            auto roots = ProbeServicesRoot(found.RegisteredServices, found.InstallDir);
            found.ServicesRoot = std::move(roots.Existing);
            found.ServicesRootGone = std::move(roots.Gone);
        }
    }

    if (!Support::Text::IsBlank(found.InstallDir)) {
        bool hasInstanceDir = false;
        try {
            auto path = Install::InstallManifestWriter::ResolveManifestPath(found.InstallDir, *instanceName);
            std::error_code ec;
            // The file identity is taken before the read, so a manifest rewritten between two
            // calls to Detect compares unequal.
            if (fs::is_regular_file(path, ec)) {
                found.ManifestPath = path;
                if (struct stat st {}; ::lstat(path.c_str(), &st) == 0)
                    found.ManifestFile = ManifestFileIdentity{
                        static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                        static_cast<long long>(st.st_size),         st.st_ctim.tv_sec,
                        st.st_ctim.tv_nsec,                         st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec};
                ReadManifest(path, found, hasInstanceDir);
            }
        } catch (...) {
        }
        // Also runs when there is no manifest or it named no instanceDir.
        if (!hasInstanceDir) found.InstanceDir = ProbeInstanceDir(found.InstallDir, *instanceName);
    }

    // Status and ports come only from a manifest, so they never appear without ManifestPath.
    if (!found.ManifestPath && found.RegisteredServices.empty() && !found.InstanceDir) return std::nullopt;
    return found;
}

}  // namespace Setup::Core::Input
