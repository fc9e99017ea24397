#pragma once
// A stand-in for a MAIN instance's federation gate on a loopback port:
//   POST /gate/runtimeservice/Federation.Identity   the identity envelope
//   GET  /federation/whoami                         product and service URL
//   POST /gate/runtimeservice/Federation.Register   the registration envelope
//   POST /gate/runtimeservice/Federation.Deregister the chosen status, empty body
// Presets give a good MAIN, an Orvantis instance that is not a MAIN, a MAIN
// that refuses registrations, one that never answers in time, and a
// management-UI front end that only points at the MAIN's service address.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/LoopbackHttpServer.h"

namespace Setup::Tests {

struct FakeMainOptions {
    // Identity answer.
    bool AnswersIdentity = true;  // false: the identity gate answers 200 with an empty body
    bool IdentityInEnvelope = true;
    std::string Product = "orvantis";
    std::string Role = "main";
    std::string InstanceName = "Head";
    std::string FrameworkVersion = "v1.04.2";
    int ApiVersion = 1;
    // Discovery answer; none: 404.
    std::optional<std::string> WhoAmIServiceUrl;
    // Registration answer.
    std::string NodeId = "node-7f3a";
    std::string NodeStatus = "Pending";
    std::optional<std::string> RefusalMessage;  // set: {"Status":false,"Message":...}
    // Deregistration answer.
    int DeregisterStatus = 200;
    // Delay of every answer (a MAIN that times out).
    std::chrono::milliseconds Delay{0};

    static FakeMainOptions GoodMain() { return {}; }
    static FakeMainOptions NotAMain() {
        FakeMainOptions o;
        o.Role = "secondary";
        return o;
    }
    static FakeMainOptions Refusing(std::string message = "node registration is closed") {
        FakeMainOptions o;
        o.RefusalMessage = std::move(message);
        return o;
    }
    static FakeMainOptions TimingOut(std::chrono::milliseconds delay = std::chrono::seconds(3)) {
        FakeMainOptions o;
        o.Delay = delay;
        return o;
    }
    // A management UI: no identity of its own, whoami names the service.
    static FakeMainOptions ManagementUi(std::string serviceUrl) {
        FakeMainOptions o;
        o.AnswersIdentity = false;
        o.WhoAmIServiceUrl = std::move(serviceUrl);
        return o;
    }
};

// A loopback port that nobody listens on at the time of the call.
int ClosedLoopbackPort();

class FakeMainServer {
public:
    explicit FakeMainServer(FakeMainOptions options = FakeMainOptions::GoodMain());

    std::string BaseUrl() const { return server_.BaseUrl(); }
    int Port() const { return server_.Port(); }
    LoopbackHttpServer& Server() { return server_; }
    // The bodies of the registration calls received, parsed.
    std::vector<nlohmann::ordered_json> RegistrationBodies() const;
    size_t IdentityRequests() const;

    static constexpr const char* IdentityPath = "/gate/runtimeservice/Federation.Identity";
    static constexpr const char* WhoAmIPath = "/federation/whoami";
    static constexpr const char* RegisterPath = "/gate/runtimeservice/Federation.Register";
    static constexpr const char* DeregisterPath = "/gate/runtimeservice/Federation.Deregister";

private:
    FakeMainOptions options_;
    LoopbackHttpServer server_;
};

}  // namespace Setup::Tests
