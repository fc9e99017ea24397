/*
 * Tests the probe that polls a loopback management port over HTTP until the console answers. It
 * checks the result's Ready flag, attempt count, last error and elapsed time, and the progress
 * lines sent to a sink. Each test either scripts a loopback server per path or uses a closed port,
 * then calls WaitForReadyAsync with a port, a total budget, a sink and sometimes a stop token. A
 * page counts as the console by its size and the absence of a stub marker, not by its status. The
 * static helpers IsConnectFailure and Describe are checked on their own, including through nested
 * exception causes.
 */
#include "Setup.Core/Install/Deploy/ManagementReadinessProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Support/Http/HttpClient.h"
#include "support/FakeMainServer.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using Setup::Core::Install::ManagementReadinessProbe;
using Setup::Core::Install::ReadinessResult;
using Setup::Tests::LoopbackHttpServer;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;

namespace {

// The byte sequence the probe puts between the status part and the verdict of its lines and
// messages; expected strings splice it in so they match exactly.
const std::string Dash = "\xE2\x80\x94";

// A 5000-byte body is big enough to pass as the console. Elsewhere a 4096-byte body also passes
// and a 300-byte body does not.
TestResponse Console() { return TestResponse::Text(200, std::string(5000, 'c'), "text/html"); }

// Collects every line given to the sink. The mutex keeps push_back correct if the probe calls the
// sink from a thread other than the test's.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> items;
    Support::ProgressSink Sink() {
        return [this](const std::string& l) {
            std::lock_guard lock(mutex);
            items.push_back(l);
        };
    }
    // rfind with position 0 can only match at the very start, so this counts lines that begin with
    // the prefix. It reads items unlocked and is only used after the wait has returned.
    int CountStartingWith(const std::string& prefix) {
        int n = 0;
        for (const auto& l : items) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

// Short pauses so a wait of a few attempts takes well under a second.
ManagementReadinessProbe FastProbe(std::chrono::milliseconds progressInterval = 10s) {
    // The probe gets 1 s per request (the "1 s per-request timeout" message below relies on this),
    // 100 ms between attempts, and the given progress interval. The default of 10 s keeps progress
    // lines out of these sub-second waits.
    return ManagementReadinessProbe({1s, 100ms, progressInterval});
}

class ManagementReadinessProbeTest : public ::testing::Test {
protected:
    Setup::Tests::NoProxyEnvironment noProxy;
};

}  // namespace

// The console answers the first request, so there is one attempt, no error and a single health
// line rather than a waiting line.
TEST_F(ManagementReadinessProbeTest, ConsoleAnswersAtOnce) {
    LoopbackHttpServer server;
    server.On("/", [](const TestRequest&) { return Console(); });
    Lines lines;
    auto result = ManagementReadinessProbe().WaitForReadyAsync(server.Port(), 10s, lines.Sink());
    EXPECT_TRUE(result.Ready);
    EXPECT_EQ(result.Attempts, 1);
    EXPECT_FALSE(result.LastError);
    EXPECT_LT(result.Elapsed, 2s);
    EXPECT_EQ(lines.items, std::vector<std::string>{"[health] mgmt port=" + std::to_string(server.Port()) +
                                                    " status=200 bytes=5000 " + Dash + " console answered"});
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Every probe request carries the installer's fixed User-Agent.
    EXPECT_EQ(requests[0].Header("User-Agent"), "Orvantis-Setup/1.0");
}

// Both spellings of the proxy variable point at a closed loopback port. A probe that honoured them
// would be refused every time, so Ready within 2 s shows that the loopback request skips the
// proxy.
TEST_F(ManagementReadinessProbeTest, ProxyVariablesDoNotDivertTheLoopbackProbe) {
    LoopbackHttpServer server;
    server.On("/", [](const TestRequest&) { return Console(); });
    const std::string proxy = "http://127.0.0.1:" + std::to_string(Setup::Tests::ClosedLoopbackPort());
    ScopedEnv http("http_proxy", proxy), upper("HTTP_PROXY", proxy);
    EXPECT_TRUE(FastProbe().WaitForReadyAsync(server.Port(), 2s, {}).Ready);
}

TEST_F(ManagementReadinessProbeTest, StubPagesAreNotTheConsoleWhateverTheirStatus) {
    // Small body, and a large body that carries the stub marker (any case).
    for (const auto& body : {std::string(300, 's'), std::string(5000, 'x') + "APPLICATION SERVICE PENDING"}) {
        LoopbackHttpServer server;
        server.On("/", [&](const TestRequest&) { return TestResponse::Text(200, body, "text/html"); });
        Lines lines;
        // A 450 ms budget with 100 ms pauses leaves room for at least two attempts against the
        // stub.
        auto result = FastProbe().WaitForReadyAsync(server.Port(), 450ms, lines.Sink());
        EXPECT_FALSE(result.Ready);
        EXPECT_GE(result.Attempts, 2);
        EXPECT_EQ(result.LastError, "HTTP 200 with a " + std::to_string(body.size()) + "-byte body " + Dash +
                                        " the port is bound but this is the pending stub, not the console.");
        // Each attempt writes exactly one health line, and the last one gives the stub verdict.
        EXPECT_EQ(lines.CountStartingWith("[health] mgmt port="), result.Attempts);
        EXPECT_EQ(lines.items.back(), "[health] mgmt port=" + std::to_string(server.Port()) + " status=200 bytes=" +
                                          std::to_string(body.size()) + " " + Dash + " stub, still waiting");
    }
}

// The first two answers are the stub text and the third is a 4096-byte page with status 503, so
// readiness comes on attempt 3.
TEST_F(ManagementReadinessProbeTest, ConsoleThatAnswersLateAfterStubAndErrorStatus) {
    LoopbackHttpServer server;
    std::atomic<int> calls{0};
    // The status plays no part: a 503 console page is ready too.
    server.On("/", [&](const TestRequest&) {
        // ++calls runs before the comparison, so calls 1 and 2 get the stub and call 3 onward gets
        // the console.
        return ++calls < 3 ? TestResponse::Text(200, "Application service pending")
                           : TestResponse::Text(503, std::string(4096, 'c'));
    });
    auto result = FastProbe().WaitForReadyAsync(server.Port(), 10s, {});
    EXPECT_TRUE(result.Ready);
    EXPECT_EQ(result.Attempts, 3);
}

TEST_F(ManagementReadinessProbeTest, NothingListeningReportsTheRefusalAndProgress) {
    const int port = Setup::Tests::ClosedLoopbackPort();
    Lines lines;
    // A 300 ms progress interval within a 700 ms budget produces waiting lines but no health
    // lines, because nothing ever answers.
    auto result = FastProbe(300ms).WaitForReadyAsync(port, 700ms, lines.Sink());
    EXPECT_FALSE(result.Ready);
    ASSERT_TRUE(result.LastError);
    EXPECT_EQ(*result.LastError, "ConnectionRefused (Connection refused)");
    EXPECT_GE(result.Attempts, 3);
    // A refused connection is retried until the whole budget is spent, so the elapsed time reaches
    // at least 700 ms.
    EXPECT_GE(result.Elapsed, 700ms);
    ASSERT_GE(lines.items.size(), 1u);
    // No line at the start; the first comes after the interval.
    EXPECT_EQ(lines.CountStartingWith("Waiting for management UI on port " + std::to_string(port) + " - 0 s elapsed, 0 s left, "),
              static_cast<int>(lines.items.size()));
    // Elapsed and remaining time are shown in whole seconds, so within a 700 ms budget every line
    // reads 0 s and 0 s. Each line also carries the attempt count and the last error text.
    EXPECT_NE(lines.items[0].find(" attempt(s), last error: ConnectionRefused (Connection refused)"),
              std::string::npos);
}

// The server accepts but delays its answer by 30 s. The first attempt times out at 1 s, the second
// starts after the 100 ms pause and is cut off when the 1500 ms budget ends, and both count as
// attempts.
TEST_F(ManagementReadinessProbeTest, ServerThatAcceptsButNeverAnswersCountsAsPerRequestTimeout) {
    LoopbackHttpServer server;
    server.On("/", [](const TestRequest&) {
        auto r = Console();
        r.Delay = 30s;
        return r;
    });
    auto result = FastProbe().WaitForReadyAsync(server.Port(), 1500ms, {});
    EXPECT_FALSE(result.Ready);
    EXPECT_EQ(result.LastError, "no answer within the 1 s per-request timeout");
    EXPECT_EQ(result.Attempts, 2);
}

TEST_F(ManagementReadinessProbeTest, NoAttemptWithinAZeroBudget) {
    // With a zero budget the loop makes no attempt at all, so the result carries this fixed
    // message instead of a socket error.
    auto result = ManagementReadinessProbe().WaitForReadyAsync(Setup::Tests::ClosedLoopbackPort(), 0ms, {});
    EXPECT_FALSE(result.Ready);
    EXPECT_EQ(result.Attempts, 0);
    EXPECT_EQ(result.LastError, "no connection attempt completed");
}

// A connection dropped without a socket errno is not treated as "not up yet". The request
// exception escapes instead of being retried for the 5 s budget.
TEST_F(ManagementReadinessProbeTest, AnswerCutOffWithoutSocketErrorEndsTheWait) {
    LoopbackHttpServer server;
    server.On("/", [](const TestRequest&) {
        TestResponse r;
        r.DropConnection = true;
        return r;
    });
    EXPECT_THROW(FastProbe().WaitForReadyAsync(server.Port(), 5s, {}), Support::Http::HttpRequestException);
}

TEST_F(ManagementReadinessProbeTest, InvalidPortAndCancellation) {
    // Ports outside 1 to 65535 throw out_of_range.
    for (int port : {0, -1, 65536})
        EXPECT_THROW(ManagementReadinessProbe().WaitForReadyAsync(port, 1s, {}), std::out_of_range);

    std::stop_source source;
    source.request_stop();
    // A token that is already stopped throws cancellation before any waiting.
    EXPECT_THROW(FastProbe().WaitForReadyAsync(Setup::Tests::ClosedLoopbackPort(), 10s, {}, source.get_token()),
                 Support::OperationCanceledException);

    // Cancelled during the pause between attempts.
    std::stop_source later;
    // Stops the token 200 ms in, while the probe sits in its 5 s pause after the first refusal.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        later.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ManagementReadinessProbe({1s, 5s, 10s})
                     .WaitForReadyAsync(Setup::Tests::ClosedLoopbackPort(), 30s, {}, later.get_token()),
                 Support::OperationCanceledException);
    // Returning in under 3 s shows that the pause wakes on the stop request rather than running to
    // its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    canceller.join();
}

