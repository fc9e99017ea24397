/*
 * Fetches framework packages from the store. GetLatestAsync looks up one category's latest
 * release, and DownloadPackageAsync fetches and digest-checks one package through Net::Downloader.
 * DownloadAllAsync runs all lookups concurrently, joins them and checks every version, then runs
 * all downloads concurrently into a checked directory. Every request goes through the shared
 * HttpClient and BuildGet, which adds the bearer token only where MaySendBearer allows. A separate
 * path reads the store's package public key from a catalog answer, turning every failure except
 * cancellation into a warning line.
 */
#include "Setup.Core/Install/Framework/FrameworkDownloader.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "Setup.Core/Errors/SetupError.h"
#include "Support/Http/HttpStatusException.h"
#include "Setup.Core/Serialization/SetupJsonContext.h"
#include "Support/Cancellation.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;
using Serialization::JsonElement;
namespace fs = std::filesystem;

namespace {
constexpr const char* KeyMember = "storePackagePublicKeyBase64";
// Sent as the variant query value in both the Latest and the Download requests.
constexpr const char* Variant = "obfuscated";

std::string TrimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Every character outside RFC 3986's unreserved set percent-encoded.
std::string EscapeDataString(const std::string& value) {
    // Letters, digits and - . _ ~ are kept, so "1.2 beta" becomes "1.2%20beta". A null result is
    // treated as allocation failure, and the libcurl buffer is released with curl_free after
    // copying.
    char* escaped = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    if (!escaped) throw std::bad_alloc();
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

const Serialization::JsonSerializerOptions& ReaderOptions() {
    // Built once on first use from the generated options, with property names matched
    // case-insensitively. Function-local static initialisation is thread-safe in C++11 and later,
    // which matters because lookups run on several threads.
    static const Serialization::JsonSerializerOptions options = [] {
        Serialization::JsonSerializerOptions o = Serialization::SetupJsonContext::GeneratedSerializerOptions;
        o.PropertyNameCaseInsensitive = true;
        return o;
    }();
    return options;
}

void RequireSafeDownloadDirectory(const std::string& directory) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link is judged as itself, not as its target. A
    // failing lstat raises system_error with errno.
    if (::lstat(directory.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot inspect the download directory '" + directory + "'");
    std::string reason;
    // The checks run in this order and only the first reason found is reported; for example, a
    // world-writable symbolic link is refused as a link.
    if (S_ISLNK(st.st_mode))
        reason = "is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        reason = "is not a directory";
    else if (st.st_mode & S_IWOTH)
        reason = "is writable by other users";
    else if (st.st_uid != ::geteuid())
        reason = "belongs to another user";
    if (!reason.empty())
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           "The framework download directory '" + directory + "' " + reason +
                                               "; nothing is downloaded into it.");
}

// A transfer failure with the store, named by what was being fetched (the
// address alone does not show the category): the same kind of error, the
// original kept as its cause.
template <class Body>
auto NamingFailures(const std::string& what, Body&& body) {
    // Only HTTP transport errors are rewrapped; anything else, such as
    // InstallationAbortedException, passes unchanged. The time-out clause comes first so a
    // time-out stays a time-out. Each rewrap keeps the curl code, the errno and the caught
    // exception as its cause.
    try {
        return body();
    } catch (const Support::Http::HttpTimeoutException& e) {
        throw Support::Http::HttpTimeoutException(what + ": " + e.what(), e.CurlCode(), std::current_exception(),
                                                  e.OsErrno());
    } catch (const Support::Http::HttpRequestException& e) {
        throw Support::Http::HttpRequestException(what + ": " + e.what(), e.CurlCode(), std::current_exception(),
                                                  e.OsErrno());
    }
}

// Waits for every operation, then raises the first failure in start order.
template <class T>
std::vector<T> JoinAll(std::vector<std::future<T>>& started) {
    // Every future is waited for before any get() can throw, so nothing is still running when a
    // failure escapes. get() then runs in start order and rethrows the earliest-started failure,
    // not the earliest to occur.
    for (auto& f : started) f.wait();
    std::vector<T> results;
    results.reserve(started.size());
    for (auto& f : started) results.push_back(f.get());
    return results;
}
}  // namespace

FrameworkDownloader::FrameworkDownloader(const Support::Http::HttpClient& http, std::string bearerToken)
    : http_(http), bearer_(std::move(bearerToken)) {}

Support::Http::HttpRequest FrameworkDownloader::BuildGet(const std::string& url, const std::string& tokenOriginUrl) const {
    Support::Http::HttpRequest request;
    request.Method = "GET";
    request.Url = url;
    request.Headers.emplace_back("User-Agent", UserAgent);
    // A blank token sends no header at all. Otherwise the origin check compares url with
    // tokenOriginUrl, or with url itself when no origin is given.
    if (!Support::Text::IsBlank(bearer_) && Support::Http::MaySendBearer(url, tokenOriginUrl.empty() ? url : tokenOriginUrl))
        request.Headers.emplace_back("Authorization", "Bearer " + bearer_);
    return request;
}

FrameworkReleaseDto FrameworkDownloader::GetLatestAsync(const std::string& storeBaseUrl, const std::string& apiPath,
                                                        FrameworkCategoryKind category,
                                                        std::stop_token cancellation) const {
    const std::string base = TrimTrailingSlashes(storeBaseUrl);
    const std::string name(ToString(category));
    const std::string url = base + apiPath + "?handler=Latest&category=" + name + "&variant=" + Variant;
    // The trimmed base is the token origin, so the bearer is sent only when this URL passes
    // MaySendBearer's check against the base.
    auto request = BuildGet(url, base);
    request.Cancellation = cancellation;
    auto response = http_.Send(request);
    // The status is checked before parsing, so an error page never reaches the JSON reader; the
    // message shows DisplayUrl rather than the raw URL.
    if (!response.IsSuccess())
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           "Framework Latest lookup for category " + name + " failed: HTTP " +
                                               std::to_string(response.Status) + " at " + Support::Http::DisplayUrl(url));
    std::optional<FrameworkEnvelope<FrameworkReleaseDto>> envelope;
    try {
        envelope = Serialization::JsonSerializer::Deserialize<FrameworkEnvelope<FrameworkReleaseDto>>(
            response.Body, ReaderOptions(), "framework release");
    } catch (const std::exception& e) {
        // A parse error becomes FrameworkUnavailable, with the parser's exception kept as the
        // cause.
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           "Framework Latest response for " + name + " was not valid JSON: " + e.what(),
                                           std::current_exception());
    }
    // An envelope that parses but reports failure, or has no Data, is treated like a missing
    // release.
    if (!envelope || !envelope->Success || !envelope->Data)
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           "Framework Latest response for " + name +
                                               " did not include a release payload.");
    return *envelope->Data;
}

