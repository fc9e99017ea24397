#pragma once
// The unsuccessful-status error: an answer arrived, but its status is outside
// 200-299. It is a request failure like a refused connection, so the offline
// fallback treats a store that answers with an error like one that is down.
#include <string>

#include "Support/Http/HttpClient.h"

namespace Support::Http {

class HttpStatusException : public HttpRequestException {
public:
    // "Response status code does not indicate success: 503 (Service
    // Unavailable) at GET https://host/path" (the URL as DisplayUrl shows it).
    HttpStatusException(const HttpResponse& response, const std::string& method, const std::string& url);
    long Status() const noexcept { return status_; }

    // Throws HttpStatusException unless the response's status is 2xx.
    static void EnsureSuccess(const HttpResponse& response, const std::string& method, const std::string& url);

private:
    long status_;
};

// Whether a bearer token that belongs to tokenOriginUrl may be sent with a
// request to url: same scheme, host and port, and either HTTPS or plain HTTP
// to a loopback host. (After a redirect to another origin libcurl drops the
// Authorization header itself.)
bool MaySendBearer(const std::string& url, const std::string& tokenOriginUrl);

// The standard reason phrase of a status ("Service Unavailable"), empty for
// one it does not know; for answers that carry none (HTTP/2).
std::string StandardReasonPhrase(long status);

}  // namespace Support::Http
