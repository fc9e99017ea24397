/*
 * Downloads one package file after choosing where it may come from: FetchAsync sorts the id into
 * the keyed private feed, the keyless anonymous mount or the public flat container, decides
 * whether the feed key may travel with the request, and hands one URL to DownloadAsync.
 * DownloadAsync streams into a "<destination>.part" file through Support::Http::PartialDownload,
 * with a DigestObserver hashing the bytes. When a key is sent it follows redirects itself. It
 * retries busy answers with ComputeDelay and the replaceable wait_, then checks the digest and
 * renames the part file onto the destination. Apart from wait_, every helper is static and reads
 * no state except the public-feed environment variable.
 */
#include "Orvantis.Common/FeedAcquisition/NupkgFeedFetcher.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "Setup.Crypto/Sha256.h"
#include "Support/Cancellation.h"
#include "Support/Http/HttpStatusException.h"
#include "Support/Http/PartialDownload.h"
#include "Support/Text.h"
#include "Support/Url.h"

namespace Orvantis::Common::FeedAcquisition {

namespace fs = std::filesystem;
namespace Text = Support::Text;
using Support::Http::DisplayUrl;

namespace {

// Caps the redirect hops DownloadAsync follows by hand when a key is set; on the sixth answer the
// loop stops and that redirect is judged like any other answer.
constexpr int MaxRedirects = 5;

// Receives the body as it streams; Restart throws away everything hashed so far by starting a
// fresh Sha256Stream, so the final digest covers only the bytes since the last restart.
class DigestObserver : public Support::Http::ContentObserver {
public:
    void Restart() override { digest = Setup::Crypto::Sha256Stream(); }
    void Update(std::string_view bytes) override { digest.Update(bytes); }
    Setup::Crypto::Sha256Stream digest;
};

// Seeded once per thread from std::random_device; the value in [0, 1) is the jitter fed to
// ComputeDelay.
double NextRandom01() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && Text::EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// Cuts every trailing slash, not just one: "a//" becomes "a" and "///" becomes empty.
std::string TrimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// An absolute http or https URL.
bool IsHttpUrl(const std::string& text) {
    auto parsed = Support::Url::CurlUrl::Parse(text);
    if (!parsed) return false;
    auto scheme = parsed->Get(CURLUPART_SCHEME);
    // A relative or unparsable text, or another scheme such as ftp, yields false.
    return scheme && (Text::EqualsIgnoreCase(*scheme, "http") || Text::EqualsIgnoreCase(*scheme, "https"));
}

// An id or version that may stand as one path component of a URL and a
// file name: no separators, no query, fragment or escape characters.
bool IsUrlSegment(std::string_view text) {
    // Besides the shared segment rule, blanks and '%' are refused, so the value can be pasted into
    // the URL without escaping.
    if (!Support::IsSafeSegment(text)) return false;
    for (char c : text)
        if (c == '?' || c == '#' || c == '%' || c == ' ' || c == '\t') return false;
    return true;
}

// E.g. 2500 ms gives "2.5" for the retry log line.
std::string OneDecimal(std::chrono::milliseconds delay) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(delay.count()) / 1000.0);
    return text;
}

bool IsRedirect(const Support::Http::HttpResponse& response) {
    // A 3xx without a Location header (such as 304) is not treated as a redirect.
    return response.Status >= 300 && response.Status <= 399 && response.Header("Location").has_value();
}

}  // namespace

// Path and Sha256 stay empty, so callers tell success from failure by Status.
NupkgFetchResult NupkgFetchResult::Failed(std::int32_t status, std::string message) {
    NupkgFetchResult r;
    r.Status = status;
    r.Message = std::move(message);
    return r;
}

// The default pause is Support::Delay, which observes the stop token; SetWait swaps it out.
NupkgFeedFetcher::NupkgFeedFetcher()
    : wait_([](std::chrono::milliseconds d, const std::stop_token& t) { Support::Delay(d, t); }) {}

