/*
 * Builds the Application Service and Workflow Service "appsettings.json" texts from fixed
 * templates and writes them through WriteAtomic, which carries the replaced file's permission bits
 * (less any bits for others) and, as root, its owner over to the new file. Each build of a
 * document puts in a fresh upper-case GUID token. The Workflow Service's forwarder secret is the
 * supplied one, else the one read from the file about to be replaced, else 32 new random bytes in
 * hex. A kept secret is hashed with SHA-256 and compared with the build's legacy digest to tag it
 * PreservedLegacy. ApplicationServiceValues and WorkflowServiceValues restate the per-instance
 * keys of the same templates under colon-separated names, so a template and its Values function
 * must change together.
 */
#include "Setup.Core/Install/Deploy/InstanceConfigGenerator.h"

#include <filesystem>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Crypto/Sha256.h"
#include "Setup.Platform/HostLaunchCore.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Console.h"
#include "Support/Guid.h"
#include "Support/Json.h"
#include "Support/Text.h"

#ifndef SETUP_LEGACY_FORWARDER_SECRET_SHA256
// Without a build definition the digest cannot pass IsLowerHexDigest's 64-digit check, so no
// secret is ever tagged PreservedLegacy.
#define SETUP_LEGACY_FORWARDER_SECRET_SHA256 ""
#endif

namespace Setup::Core::Install {
namespace fs = std::filesystem;
using Support::Json::Quote;
using Support::Text::IsBlank;
using Support::Text::Trim;

namespace {

// The install root without trailing "/" or "\".
std::string Root(const std::string& root) {
    std::string r = root;
    while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
    return r;
}

// A new GUID on every call, so each document build gets a different token and a redeploy never
// keeps the old one.
std::string Token() { return Support::Text::ToUpperAscii(Support::NewGuid()); }

int ServicePortOf(const InstanceConfigGenerator::ApplicationServiceSettings& s) {
    // Example: ServicePort 0 with ApplicationPort 5005 gives 5105; the document and
    // ApplicationServiceValues both call this, so they report the same port.
    return s.ServicePort > 0 ? s.ServicePort : s.ApplicationPort + 100;
}

// The Diagnostics member, shared by both documents; the last line closes it
// with or without a comma.
std::string DiagnosticsLines(bool comma) {
    // The Application Service passes true only when an Update block follows, and the Workflow
    // Service always passes true because AllowedHosts comes next; JSON allows no trailing comma.
    return "  \"Diagnostics\": {\n"
           "    \"Enabled\": true, \"MinLevel\": \"Information\", \"BufferCapacity\": 8192, \"FlushIntervalMs\": 2000,\n"
           "    \"DropPolicy\": \"DropOldest\",\n"
           "    \"Categories\": { \"*\": \"Information\" },\n"
           "    \"Sinks\": { \"File\": { \"Enabled\": true, \"Path\": null, \"RollDaily\": true, \"Format\": \"Json\" }, "
           "\"Console\": { \"Enabled\": false }, \"Db\": { \"Enabled\": false }, \"Observability\": { \"Enabled\": "
           "false } }\n" +
           std::string(comma ? "  },\n" : "  }\n");
}

std::string EffectiveUserName() { return Orvantis::Common::HostRuntime::HostLaunchCore::CurrentUserName(); }

std::string Octal(mode_t mode) {
    // The callers pass modes masked with 07777, so at most four octal digits plus the terminator
    // fit; e.g. 0644 prints "644".
    char buf[8];
    std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode));
    return buf;
}

