#pragma once
// The NuGet feed client: downloads one ".nupkg" from a NuGet v3 flat
// container. The package id picks the feed: the platform's own packages come
// from the private feed (with the feed key, or without one from its anonymous
// mount), every other package from the public flat container or the one named
// by ORVANTIS_NUGET_PUBLIC_FEED. A download resumes a "<destination>.part"
// left by an earlier try, is hashed while it streams, is retried with
// back-off on busy answers and takes the destination's name only once its
// digest matched.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "Support/Http/HttpClient.h"

namespace Orvantis::Common::FeedAcquisition {

struct NupkgFetchResult {
    static constexpr std::int32_t StatusOk = 0;
    static constexpr std::int32_t StatusNotFound = 1;
    // Also: no URL could be built, or an answer that cannot be used.
    static constexpr std::int32_t StatusUnreachable = 2;
    static constexpr std::int32_t StatusNoFeedKey = 3;
    // The keyed feed is configured over plain HTTP to another machine, so its
    // key is held back, and no anonymous mount could stand in: a setting to
    // correct, not a failure that passes.
    static constexpr std::int32_t StatusKeyWithheld = 4;

    std::optional<std::string> Path;    // the destination, on success
    std::optional<std::string> Sha256;  // 64 upper-case hex digits, on success
    std::optional<std::string> Message; // the reason, on failure
    std::int32_t Status = StatusOk;

    static NupkgFetchResult Failed(std::int32_t status, std::string message);
    static NupkgFetchResult Unreachable(std::string message) { return Failed(StatusUnreachable, std::move(message)); }
};

// Downloaded bytes whose digest differs from the expected one.
class NupkgIntegrityException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NupkgFeedFetcher {
public:
    // A cancellable pause; throws Support::OperationCanceledException when
    // the token fires.
    using WaitFunction = std::function<void(std::chrono::milliseconds, const std::stop_token&)>;
    using LineCallback = std::function<void(const std::string&)>;

    static constexpr int MaxAttempts = 4;
    static constexpr std::chrono::seconds BaseDelay{1};
    static constexpr std::chrono::seconds MaxComputedDelay{30};
    static constexpr std::chrono::seconds RetryAfterCap{60};
    static constexpr const char* PublicFeedVariable = "ORVANTIS_NUGET_PUBLIC_FEED";
    static constexpr const char* PublicFlatContainer = "https://api.nuget.org/v3-flatcontainer/";
    static constexpr const char* PublicFeedName = "nuget.org";
    static constexpr const char* ApiKeyHeader = "X-NuGet-ApiKey";

    NupkgFeedFetcher();
    // Replaces the pause between attempts (tests record it instead).
    void SetWait(WaitFunction wait) { wait_ = std::move(wait); }

    // Fetches id/version into destinationPath. The feed key is sent only to
    // the origin of feedBaseUrl, over HTTPS or plain HTTP to loopback, never
    // after a redirect to another origin. Throws std::invalid_argument for a
    // blank destination or a key holding CR or LF, NupkgIntegrityException for
    // a digest difference, Support::OperationCanceledException when
    // cancelled, std::system_error for file errors and
    // Support::Http::HttpRequestException when the body breaks off (the
    // partial file stays for the next try).
    NupkgFetchResult FetchAsync(const Support::Http::HttpClient& http, const std::string& id,
                                const std::string& version, const std::string& destinationPath,
                                const std::string& feedBaseUrl, const std::string& anonymousFeedBaseUrl,
                                const std::string& feedApiKey, const std::string& expectedSha256,
                                const LineCallback& log = {}, std::stop_token cancellation = {}) const;

    // One URL into destinationPath; key (may be empty) goes in ApiKeyHeader to
    // url's origin only. Errors as FetchAsync.
    NupkgFetchResult DownloadAsync(const Support::Http::HttpClient& http, const std::string& url,
                                   const std::string& destinationPath, const std::string& key,
                                   const std::string& expectedSha256, const LineCallback& log = {},
                                   std::stop_token cancellation = {}) const;

    // Exactly "Orvantis", or "Orvantis.", "OV_", "ZAD_", "RAZ_" prefixed
    // (ignoring case).
    static bool IsPrivateFeedId(std::string_view id);
    // "ZAD_" prefixed: the keyed private feed only.
    static bool IsLibraryFeedId(std::string_view id);

    // The public flat container ending with "/": ORVANTIS_NUGET_PUBLIC_FEED
    // when set (read on each call), else PublicFlatContainer; none when the
    // variable is not an absolute http(s) URL.
    static std::optional<std::string> ResolvePublicFlatContainer();
    static std::optional<std::string> ResolvePublicFlatContainer(const std::optional<std::string>& configured);
    static bool IsPublicFeedRedirected();
    // The anonymous mount: trimmed, trailing "/" and "/index.json" cut.
    static std::string ResolvePrivateFeedBase(std::string_view configured);
    // The keyed private base: trimmed and trailing "/" cut.
    static std::string TrimFeedBase(std::string_view configured);

    // Private ids on the keyed base, public ids on the public container.
    static std::optional<std::string> BuildDownloadUrl(std::string_view id, std::string_view version,
                                                       std::string_view feedBaseUrl);
    // "{base}/flat2/{id}/{version}/{id}.{version}.nupkg", lower-cased.
    static std::optional<std::string> BuildPrivateDownloadUrl(std::string_view base, std::string_view id,
                                                              std::string_view version);

    static bool IsRetryableStatus(long status, bool keySent);
    // The wait after a retryable answer to attempt number `attempt` (1 for
    // the first): Retry-After (capped at 60 s) when positive, else
    // 1 s * 2^(attempt-1) capped at 30 s, times 0.75 + 0.5 * random01.
    static std::chrono::milliseconds ComputeDelay(int attempt, const Support::Http::HttpResponse& response,
                                                  double random01,
                                                  std::chrono::system_clock::time_point now =
                                                      std::chrono::system_clock::now());
    // Trimmed, a leading "sha256:" (any case) and the blanks after it removed.
    static std::string Normalize(const std::optional<std::string>& digest);
    // Removes a file if there is one; errors are ignored.
    static void TryDelete(const std::string& path);

private:
    WaitFunction wait_;
};

}  // namespace Orvantis::Common::FeedAcquisition
