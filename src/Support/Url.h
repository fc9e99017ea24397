#pragma once
// Small URL text helpers for policy checks; no name resolution. (Messages
// show URLs through Setup::Core::Http::DisplayUrl.)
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

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace Support::Url
