#pragma once
// Small URL text helpers for policy checks; no name resolution. (Messages
// show URLs through Support::Http::DisplayUrl.)
#include <optional>
#include <string>
#include <string_view>

namespace Support::Url {

struct UrlParts {
    std::string Scheme;  // lower case
    std::string Host;    // lower case, without the brackets of an IPv6 literal
    std::string Rest;    // ":port/path?query#fragment" as given
};

// "scheme://[userinfo@]host..." split up; none without "://" or a host.
std::optional<UrlParts> Parse(std::string_view url);

// An absolute URL as libcurl's URL parser reads it (any scheme accepted).
class CurlUrl {
public:
    // None when the text is not an absolute URL.
    static std::optional<CurlUrl> Parse(const std::string& url);
    CurlUrl(CurlUrl&& other) noexcept;
    CurlUrl& operator=(CurlUrl&&) = delete;
    ~CurlUrl();
    // One part (CURLUPART_HOST, CURLUPART_PORT, …) with libcurl's get flags;
    // none when the URL has no such part.
    std::optional<std::string> Get(int part, unsigned flags = 0) const;
    // A reference (absolute, or relative like a "Location" header) resolved
    // against this URL; none when it cannot be.
    std::optional<std::string> Resolve(const std::string& reference) const;

private:
    explicit CurlUrl(void* handle) : handle_(handle) {}
    void* handle_;
};

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace Support::Url
