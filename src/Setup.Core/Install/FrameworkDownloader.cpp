/*
 * Talks to the store with GET requests that carry a user agent and, when a token was given, a
 * bearer header. So far these requests only fetch the store's package public key from its base-app
 * catalog. TryGetStorePackagePublicKeyAsync sends the request and passes the body to
 * ReadStorePublicKey. That function parses the body and looks for the key on the root object, then
 * inside its "data" object, through the two Find helpers. Every network, status or content problem
 * ends as a "[warn] " line on the progress sink and no key, never as an exception.
 */
#include "Setup.Core/Install/FrameworkDownloader.h"

#include "Support/Text.h"

namespace Setup::Core::Install {

using Serialization::JsonElement;

namespace {
constexpr const char* KeyMember = "storePackagePublicKeyBase64";

std::string TrimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

FrameworkDownloader::FrameworkDownloader(const Http::HttpClient& http, std::string bearerToken)
    : http_(http), bearer_(std::move(bearerToken)) {}

Http::HttpRequest FrameworkDownloader::BuildGet(const std::string& url) const {
    Http::HttpRequest request;
    request.Method = "GET";
    request.Url = url;
    request.Headers.emplace_back("User-Agent", UserAgent);
    // A blank token sends the request anonymously rather than with an empty "Bearer " header.
    if (!Support::Text::IsBlank(bearer_)) request.Headers.emplace_back("Authorization", "Bearer " + bearer_);
    return request;
}

std::optional<std::string> FrameworkDownloader::TryGetStorePackagePublicKeyAsync(
    const std::string& storeBaseUrl, const Support::ProgressSink& progress) const {
    const std::string base = TrimTrailingSlashes(storeBaseUrl);
    // A blank address sends nothing and reports nothing.
    if (base.empty()) return std::nullopt;
    const std::string url = base + "/api/instance/baseapps";
    const std::string shown = Http::DisplayUrl(url);
    // An empty sink is allowed; the messages then go nowhere.
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    try {
        auto request = BuildGet(url);
        request.Timeout = KeyLookupTimeout;
        request.FollowRedirects = false;
        auto response = http_.Send(request);
        if (!response.IsSuccess()) {
            report("[warn] Store package public key lookup returned HTTP " + std::to_string(response.Status) +
                   " at " + shown + " \xE2\x80\x94 Update:StorePublicKeyBase64 left unset.");
            return std::nullopt;
        }
        auto key = ReadStorePublicKey(response.Body);
        if (!key) {
            report("[warn] Store at " + shown +
                   " advertised no package public key \xE2\x80\x94 Update:StorePublicKeyBase64 left unset "
                   "(marketplace Install will need it set manually).");
            return std::nullopt;
        }
        return key;
    } catch (const std::exception& e) {
        report("[warn] Store package public key lookup at " + shown + " failed: " + e.what() +
               " \xE2\x80\x94 Update:StorePublicKeyBase64 left unset.");
        return std::nullopt;
    }
}

std::optional<std::string> FrameworkDownloader::ReadStorePublicKey(const std::string& json) {
    if (Support::Text::IsBlank(json)) return std::nullopt;
    JsonElement root;
    try {
        root = Serialization::ParseJsonDocument(json, Serialization::JsonSerializerOptions{}, "store catalog");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (root.Type != JsonElement::Kind::Object) return std::nullopt;
    // The root's key wins:
    // {"storePackagePublicKeyBase64":"K","data":{"storePackagePublicKeyBase64":"L"}} gives K. A
    // blank value on the root also reads as none here, so "data" is tried next.
    if (auto key = FindStringProperty(root, KeyMember)) return key;
    if (const auto* data = FindObjectProperty(root, "data")) return FindStringProperty(*data, KeyMember);
    return std::nullopt;
}

std::optional<std::string> FrameworkDownloader::FindStringProperty(const JsonElement& object,
                                                                   const std::string& name) {
    // A member of that name that is not a string is passed over, so a later string member with the
    // same name can still match.
    for (const auto& member : object.Members) {
        if (member.Value.Type != JsonElement::Kind::String || !Support::Text::EqualsIgnoreCase(member.Name, name))
            continue;
        std::string value = Support::Text::Trim(member.Value.Text);
        // A blank match ends the search: later members of the same name are not looked at.
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

const JsonElement* FrameworkDownloader::FindObjectProperty(const JsonElement& object, const std::string& name) {
    // The returned pointer points into object and stays valid only as long as object does; null
    // when no such member exists.
    for (const auto& member : object.Members)
        if (member.Value.Type == JsonElement::Kind::Object && Support::Text::EqualsIgnoreCase(member.Name, name))
            return &member.Value;
    return nullptr;
}

}  // namespace Setup::Core::Install
