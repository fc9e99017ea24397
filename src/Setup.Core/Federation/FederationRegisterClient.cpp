/*
 * Registers this node with a MAIN over HTTP and turns each outcome into a
 * FederationRegisterResult. RegisterAsync checks the request, builds the gate URL with
 * BuildGateUrl, serializes and POSTs the payload, and hands a 2xx body to ParseEnvelope.
 * ParseEnvelope reads the Status, Data, Message and Errors members case-insensitively through
 * FindMember and ReadString. Failures that the code checks for or catches come back through Fail
 * with one shared code and a readable message. ResolveLocalIPv4 separately finds the local IPv4
 * source address the host would use for outbound traffic, or an empty string.
 */
#include "Setup.Core/Federation/FederationRegisterClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Support/Http/HttpClient.h"
#include "Support/Http/HttpStatusException.h"
#include "Setup.Core/Serialization/SetupJsonContext.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace Setup::Core::Federation {

namespace {

using Node = nlohmann::ordered_json;
namespace Text = Support::Text;

// Every failed result carries this one code; only the message tells the failures apart.
constexpr const char* FailureCode = "FEDERATION_REGISTER_FAILED";
// Any routable address serves: a UDP connect only picks the route and the
// source address, it sends nothing.
constexpr const char* OutboundProbeAddress = "8.8.8.8";
constexpr int OutboundProbePort = 65530;

}  // namespace

FederationRegisterResult FederationRegisterClient::Fail(const std::string& message) {
    FederationRegisterResult result;
    result.ErrorCode = FailureCode;
    result.Message = message;
    return result;
}

// Trims, drops trailing slashes and appends RegisterGate unless the URL already ends with it,
// ignoring case, so a URL that already points at the gate is not doubled.
std::string FederationRegisterClient::BuildGateUrl(const std::string& mainUrl) {
    std::string url = Text::Trim(mainUrl);
    while (!url.empty() && url.back() == '/') url.pop_back();
    const std::string gate = RegisterGate;
    if (url.size() >= gate.size() && Text::EqualsIgnoreCase(std::string_view(url).substr(url.size() - gate.size()), gate))
        return url;
    return url + gate;
}

const Node* FederationRegisterClient::FindMember(const Node& element, const std::string& name) {
    return Support::Json::FindMemberIgnoreCase(element, name);
}