void FrameworkDownloader::DownloadPackageAsync(const std::string& storeBaseUrl, const std::string& apiPath,
                                               const FrameworkReleaseDto& release, const std::string& destinationPath,
                                               std::stop_token cancellation) const {
    const std::string base = TrimTrailingSlashes(storeBaseUrl);
    const std::string version = release.Version.value_or("");
    const std::string category = release.Category.value_or("");
    // Version and category come from the store's answer and are percent-encoded here; an absent
    // one becomes an empty value.
    const std::string url = base + apiPath + "?handler=Download&version=" + EscapeDataString(version) +
                            "&category=" + EscapeDataString(category) + "&variant=" + Variant;
    Net::Downloader downloader(http_, bearer_, base);
    if (wait_) downloader.SetWait(wait_);
    // The store declares the package's size: no more is accepted.
    if (release.PackageSizeBytes > 0) downloader.SetMaxBytes(static_cast<std::uint64_t>(release.PackageSizeBytes));
    try {
        // An absent ManifestSha256 is passed as empty text, and the label
        // "<version>-<category>.ovpck" is passed alongside.
        downloader.DownloadAndVerifyAsync(url, destinationPath, release.ManifestSha256.value_or(""),
                                          version + "-" + category + ".ovpck", cancellation);
    } catch (const Errors::PayloadCorruptException& e) {
        // Only a digest failure is translated, to DigestMismatch; every other download failure
        // propagates as thrown.
        throw InstallationAbortedException(SetupErrorCode::DigestMismatch,
                                           "Framework package " + version + "-" + category +
                                               " failed SHA-256 verify: " + e.what(),
                                           std::current_exception());
    }
}

