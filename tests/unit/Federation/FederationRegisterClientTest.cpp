/*
 * Tests FederationRegisterClient against local fake HTTP servers, covering a full registration,
 * how each envelope shape becomes a result, how the gate URL is built, input checks that stop
 * before anything is sent, HTTP, transport, timeout and cancel failures, and keeping URL
 * credentials out of output. Each test gets a fresh fixture that holds a no-proxy environment and
 * a sink that appends every progress line to lines, so a test can assert exactly what
 * RegisterAsync reported. The failures checked here come back as a FederationRegisterResult with
 * Success false and a fixed ErrorCode, not as exceptions. A last test forks a child into an empty
 * network namespace to check ResolveLocalIPv4 when no route exists.
 */
#include "Setup.Core/Federation/FederationRegisterClient.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/FakeMainServer.h"
#include "support/LoopbackHttpServer.h"

using namespace std::chrono_literals;
using namespace Setup::Core::Federation;
using Setup::Tests::ClosedLoopbackPort;
using Setup::Tests::FakeMainOptions;
using Setup::Tests::FakeMainServer;
using Setup::Tests::LoopbackHttpServer;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;

namespace {

// A request that passes every input check. Tests copy it and blank a single field to get one
// specific refusal; the single service's port 5005 matches BaseUrl and is read back from the
// posted JSON.
FederationRegisterRequest SampleRequest() {
    FederationRegisterRequest r;
    r.NodeFingerprint = "0b6f4c1e-8d2a-4f5e-9c3b-7a1d2e3f4a5b";
    r.ServerName = "node2";
    r.ServerIp = "127.0.0.1";
    r.InstanceName = "Branch";
    r.InstancePath = "/opt/orvantis/Apps/Instance/Branch";
    r.BaseUrl = "http://127.0.0.1:5005";
    r.InstanceType = "Production";
    r.FrameworkVersion = "v1.04.2";
    FederationServiceInfo app;
    app.Name = "orvantis-app-branch";
    app.Port = 5005;
    r.Services = {app};
    return r;
}

class FederationRegisterClientTest : public ::testing::Test {
protected:
    Setup::Tests::NoProxyEnvironment noProxy;
    std::vector<std::string> lines;
    // Captures this, so the fixture must outlive each RegisterAsync call that is given the sink.
    Support::ProgressSink sink = [this](const std::string& line) { lines.push_back(line); };
};

}  // namespace

