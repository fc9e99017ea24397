#include "Support/Http/HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/LoopbackHttpServer.h"

using namespace std::chrono_literals;
using namespace Support::Http;
using Setup::Tests::LoopbackHttpServer;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;

namespace {

int ClosedPort() {
    // A port the kernel just handed out and nobody listens on now.
    LoopbackHttpServer s;
    int port = s.Port();
    s.Stop();
    return port;
}

class HttpClientTest : public ::testing::Test {
protected:
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackHttpServer server;
};

}  // namespace

TEST_F(HttpClientTest, RetryAfterIsExposedOnA503) {
    server.On("/busy", [](const TestRequest&) { return TestResponse::RetryAfter(503, "7"); });
    server.On("/date", [](const TestRequest&) { return TestResponse::RetryAfter(503, "Wed, 21 Oct 2015 07:28:00 GMT"); });
    HttpClient client;
    auto r = client.Get(server.Url("/busy"));
    EXPECT_EQ(r.Status, 503);
    EXPECT_FALSE(r.IsSuccess());
    EXPECT_EQ(r.RetryAfter(), "7");
    EXPECT_EQ(r.RetryAfterDelay(), 7s);
    EXPECT_EQ(r.Body, "busy");

    auto d = client.Get(server.Url("/date"));
    auto at = std::chrono::system_clock::from_time_t(1445412480);  // 2015-10-21 07:28:00 UTC
    EXPECT_EQ(d.RetryAfterDelay(at + 10s), -10s);
    EXPECT_EQ(client.Get(server.Url("/nothing")).RetryAfter(), std::nullopt);
}

TEST_F(HttpClientTest, ByteRangeReturnsTheRange) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    server.On("/file", [&](const TestRequest& r) { return TestResponse::Content(r, content); });
    HttpClient client;
    auto r = client.GetRange(server.Url("/file"), 100, 199);
    EXPECT_EQ(r.Status, 206);
    EXPECT_EQ(r.Body, content.substr(100, 100));
    EXPECT_EQ(r.Header("content-range"), "bytes 100-199/1000");
    auto tail = client.GetRange(server.Url("/file"), 990);
    EXPECT_EQ(tail.Body, content.substr(990));
    EXPECT_EQ(client.GetRange(server.Url("/file"), 5000).Status, 416);
}

TEST_F(HttpClientTest, ClosedPortThrowsHttpRequestException) {
    HttpClient client;
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    try {
        client.Get(url);
        FAIL() << "expected a failure";
    } catch (const HttpTimeoutException&) {
        FAIL() << "a refused connection is no time-out";
    } catch (const HttpRequestException& e) {
        EXPECT_EQ(e.CurlCode(), 7);  // could not connect
        // Found by walking the chain under another error, as callers do.
        try {
            throw Support::ChainedError("outer", std::current_exception());
        } catch (const std::exception& outer) {
            EXPECT_TRUE(Support::AnyInChain(
                outer, [](const std::exception& x) { return dynamic_cast<const HttpRequestException*>(&x) != nullptr; }));
        }
    }
}

