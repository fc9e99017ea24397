// Who an instance is: its directory, its portal URL and its fingerprint; and
// the "Version" layout with the "instance.json" that records the regional
// settings, the portal version and the active framework version.
//
// The instance tree belongs to the service account, so every read and write
// here walks from the install root without following a link in any component.
#include <chrono>
#include <filesystem>
#include <thread>

#include "Setup.Core/Install/InstanceFingerprint.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Beneath.h"
#include "Support/Guid.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace fs = std::filesystem;

namespace Setup::Core::Services {

using Support::Text::IsBlank;
using Node = Support::Json::Node;

namespace {

// The fingerprint's file name, used under both the installation's "Cache" directory and the
// instance's "Cache" directory.
constexpr const char* FingerprintFile = "instance.fingerprint";
// The Portal version written when instance.json has no usable Portal.Version.
constexpr const char* PortalVersion = "v1";
constexpr const char* RightArrow = "\xE2\x86\x92";
constexpr const char* EmDash = "\xE2\x80\x94";

// Second-precision UTC in ISO-8601 form with a trailing "Z"; the same format goes into
// Portal.LastUpdate and Framework.LastUpdate.
std::string UtcStamp() { return Support::Time::FormatUtc("%Y-%m-%dT%H:%M:%SZ"); }

// The document used when instance.json is new, holds the literal null, or stayed unreadable.
// RegionalSettings, Portal and Framework are added to it by the steps below, not here.
Node Skeleton() {
    Node doc = Node::object();
    doc["Hash"] = "";
    doc["Solutions"] = Node::array();
    doc["Services"] = Node::array();
    return doc;
}

// An empty option is recorded as JSON null rather than ""; a value of only spaces is not empty and
// stays a string.
Node TextOrNull(const std::string& value) { return value.empty() ? Node(nullptr) : Node(value); }

// Gives none when the node is not an object, the member is missing, or it is not a string, so a
// numeric "Version" counts as absent.
std::optional<std::string> StringMember(const Node& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Walks the pool recursively, skipping directories it may not read, and stops at the first regular
// ".dll" file. If iteration fails before one is found, the walk ends and the pool counts as empty.
bool PoolHasAssemblies(const fs::path& pool) {
    std::error_code ec;
    if (!fs::is_directory(pool, ec)) return false;
    fs::recursive_directory_iterator it(pool, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fileEc;
        if (it->path().extension() == ".dll" && it->is_regular_file(fileEc)) return true;
    }
    return false;
}

}  // namespace

// The result is InstallDir/Apps/Instance/<InstanceName>; the name is used as given, neither
// trimmed nor checked.
std::optional<std::string> InstallerOrchestrator::ResolveInstanceRootDir(const Input::InstallationOptions& options) {
    if (IsBlank(options.InstanceName)) return std::nullopt;
    return (fs::path(options.InstallDir) / "Apps" / "Instance" / options.InstanceName).string();
}

std::string InstallerOrchestrator::ResolveOwnPortalUrl(const Input::InstallationOptions& options) {
    const auto& deploy = options.Deploy;
    std::string host =
        Support::Text::Trim(options.Domain && !IsBlank(*options.Domain) ? *options.Domain : deploy.ServerName);
    // A port of zero or below falls back to 80, which then goes unwritten in the URL.
    const int httpPort = deploy.WebPortalHttpPort > 0 ? deploy.WebPortalHttpPort : 80;
    const std::string local = "http://localhost:" + std::to_string(httpPort);
    if (IsBlank(host)) return local;
    // The host is reduced to its authority: the scheme is cut, then trailing slashes, then
    // everything from the first remaining "/".
    if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (auto slash = host.find('/'); slash != std::string::npos) host = host.substr(0, slash);
    // A Domain that was only a scheme and slashes leaves nothing, so the local URL is used.
    if (IsBlank(host)) return local;

    // A non-blank certificate path or certbot makes the URL HTTPS. 443 is the default port and is
    // left out of the URL.
    const bool tls = (deploy.CertificatePath && !IsBlank(*deploy.CertificatePath)) || deploy.UseCertbot;
    if (!tls) return "http://" + host + (httpPort == 80 ? "" : ":" + std::to_string(httpPort));
    const int httpsPort = deploy.WebPortalHttpsPort.value_or(443);
    return "https://" + host + (httpsPort == 443 ? "" : ":" + std::to_string(httpsPort));
}

std::optional<std::string> InstallerOrchestrator::TryReadInstanceFingerprint(const std::optional<std::string>& path,
                                                                           const std::string& installRoot) {
    return Install::TryReadInstanceFingerprint(path, installRoot);
}

// When installRoot is set and path lies strictly below it, the parents and the file are made
// relative to the root without following links. Otherwise the parent is created directly and the
// file is written atomically from its full path. Any failure is swallowed.
void InstallerOrchestrator::WriteInstanceFingerprint(const std::string& path, const std::string& value,
                                                     const std::string& installRoot) {
    try {
        if (!installRoot.empty()) {
            fs::create_directories(installRoot);
            // A path equal to installRoot, or one outside it, yields no usable relative path and
            // takes the direct branch.
            if (auto rel = Support::RelativeBelow(installRoot, path); rel && !rel->empty()) {
                Support::BeneathRoot root(installRoot);
                if (auto dir = fs::path(*rel).parent_path(); !dir.empty()) root.CreateDirectories(dir.string());
                root.WriteAtomic(*rel, value);
                return;
            }
        }
        auto dir = fs::path(path).parent_path();
        if (!dir.empty()) fs::create_directories(dir);
        auto [root, rel] = Support::OpenBeneath({}, path);
        root.WriteAtomic(rel, value);
    } catch (...) {
        // The fingerprint is still returned and used for this run.
    }
}

// The instance copy takes precedence over the installation copy. For example, instance "A" with no
// installation file returns "A" and writes it to the installation file. With neither file, a new
// GUID is written to the installation file, then to the instance file. Case-only differences count
// as equal and cause no rewrite.
std::string InstallerOrchestrator::ResolveOrCreateInstanceId(const std::string& installDir,
                                                             const std::optional<std::string>& instanceRoot) {
    if (IsBlank(installDir)) throw std::invalid_argument("installDir must not be empty. (Parameter 'installDir')");
    const std::string installationFile = (fs::path(installDir) / "Cache" / FingerprintFile).string();
    std::optional<std::string> instanceFile;
    if (instanceRoot && !IsBlank(*instanceRoot))
        instanceFile = (fs::path(*instanceRoot) / "Cache" / FingerprintFile).string();

    auto fingerprint = TryReadInstanceFingerprint(instanceFile, installDir);
    if (!fingerprint) fingerprint = TryReadInstanceFingerprint(installationFile, installDir);
    if (!fingerprint) {
        fingerprint = Support::NewGuid();
        WriteInstanceFingerprint(installationFile, *fingerprint, installDir);
    } else {
        auto stored = TryReadInstanceFingerprint(installationFile, installDir);
        if (!stored || !Support::Text::EqualsIgnoreCase(*stored, *fingerprint))
            WriteInstanceFingerprint(installationFile, *fingerprint, installDir);
    }
    if (instanceFile) {
        auto stored = TryReadInstanceFingerprint(instanceFile, installDir);
        if (!stored || !Support::Text::EqualsIgnoreCase(*stored, *fingerprint))
            WriteInstanceFingerprint(*instanceFile, *fingerprint, installDir);
    }
    return *fingerprint;
}

// Nothing happens without both names, an existing install directory, and a real instance
// directory; a link at the instance itself also ends the pass.
void InstallerOrchestrator::ReclaimInstanceDirectories(const Input::InstallationOptions& options,
                                                       const ProgressSink& progress) {
    if (IsBlank(options.InstanceName) || IsBlank(options.InstallDir)) return;
    std::error_code ec;
    if (!fs::is_directory(options.InstallDir, ec)) return;
    const Support::BeneathRoot install(options.InstallDir);
    const std::string instanceRel = "Apps/Instance/" + options.InstanceName;
    try {
        const auto instance = install.Stat(instanceRel);
        if (!instance || !S_ISDIR(instance->st_mode)) return;
    } catch (const std::system_error&) {
        return;  // a link above the instance: the install stops where it walks there
    }
    // Parents before children.
    for (const char* name : {"Version", "Version/Current", "Settings", "Sites", "Applications", "Cache", "Apps",
                             "Downloads", "Logs"}) {
        const std::string rel = instanceRel + "/" + name;
        const auto st = install.Stat(rel);
        // Only links and non-directories are replaced; missing entries and real directories are
        // left as they are.
        if (!st || S_ISDIR(st->st_mode)) continue;
        install.Remove(rel);
        install.CreateDirectories(rel);
        if (progress)
            progress("[warn] " + install.Display(rel) + " was " +
                     (S_ISLNK(st->st_mode) ? std::string("a link") : std::string("not a directory")) +
                     "; it was removed (a link is never followed) and made anew as a directory for the reinstall.");
    }
}

// Creates Version/Current and instance.json if needed, then fills in missing RegionalSettings,
// Portal and Framework entries. The file is rewritten only when one of them changed.
void InstallerOrchestrator::EnsureInstanceVersionLayout(const Input::InstallationOptions& options,
                                                        const std::optional<std::string>& frameworkVersion,
                                                        const ProgressSink& progress) {
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    auto rootDir = ResolveInstanceRootDir(options);
    if (!rootDir) throw std::invalid_argument("The instance name must not be blank.");
    const fs::path root(*rootDir);
    // The install root is root's own; below it the account may plant links.
    fs::create_directories(options.InstallDir);
    const Support::BeneathRoot install(options.InstallDir);
    const std::string instanceRel = "Apps/Instance/" + options.InstanceName;
    install.CreateDirectories(instanceRel + "/Version/Current");
    const std::string rel = instanceRel + "/Version/instance.json";
    const std::string path = install.Display(rel);
    // "created" means the file was absent before this call, and only then are RegionalSettings
    // added.
    const bool created = !install.Stat(rel);

    std::optional<Node> doc;
    if (!created) {
        std::optional<std::string> lastFailure;
        // Up to 3 reads with 150 ms and then 300 ms between them, so a file caught mid-write can
        // settle, about 450 ms of waiting at most.
        static constexpr std::chrono::milliseconds Waits[] = {std::chrono::milliseconds(150),
                                                              std::chrono::milliseconds(300)};
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                std::string text = install.Read(rel);
                if (Support::Text::StartsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);
                Node parsed = Support::Json::Parse(text);
                // The literal null leaves lastFailure empty, so the skeleton is used with no copy
                // kept and no report.
                if (parsed.is_null()) break;  // the literal null: no node, nothing wrong with the file
                // Only an object can hold the instance's members; anything else
                // is treated like unreadable text instead of being edited.
                if (!parsed.is_object()) throw std::runtime_error("the document is not a JSON object");
                doc = std::move(parsed);
                lastFailure.reset();
                break;
            } catch (const std::exception& e) {
                lastFailure = e.what();
                if (attempt < 2) std::this_thread::sleep_for(Waits[attempt]);
            }
        }
        // The unreadable text is kept aside before the skeleton replaces it; if keeping fails, the
        // message shows the "<time>" pattern instead of a real name.
        if (!doc && lastFailure) {
            std::string copy = install.Display(rel + ".unreadable-<time>");
            try {
                copy = install.Display(Install::InstanceTreeFiles::KeepUnreadableCopy(install, rel, install.Read(rel)));
            } catch (...) {
            }
            report("[instance.json] could not be read after 3 attempts (" + *lastFailure +
                   "). A copy was kept at '" + copy + "'. Rebuilding the skeleton " + EmDash +
                   " any base-app registrations written by the provisioning step are NOT in the rebuilt file and the "
                   "management console will not resolve its site until they are restored.");
        }
    }
    if (!doc) doc = Skeleton();

