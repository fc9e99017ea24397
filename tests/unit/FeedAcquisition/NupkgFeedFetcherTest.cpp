/*
 * Tests NupkgFeedFetcher, which picks a private keyed feed, an anonymous mount or a public flat
 * container for a package id, downloads the .nupkg into a ".part" file with retries and Range
 * resumes, checks its SHA-256 and only then writes the destination. LoopbackNuGetFeed serves real
 * packages built by Package, can replace the first answers for a path with scripted ones, and
 * records every request with its headers. The fixture swaps the fetcher's wait for a recorder, so
 * retry delays are checked without sleeping. Status 0 is success, and the tests show 1 for 404, 2
 * for final or unreachable failures and 3 for no usable route for an id. Integrity,
 * transport-break, cancel and argument errors throw instead.
 */
#include "Orvantis.Common/FeedAcquisition/NupkgFeedFetcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Setup.Crypto/Sha256.h"
#include "Support/Cancellation.h"
#include "Support/Text.h"
#include "support/LoopbackNuGetFeed.h"
#include "support/NupkgWriter.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

using namespace std::chrono_literals;
using Orvantis::Common::FeedAcquisition::NupkgFeedFetcher;
using Orvantis::Common::FeedAcquisition::NupkgFetchResult;
using Orvantis::Common::FeedAcquisition::NupkgIntegrityException;
using Setup::Tests::LoopbackNuGetFeed;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;
namespace fs = std::filesystem;

namespace {

// result.Sha256 is compared with this upper-cased digest, so the fetcher reports upper-case hex
// whatever case Sha256Hex produces.
std::string Upper(const std::string& s) { return Support::Text::ToUpperAscii(s); }

// The public-container variable set, or unset, for one scope.
class PublicFeedSetting {
public:
    // The previous value is saved before the change; nullopt unsets the variable so the fetcher
    // falls back to its built-in container.
    explicit PublicFeedSetting(const std::optional<std::string>& value) {
        if (const char* v = ::getenv(NupkgFeedFetcher::PublicFeedVariable)) old_ = v;
        if (value)
            ::setenv(NupkgFeedFetcher::PublicFeedVariable, value->c_str(), 1);
        else
            ::unsetenv(NupkgFeedFetcher::PublicFeedVariable);
    }
    // Restores the saved value, or unsets the variable, so one case's setting does not leak into
    // the next.
    ~PublicFeedSetting() {
        if (old_)
            ::setenv(NupkgFeedFetcher::PublicFeedVariable, old_->c_str(), 1);
        else
            ::unsetenv(NupkgFeedFetcher::PublicFeedVariable);
    }

private:
    std::optional<std::string> old_;
};

class NupkgFeedFetcherTest : public ::testing::Test {
protected:
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackNuGetFeed privateFeed;
    LoopbackNuGetFeed publicFeed;
    Support::Http::HttpClient client{[] {
        Support::Http::HttpClientSettings s;
        // A generous timeout, so only the scripted delays can make a request time out.
        s.Timeout = 20s;
        return s;
    }()};
    TempDir dir;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::string> lines;
    NupkgFeedFetcher fetcher;

    void SetUp() override {
        // The recorder returns at once and ignores the stop token, so retry tests run fast and
        // waits holds each requested delay.
        fetcher.SetWait([this](std::chrono::milliseconds w, const std::stop_token&) { waits.push_back(w); });
    }

    // The scratch directory is removed on return, but the bytes survive as the returned string.
    // The lib entry's content includes the id, so every id gets a different digest.
    std::string Package(const std::string& id, const std::string& version) {
        TempDir scratch;
        return TestSupport::ReadTreeFile(TestSupport::WriteNupkg(scratch.Path(), id, version, {{"lib/net10.0/a.dll", "MZ" + id}}));
    }

