/*
 * These tests run Net::Downloader against a loopback HTTP server. DownloadAndVerifyAsync writes
 * into "<target>.part", resumes an existing partial file with a Range request and checks the
 * SHA-256 digest. Only after that check does it replace the target. The fixture gives every test
 * one server, one client, a temp dir and a 307205-byte payload with its digest. Make installs a
 * wait hook that records each back-off instead of sleeping, so retries run at once and their
 * timing is read from the waits vector. RetryDelay and MaySendBearer are also checked directly as
 * plain functions.
 */
#include "Setup.Core/Net/Downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "Setup.Core/Errors/SetupError.h"
#include "Support/Http/HttpStatusException.h"
#include "Support/Http/PartialDownload.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Text.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace Setup::Core;
using Setup::Tests::LoopbackHttpServer;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;
namespace fs = std::filesystem;

namespace {

// Deterministic filler built from the byte index. A copy shifted by one byte differs from the
// original, and the "other" payload in the range test relies on that.
std::string Content(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Reads the whole file byte for byte, with no newline translation.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file. The temporary stream is flushed and closed at the end of the
// statement, so the data is on disk before the next line runs.
void WriteFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

class DownloaderTest : public ::testing::Test {
protected:
    // Declared before the client. Members are built in declaration order, so this exists before
    // the client is constructed and is destroyed after it.
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackHttpServer server;
    // The settings are filled in an immediately invoked lambda because the client takes them at
    // construction; the 20 s timeout applies to every request of the test.
    Support::Http::HttpClient client{[] {
        Support::Http::HttpClientSettings s;
        s.Timeout = 20s;
        return s;
    }()};
    TempDir dir;
    // Every back-off the downloader asks for, in call order. The hook only records them and never
    // sleeps.
    std::vector<std::chrono::milliseconds> waits;
    const std::string content = Content(300 * 1024 + 5);
    // The lower-case hex digest of content; the mismatch test relies on the downloader matching it
    // regardless of case.
    const std::string digest = Setup::Crypto::Sha256Hex(content);
    // Declared after dir, so the directory exists when this path is formed.
    std::string target = (dir / "pkg.ovpck").string();

    // An empty token and origin give a downloader that sends no bearer header. The injected wait
    // ignores its stop token.
    Net::Downloader Make(std::string token = {}, std::string origin = {}) {
        Net::Downloader d(client, std::move(token), std::move(origin));
        d.SetWait([this](std::chrono::milliseconds w, const std::stop_token&) { waits.push_back(w); });
        return d;
    }
};

}  // namespace

TEST_F(DownloaderTest, ACutTransferIsResumedWithARangeAndHashesTheBytesOnDisk) {
    int calls = 0;
    server.On("/p", [&](const TestRequest& r) {
        auto answer = TestResponse::Content(r, content);
        // Only the first request is cut, after 100000 of the 307205 bytes; later requests get the
        // whole body, or the asked range.
        if (++calls == 1) answer.CutBodyAfter = 100000;
        return answer;
    });
    auto d = Make();
    EXPECT_THROW(d.DownloadAndVerifyAsync(server.Url("/p"), target, digest), Support::Http::HttpRequestException);
    EXPECT_FALSE(fs::exists(target));
    // A failed transfer never creates the target but keeps what arrived in the partial file, ready
    // for a resume.
    ASSERT_EQ(fs::file_size(target + ".part"), 100000u);

    // The digest covers the whole file on disk, including the 100000 bytes kept from the first
    // attempt, not just the bytes of this response.
    d.DownloadAndVerifyAsync(server.Url("/p"), target, digest);
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_FALSE(fs::exists(target + ".part"));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].Header("Range"));
    // The resume asks for the rest from the partial file's length: 100000 bytes on disk give
    // "bytes=100000-".
    EXPECT_EQ(requests[1].Header("Range"), "bytes=100000-");
}

