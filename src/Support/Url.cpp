/*
 * Two URL readers: CurlUrl owns a libcurl URL handle, frees it when destroyed, and parses, reads
 * parts and resolves references through it; Parse splits scheme, host and the remainder by plain
 * string searches. IsLoopbackHost tests a bare host name or address.
 */
#include "Support/Url.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <cstring>

#include "Support/Text.h"

namespace Support::Url {

std::optional<CurlUrl> CurlUrl::Parse(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch parse too; on failure the handle
    // is freed here, on success the new object owns it.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        curl_url_cleanup(handle);
        return std::nullopt;
    }
    return CurlUrl(handle);
}

CurlUrl::CurlUrl(CurlUrl&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

CurlUrl::~CurlUrl() {
    if (handle_) curl_url_cleanup(static_cast<CURLU*>(handle_));
}

std::optional<std::string> CurlUrl::Get(int part, unsigned flags) const {
    char* text = nullptr;
    if (curl_url_get(static_cast<CURLU*>(handle_), static_cast<CURLUPart>(part), &text, flags) != CURLUE_OK || !text)
        return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}
std::optional<std::string> CurlUrl::Resolve(const std::string& reference) const {
    CURLU* copy = curl_url_dup(static_cast<CURLU*>(handle_));
    if (!copy) return std::nullopt;
    CurlUrl resolved(copy);
    if (curl_url_set(copy, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return resolved.Get(CURLUPART_URL);
}

namespace {
struct Authority {
    size_t Start = 0;  // first character after "://"
    size_t End = 0;    // first of "/?#" after it, or the end
};

std::optional<Authority> FindAuthority(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    Authority a;
    a.Start = scheme + 3;
    a.End = url.find_first_of("/?#", a.Start);
    if (a.End == std::string_view::npos) a.End = url.size();
    return a;
}
}  // namespace

std::optional<UrlParts> Parse(std::string_view url) {
    auto a = FindAuthority(url);
    if (!a) return std::nullopt;
    std::string_view authority = url.substr(a->Start, a->End - a->Start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    UrlParts parts;
    parts.Scheme = Text::ToLowerAscii(url.substr(0, a->Start - 3));
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 literal loses its brackets and whatever follows ']' becomes the port text;
    // an unclosed bracket fails the parse.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    parts.Host = Text::ToLowerAscii(host);
    parts.Rest = std::string(port) + std::string(url.substr(a->End));
    return parts;
}

bool IsLoopbackHost(std::string_view host) {
    std::string h = Text::ToLowerAscii(host);
    if (h == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

}  // namespace Support::Url
