/*
 * Answers the four federation calls from a loopback HTTP server, one handler per path, each built
 * from the options given at construction. Every handler copies the options into its lambda and
 * puts the configured delay on its response. RegistrationBodies and IdentityRequests read back
 * what the server has received.
 */
#include "support/FakeMainServer.h"

namespace Setup::Tests {

namespace {
using Json = nlohmann::ordered_json;

std::string Write(const Json& j) { return j.dump(); }
}  // namespace

FakeMainServer::FakeMainServer(FakeMainOptions options) : options_(std::move(options)) {
    const FakeMainOptions& o = options_;
    server_.On(IdentityPath, [o](const TestRequest&) {
        TestResponse r;
        r.Delay = o.Delay;
        // With AnswersIdentity off, the empty default response goes out, already carrying the
        // delay.
        if (!o.AnswersIdentity) return r;  // 200, empty body
        Json identity = {{"Product", o.Product},
                         {"Role", o.Role},
                         {"InstanceName", o.InstanceName},
                         {"InstanceId", "3f1c2a9e-0000-4000-8000-000000000001"},
                         {"FrameworkVersion", o.FrameworkVersion},
                         {"ApiVersion", o.ApiVersion},
                         {"ManagementUiPort", 5007}};
        // Assigning a new response drops the delay set above, so it is set again below. With
        // IdentityInEnvelope the identity goes under "Data" beside "Status": true; otherwise the
        // bare object is the body.
        r = TestResponse::Json(200, Write(o.IdentityInEnvelope ? Json{{"Status", true}, {"Data", identity}} : identity));
        r.Delay = o.Delay;
        return r;
    });
    server_.On(WhoAmIPath, [o](const TestRequest&) {
        TestResponse r = o.WhoAmIServiceUrl
                             ? TestResponse::Json(200, Write({{"product", "orvantis"}, {"serviceUrl", *o.WhoAmIServiceUrl}}))
                             : TestResponse::Text(404, "");
        r.Delay = o.Delay;
        return r;
    });
    server_.On(RegisterPath, [o](const TestRequest&) {
        // A refusal message takes precedence: the body is then {"Status":false,"Message":...}, and
        // NodeId and NodeStatus are left out.
        Json body = o.RefusalMessage ? Json{{"Status", false}, {"Message", *o.RefusalMessage}}
                                     : Json{{"Status", true}, {"Data", {{"NodeId", o.NodeId}, {"Status", o.NodeStatus}}}};
        TestResponse r = TestResponse::Json(200, Write(body));
        r.Delay = o.Delay;
        return r;
    });
    server_.On(DeregisterPath, [o](const TestRequest&) {
        TestResponse r = TestResponse::Text(o.DeregisterStatus, "");
        r.Delay = o.Delay;
        return r;
    });
}

std::vector<nlohmann::ordered_json> FakeMainServer::RegistrationBodies() const {
    std::vector<Json> bodies;
    for (const auto& request : server_.Requests())
        if (request.Path == RegisterPath) bodies.push_back(Json::parse(request.Body));
    return bodies;
}

int ClosedLoopbackPort() {
    // Binds a port and then stops the server, so the port it returns is free when the caller gets
    // it.
    LoopbackHttpServer server;
    int port = server.Port();
    server.Stop();
    return port;
}

size_t FakeMainServer::IdentityRequests() const { return server_.RequestCount(IdentityPath); }

}  // namespace Setup::Tests