    bool changed = false;
    // A file rebuilt from the skeleton after failed reads is not "created", so it gets no
    // RegionalSettings here.
    if (created && (!doc->contains("RegionalSettings") || (*doc)["RegionalSettings"].is_null())) {
        Node regional = Node::object();
        regional["TimeZoneId"] = TextOrNull(options.TimeZoneId);
        regional["Locale"] = TextOrNull(options.Locale);
        regional["CountryCode"] = TextOrNull(options.CountryCode);
        regional["StorageMode"] = TextOrNull(options.TemporalStorage);
        regional["SchemaVersion"] = 1;
        (*doc)["RegionalSettings"] = std::move(regional);
        changed = true;
    }

    // A usable Portal (an object with a non-blank string Version) is left untouched; otherwise it
    // is replaced as a whole, losing any "Dlls" it held.
    const Node portal = doc->contains("Portal") ? (*doc)["Portal"] : Node();
    auto portalVersion = StringMember(portal, "Version");
    if (!portal.is_object() || !portalVersion || IsBlank(*portalVersion)) {
        Node p = Node::object();
        p["PreviosVersion"] = nullptr;
        p["Version"] = PortalVersion;
        p["LastUpdate"] = UtcStamp();
        p["Dlls"] = Node::array();
        (*doc)["Portal"] = std::move(p);
        changed = true;
        report(std::string("instance.json Portal.Version=") + PortalVersion + " written (back-compat fallback)");
    }

