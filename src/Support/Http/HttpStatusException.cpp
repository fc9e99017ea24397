/*
 * Turns an answer whose status is outside 200-299 into an exception, gives standard reason
 * phrases, and decides whether a bearer token may go with a request by comparing parsed origins.
 * Both the exception text and the origin check read URLs through the libcurl-based URL helpers.
 */
#include "Support/Http/HttpStatusException.h"

#include <curl/curl.h>

#include "Support/Text.h"
#include "Support/Url.h"

namespace Support::Http {

namespace {
std::string Describe(const HttpResponse& response, const std::string& method, const std::string& url) {
    std::string text = "Response status code does not indicate success: " + std::to_string(response.Status);
    if (!response.ReasonPhrase.empty()) text += " (" + response.ReasonPhrase + ")";
    return text + " at " + method + " " + DisplayUrl(url) + ".";
}

struct Origin {
    std::string Scheme, Host, Port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const std::string& url) {
    auto parsed = Support::Url::CurlUrl::Parse(url);
    if (!parsed) return std::nullopt;
    auto scheme = parsed->Get(CURLUPART_SCHEME);
    auto host = parsed->Get(CURLUPART_HOST);
    auto port = parsed->Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{Support::Text::ToLowerAscii(*scheme), Support::Text::ToLowerAscii(*host), *port};
}
}  // namespace

// The code CURLE_HTTP_RETURNED_ERROR marks the failure for handlers that catch
// HttpRequestException, even though the transfer itself completed.
HttpStatusException::HttpStatusException(const HttpResponse& response, const std::string& method,
                                         const std::string& url)
    : HttpRequestException(Describe(response, method, url), CURLE_HTTP_RETURNED_ERROR), status_(response.Status) {}

void HttpStatusException::EnsureSuccess(const HttpResponse& response, const std::string& method,
                                        const std::string& url) {
    if (!response.IsSuccess()) throw HttpStatusException(response, method, url);
}

std::string StandardReasonPhrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Returns false when either URL cannot be parsed; plain http counts only for a host that
// IsLoopbackHost accepts.
bool MaySendBearer(const std::string& url, const std::string& tokenOriginUrl) {
    auto target = OriginOf(url);
    auto own = OriginOf(tokenOriginUrl);
    if (!target || !own || !(*target == *own)) return false;
    auto parts = Support::Url::Parse(url);
    if (!parts) return false;
    return target->Scheme == "https" || (target->Scheme == "http" && Support::Url::IsLoopbackHost(parts->Host));
}

}  // namespace Support::Http