TEST_F(FederationRegisterClientTest, RegistersWithAGoodMain) {
    FakeMainServer main;
    auto request = SampleRequest();
    // The leading spaces and the trailing "/ " show that the base URL is trimmed before the
    // register path is appended, because the logged target on the next assertions is exactly
    // BaseUrl() + RegisterPath.
    FederationRegisterResult r = FederationRegisterClient().RegisterAsync("  " + main.BaseUrl() + "/ ", &request, sink);
    ASSERT_TRUE(r.Success) << r.Message;
    EXPECT_EQ(r.NodeId, "node-7f3a");
    EXPECT_EQ(r.Status, "Pending");
    EXPECT_EQ(r.ErrorCode, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[federation] registering with MAIN → " + main.BaseUrl() + FakeMainServer::RegisterPath);

    auto requests = main.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    // With no spaces in any sample value, a space anywhere in the body could only come from
    // indented or padded serialization.
    EXPECT_EQ(requests[0].Body.find(' '), std::string::npos);  // compact
    // rfind at position 0 is a starts-with check: NodeFingerprint must be the first key written.
    EXPECT_EQ(requests[0].Body.rfind("{\"NodeFingerprint\":\"0b6f4c1e-", 0), 0u);
    auto body = main.RegistrationBodies().at(0);
    EXPECT_EQ(body["Services"][0]["Port"], 5005);
    EXPECT_EQ(body["BaseUrl"], "http://127.0.0.1:5005");
}

// ParseEnvelope is static and reads the body alone. The cases show keys matched in any letter
// case, Status defaulting to "Pending", a UTF-8 byte-order mark skipped, non-string Errors dropped
// and the rest joined with "; ", and a missing top-level Status not counted as a refusal (the BOM
// case succeeds). Status true with no Data, a blank NodeId, a non-object value and a
// whitespace-only body all fail with their own message.
TEST_F(FederationRegisterClientTest, EnvelopesTable) {
    struct Case {
        std::string body;
        bool success;
        std::string nodeIdOrMessage;
        std::string status;
    } cases[] = {
        {R"({"Status":false,"Message":"node quota reached"})", false, "MAIN refused the registration: node quota reached", ""},
        {R"({"status":true,"data":{"nodeid":"n-1"}})", true, "n-1", "Pending"},
        {R"({"Status":true,"Data":{"NodeId":"n-2","Status":"Approved"}})", true, "n-2", "Approved"},
        {"\xEF\xBB\xBF{\"Data\":{\"NodeId\":\"n-3\"}}", true, "n-3", "Pending"},
        {R"({"Status":false,"Errors":["bad fingerprint",7,"bad url"]})", false,
         "MAIN refused the registration: bad fingerprint; bad url", ""},
        {R"({"Status":false,"Message":"  ","Errors":[1]})", false, "MAIN refused the registration and gave no reason.", ""},
        {R"({"Status":true})", false, "MAIN refused the registration and gave no reason.", ""},
        {R"({"Status":true,"Data":{"NodeId":"  "}})", false, "MAIN accepted the call but returned no NodeId.", ""},
        {"[1]", false, "MAIN answered with a JSON value that is not an envelope object.", ""},
        {" \n", false,
         "MAIN answered 200 with an EMPTY body. That is what an unregistered gate name looks like: the MAIN instance is "
         "running an Application.Service build that does not expose Federation.Register. Update MAIN, then approve this "
         "node manually or re-run setup.",
         ""},
    };
    for (const auto& c : cases) {
        FederationRegisterResult r = FederationRegisterClient::ParseEnvelope(c.body);
        EXPECT_EQ(r.Success, c.success) << c.body;
        if (c.success) {
            EXPECT_EQ(r.NodeId, c.nodeIdOrMessage) << c.body;
            EXPECT_EQ(r.Status, c.status) << c.body;
        } else {
            EXPECT_EQ(r.Message, c.nodeIdOrMessage) << c.body;
            // Every failing case carries the same ErrorCode, whichever message it has.
            EXPECT_EQ(r.ErrorCode, "FEDERATION_REGISTER_FAILED");
        }
    }
    // Only the prefix of this message is fixed; what follows the parenthesis is not asserted.
    auto notJson = FederationRegisterClient::ParseEnvelope("<html>");
    EXPECT_EQ(notJson.Message.rfind("MAIN answered with a body that is not JSON (", 0), 0u) << notJson.Message;
}

// Spaces and repeated trailing slashes are stripped before the gate path is appended. A URL that
// already ends in that path, in any letter case, is only trimmed and keeps its own casing.
TEST_F(FederationRegisterClientTest, GateUrlIsExtendedOnce) {
    EXPECT_EQ(FederationRegisterClient::BuildGateUrl(" http://m:5005// "),
              "http://m:5005/gate/runtimeservice/Federation.Register");
    EXPECT_EQ(FederationRegisterClient::BuildGateUrl("http://m:5005/GATE/RuntimeService/federation.register/"),
              "http://m:5005/GATE/RuntimeService/federation.register");
}

// The checks run in this order: URL, payload pointer, fingerprint (whitespace counts as empty),
// then BaseUrl. The assertions after the loop show that no refusal reaches the server or writes a
// progress line.
TEST_F(FederationRegisterClientTest, RefusesIncompleteInputsWithoutSending) {
    FakeMainServer main;
    auto noFingerprint = SampleRequest();
    noFingerprint.NodeFingerprint = " ";
    auto noBaseUrl = SampleRequest();
    noBaseUrl.BaseUrl = std::nullopt;
    auto good = SampleRequest();
    struct Case {
        std::string url;
        const FederationRegisterRequest* request;
        std::string message;
    } cases[] = {
        {"  ", &good, "no MAIN service URL was supplied."},
        {main.BaseUrl(), nullptr, "no registration payload was supplied."},
        {main.BaseUrl(), &noFingerprint,
         "the node fingerprint is empty — MAIN would not be able to de-duplicate this node."},
        {main.BaseUrl(), &noBaseUrl, "the node base URL is empty — MAIN would have no address to call back on."},
    };
    for (const auto& c : cases) {
        auto r = FederationRegisterClient().RegisterAsync(c.url, c.request, sink);
        EXPECT_FALSE(r.Success);
        EXPECT_EQ(r.ErrorCode, "FEDERATION_REGISTER_FAILED");
        EXPECT_EQ(r.Message, c.message);
    }
    EXPECT_TRUE(main.Server().Requests().empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(FederationRegisterClientTest, HttpErrorsRefusalUnreachableAndTimeOut) {
    auto request = SampleRequest();
    // No route is registered, so the register path gets 404 and the message uses the status code
    // and reason phrase.
    LoopbackHttpServer missing;  // 404 everywhere
    auto r = FederationRegisterClient().RegisterAsync(missing.BaseUrl(), &request, sink);
    EXPECT_EQ(r.Message, "MAIN answered HTTP 404 Not Found.");

    FakeMainServer refusing(FakeMainOptions::Refusing("not today"));
    r = FederationRegisterClient().RegisterAsync(refusing.BaseUrl(), &request, sink);
    EXPECT_EQ(r.Message, "MAIN refused the registration: not today");

    // The closed port gives a transport failure; only the prefix is fixed because the detail comes
    // from the connection error.
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    r = FederationRegisterClient().RegisterAsync(closed, &request, sink);
    EXPECT_EQ(r.Message.rfind("MAIN could not be reached: ", 0), 0u) << r.Message;

    FakeMainServer slow(FakeMainOptions::TimingOut(3s));
    auto started = std::chrono::steady_clock::now();
    // A 1 s client against a server that waits 3 s must return well before 2.5 s, and the message
    // names the configured seconds.
    r = FederationRegisterClient(1s).RegisterAsync(slow.BaseUrl(), &request, sink);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(r.Message, "MAIN did not answer within 1 s. Is the management port open on that machine?");
    EXPECT_EQ(FederationRegisterClient::DefaultTimeout, 30s);
}

TEST_F(FederationRegisterClientTest, CancellationEndsTheWait) {
    auto request = SampleRequest();
    FakeMainServer slow(FakeMainOptions::TimingOut(5s));
    std::stop_source stop;
    // Stop is requested 200 ms into a call that the server would hold for 5 s; the call has to end
    // within 3 s.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = FederationRegisterClient().RegisterAsync(slow.BaseUrl(), &request, sink, stop.get_token());
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(r.Message, "the install was cancelled while registering.");

    // A token that is already stopped gives the same cancel message.
    r = FederationRegisterClient().RegisterAsync(slow.BaseUrl(), &request, sink, stop.get_token());
    EXPECT_EQ(r.Message, "the install was cancelled while registering.");
}

TEST_F(FederationRegisterClientTest, CredentialsInTheMainUrlStayOutOfLinesAndMessages) {
    auto request = SampleRequest();
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    // The closed port makes the call fail, so the failure message is checked as well as the
    // progress line.
    auto r = FederationRegisterClient().RegisterAsync("http://admin:s3cr3t@" + closed, &request, sink);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message.find("s3cr3t"), std::string::npos) << r.Message;
    ASSERT_EQ(lines.size(), 1u);
    // The logged target drops the whole "admin:s3cr3t@" part, not only the password.
    EXPECT_EQ(lines[0], "[federation] registering with MAIN → http://" + closed + FakeMainServer::RegisterPath);
}

TEST(ResolveLocalIPv4Test, LoopbackRouteAndNoRouteAtAll) {
    // A loopback target resolves to the loopback address; text that is not an address gives an
    // empty string.
    EXPECT_EQ(FederationRegisterClient::ResolveLocalIPv4("127.0.0.1", 65530), "127.0.0.1");
    EXPECT_EQ(FederationRegisterClient::ResolveLocalIPv4("not an address", 65530), "");

    // In a fresh network namespace even loopback is down: no route, no address.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child calls _exit so the forked copy never runs the test framework's exit handlers or
    // destructors.
    if (child == 0) {
        ::close(pipeFds[0]);
        // Exit code 3 marks an unshare failure, which the parent treats as missing permission and
        // skips.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
        std::string answer = FederationRegisterClient::ResolveLocalIPv4("127.0.0.1", 65530);
        ssize_t written = ::write(pipeFds[1], answer.data(), answer.size());
        ::_exit(written < 0 ? 4 : 0);
    }
    ::close(pipeFds[1]);
    char buffer[64];
    // read returns 0 at end of file only once the child exits, because the parent closed its own
    // write end first.
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Zero bytes read means the child's answer was empty; any address it did return is printed on
    // failure.
    EXPECT_EQ(n, 0) << std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}
