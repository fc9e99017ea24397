#pragma once
// Registers a finished secondary node with its MAIN over the MAIN's
// federation gate, and tells the local IPv4 address under which this host
// reaches the outside.
//
// RegisterAsync blocks until the MAIN answered, the time-out passed or the
// caller's stop token was triggered. It never throws for network, protocol
// or refusal problems: every failure is a result with the code
// "FEDERATION_REGISTER_FAILED" and a sentence for the operator. URLs appear
// in messages and progress lines without their user information.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "Setup.Core/Serialization/Records/FederationRecords.h"
#include "Support/Progress.h"

namespace Setup::Core::Federation {

struct FederationRegisterResult {
    bool Success = false;
    std::string NodeId;
    // The node's status at the MAIN; "Pending" when the MAIN named none.
    std::string Status;
    std::string ErrorCode;
    std::string Message;
};

class FederationRegisterClient {
public:
    static constexpr std::chrono::milliseconds DefaultTimeout{std::chrono::seconds(30)};
    static constexpr const char* RegisterGate = "/gate/runtimeservice/Federation.Register";

    FederationRegisterClient() = default;
    // A shorter time-out for tests.
    explicit FederationRegisterClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    // request may be null ("no registration payload was supplied.").
    FederationRegisterResult RegisterAsync(const std::string& mainUrl, const FederationRegisterRequest* request,
                                           const Support::ProgressSink& progress, std::stop_token cancellation = {});

    // The local IPv4 address (dotted) of outbound traffic, or "" when it
    // cannot be learned. No packet is sent.
    static std::string ResolveLocalIPv4();
    // The same question towards a given IPv4 address (tests use loopback).
    static std::string ResolveLocalIPv4(const std::string& targetIpv4, int port);

    // The MAIN URL trimmed, without trailing '/', with the gate path appended
    // unless it already ends with it.
    static std::string BuildGateUrl(const std::string& mainUrl);
    // Reads the gate's answer envelope.
    static FederationRegisterResult ParseEnvelope(const std::string& body);

private:
    static FederationRegisterResult DescribeRefusal(const nlohmann::ordered_json& envelope);
    static const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& element, const std::string& name);
    static std::string ReadString(const nlohmann::ordered_json& element, const std::string& name);
    static FederationRegisterResult Fail(const std::string& message);

    std::chrono::milliseconds timeout_ = DefaultTimeout;
};

}  // namespace Setup::Core::Federation