    NupkgFetchResult Fetch(const std::string& id, const std::string& version, const std::string& key,
                           const std::string& anonymous, const std::string& expected) {
        // The private base gets a trailing slash, and progress lines go to lines.
        return fetcher.FetchAsync(client, id, version, (dir / (id + "." + version + ".nupkg")).string(),
                                  privateFeed.BaseUrl() + "/", anonymous, key, expected,
                                  [this](const std::string& l) { lines.push_back(l); });
    }

    // Request paths and whether each carried the key header.
    static std::vector<std::string> Seen(const LoopbackNuGetFeed& feed) {
        std::vector<std::string> out;
        for (const auto& r : feed.Requests())
            out.push_back(r.Path + (r.Header(NupkgFeedFetcher::ApiKeyHeader) ? " +key" : ""));
        return out;
    }
};

}  // namespace

// Which feed, URL and key each kind of id gets.
TEST_F(NupkgFeedFetcherTest, IdsAreRoutedToTheirFeedWithTheKeyOnlyWhereItBelongs) {
    struct Case {
        const char* name;
        std::string id;
        std::string key;
        std::string anonymous;  // "{private}" stands for the private feed's address
        std::optional<std::string> publicSetting;  // "{public}" likewise
        int status;
        std::vector<std::string> privateSeen;
        std::vector<std::string> publicSeen;
        std::string message;  // part of the failure message
    };
    // Download URLs always lower-case id and version. Private-pattern ids go to the private feed
    // with the key, while an id that only shares a prefix with them is public and gets no key. A
    // public container that ends in a known flat-container name is used as given; any other gets
    // "/flat2/". A public container on the keyed origin still gets the key. An anonymous mount
    // given as an index.json loses that file name. Library ids never try the mount. Non-http or
    // relative bases fail with status 2 and no fallback.
    const std::vector<Case> cases = {
        {"private id in any case, keyed", "orvantis", "k1", "", "{public}/v3-flatcontainer/", 0,
         {"/flat2/orvantis/1.2.0-rc/orvantis.1.2.0-rc.nupkg +key"}, {}, ""},
        {"prefixed private id", "OV_Core", "k1", "", "{public}/", 0,
         {"/flat2/ov_core/1.2.0-rc/ov_core.1.2.0-rc.nupkg +key"}, {}, ""},
        {"OrvantisX is public; the key stays off another origin", "OrvantisX", "k1", "", "{public}/v3-flatcontainer/",
         0, {}, {"/v3-flatcontainer/orvantisx/1.2.0-rc/orvantisx.1.2.0-rc.nupkg"}, ""},
        {"a container without a known ending gets /flat2/", "Newtonsoft.Json", "", "", "{public}/feed", 0, {},
         {"/feed/flat2/newtonsoft.json/1.2.0-rc/newtonsoft.json.1.2.0-rc.nupkg"}, ""},
        {"a redirected container on the keyed origin gets the key", "Serilog", "k1", "", "{private}/v3-flatcontainer",
         0, {"/v3-flatcontainer/serilog/1.2.0-rc/serilog.1.2.0-rc.nupkg +key"}, {}, ""},
        {"anonymous mount given as a service index", "Orvantis.Data", "", "{private}/mount/index.json/", std::nullopt,
         0, {"/mount/flat2/orvantis.data/1.2.0-rc/orvantis.data.1.2.0-rc.nupkg"}, {}, ""},
        {"a library id without a key never tries the mount", "zad_data", "", "{private}/mount", std::nullopt, 3, {},
         {}, "'zad_data' is a Library package: it is read only from the credentialed private feed"},
        {"a private id with no key and no mount", "RAZ_Tools", "", "  ", std::nullopt, 3, {}, {},
         "no anonymous mount was configured to try instead."},
        {"a mount that is not an http(s) URL", "OV_Core", "", "ftp://127.0.0.1/x", std::nullopt, 2, {}, {},
         "from the configured anonymous mount 'ftp://127.0.0.1/x' (it must be an absolute http(s) URL)."},
        {"an ftp public container", "Serilog", "", "", "ftp://127.0.0.1/feed", 2, {}, {},
         "not an absolute http(s) URL — see ORVANTIS_NUGET_PUBLIC_FEED; no fallback to nuget.org"},
        {"a relative public container", "Serilog", "", "", "packages/feed", 2, {}, {},
         "No download URL could be built for 'Serilog' 1.2.0-RC (the configured public flat container"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh feeds for each case keep each request log to that case alone.
        LoopbackNuGetFeed priv;
        LoopbackNuGetFeed pub;
        // The placeholders are replaced with real base URLs, which are only known once the feeds
        // are listening.
        auto place = [&](std::string text) {
            text = Support::Text::ReplaceAll(std::move(text), "{private}", priv.BaseUrl());
            return Support::Text::ReplaceAll(std::move(text), "{public}", pub.BaseUrl());
        };
        std::optional<std::string> setting;
        if (c.publicSetting) setting = place(*c.publicSetting);
        PublicFeedSetting env(setting);
        // The version is passed in mixed case; failure messages repeat it as given, while URLs
        // lower-case it.
        const std::string bytes = Package(c.id, "1.2.0-RC");
        // The same bytes are served at every root on both feeds, so only the request logs show
        // which URL was chosen.
        for (const char* root : {"/flat2", "/mount/flat2", "/v3-flatcontainer"}) {
            priv.Add(root, c.id, "1.2.0-RC", bytes);
        }
        pub.Add("/v3-flatcontainer", c.id, "1.2.0-RC", bytes);
        pub.Add("/feed/flat2", c.id, "1.2.0-RC", bytes);
        pub.Add("/flat2", c.id, "1.2.0-RC", bytes);

        TempDir target;
        const std::string destination = (target / (c.id + ".1.2.0-RC.nupkg")).string();
        // The trailing "/ " on the private base checks that whitespace and the slash are trimmed
        // before the path is joined.
        auto result = fetcher.FetchAsync(client, c.id, "1.2.0-RC", destination, priv.BaseUrl() + "/ ",
                                         place(c.anonymous), c.key, Setup::Crypto::Sha256Hex(bytes));
        EXPECT_EQ(result.Status, c.status) << result.Message.value_or("");
        EXPECT_EQ(Seen(priv), c.privateSeen);
        EXPECT_EQ(Seen(pub), c.publicSeen);
        if (c.status == 0) {
            EXPECT_EQ(result.Path, destination);
            EXPECT_EQ(result.Sha256, Upper(Setup::Crypto::Sha256Hex(bytes)));
            EXPECT_EQ(TestSupport::ReadTreeFile(destination), bytes);
            EXPECT_FALSE(result.Message);
        } else {
            EXPECT_NE(result.Message.value_or("").find(c.message), std::string::npos) << *result.Message;
            EXPECT_FALSE(result.Path);
            EXPECT_FALSE(fs::exists(destination));
        }
    }
}

// How the answers of a feed end a fetch: attempts, waits and messages.
TEST_F(NupkgFeedFetcherTest, AnswersAreRetriedOrFinalAsThePolicySays) {
    struct Case {
        const char* name;
        std::string key;
        std::vector<LoopbackNuGetFeed::Scripted> script;
        int status;
        size_t requests;
        // The waits are ranges because the back-off is jittered: the 503 case shows 1 s, 2 s and 4
        // s bases, each scaled by 0.75 up to (not including) 1.25.
        std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> waits;  // [min, max)
        std::string message;
    };
    using F = LoopbackNuGetFeed;
    // Retryable answers stop after four attempts. A Retry-After of 120 s is capped at 60 s, while
    // "0" falls back to the back-off. 403 is final when a key was sent but retried when none was,
    // so 403, 502 and then the package make three requests. 404 is status 1.
    const std::vector<Case> cases = {
        // The reason phrase is the one the server sent (the test server's own for 501).
        {"501 is final", "k", {F::Status(501)}, 2, 1, {}, "returned 501 Status after 1 attempt(s)."},
        {"503 is tried four times with three growing waits", "k",
         {F::Status(503), F::Status(503), F::Status(503), F::Status(503)}, 2, 4,
         {{750ms, 1250ms}, {1500ms, 2500ms}, {3000ms, 5000ms}}, "returned 503 Service Unavailable after 4 attempt(s)."},
        {"a long Retry-After is capped at a minute", "k", {F::Status(503, "120")}, 0, 2, {{60s, 60001ms}}, ""},
        {"a Retry-After of 0 falls back to the back-off", "k", {F::Status(429, "0")}, 0, 2, {{750ms, 1250ms}}, ""},
        {"403 with a key is final", "k", {F::Status(403)}, 2, 1, {}, "returned 403 Forbidden after 1 attempt(s)."},
        {"403 without a key is retried", "", {F::Status(403), F::Status(502)}, 0, 3, {{750ms, 1250ms}, {1500ms, 2500ms}},
         ""},
        {"404 says not found", "k", {F::Status(404)}, 1, 1, {}, "/orvantis.web.3.0.0.nupkg returned 404."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackNuGetFeed feed;
        const std::string bytes = Package("Orvantis.Web", "3.0.0");
        // Keyless cases are served under /anon, which is also the anonymous mount, so the private
        // id is fetched through the mount.
        const std::string root = c.key.empty() ? "/anon/flat2" : "/flat2";
        const std::string path = feed.Add(root, "Orvantis.Web", "3.0.0", bytes);
        // The scripted answers are used first; later requests get the package, as the request
        // counts for the success cases show.
        feed.Script(path, c.script);
        waits.clear();
        TempDir target;
        auto result = fetcher.FetchAsync(client, "Orvantis.Web", "3.0.0", (target / "p.nupkg").string(),
                                         feed.BaseUrl(), feed.BaseUrl() + "/anon", c.key, Setup::Crypto::Sha256Hex(bytes));
        EXPECT_EQ(result.Status, c.status) << result.Message.value_or("");
        EXPECT_EQ(feed.RequestCount(path), c.requests);
        ASSERT_EQ(waits.size(), c.waits.size());
        for (size_t i = 0; i < waits.size(); ++i) {
            EXPECT_GE(waits[i], c.waits[i].first) << i;
            EXPECT_LT(waits[i], c.waits[i].second) << i;
        }
        if (!c.message.empty()) {
            EXPECT_TRUE(Support::Text::EndsWith(result.Message.value_or(""), c.message)) << *result.Message;
            // Failure messages start with the full package URL and a space, and end with the case
            // text.
            EXPECT_TRUE(Support::Text::StartsWith(result.Message.value_or(""), feed.Url(path) + " "))
                << *result.Message;
        }
        // No outcome here leaves a partial file behind.
        EXPECT_FALSE(fs::exists(target / "p.nupkg.part"));
    }
}

TEST_F(NupkgFeedFetcherTest, RetryLinesNameTheFileTheStatusTheWaitAndTheNextAttempt) {
    const std::string path = privateFeed.Add("/flat2", "OV_A", "1.0.0", Package("OV_A", "1.0.0"));
    // Retry-After "7" makes the single retry wait exactly 7 s with no jitter.
    privateFeed.Script(path, {LoopbackNuGetFeed::Status(503, "7")});
    auto result = Fetch("OV_A", "1.0.0", "k", "", "");
    ASSERT_EQ(result.Status, 0);
    ASSERT_EQ(lines.size(), 2u);
    // Attempts are numbered from 1 out of a maximum of 4, and the delay is shown with one decimal.
    EXPECT_EQ(lines[0], "OV_A.1.0.0.nupkg: feed answered 503, retrying in 7.0s (attempt 2/4).");
    EXPECT_EQ(lines[1], "downloaded 'OV_A.1.0.0.nupkg' sha256=" + *result.Sha256);
}

TEST_F(NupkgFeedFetcherTest, ResumesAPartialFileAndRestartsWhenTheRangeIsIgnoredOrWrong) {
    struct Case {
        const char* name;
        LoopbackNuGetFeed::Scripted answer;  // to the resume request
        size_t requests;
    };
    // The package is padded past 200000 bytes so a 70000-byte partial file is a real prefix.
    const std::string bytes = Package("OV_Big", "2.0.0") + std::string(200000, 'x');
    auto fullBody = [](const TestRequest&, const std::string& content) {
        return TestResponse::Text(200, content, "application/octet-stream");
    };
    auto wrongRange = [](const TestRequest&, const std::string& content) {
        TestResponse r = TestResponse::Text(206, content.substr(10), "application/octet-stream");
        r.Headers.emplace_back("Content-Range", "bytes 10-" + std::to_string(content.size() - 1) + "/" +
                                                    std::to_string(content.size()));
        return r;
    };
    // With no script the feed honours the Range, answers 206 and the bytes are appended: one
    // request. A 200 replaces the partial file from its own body: also one request. A 206 whose
    // Content-Range starts at 10 instead of 70000, or a 416, throws the partial file away and asks
    // again without a range: two requests.
    const std::vector<Case> cases = {
        {"206 appends", nullptr, 1},
        {"200 to a range starts over", fullBody, 1},
        {"a wrong Content-Range starts over", wrongRange, 2},
        {"416 starts over", LoopbackNuGetFeed::Status(416), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackNuGetFeed feed;
        const std::string path = feed.Add("/flat2", "OV_Big", "2.0.0", bytes);
        if (c.answer) feed.Script(path, {c.answer});
        TempDir target;
        const fs::path destination = target / "OV_Big.2.0.0.nupkg";
        // A partial file from an interrupted run; for the restart cases it
        // holds bytes that are not the package's.
        TestSupport::WriteTreeFile(destination.string() + ".part", c.answer ? std::string(70000, 'z') : bytes.substr(0, 70000));
        auto result = fetcher.FetchAsync(client, "OV_Big", "2.0.0", destination.string(), feed.BaseUrl(), "", "k",
                                         "sha256: " + Setup::Crypto::Sha256Hex(bytes));
        ASSERT_EQ(result.Status, 0) << result.Message.value_or("");
        EXPECT_EQ(TestSupport::ReadTreeFile(destination), bytes);
        EXPECT_EQ(result.Sha256, Upper(Setup::Crypto::Sha256Hex(bytes)));
        EXPECT_FALSE(fs::exists(destination.string() + ".part"));
        auto requests = feed.Requests();
        ASSERT_EQ(requests.size(), c.requests);
        // Every case's first request asks from byte 70000, the size of the partial file.
        EXPECT_EQ(requests[0].Header("Range"), "bytes=70000-");
    }
}

TEST_F(NupkgFeedFetcherTest, ABodyThatBreaksOffLeavesThePartialFileForTheNextRun) {
    const std::string bytes = Package("OV_Cut", "1.0.0") + std::string(100000, 'y');
    const std::string path = privateFeed.Add("/flat2", "OV_Cut", "1.0.0", bytes);
    // The body breaks off after 40000 bytes.
    privateFeed.Script(path, {LoopbackNuGetFeed::CutAfter(40000)});
    const fs::path destination = dir / "OV_Cut.1.0.0.nupkg";
    // A broken body throws instead of returning a status; the partial file keeps the 40000 bytes
    // that arrived.
    EXPECT_THROW(Fetch("OV_Cut", "1.0.0", "k", "", Setup::Crypto::Sha256Hex(bytes)), Support::Http::HttpRequestException);
    EXPECT_EQ(fs::file_size(destination.string() + ".part"), 40000u);
    EXPECT_FALSE(fs::exists(destination));

    // The next run resumes from the kept partial file, as the Range header of the last request
    // shows.
    auto result = Fetch("OV_Cut", "1.0.0", "k", "", Setup::Crypto::Sha256Hex(bytes));
    ASSERT_EQ(result.Status, 0);
    EXPECT_EQ(TestSupport::ReadTreeFile(destination), bytes);
    EXPECT_EQ(privateFeed.Requests().back().Header("Range"), "bytes=40000-");
}

TEST_F(NupkgFeedFetcherTest, DigestsAreComparedNormalizedAndAMismatchWritesNothing) {
    const std::string bytes = Package("OV_D", "1.0.0");
    privateFeed.Add("/flat2", "OV_D", "1.0.0", bytes);
    const fs::path destination = dir / "OV_D.1.0.0.nupkg";

    // Surrounding spaces and an upper-case "SHA256:" prefix are accepted.
    auto ok = Fetch("OV_D", "1.0.0", "k", "", "  SHA256:" + Setup::Crypto::Sha256Hex(bytes) + " ");
    ASSERT_EQ(ok.Status, 0);
    fs::remove(destination);

    const std::string wrong(64, 'a');
    try {
        Fetch("OV_D", "1.0.0", "k", "", "sha256:" + wrong);
        FAIL() << "no integrity error";
    } catch (const NupkgIntegrityException& e) {
        // The message gives the expected digest as given and the actual one in upper case, and
        // states that the partial file was deleted.
        EXPECT_STREQ(e.what(), ("'OV_D.1.0.0.nupkg' failed integrity verification: expected sha256=" + wrong +
                                " but the downloaded bytes hashed to " + Upper(Setup::Crypto::Sha256Hex(bytes)) +
                                ". The partial file was deleted and nothing was written to the destination.")
                                   .c_str());
    }
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(destination.string() + ".part"));

    EXPECT_EQ(NupkgFeedFetcher::Normalize(std::nullopt), "");
    // Normalize drops whitespace and the prefix in any letter case, but keeps the case of the hex
    // digits.
    EXPECT_EQ(NupkgFeedFetcher::Normalize(" Sha256:  AbC "), "AbC");
}

TEST_F(NupkgFeedFetcherTest, TheKeyNeverFollowsARedirectToAnotherOriginNorLeavesOnPlainHttp) {
    const std::string bytes = Package("OV_R", "1.0.0");
    const std::string elsewhere = publicFeed.Add("/blob", "OV_R", "1.0.0", bytes);
    const std::string moved = privateFeed.Add("/moved/flat2", "OV_R", "1.0.0", bytes);
    const std::string path = LoopbackNuGetFeed::PackagePath("/flat2", "OV_R", "1.0.0");
    // Same origin first (the key goes along), then another origin (it does not).
    privateFeed.Script(path, {LoopbackNuGetFeed::RedirectTo(moved)});
    privateFeed.Script(moved, {LoopbackNuGetFeed::RedirectTo(publicFeed.Url(elsewhere))});
    auto result = Fetch("OV_R", "1.0.0", "secret-key", "", Setup::Crypto::Sha256Hex(bytes));
    ASSERT_EQ(result.Status, 0) << result.Message.value_or("");
    EXPECT_EQ(Seen(privateFeed), (std::vector<std::string>{path + " +key", moved + " +key"}));
    EXPECT_EQ(Seen(publicFeed), std::vector<std::string>{elsewhere});

    // A keyed feed reached over plain HTTP off this machine is not asked: a
    // setting to correct, unless the anonymous mount serves the package.
    auto refused = fetcher.FetchAsync(client, "OV_R", "1.0.0", (dir / "x.nupkg").string(), "http://feed.invalid/",
                                      "", "secret-key", "");
    EXPECT_EQ(refused.Status, NupkgFetchResult::StatusKeyWithheld);
    EXPECT_EQ(refused.Message.value_or("").find("secret-key"), std::string::npos);
    EXPECT_NE(refused.Message.value_or("").find("no anonymous mount is configured"), std::string::npos)
        << refused.Message.value_or("");
    const std::string mounted = privateFeed.Add("/mount/flat2", "OV_R", "1.0.0", bytes);
    // The same keyed feed with a loopback mount is fetched through the mount instead.
    auto viaMount = fetcher.FetchAsync(client, "OV_R", "1.0.0", (dir / "m.nupkg").string(), "http://feed.invalid/",
                                       privateFeed.BaseUrl() + "/mount", "secret-key", Setup::Crypto::Sha256Hex(bytes));
    EXPECT_EQ(viaMount.Status, 0) << viaMount.Message.value_or("");
    EXPECT_EQ(Seen(privateFeed).back(), mounted);

    // A key containing a line break cannot be sent as a header value, so the call throws
    // invalid_argument.
    EXPECT_THROW(Fetch("OV_R", "1.0.0", "key\r\nX-Other: 1", "", ""), std::invalid_argument);
}

TEST_F(NupkgFeedFetcherTest, FailuresWithoutAnAnswerAreUnreachableAndCancellationThrows) {
    // A port that nothing listens on.
    std::string closed;
    {
        // The feed stops when it goes out of scope, which leaves its port with nothing listening.
        LoopbackNuGetFeed gone;
        closed = gone.BaseUrl();
    }
    auto refused = fetcher.FetchAsync(client, "OV_X", "1.0.0", (dir / "x.nupkg").string(), closed, "", "k", "");
    // No answer at all is status 2; the message starts with the full URL, and no partial file is
    // created.
    EXPECT_EQ(refused.Status, 2);
    EXPECT_TRUE(Support::Text::StartsWith(refused.Message.value_or(""),
                                          closed + "/flat2/ov_x/1.0.0/ov_x.1.0.0.nupkg could not be reached: "))
        << refused.Message.value_or("");
    EXPECT_FALSE(fs::exists(dir / "x.nupkg.part"));

    Support::Http::HttpClient quick{[] {
        Support::Http::HttpClientSettings s;
        // A 300 ms client against a 3 s delayed answer gives status 2 and a message ending in
        // "timed out."
        s.Timeout = 300ms;
        return s;
    }()};
    const std::string path = privateFeed.Add("/flat2", "OV_X", "1.0.0", "bytes");
    privateFeed.Script(path, {[](const TestRequest&, const std::string&) {
                           TestResponse r = TestResponse::Text(200, "late");
                           r.Delay = 3s;
                           return r;
                       }});
    auto slow = fetcher.FetchAsync(quick, "OV_X", "1.0.0", (dir / "x.nupkg").string(), privateFeed.BaseUrl(), "", "k", "");
    EXPECT_EQ(slow.Status, 2);
    EXPECT_EQ(slow.Message, privateFeed.Url(path) + " timed out.");

    std::stop_source stop;
    // A token that is already stopped makes FetchAsync throw OperationCanceledException instead of
    // returning a status.
    stop.request_stop();
    EXPECT_THROW(fetcher.FetchAsync(client, "OV_X", "1.0.0", (dir / "x.nupkg").string(), privateFeed.BaseUrl(), "",
                                    "k", "", {}, stop.get_token()),
                 Support::OperationCanceledException);
    // A blank destination is rejected with invalid_argument.
    EXPECT_THROW(fetcher.FetchAsync(client, "OV_X", "1.0.0", " ", privateFeed.BaseUrl(), "", "k", ""),
                 std::invalid_argument);
}

TEST(NupkgFeedFetcherHelpers, BasesAndUrlsAreResolvedAsConfigured) {
    using F = NupkgFeedFetcher;
    // A missing or blank setting gives the built-in container.
    EXPECT_EQ(F::ResolvePublicFlatContainer(std::nullopt), F::PublicFlatContainer);
    EXPECT_EQ(F::ResolvePublicFlatContainer(std::string(" ")), F::PublicFlatContainer);
    // Extra trailing slashes and spaces are trimmed down to one slash, and letter case is kept. A
    // container ending in flat2 also gets its slash, and a non-http scheme gives nullopt.
    EXPECT_EQ(F::ResolvePublicFlatContainer(std::string(" https://m.example/nuget/V3-FlatContainer// ")),
              "https://m.example/nuget/V3-FlatContainer/");
    EXPECT_EQ(F::ResolvePublicFlatContainer(std::string("HTTP://m.example/x/flat2")), "HTTP://m.example/x/flat2/");
    EXPECT_EQ(F::ResolvePublicFlatContainer(std::string("ftp://m.example/x")), std::nullopt);
    // A trailing index.json is dropped in any letter case; whitespace alone gives an empty base.
    EXPECT_EQ(F::ResolvePrivateFeedBase(" https://f.example/v3/INDEX.JSON "), "https://f.example/v3");
    EXPECT_EQ(F::ResolvePrivateFeedBase("\t"), "");
    EXPECT_EQ(F::BuildPrivateDownloadUrl("https://f.example/", "OV_A", "1.0.0-Beta"),
              "https://f.example/flat2/ov_a/1.0.0-beta/ov_a.1.0.0-beta.nupkg");
    // The keyed base keeps "/index.json": it is used as configured.
    EXPECT_EQ(F::BuildDownloadUrl("OV_A", "1.0", "https://f.example/index.json"),
              "https://f.example/index.json/flat2/ov_a/1.0/ov_a.1.0.nupkg");
    // Names that would change the address get none.
    for (const char* id : {"", "a/b", "..", "a?x", "a#b", "a%2F"})
        EXPECT_EQ(F::BuildPrivateDownloadUrl("https://f.example", id, "1.0"), std::nullopt) << id;
    EXPECT_EQ(F::BuildPrivateDownloadUrl("not a url", "OV_A", "1.0"), std::nullopt);
    // A Retry-After date counts from now, capped like a number of seconds.
    Support::Http::HttpResponse busy;
    busy.Headers = {{"Retry-After", "Sun, 06 Nov 1994 08:49:47 GMT"}};
    // The header's date is 10 s after this send time, so the first call waits 10 s. One hour
    // earlier makes 3610 s, capped at 60 s. A minute later the date is past, so the back-off
    // applies: attempt 3 gives 4 s times 0.75 at jitter 0.0, which is 3 s.
    const auto sent = std::chrono::sys_days{std::chrono::November / 6 / 1994} + std::chrono::hours(8) +
                      std::chrono::minutes(49) + std::chrono::seconds(37);
    EXPECT_EQ(F::ComputeDelay(3, busy, 0.5, sent), 10s);
    EXPECT_EQ(F::ComputeDelay(3, busy, 0.5, sent - std::chrono::hours(1)), 60s);
    EXPECT_EQ(F::ComputeDelay(3, busy, 0.0, sent + 1min), 3s);      // a past date: back-off
    // Attempt 9 would be 256 s. It is capped at 30 s and then scaled by 0.75 + 0.5 × 0.999, about
    // 1.25, giving 37.485 s, which truncates to 37.
    EXPECT_EQ(F::ComputeDelay(9, busy, 0.999, sent + 1min).count() / 1000, 37);  // 30 s cap times 1.25 at most
    // Private ids match in any letter case and with a dotted suffix, but not with extra letters
    // run on.
    EXPECT_TRUE(F::IsPrivateFeedId("ORVANTIS"));
    EXPECT_TRUE(F::IsPrivateFeedId("orvantis.web"));
    EXPECT_FALSE(F::IsPrivateFeedId("OrvantisX"));
    EXPECT_TRUE(F::IsLibraryFeedId("Zad_x"));
    EXPECT_FALSE(F::IsLibraryFeedId("OV_x"));
}
