#pragma once
// The one HTTP client of this program: a thin layer over libcurl. Proxy
// variables (http_proxy, https_proxy, no_proxy, ...) act as libcurl reads
// them; HTTP/2 is used where a TLS server offers it. One client may serve
// concurrent requests once it is configured.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/Error.h"

namespace Support::Http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request that got no HTTP answer: connection refused, TLS refused (a
// wrong pin included), name not resolved, time-out, or a body callback that
// gave up. CurlCode is libcurl's result code (e.g. 90 for a pin mismatch).
class HttpRequestException : public Support::ChainedError {
public:
    HttpRequestException(const std::string& message, int curlCode, std::exception_ptr inner = nullptr,
                         int osErrno = 0)
        : ChainedError(message, std::move(inner)), curlCode_(curlCode), osErrno_(osErrno) {}
    int CurlCode() const noexcept { return curlCode_; }
    // The socket error (errno) behind a failed connect, send or receive; 0
    // when the failure was not a socket error.
    int OsErrno() const noexcept { return osErrno_; }
    bool IsPinMismatch() const noexcept;

private:
    int curlCode_;
    int osErrno_;
};

// The time limit of a request passed before its answer was complete (or, for
// a streamed body, before the response headers arrived).
class HttpTimeoutException : public HttpRequestException {
public:
    using HttpRequestException::HttpRequestException;
};

struct HttpResponse {
    long Status = 0;
    // The reason phrase of the status line as sent (empty over HTTP/2).
    std::string ReasonPhrase;
    // Headers of the final answer in arrival order, names as sent.
    HeaderList Headers;
    // The body, unless it was streamed to the request's callback.
    std::string Body;
    // 2 for HTTP/2, 1 for HTTP/1.x.
    int HttpMajorVersion = 0;

    bool IsSuccess() const { return Status >= 200 && Status <= 299; }
    // The last header of that name, compared without ASCII case.
    std::optional<std::string> Header(std::string_view name) const;
    // The raw "Retry-After" value, when present.
    std::optional<std::string> RetryAfter() const { return Header("Retry-After"); }
    // "Retry-After" as a wait: seconds as given, or an HTTP date minus now
    // (negative for a date in the past). None when absent or unreadable.
    std::optional<std::chrono::seconds> RetryAfterDelay(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

struct HttpRequest {
    std::string Method = "GET";
    std::string Url;
    HeaderList Headers;
    // Headers libcurl would send by itself ("Accept") that this request
    // leaves out.
    std::vector<std::string> OmitHeaders;
    std::optional<std::string> Body;
    std::string ContentType;  // sent with a body; "application/json" for JSON helpers
    // Bytes from First to Last inclusive; no Last means to the end.
    std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> Range;
    // Overrides the client's time-out for this request.
    std::optional<std::chrono::milliseconds> Timeout;
    // A stop request aborts the transfer with HttpRequestException.
    std::stop_token Cancellation;
    // False: a redirect answer is returned as it is, not followed. At most 5
    // redirects are followed, never from https to http; a redirect to another
    // origin stops the request when the client is pinned or the request has a
    // body (it is never sent elsewhere).
    bool FollowRedirects = true;
    // The most of a body kept in memory (not for a streamed body).
    std::size_t MaxBodyBytes = std::size_t{16} << 20;
    // When set, the body of a 2xx answer is handed over in pieces instead of
    // being kept (the answer's status and headers come with each piece);
    // returning false aborts the request with HttpRequestException. Bodies
    // of other answers are kept in HttpResponse::Body as usual. For a
    // streamed request the time-out covers the wait for the response headers.
    // The pieces come in order and one at a time, possibly on another thread
    // than the caller's, and all of them before Send returns; what arrived
    // before a failed transfer is handed over too.
    std::function<bool(const HttpResponse& head, std::string_view piece)> OnBody;
};

struct HttpClientSettings {
    std::chrono::milliseconds Timeout{std::chrono::seconds(100)};
    // SHA-256 digests (32 bytes each) of accepted server SubjectPublicKeyInfo
    // structures. When any is given, a TLS server is accepted only when its
    // key matches one of them; chain and host-name checks are not made.
    std::vector<std::vector<std::uint8_t>> PinnedSpkiSha256;
    // A PEM file of trusted certificate authorities in place of the system's.
    std::string CaFile;
    // Hosts reached without the proxy variables' proxy (libcurl's no-proxy
    // list, e.g. "127.0.0.1"), in addition to no_proxy.
    std::string NoProxy;
};

// The address without user information, query or fragment: the form in
// which a URL may appear in messages, logs and progress lines.
std::string DisplayUrl(const std::string& url);

class HttpClient {
public:
    explicit HttpClient(HttpClientSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Configuration; not to be changed while requests are running.
    void SetTimeout(std::chrono::milliseconds timeout) { settings_.Timeout = timeout; }
    std::chrono::milliseconds Timeout() const { return settings_.Timeout; }
    // Sent with every request (a request's own header of the same name wins).
    void SetDefaultHeader(const std::string& name, const std::string& value);
    // "Authorization: Bearer <token>" with every request; empty clears it. It
    // is not sent on to another host after a redirect.
    void SetBearerToken(std::string token) { bearer_ = std::move(token); }
    const HttpClientSettings& Settings() const { return settings_; }
    bool IsPinned() const { return !settings_.PinnedSpkiSha256.empty(); }

    // Throws HttpRequestException (or HttpTimeoutException) when no answer
    // arrived; any HTTP status is an answer.
    HttpResponse Send(const HttpRequest& request) const;
    HttpResponse Get(const std::string& url, HeaderList headers = {}) const;
    HttpResponse GetRange(const std::string& url, std::uint64_t first, std::optional<std::uint64_t> last = {},
                          HeaderList headers = {}) const;
    HttpResponse PostJson(const std::string& url, std::string json, HeaderList headers = {}) const;
    HttpResponse PutJson(const std::string& url, std::string json, HeaderList headers = {}) const;

    // "sha256//<base64>;..." as libcurl's pinned-key setting wants it.
    static std::string PinnedKeySetting(const std::vector<std::vector<std::uint8_t>>& pins);

private:
    struct Pool;
    HttpClientSettings settings_;
    HeaderList defaultHeaders_;
    std::string bearer_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace Support::Http
