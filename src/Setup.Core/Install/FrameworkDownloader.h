#pragma once
// The store's framework client. So far only the anonymous lookup of the
// store's package public key, which the instance configuration needs.
#include <chrono>
#include <optional>
#include <string>

#include "Setup.Core/Http/HttpClient.h"
#include "Setup.Core/Serialization/JsonDocument.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

class FrameworkDownloader {
public:
    static constexpr std::chrono::seconds KeyLookupTimeout{15};
    static constexpr const char* UserAgent = "Orvantis-Setup/1.0";

    // The client stays owned by the caller and must outlive the downloader.
    FrameworkDownloader(const Http::HttpClient& http, std::string bearerToken);

    // A GET of the URL with the user agent and, when a token is set, its
    // bearer authorisation.
    Http::HttpRequest BuildGet(const std::string& url) const;

    // GET base + "/api/instance/baseapps" (15 s, no redirects followed, so
    // the key comes from exactly the address asked); the catalog's
    // "storePackagePublicKeyBase64", or none. Every failure is a "[warn] "
    // line and none. The key itself is never reported.
    std::optional<std::string> TryGetStorePackagePublicKeyAsync(const std::string& storeBaseUrl,
                                                                const Support::ProgressSink& progress) const;

    // The key of a catalog answer: the root's member, else that of the first
    // object member "data"; none for blank or unreadable text.
    static std::optional<std::string> ReadStorePublicKey(const std::string& json);
    // First member of that name (ASCII case ignored) holding a string,
    // trimmed; none when absent or blank.
    static std::optional<std::string> FindStringProperty(const Serialization::JsonElement& object,
                                                         const std::string& name);
    // First member of that name (ASCII case ignored) holding an object.
    static const Serialization::JsonElement* FindObjectProperty(const Serialization::JsonElement& object,
                                                               const std::string& name);

private:
    const Http::HttpClient& http_;
    std::string bearer_;
};

}  // namespace Setup::Core::Install