bool NupkgFeedFetcher::IsPrivateFeedId(std::string_view id) {
    // Only the bare word matches without a separator: "Orvantis.Core" and "ov_x" are private,
    // "OrvantisX" is not.
    if (Text::EqualsIgnoreCase(id, "Orvantis")) return true;
    for (const char* prefix : {"Orvantis.", "OV_", "ZAD_", "RAZ_"})
        if (Text::StartsWithIgnoreCase(id, prefix)) return true;
    return false;
}

bool NupkgFeedFetcher::IsLibraryFeedId(std::string_view id) { return Text::StartsWithIgnoreCase(id, "ZAD_"); }

std::optional<std::string> NupkgFeedFetcher::ResolvePublicFlatContainer() {
    const char* value = std::getenv(PublicFeedVariable);
    // Reads the variable on every call, so a change to the environment takes effect on the next
    // fetch.
    return ResolvePublicFlatContainer(value ? std::optional<std::string>(value) : std::nullopt);
}

std::optional<std::string> NupkgFeedFetcher::ResolvePublicFlatContainer(const std::optional<std::string>& configured) {
    if (!configured || Text::IsBlank(*configured)) return std::string(PublicFlatContainer);
    std::string base = TrimSlashes(Text::Trim(*configured));
    if (!IsHttpUrl(base)) return std::nullopt;
    if (EndsWithIgnoreCase(base, "/flat2") || EndsWithIgnoreCase(base, "/v3-flatcontainer")) return base + "/";
    return base + "/flat2/";
}

bool NupkgFeedFetcher::IsPublicFeedRedirected() {
    auto container = ResolvePublicFlatContainer();
    // An invalid variable yields no container and so counts as not redirected.
    return container && !Text::EqualsIgnoreCase(*container, PublicFlatContainer);
}

std::string NupkgFeedFetcher::TrimFeedBase(std::string_view configured) {
    return TrimSlashes(Text::Trim(configured));
}

std::string NupkgFeedFetcher::ResolvePrivateFeedBase(std::string_view configured) {
    if (Text::IsBlank(configured)) return {};
    std::string base = TrimFeedBase(configured);
    if (EndsWithIgnoreCase(base, "/index.json")) base = TrimSlashes(base.substr(0, base.size() - 11));
    return base;
}

std::optional<std::string> NupkgFeedFetcher::BuildPrivateDownloadUrl(std::string_view base, std::string_view id,
                                                                     std::string_view version) {
    const std::string root = TrimFeedBase(base);
    // An empty root or an id or version that is not one clean segment gives no URL instead of a
    // malformed one.
    if (root.empty() || !IsUrlSegment(id) || !IsUrlSegment(version)) return std::nullopt;
    const std::string lowerId = Text::ToLowerAscii(id);
    const std::string lowerVersion = Text::ToLowerAscii(version);
    std::string url = root + "/flat2/" + lowerId + "/" + lowerVersion + "/" + lowerId + "." + lowerVersion + ".nupkg";
    // The final check rejects a root that was not an absolute http(s) URL.
    if (!IsHttpUrl(url)) return std::nullopt;
    return url;
}

std::optional<std::string> NupkgFeedFetcher::BuildDownloadUrl(std::string_view id, std::string_view version,
                                                              std::string_view feedBaseUrl) {
    if (IsPrivateFeedId(id)) return BuildPrivateDownloadUrl(feedBaseUrl, id, version);
    auto container = ResolvePublicFlatContainer();
    if (!container || !IsUrlSegment(id) || !IsUrlSegment(version)) return std::nullopt;
    const std::string lowerId = Text::ToLowerAscii(id);
    const std::string lowerVersion = Text::ToLowerAscii(version);
    // The container already ends with "/", so no separator is added before the id.
    std::string url = *container + lowerId + "/" + lowerVersion + "/" + lowerId + "." + lowerVersion + ".nupkg";
    if (!IsHttpUrl(url)) return std::nullopt;
    return url;
}

bool NupkgFeedFetcher::IsRetryableStatus(long status, bool keySent) {
    switch (status) {
        case 408: case 429: case 500: case 502: case 503: case 504: return true;
        // A 403 is retried only when no key went with the last request; with a key it ends the
        // fetch.
        case 403: return !keySent;
        default: return false;
    }
}

