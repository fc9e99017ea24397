/*
 * Checks how MainInstanceProbe decides whether a URL names a main instance, with loopback test
 * servers answering each request. A probe POSTs "{}" to the identity gate and reads the identity
 * JSON it gets back. If the address answers as a management UI instead, the probe asks
 * /federation/whoami for the service address and probes that address. Each result carries Success,
 * an ErrorCode from the MAIN_URL_* family ("" on success) and a Message. The fixture shares one
 * probe with a two-second timeout; single tests build their own probe when they need a different
 * timeout.
 */
#include "Setup.Core/Input/MainInstanceProbe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/FakeMainServer.h"
#include "support/LoopbackHttpServer.h"
#include "Support/Text.h"
#include <algorithm>

using namespace std::chrono_literals;
using Setup::Core::Input::MainInstanceProbe;
using Setup::Core::Input::MainProbeResult;
using Setup::Tests::ClosedLoopbackPort;
using Setup::Tests::FakeMainOptions;
using Setup::Tests::FakeMainServer;
using Setup::Tests::LoopbackHttpServer;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;

namespace {

// noProxy is declared before probe, so it is constructed first and destroyed last, around every
// probe the tests make.
class MainInstanceProbeTest : public ::testing::Test {
protected:
    Setup::Tests::NoProxyEnvironment noProxy;
    // Two seconds is enough for loopback servers that answer at once, and short enough that an
    // unreachable address fails quickly.
    MainInstanceProbe probe{2s};
};

}  // namespace

TEST_F(MainInstanceProbeTest, AcceptsAGoodMainAndReportsItsIdentity) {
    FakeMainServer main;
    // The expected identity values below are the ones FakeMainServer answers with by default.
    MainProbeResult r = probe.Probe(main.BaseUrl());
    ASSERT_TRUE(r.Success) << r.Message;
    EXPECT_EQ(r.Url, main.BaseUrl());
    EXPECT_EQ(r.Role, "main");
    EXPECT_EQ(r.InstanceName, "Head");
    EXPECT_EQ(r.FrameworkVersion, "v1.04.2");
    EXPECT_EQ(r.ApiVersion, 1);
    ASSERT_TRUE(r.Identity.has_value());
    EXPECT_EQ(r.Identity->ManagementUiPort, 5007);
    EXPECT_EQ(r.ErrorCode, "");

    // A trailing slash asks the same gate address.
    ASSERT_TRUE(probe.Probe(main.BaseUrl() + "/").Success);
    // Each recorded request is a POST of "{}" to the identity path, so a server that answers as a
    // main is never asked for whoami.
    for (const auto& request : main.Server().Requests()) {
        EXPECT_EQ(request.Path, FakeMainServer::IdentityPath);
        EXPECT_EQ(request.Method, "POST");
        EXPECT_EQ(request.Body, "{}");
    }
    // Two probes make exactly two identity requests: one per probe, with no retry.
    EXPECT_EQ(main.IdentityRequests(), 2u);
}

// Identity answers by body: accepted or the failure code.
TEST_F(MainInstanceProbeTest, IdentityAnswersTable) {
    // The accepted bodies show the reading rules: the identity may be bare or wrapped in a
    // Status/Data envelope, keys and values match in any case, and a leading UTF-8 byte order mark
    // is skipped.
    struct Case {
        const char* body;
        const char* code;  // "" = accepted
        const char* messagePart;
    } cases[] = {
        {R"({"Status":true,"Data":{"Product":"orvantis","Role":"main","InstanceName":"A"}})", "", ""},
        {R"({"Product":"orvantis","Role":"main","InstanceName":"A"})", "", ""},
        {R"({"product":"ORVANTIS","role":"Main","instancename":"A"})", "", ""},
        {"\xEF\xBB\xBF{\"Product\":\"orvantis\",\"Role\":\"main\"}", "", ""},
        {R"({"Product":"acme","Role":"main"})", "MAIN_URL_NOT_ORVANTIS", "identifies itself as product 'acme', not 'orvantis'."},
        {R"({"Product":"orvantis","Role":"secondary"})", "MAIN_URL_NOT_MAIN",
         "is a Orvantis instance but its role is 'secondary', not 'main'. A secondary installation must point at the MAIN instance."},
        {R"({"Product":1,"Role":"main"})", "MAIN_URL_NOT_ORVANTIS", "as product ''"},
        {"[1,2]", "MAIN_URL_NOT_ORVANTIS", "(the Federation.Identity gate returned no identity object)."},
        {"<html>hello</html>", "MAIN_URL_NOT_ORVANTIS", "(the Federation.Identity answer was not readable JSON)."},
        {"  ", "MAIN_URL_NOT_ORVANTIS", "(the Federation.Identity gate returned an empty body)."},
    };
    // Each case gets a fresh server, so its recorded requests and its handler never mix with
    // another case's.
    for (const auto& c : cases) {
        LoopbackHttpServer server;
        std::string body = c.body;
        server.On(FakeMainServer::IdentityPath, [body](const TestRequest&) { return TestResponse::Json(200, body); });
        MainProbeResult r = probe.Probe(server.BaseUrl());
        EXPECT_EQ(r.Success, std::string(c.code).empty()) << c.body << ": " << r.Message;
        EXPECT_EQ(r.ErrorCode, c.code) << c.body;
        EXPECT_NE(r.Message.find(c.messagePart), std::string::npos) << c.body << ": " << r.Message;
        // A refused answer must not leave a half-read identity behind.
        if (!r.Success) {
            EXPECT_FALSE(r.Identity.has_value());
        }
    }
}