    // A blank or absent framework version leaves Framework alone but still skips the pool check.
    if (frameworkVersion && !IsBlank(*frameworkVersion)) {
        const std::string& version = *frameworkVersion;
        auto previous = StringMember(doc->contains("Framework") ? (*doc)["Framework"] : Node(), "Version");
        // Absent compares unequal to any version, so a first Framework entry is always written.
        // For example, "1.2" to "1.3" records PreviosVersion "1.2" and reports the arrow line.
        if (previous != version) {
            Node f = Node::object();
            f["PreviosVersion"] = previous && !IsBlank(*previous) ? Node(*previous) : Node(nullptr);
            f["Version"] = version;
            f["Stamp"] = version;
            f["LastUpdate"] = UtcStamp();
            (*doc)["Framework"] = std::move(f);
            changed = true;
            if (!previous || IsBlank(*previous))
                report("instance.json Framework.Version=" + version + " written (active pool)");
            else
                report("instance.json Framework.Version " + *previous + " " + RightArrow + " " + version +
                       " (previous pool kept on disk)");
        }
        // Checked on every call with a version, changed or not; it only warns and never stops the
        // install.
        const fs::path pool = root / "Version" / "Current" / "Nugets" / "NugetLibs";
        if (!PoolHasAssemblies(pool))
            report("[warn] instance.json records Framework.Version=" + version +
                   " but the instance framework pool '" + pool.string() +
                   "' carries no assemblies. The framework category did not land, or its NuGet payload was never "
                   "expanded. Every host that loads the framework from this pool will fail to start; the Web.Portal "
                   "prerequisite check refuses the host rather than letting it crash-loop.");
    }

    // Replaced as a whole with its owner and mode kept: a full disk never
    // leaves it cut short.
    if (changed) install.WriteAtomic(rel, Support::Json::Write(*doc, true));
}

}  // namespace Setup::Core::Services
