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

HttpStatusException::HttpStatusException(const HttpResponse& response, const std::string& method,
                                         const std::string& url)
    : HttpRequestException(Describe(response, method, url), CURLE_HTTP_RETURNED_ERROR), status_(response.Status) {}

void HttpStatusException::EnsureSuccess(const HttpResponse& response, const std::string& method,
                                        const std::string& url) {
    if (!response.IsSuccess()) throw HttpStatusException(response, method, url);
}

bool MaySendBearer(const std::string& url, const std::string& tokenOriginUrl) {
    auto target = OriginOf(url);
    auto own = OriginOf(tokenOriginUrl);
    if (!target || !own || !(*target == *own)) return false;
    auto parts = Support::Url::Parse(url);
    if (!parts) return false;
    return target->Scheme == "https" || (target->Scheme == "http" && Support::Url::IsLoopbackHost(parts->Host));
}

}  // namespace Support::Http
