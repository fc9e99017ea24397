#pragma once
// The store's framework client: the latest release of each framework
// category, the verified download of its package (lookups side by side, then
// downloads side by side, over one client), and the anonymous lookup of the
// store's package public key, which the instance configuration needs.
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Support/Http/HttpClient.h"
#include "Setup.Core/Serialization/Records/FrameworkCategoryKind.h"
#include "Setup.Core/Serialization/Records/FrameworkReleaseDto.h"
#include "Setup.Core/Net/Downloader.h"
#include "Setup.Core/Serialization/JsonDocument.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

class FrameworkDownloader {
public:
    static constexpr std::chrono::seconds KeyLookupTimeout{15};
    static constexpr const char* UserAgent = "Orvantis-Setup/1.0";

    // The client stays owned by the caller and must outlive the downloader.
    FrameworkDownloader(const Support::Http::HttpClient& http, std::string bearerToken);

    // The release record and the verified package file of each category.
    using DownloadMap = std::map<FrameworkCategoryKind, std::pair<FrameworkReleaseDto, std::string>>;

    // A GET of the URL with the user agent and, when a token is set, its
    // bearer authorisation, which goes only to tokenOriginUrl's origin over
    // HTTPS or to loopback (empty: the URL's own origin).
    Support::Http::HttpRequest BuildGet(const std::string& url, const std::string& tokenOriginUrl = {}) const;

    // The store's latest release of one category. Setup error 6 for an
    // answer outside 2xx, an unreadable body or an envelope without a
    // release; connection failures and cancellation pass as they are.
    FrameworkReleaseDto GetLatestAsync(const std::string& storeBaseUrl, const std::string& apiPath,
                                       FrameworkCategoryKind category, std::stop_token cancellation = {}) const;

    // Downloads the release's package to destinationPath and checks it
    // against the release's ManifestSha256; a digest difference is setup
    // error 4, other failures pass as they are.
    void DownloadPackageAsync(const std::string& storeBaseUrl, const std::string& apiPath,
                              const FrameworkReleaseDto& release, const std::string& destinationPath,
                              std::stop_token cancellation = {}) const;

    // Every category's latest release, then every package into
    // downloadDirectory as "<Version>-<Category>.ovpck", each stage side by
    // side; the first failure of a stage (in start order) is raised once the
    // stage has ended. The directory is created when missing and refused
    // when it is a link, is writable by others or belongs to another user.
    DownloadMap DownloadAllAsync(const std::string& storeBaseUrl, const std::string& apiPath,
                                 const std::vector<FrameworkCategoryKind>& categories,
                                 const std::string& downloadDirectory, std::stop_token cancellation = {}) const;

    // A new private work directory for downloads: "framework" inside a fresh
    // mkdtemp directory under the system temporary directory (both 0700).
    static std::string CreateWorkDirectory();

    // The pause between busy answers of the package downloads (tests).
    void SetWait(Net::Downloader::WaitFunction wait) { wait_ = std::move(wait); }

    // GET base + "/api/instance/baseapps" (15 s, no redirects followed, so
    // the key comes from exactly the address asked); the catalog's
    // "storePackagePublicKeyBase64", or none. Every failure is a "[warn] "
    // line and none; a stop of cancellation ends it at once with
    // OperationCanceledException. The key itself is never reported.
    std::optional<std::string> TryGetStorePackagePublicKeyAsync(const std::string& storeBaseUrl,
                                                                const Support::ProgressSink& progress,
                                                                std::stop_token cancellation = {}) const;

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
    const Support::Http::HttpClient& http_;
    std::string bearer_;
    Net::Downloader::WaitFunction wait_;
};

}  // namespace Setup::Core::Install
