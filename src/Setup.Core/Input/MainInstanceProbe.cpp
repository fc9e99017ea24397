/*
 * Confirms a MAIN URL in up to three HTTP requests: an identity POST to the URL; then, when that
 * gives no verdict, a whoami GET whose product match and service URL allow one identity POST to
 * that service URL. AskIdentity sorts each answer into accepted, refused, unusable or silent, and
 * AskWhoAmI keeps what it learned before any failure. Probe combines the two into a
 * MainProbeResult, built only through Accept or Fail. Each request gets a fresh client with the
 * probe's timeout, so nothing carries over between calls.
 */
#include "Setup.Core/Input/MainInstanceProbe.h"

#include <cstdint>
#include <limits>

#include "Support/Json.h"
#include "Support/Text.h"

namespace Setup::Core::Input {

namespace {

using Node = nlohmann::ordered_json;
namespace Text = Support::Text;

// Compared without regard to letter case, against the identity's Product and against whoami's
// product.
constexpr const char* ProductName = "orvantis";
constexpr const char* MainRole = "main";
constexpr const char* IdentityGate = "/gate/runtimeservice/Federation.Identity";
constexpr const char* WhoAmIPath = "/federation/whoami";

std::string TrimTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// How a URL appears in a message: without its user information.
std::string Shown(const std::string& url) { return Support::Http::DisplayUrl(url); }

// A member that is missing, null or not a string reads as an empty string.
std::string StringMember(const Node& element, const std::string& name) {
    const Node* member = MainInstanceProbe::TryGetMember(element, name);
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

// Reads an integer that fits in 32 bits; anything else (missing, fractional, text, or out of range
// such as 3000000000) reads as 0. The library stores non-negative JSON integers as unsigned, hence
// two branches: -5 takes the signed one, 7 the unsigned one.
int Int32Member(const Node& element, const std::string& name) {
    const Node* member = MainInstanceProbe::TryGetMember(element, name);
    if (!member) return 0;
    if (member->is_number_integer() && !member->is_number_unsigned()) {
        auto v = member->get<std::int64_t>();
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            return static_cast<int>(v);
    } else if (member->is_number_unsigned()) {
        auto v = member->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<int>(v);
    }
    return 0;
}

// Only a web address may replace the MAIN URL the operator gave.
bool IsHttpUrl(const std::string& url) {
    for (const char* scheme : {"http://", "https://"})
        if (Text::StartsWithIgnoreCase(url, scheme) && url.size() > std::string(scheme).size()) return true;
    return false;
}

}  // namespace

MainInstanceProbe::MainInstanceProbe(std::optional<std::chrono::milliseconds> timeout)
    : timeout_(timeout.value_or(DefaultTimeout)) {}

std::unique_ptr<Support::Http::HttpClient> MainInstanceProbe::CreateClient() const {
    Support::Http::HttpClientSettings settings;
    settings.Timeout = timeout_;
    return std::make_unique<Support::Http::HttpClient>(settings);
}

const Node* MainInstanceProbe::TryGetMember(const Node& element, const std::string& name) {
    return Support::Json::FindMemberIgnoreCase(element, name);
}

FederationIdentityResponse MainInstanceProbe::ReadIdentity(const Node& element) {
    FederationIdentityResponse identity;
    // Server text: cleaned before it can enter any message.
    auto clean = [](std::optional<std::string> v) {
        if (v) v = Text::EscapeControl(*v);
        return v;
    };
    identity.Product = clean(StringMember(element, "Product"));
    identity.Role = clean(StringMember(element, "Role"));
    identity.InstanceName = StringMember(element, "InstanceName");
    identity.InstanceId = StringMember(element, "InstanceId");
    identity.FrameworkVersion = StringMember(element, "FrameworkVersion");
    identity.ApiVersion = Int32Member(element, "ApiVersion");
    identity.ManagementUiPort = Int32Member(element, "ManagementUiPort");
    return identity;
}

std::string MainInstanceProbe::ReadBody(const Support::Http::HttpResponse& response) {
    const std::string& body = response.Body;
    // A leading UTF-8 byte order mark is dropped before parsing; a body shorter than three bytes
    // comes back unchanged.
    if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) return body.substr(3);
    return body;
}

MainInstanceProbe::IdentityOutcome MainInstanceProbe::AskIdentity(const std::string& url) const {
    IdentityOutcome outcome;
    std::string body;
    try {
        auto client = CreateClient();
        // The body and its content type, no other header.
        Support::Http::HttpRequest request;
        request.Method = "POST";
        request.Url = TrimTrailingSlashes(url) + IdentityGate;
        request.Body = "{}";
        request.ContentType = "application/json";
        request.OmitHeaders = {"Accept"};
        body = ReadBody(client->Send(request));
    } catch (const std::exception& e) {
        outcome.Kind = IdentityOutcome::NoAnswer;
        outcome.Message = e.what();
        return outcome;
    }
    // A blank body is an answer that identifies nothing; NoUsableAnswer lets Probe go on to ask
    // whoami.
    if (Text::IsBlank(body)) {
        outcome.Kind = IdentityOutcome::NoUsableAnswer;
        outcome.Message = "the Federation.Identity gate returned an empty body";
        return outcome;
    }
    Node root;
    try {
        root = Support::Json::Parse(body);
    } catch (const Node::exception&) {
        outcome.Kind = IdentityOutcome::NoUsableAnswer;
        // The parser's own wording means nothing to an operator.
        outcome.Message = "the Federation.Identity answer was not readable JSON";
        return outcome;
    }
    // The identity may sit in an object "Data" member or be the root itself; an array or scalar
    // root ends as NoUsableAnswer. "Data" is matched with exact case, unlike the members read
    // through TryGetMember.
    const Node* identity = &root;
    if (root.is_object()) {
        auto data = root.find("Data");
        if (data != root.end() && data->is_object()) identity = &*data;
    }
    if (!identity->is_object()) {
        outcome.Kind = IdentityOutcome::NoUsableAnswer;
        outcome.Message = "the Federation.Identity gate returned no identity object";
        return outcome;
    }
    outcome.Identity = ReadIdentity(*identity);
    const std::string product = outcome.Identity.Product.value_or("");
    const std::string role = outcome.Identity.Role.value_or("");
    // The product is checked before the role, so a foreign product is refused even when its role
    // reads "main"; a missing Product compares as "".
    if (!Text::EqualsIgnoreCase(product, ProductName)) {
        outcome.Kind = IdentityOutcome::Refused;
        outcome.Code = "MAIN_URL_NOT_ORVANTIS";
        outcome.Message = "'" + Shown(url) + "' identifies itself as product '" + product + "', not '" + ProductName + "'.";
        return outcome;
    }
    if (!Text::EqualsIgnoreCase(role, MainRole)) {
        outcome.Kind = IdentityOutcome::Refused;
        outcome.Code = "MAIN_URL_NOT_MAIN";
        outcome.Message = "'" + Shown(url) + "' is a Orvantis instance but its role is '" + role + "', not '" + MainRole +
                          "'. A secondary installation must point at the MAIN instance.";
        return outcome;
    }
    outcome.Kind = IdentityOutcome::Accepted;
    return outcome;
}

MainInstanceProbe::DiscoveryOutcome MainInstanceProbe::AskWhoAmI(const std::string& url) const {
    DiscoveryOutcome outcome;
    try {
        auto client = CreateClient();
        auto response = client->Get(TrimTrailingSlashes(url) + WhoAmIPath);
        // Set once the GET returns, before the body is examined, so a body that is empty, not JSON
        // or not an object still counts as an answer, just without a product match.
        outcome.Answered = true;
        std::string body = ReadBody(response);
        if (body.empty()) return outcome;
        Node root = Support::Json::Parse(body);
        if (!root.is_object()) return outcome;
        if (const Node* product = TryGetMember(root, "product"); product && product->is_string())
            outcome.ProductMatched = Text::EqualsIgnoreCase(product->get<std::string>(), ProductName);
        if (const Node* serviceUrl = TryGetMember(root, "serviceUrl"); serviceUrl && serviceUrl->is_string())
            outcome.ServiceUrl = serviceUrl->get<std::string>();
    } catch (const std::exception&) {
        // What was learned before the failure stands.
    }
    return outcome;
}

// Url is the address that was confirmed: the service URL when discovery led there.
MainProbeResult MainInstanceProbe::Accept(const IdentityOutcome& outcome, const std::string& url) {
    MainProbeResult result;
    result.Success = true;
    result.Url = url;
    result.Role = outcome.Identity.Role.value_or("");
    result.InstanceName = outcome.Identity.InstanceName.value_or("");
    result.FrameworkVersion = outcome.Identity.FrameworkVersion.value_or("");
    result.ApiVersion = outcome.Identity.ApiVersion;
    result.Identity = outcome.Identity;
    return result;
}

MainProbeResult MainInstanceProbe::Fail(const std::string& code, const std::string& message) {
    MainProbeResult result;
    result.ErrorCode = code;
    result.Message = message;
    return result;
}

MainProbeResult MainInstanceProbe::Probe(const std::string& url) {
    if (Text::IsBlank(url)) return Fail("MAIN_URL_INVALID", "No MAIN instance URL was supplied.");

    const IdentityOutcome first = AskIdentity(url);
    if (first.Kind == IdentityOutcome::Accepted) return Accept(first, url);
    // A refusal is final; that host is not asked whoami.
    if (first.Kind == IdentityOutcome::Refused) return Fail(first.Code, first.Message);

    const DiscoveryOutcome discovery = AskWhoAmI(url);
    // Discovery is followed only when whoami answered, named the expected product and gave a
    // non-blank serviceUrl, and only once: the second identity answer never leads to another
    // whoami.
    if (discovery.Answered && discovery.ProductMatched && !Text::IsBlank(discovery.ServiceUrl)) {
        const std::string& serviceUrl = discovery.ServiceUrl;
        std::string why;
        if (IsHttpUrl(serviceUrl)) {
            const IdentityOutcome second = AskIdentity(serviceUrl);
            if (second.Kind == IdentityOutcome::Accepted) return Accept(second, serviceUrl);
            if (second.Kind == IdentityOutcome::Refused) return Fail(second.Code, second.Message);
            // An unusable or silent service URL puts its own reason into the message below; the
            // checks on the first URL are not reached.
            why = second.Message;
        } else {
            // Never follow an answer to anything but a web address.
            why = "the address does not use http or https";
        }
        return Fail("MAIN_URL_NOT_ORVANTIS", "'" + Shown(url) + "' reports its service URL as '" + Shown(serviceUrl) +
                                                 "', but that address did not answer the Federation.Identity gate (" +
                                                 why + ").");
    }
    // Any HTTP answer here (an unusable identity reply, or a returned whoami) means something
    // listens but is not the expected host. Only when both requests failed outright is the URL
    // unreachable.
    if (first.Kind == IdentityOutcome::NoUsableAnswer || discovery.Answered)
        return Fail("MAIN_URL_NOT_ORVANTIS",
                    "'" + Shown(url) +
                        "' answered over HTTP but is not a Orvantis instance: the Federation.Identity gate returned "
                        "nothing and " +
                        std::string(WhoAmIPath) + " did not identify a Orvantis host (" + first.Message + ").");
    return Fail("MAIN_URL_UNREACHABLE", "'" + Shown(url) + "' did not answer (" + first.Message + ").");
}

}  // namespace Setup::Core::Input