bool IsLowerHexDigest(std::string_view d) {
    // Only exactly 64 characters from 0-9 and a-f pass, the form the header gives for the SHA-256
    // hex compared below; an upper-case or shorter digest makes every comparison false.
    if (d.size() != 64) return false;
    for (char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string_view InstanceConfigGenerator::OriginName(ForwarderSecretOrigin origin) {
    switch (origin) {
        case ForwarderSecretOrigin::Generated: return "Generated";
        case ForwarderSecretOrigin::Preserved: return "Preserved";
        case ForwarderSecretOrigin::PreservedLegacy: return "PreservedLegacy";
        case ForwarderSecretOrigin::Supplied: return "Supplied";
    }
    // Reached only for a value outside the four enumerators, which is then named as Generated.
    return "Generated";
}

std::string InstanceConfigGenerator::UpdateBlock(const std::string& storeBaseUrl,
                                                 const std::string& storePublicKeyBase64) {
    std::string base = Trim(storeBaseUrl);
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string key = Trim(storePublicKeyBase64);
    // With nothing to write no member is emitted, and BuildApplicationServiceDocument then ends
    // Diagnostics without a comma.
    if (base.empty() && key.empty()) return "";
    std::string t = "  \"Update\": {\n";
    // The URL line takes a comma only when the key line follows, so either line alone still closes
    // the member as valid JSON.
    if (!base.empty()) t += "    \"StoreBaseUrl\": " + Quote(base) + (key.empty() ? "\n" : ",\n");
    if (!key.empty()) t += "    \"StorePublicKeyBase64\": " + Quote(key) + "\n";
    t += "  }\n";
    return t;
}

std::string InstanceConfigGenerator::BuildApplicationServiceDocument(const ApplicationServiceSettings& s) {
    const std::string root = Root(s.InstallRoot);
    const std::string app = std::to_string(s.ApplicationPort);
    const std::string bind = ApplicationServiceBindHost(s.BindHost);
    const std::string mainSite = IsBlank(s.MainSiteUrl) ? "http://localhost:" + app : s.MainSiteUrl;
    const std::string type = IsBlank(s.InstallationType) ? "Production" : s.InstallationType;
    const std::string mainUrl = Trim(s.MainServiceUrl);
    // A zero or negative interval falls back to 300 seconds, both here and in
    // ApplicationServiceValues.
    const int heartbeat = s.HeartbeatSeconds <= 0 ? 300 : s.HeartbeatSeconds;
    const std::string update = UpdateBlock(s.StoreBaseUrl, s.StorePublicKeyBase64);

    std::string t;
    t += "{\n";
    t += "  \"Logging\": { \"LogLevel\": { \"Default\": \"Information\", \"Microsoft.AspNetCore\": \"Warning\" } },\n";
    t += "  \"EventLog\": { \"SourceName\": \"Application Client\", \"LogName\": \"Application\", \"LogLevel\": { "
         "\"Microsoft\": \"Information\", \"Microsoft.Hosting.Lifetime\": \"Information\" } },\n";
    t += "  \"AllowedHosts\": \"*\",\n";
    t += "  \"Kestrel\": { \"EndPoints\": { \"Http\": { \"Url\": " + Quote("http://" + bind + ":" + app) + " } } },\n";
    t += "  \"Settings\": {\n";
    t += "    \"MainSite\": " + Quote(mainSite) + ",\n";
    t += "    \"LogPath\": " + Quote(root + "/Web/App_Data/Logs/") + ",\n";
    t += "    \"Token\": \"" + Token() + "\",\n";
    // Example: root "/opt/fw" and instance "A" give "/opt/fw/Apps/Instance/A/Applications/", which
    // is the instance root the deployer resolves plus "Applications".
    t += "    \"MainPath\": " + Quote(root + "/Apps/Instance/" + s.InstanceName + "/Applications/") + ",\n";
    t += "    \"VersionedApplicationsFolder\": \"\",\n";
    t += "    \"PortalPath\": " + Quote(root + "/Web/") + ",\n";
    t += "    \"WebBasePath\": " + Quote(root + "/Services/Application Service/Web/") + ",\n";
    t += "    \"Mode\": {\n";
    t += "      \"Type\": " + Quote(type) + ",\n";
    t += std::string("      \"Main\": ") + (s.IsMain ? "true" : "false") + ",\n";
    // The key "UIPOrt" is written as it stands, and ApplicationServiceValues repeats the same
    // spelling, so both must stay in step.
    t += "      \"Management\": { \"UIPOrt\": " + std::to_string(s.ManagementPort) +
         ", \"ServicePort\": " + std::to_string(ServicePortOf(s)) + ", \"StartType\": \"Always\" }\n";
    t += "    },\n";
    t += "    \"Federation\": {\n";
    // Federation is on exactly when the trimmed MainServiceUrl is non-empty; a URL of only spaces
    // leaves it off.
    t += std::string("      \"Enabled\": ") + (mainUrl.empty() ? "false" : "true") + ",\n";
    t += "      \"MainServiceUrl\": " + Quote(mainUrl) + ",\n";
    t += "      \"NodeId\": " + Quote(Trim(s.NodeId)) + ",\n";
    t += "      \"NodeFingerprint\": " + Quote(Trim(s.NodeFingerprint)) + ",\n";
    t += "      \"HeartbeatSeconds\": " + std::to_string(heartbeat) + "\n";
    t += "    }\n";
    t += "  },\n";
    // Diagnostics takes a comma only when UpdateBlock produced text, since that block is the last
    // member and takes none itself.
    t += DiagnosticsLines(!update.empty());
    t += update;
    t += "}\n";
    return t;
}

std::string InstanceConfigGenerator::BuildWorkflowServiceDocument(const WorkflowServiceSettings& s,
                                                                  const std::string& forwarderSecret) {
    const std::string root = Root(s.InstallRoot);
    const std::string mainSite =
        IsBlank(s.MainSiteUrl) ? "http://localhost:" + std::to_string(s.ApplicationPort) : s.MainSiteUrl;
    std::string t;
    t += "{\n";
    t += "  \"Logging\": { \"LogLevel\": { \"Default\": \"Information\", \"Microsoft.AspNetCore\": \"Warning\", "
         "\"Microsoft.Hosting.Lifetime\": \"Information\" } },\n";
    t += DiagnosticsLines(true);
    t += "  \"AllowedHosts\": \"*\",\n";
    t += "  \"Security\": { \"ForwarderSecret\": " + Quote(forwarderSecret) + " },\n";
    t += "  \"Settings\": { \"AppServiceUrl\": \"http://127.0.0.1:" + std::to_string(s.ApplicationPort) +
         "\", \"MainPath\": " + Quote(root + "/Apps") + " },\n";
    // The endpoint key is spelled "Endpoints" in this document, and WorkflowServiceValues matches
    // that spelling rather than the Application Service's "EndPoints".
    t += "  \"Kestrel\": { \"Endpoints\": { \"Http\": { \"Url\": \"http://" + std::string(WorkflowServiceBindHost) + ":" +
         std::to_string(s.WorkflowPort) + "\" } } },\n";
    t += "  \"WorkflowService\": {\n";
    t += "    \"MainSite\": " + Quote(mainSite) + ",\n";
    // These paths are fixed and relative, so they are not among the per-instance values
    // WorkflowServiceValues returns.
    t += "    \"LogPath\": \"./logs/\",\n";
    t += "    \"PortalPath\": \"./portal/\",\n";
    t += "    \"RunningWorkflowDirectory\": \"./data/workflow/running/\",\n";
    t += "    \"ScheduledJobDirectory\": \"./data/workflow/scheduled/\",\n";
    t += "    \"Token\": \"" + Token() + "\"\n";
    t += "  }\n";
    t += "}\n";
    return t;
}

std::string InstanceConfigGenerator::ApplicationServiceBindHost(const std::string& bindHost) {
    return IsBlank(bindHost) ? "127.0.0.1" : Trim(bindHost);
}

ConfigValues InstanceConfigGenerator::ApplicationServiceValues(const ApplicationServiceSettings& s) {
    const std::string app = std::to_string(s.ApplicationPort);
    const std::string bind = ApplicationServiceBindHost(s.BindHost);
    const std::string mainUrl = Trim(s.MainServiceUrl);
    // Each entry mirrors a line of BuildApplicationServiceDocument with the same defaults; the
    // token is left out, so a reconcile never rewrites it.
    ConfigValues values = {
        {"Kestrel:EndPoints:Http:Url", "http://" + bind + ":" + app},
        {"Settings:MainSite", IsBlank(s.MainSiteUrl) ? "http://localhost:" + app : s.MainSiteUrl},
        {"Settings:MainPath", Root(s.InstallRoot) + "/Apps/Instance/" + s.InstanceName + "/Applications/"},
        {"Settings:Mode:Type", IsBlank(s.InstallationType) ? "Production" : s.InstallationType},
        {"Settings:Mode:Main", s.IsMain ? "true" : "false"},
        {"Settings:Mode:Management:UIPOrt", std::to_string(s.ManagementPort)},
        {"Settings:Mode:Management:ServicePort", std::to_string(ServicePortOf(s))},
        {"Settings:Mode:Management:StartType", "Always"},
        {"Settings:Federation:Enabled", mainUrl.empty() ? "false" : "true"},
        {"Settings:Federation:MainServiceUrl", mainUrl},
        {"Settings:Federation:NodeId", Trim(s.NodeId)},
        {"Settings:Federation:NodeFingerprint", Trim(s.NodeFingerprint)},
        {"Settings:Federation:HeartbeatSeconds", std::to_string(s.HeartbeatSeconds <= 0 ? 300 : s.HeartbeatSeconds)}};
    std::string base = Trim(s.StoreBaseUrl);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) values.push_back({"Update:StoreBaseUrl", base});
    if (!IsBlank(s.StorePublicKeyBase64)) values.push_back({"Update:StorePublicKeyBase64", Trim(s.StorePublicKeyBase64)});
    return values;
}

ConfigValues InstanceConfigGenerator::WorkflowServiceValues(const WorkflowServiceSettings& s) {
    const std::string app = std::to_string(s.ApplicationPort);
    return {{"Settings:AppServiceUrl", "http://127.0.0.1:" + app},
            {"Kestrel:Endpoints:Http:Url", "http://" + std::string(WorkflowServiceBindHost) + ":" +
                                               std::to_string(s.WorkflowPort)},
            {"WorkflowService:MainSite", IsBlank(s.MainSiteUrl) ? "http://localhost:" + app : s.MainSiteUrl}};
}

void InstanceConfigGenerator::WriteApplicationServiceConfig(const std::string& path,
                                                            const ApplicationServiceSettings& settings) const {
    if (IsBlank(path)) throw std::invalid_argument("appsettings path is required.");
    WriteAtomic(path, BuildApplicationServiceDocument(settings));
}

InstanceConfigGenerator::ForwarderSecretOrigin InstanceConfigGenerator::WriteWorkflowServiceConfig(
    const std::string& path, const WorkflowServiceSettings& settings) const {
    if (IsBlank(path)) throw std::invalid_argument("appsettings path is required.");
    // A non-blank supplied secret is used, trimmed; otherwise the existing file is read before
    // WriteAtomic replaces it, which is what lets its secret survive the rewrite.
    ResolvedSecret secret = IsBlank(settings.ForwarderSecret)
                                ? ResolveForwarderSecret(path)
                                : ResolvedSecret{Trim(settings.ForwarderSecret), ForwarderSecretOrigin::Supplied};
    WriteAtomic(path, BuildWorkflowServiceDocument(settings, secret.Secret));
    return secret.Origin;
}

std::string InstanceConfigGenerator::GenerateForwarderSecret() {
    unsigned char bytes[32];
    // A failing random source throws, so no file is written with an unset secret.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The system's random source failed.");
    std::string hex = Setup::Crypto::ToHex(bytes, sizeof bytes);
    // The raw bytes are wiped once they are hex-encoded, so only the returned text still holds the
    // secret.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return hex;
}

std::string_view InstanceConfigGenerator::LegacySharedSecretDigest() { return SETUP_LEGACY_FORWARDER_SECRET_SHA256; }

bool InstanceConfigGenerator::IsLegacySharedForwarderSecret(const std::string& secret) {
    return IsLegacySharedForwarderSecret(secret, LegacySharedSecretDigest());
}

bool InstanceConfigGenerator::IsLegacySharedForwarderSecret(const std::string& secret,
                                                            std::string_view legacyDigest) {
    // A missing or malformed digest matches nothing, so no secret is tagged legacy by accident.
    if (!IsLowerHexDigest(legacyDigest)) return false;
    return Setup::Crypto::Sha256Hex(secret) == legacyDigest;
}

std::optional<std::string> InstanceConfigGenerator::TryReadForwarderSecret(const std::string& path) {
    if (IsBlank(path)) return std::nullopt;
    try {
        auto document = Support::Json::Parse(Support::ReadRegularFile(path));
        if (!document.is_object()) return std::nullopt;
        auto security = document.find("Security");
        if (security == document.end() || !security->is_object()) return std::nullopt;
        auto value = security->find("ForwarderSecret");
        if (value == security->end() || !value->is_string()) return std::nullopt;
        std::string secret = Trim(value->get<std::string>());
        if (secret.empty()) return std::nullopt;
        return secret;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

InstanceConfigGenerator::ResolvedSecret InstanceConfigGenerator::ResolveForwarderSecret(const std::string& path) {
    return ResolveForwarderSecret(path, LegacySharedSecretDigest());
}

InstanceConfigGenerator::ResolvedSecret InstanceConfigGenerator::ResolveForwarderSecret(const std::string& path,
                                                                                        std::string_view legacyDigest) {
    auto present = TryReadForwarderSecret(path);
    // No usable secret in the file gives a fresh one, e.g. on a first install or after the file
    // was corrupted.
    if (!present) return {GenerateForwarderSecret(), ForwarderSecretOrigin::Generated};
    // A present secret is kept, the retired shared value included: peers that
    // sign with it keep working; the deployer warns about it.
    auto origin = IsLegacySharedForwarderSecret(*present, legacyDigest) ? ForwarderSecretOrigin::PreservedLegacy
                                                                        : ForwarderSecretOrigin::Preserved;
    return {*present, origin};
}

void InstanceConfigGenerator::WriteAtomic(const std::string& path, const std::string& content) {
    if (IsBlank(path)) throw std::invalid_argument("appsettings path is required.");
    const fs::path target(path);
    // Missing parent directories are created before the write, so a first deployment into an empty
    // tree succeeds.
    if (!target.parent_path().empty()) fs::create_directories(target.parent_path());

    Support::AtomicWriteOptions options;
    // A path with no previous regular file gets 0640 and reports "n/a" for both mode and owner.
    options.Mode = 0640;
    std::string modeResult = "n/a", ownerResult = "n/a";
    struct stat previous {};
    // A link or anything else at the path is replaced like a missing file.
    const bool existed = ::lstat(path.c_str(), &previous) == 0 && S_ISREG(previous.st_mode);
    if (existed) {
        const mode_t mode = previous.st_mode & 07777;
        // Only the bits for others are cleared: a previous 0664 file is written 0660 and reported
        // "mode preserved=no", while 0640 stays 0640 and reports "yes".
        options.Mode = mode & ~static_cast<mode_t>(07);
        modeResult = options.Mode == mode ? "yes" : "no";
        // A file as the package shipped it (no secret yet) exposed nothing:
        // only a readable file that held a secret is worth the warning.
        if (options.Mode != mode && TryReadForwarderSecret(path))
            Support::Console::Err("[warn][config] atomic write '" + path + "': the previous mode " + Octal(mode) +
                                  " let other users read the file; it is written " + Octal(*options.Mode) +
                                  " because it holds a secret.");
        // Only root can hand the new file back to the previous uid and gid; any other user writes
        // it as themselves, and only the message below is printed.
        if (::geteuid() == 0) {
            options.Uid = previous.st_uid;
            options.Gid = previous.st_gid;
            ownerResult = "yes";
        } else {
            const std::string user = EffectiveUserName();
            const std::string owner = OwnerName(previous.st_uid);
            Support::Console::Err("[owner] gate skipped: not root — running as '" + user + "', so chown " + owner +
                                  ":" + owner + " '" + path +
                                  "' would fail with EPERM and is not attempted. The file now belongs to '" + user +
                                  "'; FrameworkDeployer.EnsureHostTreeOwnership has to restore it.");
            ownerResult = "no";
        }
    }
    // Every check and message comes before this single replace, so any error it throws leaves the
    // earlier file in place.
    Support::WriteFileAtomic(path, content, options);
    Support::Console::Err("[config] atomic write '" + path + "': mode preserved=" + modeResult +
                          " owner preserved=" + ownerResult);
}

}  // namespace Setup::Core::Install