FrameworkDownloader::DownloadMap FrameworkDownloader::DownloadAllAsync(
    const std::string& storeBaseUrl, const std::string& apiPath, const std::vector<FrameworkCategoryKind>& categories,
    const std::string& downloadDirectory, std::stop_token cancellation) const {
    // The directory is created before the check, so a freshly made directory is inspected too,
    // before anything is written into it.
    fs::create_directories(downloadDirectory);
    RequireSafeDownloadDirectory(downloadDirectory);

    // A category listed twice keeps the lookup started last, in the place it
    // was first recorded.
    std::vector<FrameworkCategoryKind> order;
    std::vector<std::future<FrameworkReleaseDto>> lookups;
    std::vector<std::future<FrameworkReleaseDto>> replaced;
    for (auto category : categories) {
        // storeBaseUrl and apiPath are captured by reference. Every started lookup, replaced ones
        // included, is waited for before this function returns, which keeps those references
        // valid.
        auto future = std::async(std::launch::async, [this, &storeBaseUrl, &apiPath, category, cancellation] {
            return NamingFailures("Framework Latest lookup for category " + std::string(ToString(category)),
                                  [&] { return GetLatestAsync(storeBaseUrl, apiPath, category, cancellation); });
        });
        // A linear search keeps first-seen order. Example: [A, B, A] gives order [A, B]; the first
        // A lookup moves to replaced and slot 0 holds the second A lookup.
        size_t at = 0;
        while (at < order.size() && order[at] != category) ++at;
        if (at == order.size()) {
            order.push_back(category);
            lookups.push_back(std::move(future));
        } else {
            replaced.push_back(std::move(lookups[at]));
            lookups[at] = std::move(future);
        }
    }
    // Replaced lookups are only waited for, never read, so their results and failures are dropped.
    for (auto& f : replaced) f.wait();
    // releases[i] matches order[i]. A lookup failure raised here ends the call before any package
    // file is written.
    auto releases = JoinAll(lookups);

    DownloadMap result;
    std::vector<std::future<bool>> downloads;
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& release = releases[i];
        const std::string version = release.Version.value_or("");
        // All versions are checked before any download starts, so one unusable version aborts the
        // whole set with nothing fetched.
        if (!Support::IsSafeSegment(version))
            throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                               "Framework release for category " + std::string(ToString(order[i])) +
                                                   " has a version that cannot name a file: '" + version + "'.");
    }
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& release = releases[i];
        // Example: version "2.1.0" gives "<downloadDirectory>/2.1.0-<category name>.ovpck".
        const std::string path =
            (fs::path(downloadDirectory) / (release.Version.value_or("") + "-" + std::string(ToString(order[i])) + ".ovpck"))
                .string();
        // The map is filled before the downloads finish, but a failing download throws from
        // JoinAll, so a returned map lists only completed downloads.
        result[order[i]] = {release, path};
        const std::string what = "Framework package " + release.Version.value_or("") + "-" + std::string(ToString(order[i])) +
                                 " download";
        downloads.push_back(
            std::async(std::launch::async, [this, &storeBaseUrl, &apiPath, &release, path, what, cancellation] {
                return NamingFailures(what, [&] {
                    DownloadPackageAsync(storeBaseUrl, apiPath, release, path, cancellation);
                    // The dummy true gives the task a value type that JoinAll can collect.
                    return true;
                });
            }));
    }
    JoinAll(downloads);
    return result;
}