// ReadIdentity keeps only fields of the expected JSON type. Null and a number in a string field
// become "". A whole number outside the int32 range, such as 3000000000 (above 2147483647),
// becomes 0, and so does 2.5, while -7 fits and is kept.
TEST_F(MainInstanceProbeTest, ReadIdentityTakesOnlyStringsAndInt32Numbers) {
    auto identity = MainInstanceProbe::ReadIdentity(nlohmann::ordered_json::parse(
        R"({"PRODUCT":"orvantis","product":"second","InstanceName":null,"ApiVersion":3000000000,"ManagementUiPort":-7,"InstanceId":5})"));
    // "PRODUCT" and "product" both match case-insensitively; the one earlier in the document is
    // taken.
    EXPECT_EQ(identity.Product, "orvantis");  // the first match wins
    EXPECT_EQ(identity.InstanceName, "");
    EXPECT_EQ(identity.InstanceId, "");
    EXPECT_EQ(identity.ApiVersion, 0);
    EXPECT_EQ(identity.ManagementUiPort, -7);
    EXPECT_EQ(MainInstanceProbe::ReadIdentity(nlohmann::ordered_json::parse(R"({"ApiVersion":2.5})")).ApiVersion, 0);
}

// The UI server's whoami names the main's address with a trailing slash. The result's Url is that
// reported address as given, and each server is asked exactly once.
TEST_F(MainInstanceProbeTest, ManagementUiAddressResolvesToTheServiceAddress) {
    FakeMainServer main;
    FakeMainServer ui(FakeMainOptions::ManagementUi(main.BaseUrl() + "/"));
    MainProbeResult r = probe.Probe(ui.BaseUrl());
    ASSERT_TRUE(r.Success) << r.Message;
    EXPECT_EQ(r.Url, main.BaseUrl() + "/");
    EXPECT_EQ(r.InstanceName, "Head");
    EXPECT_EQ(main.IdentityRequests(), 1u);
    EXPECT_EQ(ui.Server().RequestCount(FakeMainServer::WhoAmIPath), 1u);
}

// Probing a UI address goes through the service address it reports, so the error comes from that
// second hop.
TEST_F(MainInstanceProbeTest, ServiceAddressThatIsNotAMainOrNotAWebAddress) {
    // The named service is an Orvantis secondary: its refusal is the answer.
    FakeMainServer secondary(FakeMainOptions::NotAMain());
    FakeMainServer ui(FakeMainOptions::ManagementUi(secondary.BaseUrl()));
    MainProbeResult r = probe.Probe(ui.BaseUrl());
    EXPECT_EQ(r.ErrorCode, "MAIN_URL_NOT_MAIN");

    // The named service does not answer the identity gate.
    int closed = ClosedLoopbackPort();
    // The UI reports a closed loopback port, so the identity request to it fails and the message
    // quotes both addresses.
    FakeMainServer pointsNowhere(FakeMainOptions::ManagementUi("http://127.0.0.1:" + std::to_string(closed)));
    r = probe.Probe(pointsNowhere.BaseUrl());
    EXPECT_EQ(r.ErrorCode, "MAIN_URL_NOT_ORVANTIS");
    EXPECT_EQ(r.Message.rfind("'" + pointsNowhere.BaseUrl() + "' reports its service URL as 'http://127.0.0.1:" +
                                  std::to_string(closed) + "', but that address did not answer the Federation.Identity gate (",
                              0),
              0u)
        << r.Message;

    // Only http and https addresses are followed.
    FakeMainServer main;
    // Non-web schemes are refused before any request is sent; main receiving zero identity
    // requests proves that no request was sent.
    for (std::string scheme : {"ftp", "file", "gopher"}) {
        FakeMainServer odd(FakeMainOptions::ManagementUi(scheme + "://127.0.0.1:" + std::to_string(main.Port())));
        r = probe.Probe(odd.BaseUrl());
        EXPECT_EQ(r.ErrorCode, "MAIN_URL_NOT_ORVANTIS") << scheme;
        EXPECT_NE(r.Message.find("(the address does not use http or https)."), std::string::npos) << r.Message;
    }
    EXPECT_EQ(main.IdentityRequests(), 0u);
}