TEST(ManagementReadinessProbeErrors, ConnectFailureAndDescribeWalkTheCauseChain) {
    using Support::Http::HttpRequestException;
    using Support::Http::HttpTimeoutException;
    // A null exception pointer is not a connect failure.
    EXPECT_FALSE(ManagementReadinessProbe::IsConnectFailure(nullptr));

    HttpRequestException refused("The request GET x failed: refused", 7, nullptr, ECONNREFUSED);
    // ChainedError wraps the refused request exception as its cause, so both helpers have to walk
    // down to the errno it carries.
    Support::ChainedError outer("wrapped", std::make_exception_ptr(refused));
    EXPECT_TRUE(ManagementReadinessProbe::IsConnectFailure(&outer));
    // Describe renders the errno as a symbolic name followed by the system's text for it.
    EXPECT_EQ(ManagementReadinessProbe::Describe(outer), "ConnectionRefused (Connection refused)");

    HttpRequestException reset("r", 56, nullptr, ECONNRESET);
    EXPECT_EQ(ManagementReadinessProbe::Describe(reset), "ConnectionReset (Connection reset by peer)");

    HttpTimeoutException timeout("t", 28);
    // A timeout is not a connect failure, even though it is an HTTP exception.
    EXPECT_FALSE(ManagementReadinessProbe::IsConnectFailure(&timeout));
    std::runtime_error plain("  odd failure  ");
    EXPECT_FALSE(ManagementReadinessProbe::IsConnectFailure(&plain));
    // An exception outside the HTTP family is described as its type name and its message with
    // surrounding spaces trimmed.
    EXPECT_EQ(ManagementReadinessProbe::Describe(plain), "std::runtime_error: odd failure");
}
