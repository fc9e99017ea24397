#pragma once
// Checks, while the install inputs are resolved, that a URL given for the
// MAIN of a secondary installation really is an Orvantis instance in the
// MAIN role. When the URL points at a front end (the management UI) that
// only knows where the MAIN's service lives, the service address it names
// is asked in its place and becomes the confirmed URL.
//
// The probe never throws for network or protocol problems: they come back as
// a failed result with an upper-case code and a sentence for the operator.
// Messages show URLs without their user information.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Setup.Core/Serialization/Records/FederationRecords.h"
#include "Support/Http/HttpClient.h"

namespace Setup::Core::Input {

using Federation::FederationIdentityResponse;

struct MainProbeResult {
    bool Success = false;
    // The URL that was asked, or the service URL that the MAIN named.
    std::string Url;
    std::string Role;
    std::string InstanceName;
    std::string FrameworkVersion;
    int ApiVersion = 0;
    std::optional<FederationIdentityResponse> Identity;
    // "MAIN_URL_INVALID", "MAIN_URL_UNREACHABLE", "MAIN_URL_NOT_ORVANTIS" or
    // "MAIN_URL_NOT_MAIN" on failure; empty on success.
    std::string ErrorCode;
    std::string Message;
};

class IMainInstanceProbe {
public:
    virtual ~IMainInstanceProbe() = default;
    virtual MainProbeResult Probe(const std::string& url) = 0;
};

class MainInstanceProbe : public IMainInstanceProbe {
public:
    static constexpr std::chrono::milliseconds DefaultTimeout{std::chrono::seconds(5)};

    // The outcome of one identity question.
    struct IdentityOutcome {
        enum : int { Accepted = 0, Refused = 1, NoUsableAnswer = 2, NoAnswer = 3 };
        FederationIdentityResponse Identity;
        std::string Code;
        std::string Message;
        int Kind = NoAnswer;
    };

    // The outcome of the discovery question.
    struct DiscoveryOutcome {
        bool Answered = false;
        bool ProductMatched = false;
        std::string ServiceUrl;
    };

    // The time-out applies to each HTTP request.
    explicit MainInstanceProbe(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    MainProbeResult Probe(const std::string& url) override;

    std::chrono::milliseconds Timeout() const { return timeout_; }

    // The identity object's members, looked up by name ignoring case.
    static FederationIdentityResponse ReadIdentity(const nlohmann::ordered_json& element);
    // The first property of an object whose name matches ignoring case.
    static const nlohmann::ordered_json* TryGetMember(const nlohmann::ordered_json& element, const std::string& name);

private:
    IdentityOutcome AskIdentity(const std::string& url) const;
    DiscoveryOutcome AskWhoAmI(const std::string& url) const;
    static std::string ReadBody(const Support::Http::HttpResponse& response);
    static MainProbeResult Accept(const IdentityOutcome& outcome, const std::string& url);
    static MainProbeResult Fail(const std::string& code, const std::string& message);
    std::unique_ptr<Support::Http::HttpClient> CreateClient() const;

    std::chrono::milliseconds timeout_;
};

}  // namespace Setup::Core::Input