// Every path answers 404 with an empty body, so both the identity gate and whoami fail, and the
// message joins the two failures.
TEST_F(MainInstanceProbeTest, HttpServerThatIsNoOrvantisHost) {
    LoopbackHttpServer web;
    web.OnAny([](const TestRequest&) { return TestResponse::Text(404, ""); });
    MainProbeResult r = probe.Probe(web.BaseUrl());
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorCode, "MAIN_URL_NOT_ORVANTIS");
    EXPECT_EQ(r.Message, "'" + web.BaseUrl() +
                             "' answered over HTTP but is not a Orvantis instance: the Federation.Identity gate returned "
                             "nothing and /federation/whoami did not identify a Orvantis host (the Federation.Identity "
                             "gate returned an empty body).");
}

// A closed port fails at connect time; the message quotes the full identity gate URL that was
// attempted.
TEST_F(MainInstanceProbeTest, UnreachableTimedOutAndBlank) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    MainProbeResult r = probe.Probe(closed);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorCode, "MAIN_URL_UNREACHABLE");
    EXPECT_EQ(r.Message.rfind("'" + closed + "' did not answer (The request POST " + closed +
                                  "/gate/runtimeservice/Federation.Identity failed: ",
                              0),
              0u)
        << r.Message;

    // The server delays for 3 s while the probe waits only 300 ms, so finishing under 2.5 s shows
    // that the timeout cut the request short.
    FakeMainServer slow(FakeMainOptions::TimingOut(3s));
    MainInstanceProbe quick(300ms);
    auto started = std::chrono::steady_clock::now();
    r = quick.Probe(slow.BaseUrl());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(r.ErrorCode, "MAIN_URL_UNREACHABLE");
    EXPECT_NE(r.Message.find("timed out"), std::string::npos) << r.Message;

    // Empty and all-blank input are both rejected before any request is made.
    for (std::string blank : {"", "   "}) {
        r = probe.Probe(blank);
        EXPECT_EQ(r.ErrorCode, "MAIN_URL_INVALID");
        EXPECT_EQ(r.Message, "No MAIN instance URL was supplied.");
    }
    // A probe built without an argument uses a five-second timeout.
    EXPECT_EQ(MainInstanceProbe().Timeout(), 5s);
}

// User info in the URL is stripped from every message, while the rest of the address is still
// quoted.
TEST_F(MainInstanceProbeTest, CredentialsInTheUrlNeverReachMessages) {
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    MainProbeResult r = probe.Probe("http://admin:s3cr3t@" + closed);
    EXPECT_EQ(r.ErrorCode, "MAIN_URL_UNREACHABLE");
    EXPECT_EQ(r.Message.find("s3cr3t"), std::string::npos) << r.Message;
    EXPECT_NE(r.Message.find("'http://" + closed + "'"), std::string::npos) << r.Message;

    FakeMainServer secondary(FakeMainOptions::NotAMain());
    std::string withUser = secondary.BaseUrl();
    withUser.insert(std::string("http://").size(), "admin:s3cr3t@");
    r = probe.Probe(withUser);
    EXPECT_EQ(r.ErrorCode, "MAIN_URL_NOT_MAIN");
    EXPECT_EQ(r.Message.find("s3cr3t"), std::string::npos) << r.Message;
    // The credentials still go to the MAIN itself.
    ASSERT_EQ(secondary.Server().Requests().size(), 1u);
    // The credentials are stripped from the text only; the request itself still carries them as an
    // Authorization header.
    EXPECT_TRUE(secondary.Server().Requests()[0].Header("Authorization").has_value());
}

// The identity question carries its JSON body and content type and no other
// header: nothing a gate could take for a browser's or a client's request.
TEST_F(MainInstanceProbeTest, IdentityQuestionSendsNoOtherHeaders) {
    // Every path answers 404, so the first recorded request is the identity question; its headers
    // are checked exactly.
    LoopbackHttpServer web;
    web.OnAny([](const TestRequest&) { return TestResponse::Text(404, ""); });
    probe.Probe(web.BaseUrl());
    const auto requests = web.Requests();
    ASSERT_FALSE(requests.empty());
    const auto& identity = requests.front();
    EXPECT_EQ(identity.Method, "POST");
    EXPECT_EQ(identity.Body, "{}");
    std::vector<std::string> names;
    // Header names are lowercased because HTTP names are case-insensitive, and sorted because
    // their order is not fixed.
    for (const auto& [name, value] : identity.Headers) names.push_back(Support::Text::ToLowerAscii(name));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
}