TEST_F(HttpClientTest, TimeOutIsReportedAsSuch) {
    server.On("/slow", [](const TestRequest&) {
        TestResponse r = TestResponse::Text(200, "late");
        r.Delay = 5s;
        return r;
    });
    HttpClient client;
    client.SetTimeout(300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.Get(server.Url("/slow")), HttpTimeoutException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // A streamed request: the limit covers the wait for the headers.
    HttpRequest streamed;
    streamed.Url = server.Url("/slow");
    streamed.Timeout = 300ms;
    streamed.OnBody = [](const HttpResponse&, std::string_view) { return true; };
    try {
        client.Send(streamed);
        ADD_FAILURE() << "no time-out";
    } catch (const HttpTimeoutException& e) {
        // It says what timed out, not how the transfer was stopped.
        EXPECT_EQ(std::string(e.what()), "The request GET " + server.Url("/slow") +
                                             " timed out after 300 ms: no response headers arrived in that time");
    }
}

TEST_F(HttpClientTest, HeadersBearerAndJsonBodies) {
    server.OnAny([](const TestRequest& r) {
        std::string echo = r.Method + " " + r.Target + "|" + r.Header("Authorization").value_or("-") + "|" +
                           r.Header("X-Trace").value_or("-") + "|" + r.Header("Content-Type").value_or("-") + "|" +
                           r.Body;
        return TestResponse::Text(200, echo);
    });
    HttpClient client;
    client.SetDefaultHeader("X-Trace", "default");
    client.SetBearerToken("tok123");
    EXPECT_EQ(client.Get(server.Url("/a?b=1")).Body, "GET /a?b=1|Bearer tok123|default|-|");
    EXPECT_EQ(client.PostJson(server.Url("/p"), R"({"k":1})", {{"X-Trace", "mine"}}).Body,
              "POST /p|Bearer tok123|mine|application/json|{\"k\":1}");
    EXPECT_EQ(client.PutJson(server.Url("/u"), "[]").Body, "PUT /u|Bearer tok123|default|application/json|[]");
    client.SetBearerToken("");
    EXPECT_EQ(client.Get(server.Url("/c")).Body, "GET /c|-|default|-|");
}

TEST_F(HttpClientTest, StreamedBodyGoesToTheCallbackOnlyForSuccess) {
    const std::string big(3 << 20, 'z');
    server.On("/big", [&](const TestRequest& r) { return TestResponse::Content(r, big); });
    HttpClient client;
    HttpRequest request;
    request.Url = server.Url("/big");
    size_t received = 0;
    long seenStatus = 0;
    request.OnBody = [&](const HttpResponse& head, std::string_view piece) {
        seenStatus = head.Status;
        received += piece.size();
        return true;
    };
    auto r = client.Send(request);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(seenStatus, 200);
    EXPECT_EQ(received, big.size());
    EXPECT_TRUE(r.Body.empty());

    request.Url = server.Url("/missing");
    received = 0;
    r = client.Send(request);
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(r.Body, "no handler for /missing");

    request.Url = server.Url("/big");
    request.OnBody = [](const HttpResponse&, std::string_view) { return false; };
    EXPECT_THROW(client.Send(request), HttpRequestException);
    request.OnBody = [](const HttpResponse&, std::string_view) -> bool { throw std::logic_error("disk full"); };
    EXPECT_THROW(client.Send(request), std::logic_error);
}

// The handler works beside the transfer: a body of several chunks arrives
// whole and in order before Send returns, and a handler that stops part-way
// is not called again.
TEST_F(HttpClientTest, StreamedBodyArrivesInOrderAndStopsWhereTheHandlerSays) {
    std::string body((5 << 20) + 123, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.On("/big", [&](const TestRequest& r) { return TestResponse::Content(r, body); });
    HttpClient client;
    HttpRequest request;
    request.Url = server.Url("/big");
    std::string received;
    request.OnBody = [&](const HttpResponse&, std::string_view piece) {
        received.append(piece);
        return true;
    };
    client.Send(request);
    EXPECT_TRUE(received == body) << received.size();

    size_t seen = 0;
    int callsAfterStop = 0;
    request.OnBody = [&](const HttpResponse&, std::string_view piece) {
        if (seen >= (2u << 20)) ++callsAfterStop;
        seen += piece.size();
        return seen < (2u << 20);
    };
    EXPECT_THROW(client.Send(request), HttpRequestException);
    EXPECT_EQ(callsAfterStop, 0);
    EXPECT_LT(seen, body.size());
}

TEST_F(HttpClientTest, CredentialsInTheAddressStayOutOfMessages) {
    HttpClient client;
    try {
        client.Get("http://user:secret@127.0.0.1:" + std::to_string(ClosedPort()) + "/x?token=abc");
        FAIL();
    } catch (const HttpRequestException& e) {
        std::string m = e.what();
        EXPECT_EQ(m.find("secret"), std::string::npos) << m;
        EXPECT_EQ(m.find("abc"), std::string::npos) << m;
        EXPECT_NE(m.find("127.0.0.1"), std::string::npos) << m;
    }
}

// What the client accepts from a server: a bounded body, a bounded redirect
// chain, and a request body that never follows a redirect to another origin.
TEST_F(HttpClientTest, BodiesAndRedirectsAreBounded) {
    server.On("/big", [](const TestRequest&) { return TestResponse::Text(200, std::string(2000, 'x')); });
    HttpClient client;
    HttpRequest small;
    small.Url = server.Url("/big");
    small.MaxBodyBytes = 1000;
    EXPECT_THROW(client.Send(small), HttpRequestException);
    EXPECT_EQ(client.Get(server.Url("/big")).Body.size(), 2000u);

    for (int i = 0; i < 7; ++i)
        server.On("/hop" + std::to_string(i), [i](const TestRequest&) {
            TestResponse r = TestResponse::Text(302, "");
            r.Headers.emplace_back("Location", "/hop" + std::to_string(i + 1));
            return r;
        });
    server.On("/hop7", [](const TestRequest&) { return TestResponse::Text(200, "end"); });
    EXPECT_EQ(client.Get(server.Url("/hop2")).Body, "end");  // 5 redirects
    EXPECT_THROW(client.Get(server.Url("/hop1")), HttpRequestException);  // 6

    LoopbackHttpServer other;
    int otherHits = 0;
    other.On("/sink", [&](const TestRequest&) {
        ++otherHits;
        return TestResponse::Text(200, "took it");
    });
    server.On("/post-away", [&](const TestRequest&) {
        TestResponse r = TestResponse::Text(307, "");
        r.Headers.emplace_back("Location", other.Url("/sink"));
        return r;
    });
    server.On("/post-here", [](const TestRequest&) {
        TestResponse r = TestResponse::Text(307, "");
        r.Headers.emplace_back("Location", "/post-sink");
        return r;
    });
    server.On("/post-sink", [](const TestRequest& q) { return TestResponse::Text(200, q.Body); });
    EXPECT_THROW(client.PostJson(server.Url("/post-away"), "{\"secret\":1}"), HttpRequestException);
    EXPECT_EQ(otherHits, 0);
    EXPECT_EQ(client.PostJson(server.Url("/post-here"), "{\"a\":1}").Body, "{\"a\":1}");
}