std::string FederationRegisterClient::ReadString(const Node& element, const std::string& name) {
    const Node* member = FindMember(element, name);
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

// A non-blank Message wins. Otherwise the string entries of an Errors array are joined, skipping
// non-strings, so Errors ["a", 3, "b"] gives "MAIN refused the registration: a; b". With neither,
// a generic reason is used.
FederationRegisterResult FederationRegisterClient::DescribeRefusal(const Node& envelope) {
    const std::string prefix = "MAIN refused the registration: ";
    if (const Node* message = FindMember(envelope, "Message");
        message && message->is_string() && !Text::IsBlank(message->get<std::string>()))
        return Fail(prefix + message->get<std::string>());
    if (const Node* errors = FindMember(envelope, "Errors"); errors && errors->is_array()) {
        std::vector<std::string> texts;
        for (const auto& e : *errors)
            if (e.is_string()) texts.push_back(e.get<std::string>());
        std::string joined = Text::Join(texts, "; ");
        if (!joined.empty()) return Fail(prefix + joined);
    }
    return Fail("MAIN refused the registration and gave no reason.");
}

// Checks run in order: blank body, JSON parse, object root, explicit Status false, Data object,
// non-blank NodeId; only then is the result a success. A missing or non-boolean Status is not a
// refusal, but a missing Data is.
FederationRegisterResult FederationRegisterClient::ParseEnvelope(const std::string& body) {
    if (Text::IsBlank(body))
        return Fail(
            "MAIN answered 200 with an EMPTY body. That is what an unregistered gate name looks like: the MAIN "
            "instance is running an Application.Service build that does not expose Federation.Register. Update MAIN, "
            "then approve this node manually or re-run setup.");
    static const std::string Bom = "\xEF\xBB\xBF";
    std::string text = body;
    while (Text::StartsWith(text, Bom)) text.erase(0, Bom.size());
    while (Text::EndsWith(text, Bom)) text.erase(text.size() - Bom.size());
    Node root;
    try {
        root = Support::Json::Parse(text);
    } catch (const Node::exception& e) {
        return Fail(std::string("MAIN answered with a body that is not JSON (") + e.what() + ").");
    }
    if (!root.is_object()) return Fail("MAIN answered with a JSON value that is not an envelope object.");
    if (const Node* status = FindMember(root, "Status"); status && status->is_boolean() && !status->get<bool>())
        return DescribeRefusal(root);
    const Node* data = FindMember(root, "Data");
    if (!data || !data->is_object()) return DescribeRefusal(root);
    const std::string nodeId = ReadString(*data, "NodeId");
    if (Text::IsBlank(nodeId)) return Fail("MAIN accepted the call but returned no NodeId.");
    FederationRegisterResult result;
    result.Success = true;
    result.NodeId = nodeId;
    // Data.Status is optional; a missing, non-string or blank value becomes "Pending".
    const std::string status = ReadString(*data, "Status");
    result.Status = Text::IsBlank(status) ? "Pending" : status;
    return result;
}

FederationRegisterResult FederationRegisterClient::RegisterAsync(const std::string& mainUrl,
                                                                 const FederationRegisterRequest* request,
                                                                 const Support::ProgressSink& progress,
                                                                 std::stop_token cancellation) {
    // These input checks need no network, so a missing payload or a blank fingerprint or base URL
    // fails before anything is sent.
    if (Text::IsBlank(mainUrl)) return Fail("no MAIN service URL was supplied.");
    if (!request) return Fail("no registration payload was supplied.");
    if (Text::IsBlank(request->NodeFingerprint.value_or("")))
        return Fail("the node fingerprint is empty — MAIN would not be able to de-duplicate this node.");
    if (Text::IsBlank(request->BaseUrl.value_or("")))
        return Fail("the node base URL is empty — MAIN would have no address to call back on.");

    const std::string gateUrl = BuildGateUrl(mainUrl);
    std::string json;
    try {
        json = Serialization::SetupJsonContext::Default.FederationRegisterRequest().Serialize(*request);
    } catch (const std::exception& e) {
        return Fail(std::string("the registration payload could not be serialized: ") + e.what());
    }
    if (progress) progress("[federation] registering with MAIN → " + Support::Http::DisplayUrl(gateUrl));

    // Computed before the try so the timeout message can quote it; duration_cast truncates, so a
    // 2500 ms timeout reads "2 s".
    const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
    try {
        // A stop requested before sending returns without contacting MAIN. The token also goes
        // into the request, and a request exception raised after a stop is reported as
        // cancellation, not as a network fault.
        if (cancellation.stop_requested()) return Fail("the install was cancelled while registering.");
        Support::Http::HttpClientSettings settings;
        settings.Timeout = timeout_;
        Support::Http::HttpClient client(settings);
        Support::Http::HttpRequest post;
        post.Method = "POST";
        post.Url = gateUrl;
        post.Body = std::move(json);
        post.ContentType = "application/json";
        post.Cancellation = cancellation;
        Support::Http::HttpResponse response = client.Send(post);
        // For a non-2xx answer the body is not read. The server's reason phrase is used, or the
        // standard phrase for the status when the server sent none.
        if (!response.IsSuccess()) {
            std::string reason = response.ReasonPhrase.empty() ? Support::Http::StandardReasonPhrase(response.Status) : response.ReasonPhrase;
            return Fail("MAIN answered HTTP " + std::to_string(response.Status) + " " + reason + ".");
        }
        return ParseEnvelope(response.Body);
    } catch (const Support::Http::HttpRequestException& e) {
        if (cancellation.stop_requested()) return Fail("the install was cancelled while registering.");
        // A timeout is told apart from other request failures by its dynamic type inside this
        // handler, so it gets the port hint while others get the exception text.
        if (dynamic_cast<const Support::Http::HttpTimeoutException*>(&e))
            return Fail("MAIN did not answer within " + std::to_string(seconds) +
                        " s. Is the management port open on that machine?");
        return Fail(std::string("MAIN could not be reached: ") + e.what());
    } catch (const std::exception& e) {
        return Fail(std::string("unexpected error while registering: ") + e.what());
    }
}

// Uses the fixed probe target in the anonymous namespace; the overload below does the work.
std::string FederationRegisterClient::ResolveLocalIPv4() {
    return ResolveLocalIPv4(OutboundProbeAddress, OutboundProbePort);
}

// A UDP connect sends no packet, and getsockname then reports the source address the kernel chose
// for that route. A socket, address-parse, connect or getsockname failure, or a non-IPv4 family,
// leaves answer empty. Once the socket is open, it is closed on every path.
std::string FederationRegisterClient::ResolveLocalIPv4(const std::string& targetIpv4, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string answer;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, targetIpv4.c_str(), &target.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        // The family check guards the cast to sockaddr_in below.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {0};
            const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) answer = text;
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace Setup::Core::Federation