std::chrono::milliseconds NupkgFeedFetcher::ComputeDelay(int attempt, const Support::Http::HttpResponse& response,
                                                         double random01,
                                                         std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // A positive Retry-After wins and is used without jitter; e.g. 120 s becomes the 60 s cap.
    if (auto asked = response.RetryAfterDelay(now); asked && *asked > seconds(0))
        return duration_cast<milliseconds>(std::min<seconds>(*asked, RetryAfterCap));
    // Attempt 3 gives exponent 2, so base = 1 s * 4 = 4 s; attempt 7 gives 64 s, capped at 30 s.
    const int exponent = std::clamp(attempt - 1, 0, 30);
    const double base = std::min(static_cast<double>(BaseDelay.count()) * std::ldexp(1.0, exponent),
                                 static_cast<double>(MaxComputedDelay.count()));
    // BaseDelay is in seconds, hence the * 1000; with base 4 s, random01 = 0 gives 3000 ms and 0.5
    // gives 4000 ms.
    return milliseconds(static_cast<long long>(base * (0.75 + 0.5 * random01) * 1000.0));
}

std::string NupkgFeedFetcher::Normalize(const std::optional<std::string>& digest) {
    if (!digest) return {};
    std::string text = Text::Trim(*digest);
    // The 7 characters of "sha256:" are cut; " sha256: ABC " becomes "ABC".
    if (Text::StartsWithIgnoreCase(text, "sha256:")) text = Text::Trim(text.substr(7));
    return text;
}

void NupkgFeedFetcher::TryDelete(const std::string& path) {
    std::error_code ec;
    // The error_code overload keeps a failed or missing removal from throwing.
    fs::remove(path, ec);
}

