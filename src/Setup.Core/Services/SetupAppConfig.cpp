/*
 * Reads a JSON settings file and overlays its values onto an InstallationOptions object, so every
 * option whose key is absent, of the wrong JSON kind or out of range keeps the value it already
 * had. Apply reads the file whole, parses it with ParseStrict, then hands each section that is an
 * object to one Apply helper. The helpers write through small setters (String, NonBlankString,
 * Bool, Positive) that touch their target only when the value matches. Mode is read last, straight
 * from the root, because it may be either a string or an object.
 */
#include "Setup.Core/Services/SetupAppConfig.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "Support/Text.h"

namespace Setup::Core::Services {
namespace {
using Json = nlohmann::json;
// Opening an object or array at this callback depth or deeper makes ParseStrict give up on the
// whole document.
constexpr int MaxDepth = 64;

// Thrown from the parser callback to abort the parse; it is its own type so ParseStrict can catch
// it apart from the library's exceptions.
struct TooDeep {};

// On a value that is not an object, find yields end, so the result is null rather than a member.
const Json* Member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A section's object, or none when it is absent or not an object.
const Json* Section(const Json& root, const char* name) {
    const Json* s = Member(root, name);
    return s && s->is_object() ? s : nullptr;
}

// An empty string is copied too, so "" can clear a default; any other kind of value leaves the
// target.
void String(const Json& section, const char* key, std::string& target) {
    if (const Json* v = Member(section, key); v && v->is_string()) target = v->get<std::string>();
}

// Unlike String, a blank value such as "   " leaves the target as it was instead of clearing it.
void NonBlankString(const Json& section, const char* key, std::string& target) {
    if (const Json* v = Member(section, key); v && v->is_string()) {
        auto text = v->get<std::string>();
        if (!Support::Text::IsBlank(text)) target = text;
    }
}

void Bool(const Json& section, const char* key, bool& target) {
    if (const Json* v = Member(section, key); v && v->is_boolean()) target = v->get<bool>();
}

std::optional<int> Int32(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) return static_cast<int>(i);
    }
    return std::nullopt;
}

// The message quotes the value's dump, so 80.5 or 70000000000 appears as written.
int RequireInt32(const Json& v, const char* key) {
    auto value = Int32(v);
    if (!value)
        throw std::runtime_error(std::string("The JSON value of '") + key + "' (" + v.dump() +
                                 ") is not a 32-bit integer.");
    return *value;
}

// Used only for a root that is not an object, so after array, string, boolean and null the kinds
// left are numbers.
const char* KindName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::null: return "null";
        default: return "a number";
    }
}

// A whole number from 1 to max; anything else leaves the target.
template <typename T>
void Positive(const Json& section, const char* key, T& target, std::uint64_t max) {
    // Negative numbers are not unsigned and floats are neither, so both are skipped, as is 0; with
    // a max of the uint64 limit, any positive whole number is taken.
    if (const Json* v = Member(section, key); v && v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u >= 1 && u <= max) target = static_cast<T>(u);
    }
}

void ApplyExtraction(const Json& s, Zip::ExtractOptions& e) {
    Positive(s, "ExtractWorkers", e.Workers, Zip::ExtractOptions::MaxWorkers);
    Positive(s, "ExtractMaxTotalBytes", e.MaxTotalBytes, std::numeric_limits<std::uint64_t>::max());
    Positive(s, "ExtractMaxEntryBytes", e.MaxEntryBytes, std::numeric_limits<std::uint64_t>::max());
    Positive(s, "ExtractMaxEntries", e.MaxEntries, std::numeric_limits<std::uint64_t>::max());
}

void ApplyFramework(const Json& s, Install::FrameworkInstallOptions& f) {
    String(s, "StoreBaseUrl", f.StoreBaseUrl);
    String(s, "StoreApiPath", f.StoreApiPath);
    String(s, "MinimumVersion", f.MinimumVersion);
    String(s, "FeedBaseUrl", f.FeedBaseUrl);
    String(s, "AnonymousFeedBaseUrl", f.AnonymousFeedBaseUrl);
    String(s, "FeedApiKey", f.FeedApiKey);
    String(s, "BearerToken", f.BearerToken);
    // Non-string elements and unknown names are dropped, and the list replaces the default only
    // when something parsed, so [] or a list of unknown names keeps the default.
    if (const Json* v = Member(s, "InstallCategories"); v && v->is_array()) {
        std::vector<Install::FrameworkCategoryKind> list;
        for (const auto& element : *v) {
            if (!element.is_string()) continue;
            if (auto kind = Install::TryParseFrameworkCategoryKind(element.get<std::string>())) list.push_back(*kind);
        }
        if (!list.empty()) f.InstallCategories = std::move(list);
    }
    ApplyExtraction(s, f.Extraction);
    Positive(s, "DownloadMaxBytes", f.DownloadMaxBytes, std::numeric_limits<std::uint64_t>::max());
}

// Both token keys go through NonBlankString, so a blank token keeps the one already set; the other
// strings can be emptied.
void ApplyCrypto(const Json& s, Setup::Crypto::SetupCryptoOptions& c) {
    Bool(s, "UseVault", c.UseVault);
    String(s, "VaultAddress", c.VaultAddress);
    NonBlankString(s, "VaultToken", c.VaultToken);
    String(s, "VaultSecretPath", c.VaultSecretPath);
    String(s, "FallbackPublicKeyBase64", c.FallbackPublicKeyBase64);
    String(s, "StorePublicKeyBase64", c.StorePublicKeyBase64);
    String(s, "StoreSpkiPinBase64", c.StoreSpkiPinBase64);
    String(s, "BearerTokenVaultPath", c.BearerTokenVaultPath);
    NonBlankString(s, "FallbackFrameworkBearerToken", c.FallbackFrameworkBearerToken);
}