// Answers to a range request that do not continue the partial file: the
// right file arrives in the end, or a clear error, and no stale partial
// file is left behind. A resumed transfer whose digest fails (the partial
// file was another file's) is fetched once more from zero in the same call;
// only a fresh copy that fails too is a digest error.
TEST_F(DownloaderTest, RangeAnswersThatDoNotContinueThePartialFile) {
    // The row name also selects behaviour below: "416" sets the garbage length, "another one"
    // marks the digest-error row and a "206 continuing" prefix enables the request-sequence check.
    struct Case {
        const char* name;
        std::function<TestResponse(const TestRequest&)> answer;
        bool succeeds;
    };
    // Same length as content but every byte moved one place, so a file built from it can never
    // match the digest.
    const std::string other = Content(content.size() + 1).substr(1);
    const std::vector<Case> cases = {
        {"200 to the range", [&](const TestRequest&) { return TestResponse::Text(200, content); }, true},
        {"206 continuing another file's partial",
         [&](const TestRequest& r) { return TestResponse::Content(r, content); }, true},
        {"206 continuing, and the whole file is another one too",
         [&](const TestRequest& r) { return TestResponse::Content(r, other); }, false},
        {"416 (partial longer than the file)",
         [&](const TestRequest& r) { return TestResponse::Content(r, content); }, true},
        {"206 at another position",
         [&](const TestRequest& r) {
             if (!r.Header("Range")) return TestResponse::Content(r, content);
             TestResponse t = TestResponse::Text(206, content.substr(10));
             t.Headers.emplace_back("Content-Range", "bytes 10-" + std::to_string(content.size() - 1) + "/" +
                                                         std::to_string(content.size()));
             return t;
         },
         true},
        {"206 always at another position",
         [&](const TestRequest&) {
             TestResponse t = TestResponse::Text(206, content.substr(10));
             t.Headers.emplace_back("Content-Range", "bytes 10-" + std::to_string(content.size() - 1) + "/" +
                                                         std::to_string(content.size()));
             return t;
         },
         false},
        {"416 every time", [&](const TestRequest&) { return TestResponse::Text(416, ""); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> ranged;  // per request: whether it asked for a range
        server.On("/p", [&](const TestRequest& r) {
            ranged.push_back(r.Header("Range").has_value());
            return c.answer(r);
        });
        // Each row starts with no target and a partial file of 'x' bytes: 5000 of them, or
        // content.size() + 3 for the 416 rows so that the partial is longer than the resource.
        fs::remove(target);
        // A partial file of garbage, longer than the resource for the 416 case.
        WriteFile(target + ".part", std::string(std::string(c.name).find("416") != std::string::npos
                                                    ? content.size() + 3
                                                    : 5000,
                                                'x'));
        // Every row gets a fresh downloader, but all rows share the fixture's waits vector and
        // server.
        auto d = Make();
        // Only the row whose refetch from zero also serves the shifted file ends in a digest
        // error; the others either succeed or fail at the HTTP level.
        const bool digestFails = std::string(c.name).find("another one") != std::string::npos;
        if (c.succeeds) {
            EXPECT_NO_THROW(d.DownloadAndVerifyAsync(server.Url("/p"), target, digest));
            EXPECT_EQ(ReadFile(target), content);
        } else if (digestFails) {
            EXPECT_THROW(d.DownloadAndVerifyAsync(server.Url("/p"), target, digest), Errors::PayloadCorruptException);
            EXPECT_FALSE(fs::exists(target));
        } else {
            EXPECT_THROW(d.DownloadAndVerifyAsync(server.Url("/p"), target, digest), Support::Http::HttpRequestException);
            EXPECT_FALSE(fs::exists(target));
        }
        // Whatever the outcome, no partial file survives the call, so a later run cannot resume
        // from bytes that were already judged wrong.
        EXPECT_FALSE(fs::exists(target + ".part"));
        // For the "206 continuing" rows the server honours the range, so the first request
        // continues the garbage partial. That digest fails, and exactly one more request follows,
        // this time without a Range header.
        if (std::string(c.name).rfind("206 continuing", 0) == 0) {
            // The resume, then one fetch from zero.
            EXPECT_EQ(ranged, (std::vector<bool>{true, false}));
        }
    }
}

TEST_F(DownloaderTest, DigestMismatchKeepsTheOldTargetAndDropsThePartialFile) {
    server.On("/p", [&](const TestRequest& r) { return TestResponse::Content(r, content); });
    WriteFile(target, "previous package");
    auto d = Make();
    // Sixty-four 'a' characters have the length of a SHA-256 hex digest, so they pass any length
    // check and fail only on comparison.
    const std::string wrong(64, 'a');
    try {
        d.DownloadAndVerifyAsync(server.Url("/p"), target, wrong, "3.2.1-Framework.ovpck");
        FAIL() << "no digest error";
    } catch (const Errors::PayloadCorruptException& e) {
        // Both digests appear in upper case, and the file is named by the fourth argument rather
        // than the target path.
        EXPECT_EQ(std::string(e.what()), "SETUP-E004: File '3.2.1-Framework.ovpck' hash mismatch \xE2\x80\x94 expected " +
                                             std::string(64, 'A') + ", got " + Support::Text::ToUpperAscii(digest));
    }
    // The old target is untouched, because the replacement only happens after the digest matches.
    EXPECT_EQ(ReadFile(target), "previous package");
    EXPECT_FALSE(fs::exists(target + ".part"));

    // Lower-case digest text matches, and the target is replaced.
    d.DownloadAndVerifyAsync(server.Url("/p"), target, digest);
    EXPECT_EQ(ReadFile(target), content);

    // A digest made only of blanks is rejected with invalid_argument.
    EXPECT_THROW(d.DownloadAndVerifyAsync(server.Url("/p"), target, "  "), std::invalid_argument);
}

// A server that sends more than the download may hold is cut off at the
// bound: the declared size when there is one, else the run's default. No
// partial file stays behind and the old target is kept.
TEST_F(DownloaderTest, MoreBytesThanDeclaredStopAtTheBound) {
    server.On("/p", [&](const TestRequest& r) { return TestResponse::Content(r, content); });
    struct Case {
        const char* what;
        // Passed to SetMaxBytes; zero means the download has no declared size.
        std::uint64_t declared;      // 0: none
        // Passed to SetDefaultMaxBytes; zero selects the built-in bound.
        std::uint64_t defaultBound;  // 0: the built-in one
        std::size_t partialBytes;    // left by an earlier attempt
        bool stored;
    };
    const Case cases[] = {
        {"declared smaller than sent", content.size() - 1, 0, 0, false},
        {"declared smaller, resumed from a partial file", 100 * 1024, 0, 64 * 1024, false},
        {"no declared size, default bound smaller than sent", 0, 4096, 0, false},
        {"declared more than the default bound", content.size(), 4096, 0, false},
        {"declared exactly what is sent", content.size(), 0, 0, true},
        {"no declared size under the built-in bound", 0, 0, 0, true},
        {"a partial file beyond the bound starts afresh", content.size(), 0, content.size() + 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(target, "previous package");
        if (c.partialBytes) WriteFile(target + ".part", Content(c.partialBytes));
        // The default bound is process-wide state shared by every downloader, which is why it is
        // set per row and reset to 0 after the loop.
        Support::Http::PartialDownload::SetDefaultMaxBytes(c.defaultBound);
        auto d = Make();
        d.SetMaxBytes(c.declared);
        const std::size_t before = server.Requests().size();
        try {
            d.DownloadAndVerifyAsync(server.Url("/p"), target, digest);
            EXPECT_TRUE(c.stored);
            EXPECT_EQ(ReadFile(target), content);
            // One request: a partial file within the bound is resumed, one beyond it is not.
            const auto requests = server.Requests();
            ASSERT_EQ(requests.size(), before + 1);
            // A Range header is sent only when a partial file exists and is no longer than the
            // payload. In the last row the partial holds content.size() + 7 bytes, so the transfer
            // starts afresh without a range.
            EXPECT_EQ(requests.back().Header("Range").has_value(), c.partialBytes > 0 && c.partialBytes <= content.size());
        } catch (const Support::Http::DownloadTooLargeError& e) {
            EXPECT_FALSE(c.stored) << e.what();
            // The declared size is the bound when it is set and the run's default is either
            // built-in or larger. In "declared more than the default bound", 307205 against 4096
            // gives a bound of 4096, and the message names the setting. In "declared smaller than
            // sent", 307204 against the built-in default gives a bound of 307204.
            const bool declaredBound = c.declared && (!c.defaultBound || c.declared < c.defaultBound);
            const auto bound = declaredBound ? c.declared : c.defaultBound;
            const std::string message = e.what();
            EXPECT_NE(message.find("more than the limit of " + std::to_string(bound) + " bytes"), std::string::npos)
                << message;
            // The file is named, and so is the setting when the bound is the run's.
            EXPECT_TRUE(message.starts_with("'" + fs::path(target).filename().string() + "' from ")) << message;
            // The setting's name appears exactly when the run's bound, not the declared size, cut
            // the download off.
            EXPECT_EQ(message.find("Framework:DownloadMaxBytes") != std::string::npos, !declaredBound) << message;
            EXPECT_EQ(ReadFile(target), "previous package");
        }
        EXPECT_FALSE(fs::exists(target + ".part"));
    }
    Support::Http::PartialDownload::SetDefaultMaxBytes(0);
}

TEST_F(DownloaderTest, BusyAnswersAreWaitedOutByTheInjectedWait) {
    int calls = 0;
    server.On("/p", [&](const TestRequest& r) {
        // The first two answers are 503 without Retry-After, so the waits come from back-off
        // alone.
        return ++calls <= 2 ? TestResponse::Text(503, "busy") : TestResponse::Content(r, content);
    });
    auto d = Make();
    d.DownloadAndVerifyAsync(server.Url("/p"), target, digest);
    // Back-off doubles from 2 s per attempt: attempt 1 waits 2 s and attempt 2 waits 4 s, as
    // RetryDelay gives.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s}));
    EXPECT_EQ(ReadFile(target), content);

    waits.clear();
    // Every answer here is 429, so the call exhausts its retries and then throws the last status.
    server.On("/q", [](const TestRequest&) { return TestResponse::RetryAfter(429, "1"); });
    try {
        d.DownloadAndVerifyAsync(server.Url("/q"), (dir / "q").string(), digest);
        FAIL() << "no status error";
    } catch (const Support::Http::HttpStatusException& e) {
        EXPECT_EQ(e.Status(), 429);
        // The offline fallback counts a store answering with an error as a
        // network failure.
        EXPECT_TRUE(Services::InstallerOrchestrator::IsNetworkError(e));
    }
    // Six requests with a wait between each: the limit is six attempts, and the last status is
    // rethrown rather than waited out.
    EXPECT_EQ(waits.size(), 5u);
    EXPECT_EQ(server.RequestCount("/q"), 6u);
    EXPECT_FALSE(fs::exists(dir / "q.part"));
}

TEST(DownloaderRetryDelay, RetryAfterAndBackOffAreClamped) {
    const auto now = std::chrono::system_clock::now();
    auto with = [](std::optional<std::string> retryAfter) {
        Support::Http::HttpResponse r;
        r.Status = 503;
        if (retryAfter) r.Headers.emplace_back("Retry-After", *retryAfter);
        return r;
    };
    // A Retry-After in seconds is capped at 60 s, so 120 gives 60.
    EXPECT_EQ(Net::Downloader::RetryDelay(with("120"), 1, now), 60s);
    // A smaller Retry-After is used as it is: 7 s, even though attempt 3 alone would back off 8 s.
    EXPECT_EQ(Net::Downloader::RetryDelay(with("7"), 3, now), 7s);
    // A date value is measured against the given now; a date already in the past gives no wait.
    EXPECT_EQ(Net::Downloader::RetryDelay(with("Wed, 21 Oct 2015 07:28:00 GMT"), 1, now), 0s);
    // Without the header, or with one that does not parse, the wait is 2^attempt seconds: 2 s for
    // attempt 1, 4 s for attempt 2, 32 s for attempt 5.
    EXPECT_EQ(Net::Downloader::RetryDelay(with(std::nullopt), 1, now), 2s);
    EXPECT_EQ(Net::Downloader::RetryDelay(with(std::nullopt), 5, now), 32s);
    EXPECT_EQ(Net::Downloader::RetryDelay(with("soon"), 2, now), 4s);
}

// The token goes to its own origin only; a redirect to another port (another
// origin) arrives without it, and a header value with a line break is never
// sent.
TEST_F(DownloaderTest, BearerTokenStaysWithItsOrigin) {
    LoopbackHttpServer other;
    other.On("/p", [&](const TestRequest& r) { return TestResponse::Content(r, content); });
    server.On("/p", [&](const TestRequest& r) { return TestResponse::Content(r, content); });
    server.On("/moved", [&](const TestRequest&) {
        TestResponse t = TestResponse::Text(302, "");
        t.Headers.emplace_back("Location", other.Url("/p"));
        return t;
    });
    // The token is bound to the server's own base URL; only requests to that origin may carry it.
    auto d = Make("s3cret", server.BaseUrl());
    d.DownloadAndVerifyAsync(server.Url("/p"), target, digest);
    EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer s3cret");

    // The first server answers /moved with a 302 to the other server's port. It still receives the
    // token itself, but the followed request to the other port arrives without it.
    d.DownloadAndVerifyAsync(server.Url("/moved"), (dir / "b").string(), digest);
    ASSERT_EQ(other.RequestCount("/p"), 1u);
    EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer s3cret");
    EXPECT_FALSE(other.Requests().back().Header("Authorization"));

    // Asked directly at another origin than the token's.
    d.DownloadAndVerifyAsync(other.Url("/p"), (dir / "c").string(), digest);
    EXPECT_FALSE(other.Requests().back().Header("Authorization"));

    // A plain-http URL is refused even on its own origin. An https URL matches despite a different
    // host case and an explicit 443, while port 8443 makes it another origin.
    EXPECT_FALSE(Support::Http::MaySendBearer("http://store.example/x", "http://store.example/"));
    EXPECT_TRUE(Support::Http::MaySendBearer("https://store.example/x?y", "https://STORE.example:443"));
    EXPECT_FALSE(Support::Http::MaySendBearer("https://store.example:8443/x", "https://store.example/"));

    // A token holding CR LF makes the call throw invalid_argument, and no request the server
    // receives carries the X-Injected header.
    auto bad = Make("tok\r\nX-Injected: 1", server.BaseUrl());
    EXPECT_THROW(bad.DownloadAndVerifyAsync(server.Url("/p"), (dir / "d").string(), digest), std::invalid_argument);
    EXPECT_FALSE(server.Requests().back().Header("X-Injected"));
}

TEST_F(DownloaderTest, APlantedLinkAsPartialFileIsNotFollowed) {
    server.On("/p", [&](const TestRequest& r) { return TestResponse::Content(r, content); });
    WriteFile(dir / "elsewhere", "keep");
    // The partial file's path is a symbolic link to another file of the directory.
    fs::create_symlink(dir / "elsewhere", target + ".part");
    auto d = Make();
    // The call throws system_error before any request is made. The link is not followed, so the
    // file it points at keeps its bytes.
    EXPECT_THROW(d.DownloadAndVerifyAsync(server.Url("/p"), target, digest), std::system_error);
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "keep");
    EXPECT_EQ(server.RequestCount("/p"), 0u);
}