NupkgFetchResult NupkgFeedFetcher::FetchAsync(const Support::Http::HttpClient& http, const std::string& id,
                                              const std::string& version, const std::string& destinationPath,
                                              const std::string& feedBaseUrl,
                                              const std::string& anonymousFeedBaseUrl,
                                              const std::string& feedApiKey, const std::string& expectedSha256,
                                              const LineCallback& log, std::stop_token cancellation) const {
    if (Text::IsBlank(destinationPath))
        throw std::invalid_argument("A destination path is required. (Parameter 'destinationPath')");
    const bool isPrivate = IsPrivateFeedId(id);
    const std::string what = "'" + id + "' " + version;

    // Set only when a private id has a key that may not be sent to its feed's URL; it then sends
    // the fetch to the anonymous mount.
    std::string withheld;
    if (!isPrivate || !feedApiKey.empty()) {
        if (auto url = BuildDownloadUrl(id, version, feedBaseUrl)) {
            std::string key;
            // A public id carries the key only when the public feed is redirected, and then only
            // if MaySendBearer approves that URL against the private base; otherwise it goes
            // keyless without error.
            if (!feedApiKey.empty() && (isPrivate || IsPublicFeedRedirected())) {
                // The key belongs to the keyed private feed: it travels only to
                // that origin, and only over HTTPS or to this machine.
                if (Support::Http::MaySendBearer(*url, TrimFeedBase(feedBaseUrl)))
                    key = feedApiKey;
                else if (isPrivate)
                    withheld = "The feed key is sent only over HTTPS (or plain HTTP to this machine); the private "
                               "feed " + DisplayUrl(TrimFeedBase(feedBaseUrl)) + " was not asked for " + what;
            }
            // An empty key here means a keyless download of a public id.
            if (withheld.empty()) return DownloadAsync(http, *url, destinationPath, key, expectedSha256, log, cancellation);
        }
    }
    if (!withheld.empty()) {
        // The keyless mount, when one is configured, serves what the held-back
        // key would have fetched.
        const std::string mount = ResolvePrivateFeedBase(anonymousFeedBaseUrl);
        // Library ids get no keyless fallback, nor does a missing mount: the withheld key becomes
        // StatusKeyWithheld.
        if (mount.empty() || IsLibraryFeedId(id))
            return NupkgFetchResult::Failed(NupkgFetchResult::StatusKeyWithheld,
                                            withheld + (IsLibraryFeedId(id)
                                                            ? ", and a Library package is read only from that feed."
                                                            : ", and no anonymous mount is configured to try instead."));
        if (auto url = BuildPrivateDownloadUrl(mount, id, version)) {
            if (log) log(withheld + "; reading from the anonymous mount " + DisplayUrl(mount) + " instead.");
            return DownloadAsync(http, *url, destinationPath, {}, expectedSha256, log, cancellation);
        }
        // The mount is set but is not an absolute http(s) URL, so no URL could be built from it.
        return NupkgFetchResult::Unreachable("No download URL could be built for " + what +
                                             " from the configured anonymous mount '" + DisplayUrl(mount) +
                                             "' (it must be an absolute http(s) URL).");
    }
    // Reached only when BuildDownloadUrl gave no URL, since a built URL either returned above or
    // set withheld.
    if (!isPrivate || !feedApiKey.empty()) {
        std::string reason;
        if (isPrivate)
            reason = " (the private feed base URL is missing or malformed).";
        else if (ResolvePublicFlatContainer())
            reason = ".";
        else
            reason = std::string(" (the configured public flat container is not an absolute http(s) URL — see ") +
                     PublicFeedVariable + "; no fallback to " + PublicFeedName +
                     " is applied for a public container that was configured on purpose).";
        return NupkgFetchResult::Unreachable("No download URL could be built for " + what + reason);
    }

    // From here on the id is private and no key was given.
    if (IsLibraryFeedId(id))
        return NupkgFetchResult::Failed(NupkgFetchResult::StatusNoFeedKey,
                                        "'" + id +
                                            "' is a Library package: it is read only from the credentialed private "
                                            "feed, and no read-scope feed key was supplied.");
    const std::string mount = ResolvePrivateFeedBase(anonymousFeedBaseUrl);
    if (!mount.empty()) {
        if (auto url = BuildPrivateDownloadUrl(mount, id, version)) {
            if (log) log(id + " " + version + ": no feed key — reading from the anonymous mount " + DisplayUrl(mount) + ".");
            return DownloadAsync(http, *url, destinationPath, {}, expectedSha256, log, cancellation);
        }
        return NupkgFetchResult::Unreachable("No download URL could be built for " + what +
                                                 " from the configured anonymous mount '" + DisplayUrl(mount) +
                                                 "' (it must be an absolute http(s) URL).");
    }
    // A private id with neither a key nor a mount has nowhere to be read from.
    return NupkgFetchResult::Failed(NupkgFetchResult::StatusNoFeedKey,
                                    "'" + id +
                                        "' lives on the private feed, no read-scope feed key was supplied, and no "
                                        "anonymous mount was configured to try instead.");
}