std::string FrameworkDownloader::CreateWorkDirectory() {
    // mkdtemp replaces the six X characters in place and creates the directory with mode 0700;
    // pattern then holds the real name.
    std::string pattern = (fs::temp_directory_path() / "orvantis-setup-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "Cannot create a private download directory");
    const std::string directory = (fs::path(pattern) / "framework").string();
    // The inner directory is also made 0700, less any umask bits. An existing name or any other
    // failure raises system_error.
    if (::mkdir(directory.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create '" + directory + "'");
    return directory;
}

std::optional<std::string> FrameworkDownloader::TryGetStorePackagePublicKeyAsync(
    const std::string& storeBaseUrl, const Support::ProgressSink& progress, std::stop_token cancellation) const {
    const std::string base = TrimTrailingSlashes(storeBaseUrl);
    // A base that trims to empty, such as "///", makes no request and reports nothing.
    if (base.empty()) return std::nullopt;
    const std::string url = base + "/api/instance/baseapps";
    const std::string shown = Support::Http::DisplayUrl(url);
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    try {
        // No token origin is given, so the bearer is checked against this URL's own origin.
        auto request = BuildGet(url);
        request.Timeout = KeyLookupTimeout;
        // A redirect answer is left to the status check below instead of being followed.
        request.FollowRedirects = false;
        request.Cancellation = cancellation;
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
    } catch (const Support::Http::HttpTimeoutException&) {
        // Time-outs get their own wording, with the fixed limit in seconds.
        report("[warn] Store package public key lookup timed out after " + std::to_string(KeyLookupTimeout.count()) +
               " s at " + shown + " \xE2\x80\x94 Update:StorePublicKeyBase64 left unset.");
        return std::nullopt;
    } catch (const std::exception& e) {
        // Only the caller's own stop ends the lookup with an error.
        Support::ThrowIfCancellationRequested(cancellation);
        // Any other exception, setup errors included, becomes a warning carrying its message.
        report(std::string("[warn] Store package public key lookup failed (non-fatal): ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> FrameworkDownloader::ReadStorePublicKey(const std::string& json) {
    // Example: {"data":{"storePackagePublicKeyBase64":" abc "}} yields "abc". A blank root member
    // yields none there, and the "data" object is tried next.
    if (Support::Text::IsBlank(json)) return std::nullopt;
    JsonElement root;
    try {
        // Parsed with default options; a parse failure means no key rather than an error.
        root = Serialization::ParseJsonDocument(json, Serialization::JsonSerializerOptions{}, "store catalog");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (root.Type != JsonElement::Kind::Object) return std::nullopt;
    if (auto key = FindStringProperty(root, KeyMember)) return key;
    if (const auto* data = FindObjectProperty(root, "data")) return FindStringProperty(*data, KeyMember);
    return std::nullopt;
}

std::optional<std::string> FrameworkDownloader::FindStringProperty(const JsonElement& object,
                                                                   const std::string& name) {
    // Members are scanned in order and the first string member with a matching name decides. A
    // blank value ends the search with none even if a later duplicate holds text; non-string
    // members of that name are skipped.
    for (const auto& member : object.Members) {
        if (member.Value.Type != JsonElement::Kind::String || !Support::Text::EqualsIgnoreCase(member.Name, name))
            continue;
        std::string value = Support::Text::Trim(member.Value.Text);
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

const JsonElement* FrameworkDownloader::FindObjectProperty(const JsonElement& object, const std::string& name) {
    for (const auto& member : object.Members)
        if (member.Value.Type == JsonElement::Kind::Object && Support::Text::EqualsIgnoreCase(member.Name, name))
            return &member.Value;
    return nullptr;
}

}  // namespace Setup::Core::Install