void ApplyDeploy(const Json& s, Input::InstallationOptions& o) {
    auto& d = o.Deploy;
    String(s, "ApplicationServiceName", d.ApplicationServiceName);
    String(s, "WorkflowServiceName", d.WorkflowServiceName);
    String(s, "WebPortalIisSiteName", d.WebPortalIisSiteName);
    String(s, "WebPortalIisAppPoolName", d.WebPortalIisAppPoolName);
    // A non-number is ignored here, but a number that is fractional or outside int range throws
    // from RequireInt32.
    if (const Json* v = Member(s, "WebPortalHttpPort"); v && v->is_number())
        d.WebPortalHttpPort = RequireInt32(*v, "Deploy:WebPortalHttpPort");
    // Any present non-number, null included, clears the HTTPS port, while a number sets it or
    // throws.
    if (const Json* v = Member(s, "WebPortalHttpsPort")) {
        if (v->is_number()) d.WebPortalHttpsPort = RequireInt32(*v, "Deploy:WebPortalHttpsPort");
        else d.WebPortalHttpsPort.reset();
    }
    Bool(s, "EnableIis", d.EnableIis);
    // Written to the options' WebServer, not to Deploy, and only when NormalizeWebServer accepts
    // the text.
    if (const Json* v = Member(s, "WebServer"); v && v->is_string())
        if (auto ws = Install::FrameworkDeployOptions::NormalizeWebServer(v->get<std::string>())) o.WebServer = *ws;
    if (const Json* v = Member(s, "ServiceUser"); v && v->is_string()) {
        auto user = v->get<std::string>();
        if (!Support::Text::IsBlank(user)) d.ServiceUser = Support::Text::Trim(user);
    }
    // Unlike the web portal ports, an out-of-range or fractional value is skipped silently here.
    if (const Json* v = Member(s, "UpdateServicePortStart"); v && v->is_number())
        if (auto port = Int32(*v)) d.UpdateServicePortStart = *port;
    if (const Json* v = Member(s, "MainInstanceUrl"); v && v->is_string()) {
        auto url = v->get<std::string>();
        if (!Support::Text::IsBlank(url)) o.MainInstanceUrl = url;
    }
}

// A string sets only Mode; an object may set Mode from "Type" and IsMainInstance from "IsMain";
// any other kind is ignored.
void ApplyMode(const Json& root, Input::InstallationOptions& o) {
    const Json* mode = Member(root, "Mode");
    if (!mode) return;
    if (mode->is_string()) {
        o.Mode = mode->get<std::string>();
        return;
    }
    if (!mode->is_object()) return;
    String(*mode, "Type", o.Mode);
    Bool(*mode, "IsMain", o.IsMainInstance);
}

// Strict JSON (no comments, no trailing commas) nested at most 64 deep; none
// when the text is not such a document.
std::optional<Json> ParseStrict(const std::string& text) {
    try {
        // Returning true keeps every parsed value; the callback only guards depth.
        Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
            if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
                depth >= MaxDepth)
                throw TooDeep{};
            return true;
        };
        // Exceptions are allowed so syntax errors arrive as Json::exception, and ignore_comments
        // is false, so comments are rejected.
        return Json::parse(text, limit, true, false);
    } catch (const TooDeep&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}
}  // namespace

// Sections are applied in a fixed order: Framework, Offline, Seed, SetupCrypto, Deploy, then Mode.
void SetupAppConfig::Apply(Input::InstallationOptions* options, const std::optional<std::string>& path) {
    if (!options) throw std::invalid_argument("Value cannot be null. (Parameter 'options')");
    if (!path || Support::Text::IsBlank(*path)) return;
    std::error_code ec;
    // The error_code overload reports a missing or unreachable path as false instead of throwing.
    if (!std::filesystem::is_regular_file(*path, ec)) return;
    std::string text;
    {
        std::ifstream in(*path, std::ios::binary);
        if (!in) return;
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // Binary mode keeps the bytes unchanged; a stream failure abandons the file without
        // touching options.
        if (in.bad()) return;
        text = buffer.str();
    }
    auto document = ParseStrict(text);
    // Text that fails strict parsing is ignored, but a valid document whose root is not an object
    // throws below.
    if (!document) return;
    const Json& root = *document;
    if (!root.is_object())
        throw std::runtime_error("The setup configuration file '" + *path +
                                 "' must hold a JSON object at its top level, but it holds " + KindName(root) + ".");
    auto& o = *options;
    // A section that is present but not an object is skipped like an absent one.
    if (const Json* s = Section(root, "Framework")) ApplyFramework(*s, o.Framework);
    if (const Json* s = Section(root, "Offline")) {
        Bool(*s, "AllowFallback", o.AllowOfflineFallback);
        String(*s, "PayloadPath", o.PayloadPath);
    }
    if (const Json* s = Section(root, "Seed")) String(*s, "Root", o.SeedRoot);
    if (const Json* s = Section(root, "SetupCrypto")) ApplyCrypto(*s, o.SetupCrypto);
    if (const Json* s = Section(root, "Deploy")) ApplyDeploy(*s, o);
    ApplyMode(root, o);
}

}  // namespace Setup::Core::Services