NupkgFetchResult NupkgFeedFetcher::DownloadAsync(const Support::Http::HttpClient& http, const std::string& url,
                                                 const std::string& destinationPath, const std::string& key,
                                                 const std::string& expectedSha256, const LineCallback& log,
                                                 std::stop_token cancellation) const {
    // Checked before any file is touched, so a key can never split the header line.
    if (key.find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("The feed key holds a line break (CR or LF); it is never sent.");
    const fs::path destination(destinationPath);
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    const std::string partialPath = destinationPath + ".part";
    const std::string name = destination.filename().string();
    const std::string shown = DisplayUrl(url);

    DigestObserver content;
    // Built once, outside the retry loop, so the part file and the running digest carry over from
    // one attempt to the next.
    Support::Http::PartialDownload partial(partialPath, content);
    int attempt = 1;
    for (;;) {
        Support::ThrowIfCancellationRequested(cancellation);
        // With a key, redirects are followed here so the key stays on its
        // origin: a hop to another origin goes on without it.
        std::string current = url;
        // Each attempt starts again at the original URL with the key; a hop may then drop it for
        // the rest of that attempt.
        bool keySent = !key.empty();
        Support::Http::PartialDownload::Attempt answer;
        for (int hops = 0;; ++hops) {
            Support::Http::HttpRequest request;
            request.Url = current;
            // Without a key the client follows redirects itself; with one, each hop comes back
            // here so its origin can be checked.
            request.FollowRedirects = key.empty();
            if (keySent) request.Headers.emplace_back(ApiKeyHeader, key);
            request.Cancellation = cancellation;
            try {
                answer = partial.Send(http, std::move(request));
            } catch (const Support::Http::HttpRequestException& e) {
                if (cancellation.stop_requested()) throw Support::OperationCanceledException();
                // Once body bytes were written the error propagates and the part file is kept;
                // before that, a connection failure ends the fetch as Unreachable without a retry.
                if (partial.BodyStarted()) throw;  // the partial file stays for a resume
                if (dynamic_cast<const Support::Http::HttpTimeoutException*>(&e))
                    return NupkgFetchResult::Unreachable(shown + " timed out.");
                return NupkgFetchResult::Unreachable(shown + " could not be reached: " + e.what());
            }
            // Only keyed requests walk redirects here; a capped or non-redirect answer ends the
            // walk.
            if (key.empty() || hops == MaxRedirects || !IsRedirect(answer.Response)) break;
            auto base = Support::Url::CurlUrl::Parse(current);
            // Location may be relative, so it is resolved against the URL that produced it.
            auto next = base ? base->Resolve(*answer.Response.Header("Location")) : std::nullopt;
            if (!next || !IsHttpUrl(*next)) break;
            // Never from https down to http.
            if (Text::StartsWithIgnoreCase(current, "https:") && !Text::StartsWithIgnoreCase(*next, "https:")) break;
            // Compared with the original URL's origin; once dropped, the key stays off for every
            // later hop.
            keySent = keySent && Support::Http::MaySendBearer(*next, url);
            current = *next;
        }
        const auto& response = answer.Response;

        if (answer.Result == Support::Http::PartialDownload::Outcome::Completed) {
            // Upper-cased so Sha256 in the result is always upper-case hex.
            const std::string actual = Text::ToUpperAscii(content.digest.FinalHex());
            const std::string expected = Normalize(expectedSha256);
            // An empty expected digest skips the check; otherwise hex case is ignored.
            if (!expected.empty() && !Text::EqualsIgnoreCase(expected, actual)) {
                TryDelete(partialPath);
                throw NupkgIntegrityException("'" + name + "' failed integrity verification: expected sha256=" +
                                              expected + " but the downloaded bytes hashed to " + actual +
                                              ". The partial file was deleted and nothing was written to the "
                                              "destination.");
            }
            // rename replaces an older destination in one step.
            if (::rename(partialPath.c_str(), destinationPath.c_str()) != 0)
                throw std::system_error(errno, std::generic_category(),
                                        "Cannot move the download to '" + destinationPath + "'");
            if (log) log("downloaded '" + name + "' sha256=" + actual);
            NupkgFetchResult ok;
            ok.Path = destinationPath;
            ok.Sha256 = actual;
            return ok;
        }
        // 404 ends the fetch at once, without a retry.
        if (response.Status == 404)
            return NupkgFetchResult::Failed(NupkgFetchResult::StatusNotFound, shown + " returned 404.");
        // MaxAttempts = 4 allows at most three waits, after attempts 1, 2 and 3.
        if (IsRetryableStatus(response.Status, keySent) && attempt < MaxAttempts) {
            const auto delay = ComputeDelay(attempt, response, NextRandom01());
            if (log)
                log(name + ": feed answered " + std::to_string(response.Status) + ", retrying in " + OneDecimal(delay) +
                    "s (attempt " + std::to_string(attempt + 1) + "/" + std::to_string(MaxAttempts) + ").");
            // The wait may throw on cancellation; a finished wait leads to the next attempt at the
            // top of the loop.
            wait_(delay, cancellation);
            ++attempt;
            continue;
        }
        // A server that sent no reason phrase gets the standard one for its status.
        const std::string reason = response.ReasonPhrase.empty() ? Support::Http::StandardReasonPhrase(response.Status)
                                                                  : response.ReasonPhrase;
        return NupkgFetchResult::Unreachable(shown + " returned " + std::to_string(response.Status) + " " +
                                                 reason + " after " + std::to_string(attempt) + " attempt(s).");
    }
}

}  // namespace Orvantis::Common::FeedAcquisition
