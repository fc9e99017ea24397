/*
 * Tests FrameworkDownloader against a loopback store. For each category a Latest lookup returns
 * release metadata (version, SHA-256, declared size), then a Download request fetches the package
 * to "<version>-<category>.ovpck" in a work directory and checks it against that digest.
 * DownloadAllAsync looks up the listed categories, retries a busy download after a wait that
 * SetWait replaces, and refuses unusable versions and work directories. Failures arrive as
 * InstallationAbortedException with a setup error code and an exact message, or as
 * DownloadTooLargeError when a package exceeds its declared size. The fixture gives each test a
 * store, a client for it and a temporary directory.
 */
#include "Setup.Core/Install/Framework/FrameworkDownloader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Http/PartialDownload.h"
#include "support/LoopbackStore.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace Setup::Core;
using namespace Setup::Core::Install;
using Setup::Tests::LoopbackStore;
using Setup::Tests::QueryValue;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file in binary mode so the bytes can be compared with what was published.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts from size copies of seed and overwrites every 97th byte with the low seven bits of its
// index, so no package is uniform. For example, index 194 becomes 194 & 0x7f = 66.
std::string Package(size_t size, char seed) {
    std::string s(size, seed);
    for (size_t i = 0; i < size; i += 97) s[i] = static_cast<char>(i & 0x7f);
    return s;
}

const std::vector<FrameworkCategoryKind> AllFour = {FrameworkCategoryKind::Framework,
                                                    FrameworkCategoryKind::ApplicationService,
                                                    FrameworkCategoryKind::WorkflowService, FrameworkCategoryKind::Web};

class FrameworkDownloaderTest : public ::testing::Test {
protected:
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackStore store;
    std::unique_ptr<Support::Http::HttpClient> client = store.Client();
    TempDir dir;
    // The path lies inside the temporary directory and is not created by the fixture; the
    // downloader creates it.
    std::string work = (dir / "framework").string();

    // Passes only if f throws InstallationAbortedException with exactly this code and message. A
    // normal return adds a failure, and any other exception type escapes and fails the test.
    template <class F>
    void ExpectSetupError(F&& f, Errors::SetupErrorCode code, const std::string& message) {
        try {
            f();
            ADD_FAILURE() << "no error";
        } catch (const Errors::InstallationAbortedException& e) {
            EXPECT_EQ(e.ErrorCode(), code);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
};

}  // namespace

TEST_F(FrameworkDownloaderTest, FourCategoriesAreFetchedOverTlsAndVerified) {
    std::map<std::string, std::string> contents;
    char seed = 'a';
    for (auto kind : AllFour) {
        std::string name(ToString(kind));
        // Sizes differ per category: 'a' gives 200000 + 1000 * 97 = 297000 bytes, and each later
        // seed adds 1000.
        contents[name] = Package(200000 + 1000 * seed, seed);
        store.Publish(name, "3.2.1", contents[name]);
        ++seed;
    }
    // The first download request gets a 503, which the downloader retries after a wait.
    store.QueueDownloadAnswer(TestResponse::Text(503, "busy"));
    FrameworkDownloader downloader(*client, "tok");
    std::vector<std::chrono::milliseconds> waits;
    // The injected wait records the pause instead of sleeping, so the retry costs no time.
    downloader.SetWait([&](std::chrono::milliseconds w, const std::stop_token&) { waits.push_back(w); });

    // The base URL carries extra trailing slashes, which the downloader trims before appending the
    // API path.
    auto result = downloader.DownloadAllAsync(store.BaseUrl() + "//", store.ApiPath(), AllFour, work);
    ASSERT_EQ(result.size(), 4u);
    for (auto kind : AllFour) {
        const auto& [release, path] = result.at(kind);
        const std::string name(ToString(kind));
        EXPECT_EQ(path, (fs::path(work) / ("3.2.1-" + name + ".ovpck")).string());
        EXPECT_EQ(Setup::Crypto::Sha256Hex(ReadFile(path)), release.ManifestSha256);
        EXPECT_EQ(ReadFile(path), contents[name]);
    }
    // A single 2 s pause shows that the one 503 was retried once.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{2s});

    auto lookups = store.Requests("Latest");
    ASSERT_EQ(lookups.size(), 4u);
    for (const auto& r : lookups) {
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
        EXPECT_EQ(r.Header("User-Agent"), "Orvantis-Setup/1.0");
        // Every lookup sends the bearer token, the installer's User-Agent and the fixed variant
        // value.
        EXPECT_EQ(QueryValue(r.Query, "variant"), "obfuscated");
    }
    // Four packages plus the retry of the answer that was busy.
    EXPECT_EQ(store.Requests("Download").size(), 5u);
    for (const auto& r : store.Requests("Download")) EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
}

TEST_F(FrameworkDownloaderTest, UrlsAreBuiltFromTheTrimmedBaseAndEscapedValues) {
    store.Publish("Framework", "1.0 beta+2", "x");
    // An empty token means no Authorization header is sent at all.
    FrameworkDownloader downloader(*client, "");
    auto release = downloader.GetLatestAsync(store.BaseUrl() + "//", "/api/framework", FrameworkCategoryKind::Framework);
    EXPECT_EQ(store.Requests("Latest").at(0).Target,
              "/api/framework?handler=Latest&category=Framework&variant=obfuscated");
    EXPECT_FALSE(store.Requests("Latest").at(0).Header("Authorization"));

    downloader.DownloadPackageAsync(store.BaseUrl(), "/api/framework", release, (dir / "p.ovpck").string());
    // The version is percent-escaped in the query: the space becomes %20 and the plus becomes %2B.
    EXPECT_EQ(store.Requests("Download").at(0).Target,
              "/api/framework?handler=Download&version=1.0%20beta%2B2&category=Framework&variant=obfuscated");

    // A digest difference is setup error 4 naming the package.
    release.ManifestSha256 = std::string(64, '0');
    // The package-level message wraps the file-level hash mismatch, and both carry the same code.
    try {
        downloader.DownloadPackageAsync(store.BaseUrl(), "/api/framework", release, (dir / "q.ovpck").string());
        FAIL() << "no error";
    } catch (const Errors::InstallationAbortedException& e) {
        EXPECT_EQ(e.ErrorCode(), Errors::SetupErrorCode::DigestMismatch);
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "SETUP-E004: Framework package 1.0 beta+2-Framework failed SHA-256 verify: SETUP-E004: File "
            "'1.0 beta+2-Framework.ovpck' hash mismatch"))
            << e.what();
    }

    // The size the release declares bounds the download.
    release.ManifestSha256 = Setup::Crypto::Sha256Hex("x");
    // A declared size of 0 still lets the 1-byte package through, so zero sets no bound in this
    // case.
    release.PackageSizeBytes = 0;
    downloader.DownloadPackageAsync(store.BaseUrl(), "/api/framework", release, (dir / "r.ovpck").string());
    store.Publish("Framework", "1.0 beta+2", "xx");
    release.ManifestSha256 = Setup::Crypto::Sha256Hex("xx");
    // The package is republished at 2 bytes while the release declares 1, so the download exceeds
    // its bound.
    release.PackageSizeBytes = 1;
    try {
        downloader.DownloadPackageAsync(store.BaseUrl(), "/api/framework", release, (dir / "s.ovpck").string());
        ADD_FAILURE() << "no error";
    } catch (const Support::Http::DownloadTooLargeError& e) {
        // The package is named, and the bound is the size declared for it.
        EXPECT_TRUE(std::string(e.what()).starts_with("'1.0 beta+2-Framework.ovpck' from ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("limit of 1 bytes, the size declared for it"), std::string::npos)
            << e.what();
    }
    // The refused download leaves neither the final file nor its .part file behind.
    EXPECT_FALSE(fs::exists(dir / "s.ovpck"));
    EXPECT_FALSE(fs::exists(dir / "s.ovpck.part"));
}

TEST_F(FrameworkDownloaderTest, LatestLookupAnswersAndTheirErrors) {
    struct Case {
        TestResponse answer;
        std::optional<std::string> error;  // none: accepted with version "2.0.0"
    };
    const std::string url = store.BaseUrl() + "/api/framework";
    // A false success flag, a null Data field and a literal null body all give the same no-payload
    // message. A non-success status names the status and the full URL.
    const std::vector<Case> cases = {
        {TestResponse::Json(200, R"({"success": true, "data": {"version": "2.0.0", "category": 0}})"), std::nullopt},
        {TestResponse::Json(200, R"({"Success": false, "Message": "store says no"})"),
         "SETUP-E006: Framework Latest response for Web did not include a release payload."},
        {TestResponse::Json(200, R"({"Success": true, "Data": null})"),
         "SETUP-E006: Framework Latest response for Web did not include a release payload."},
        {TestResponse::Json(200, "null"),
         "SETUP-E006: Framework Latest response for Web did not include a release payload."},
        {TestResponse::Json(502, "{}"), "SETUP-E006: Framework Latest lookup for category Web failed: HTTP 502 at " + url},
    };
    FrameworkDownloader downloader(*client, "");
    for (const auto& c : cases) {
        // Each pass replaces the handler; it captures c by reference and is only called within the
        // same pass.
        store.Server().On("/api/framework", [&](const TestRequest&) { return c.answer; });
        if (!c.error) {
            EXPECT_EQ(downloader.GetLatestAsync(store.BaseUrl(), "/api/framework", FrameworkCategoryKind::Web).Version,
                      "2.0.0");
            continue;
        }
        ExpectSetupError([&] { downloader.GetLatestAsync(store.BaseUrl(), "/api/framework", FrameworkCategoryKind::Web); },
                         Errors::SetupErrorCode::FrameworkUnavailable, *c.error);
    }
    // When the body is not JSON, the message carries the parser error's text and the parser error
    // is kept as the inner exception.
    store.Server().On("/api/framework", [](const TestRequest&) { return TestResponse::Json(200, "{not json"); });
    try {
        downloader.GetLatestAsync(store.BaseUrl(), "/api/framework", FrameworkCategoryKind::Web);
        FAIL();
    } catch (const Errors::InstallationAbortedException& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("SETUP-E006: Framework Latest response for Web was not valid JSON: "));
        EXPECT_TRUE(e.Inner());
    }
}

TEST_F(FrameworkDownloaderTest, AFailedLookupStartsNoDownloadAndUnsafeVersionsNameNoFile) {
    store.Publish("Framework", "1.0.0", "a");
    FrameworkDownloader downloader(*client, "");
    // Web has no release: 404 on its lookup.
    ExpectSetupError(
        [&] {
            // Framework has a release but Web gets a 404 on its lookup, and no download starts
            // even for Framework.
            downloader.DownloadAllAsync(store.BaseUrl(), store.ApiPath(),
                                        {FrameworkCategoryKind::Framework, FrameworkCategoryKind::Web}, work);
        },
        Errors::SetupErrorCode::FrameworkUnavailable,
        "SETUP-E006: Framework Latest lookup for category Web failed: HTTP 404 at " + store.BaseUrl() + "/api/framework");
    EXPECT_TRUE(store.Requests("Download").empty());

    // The version becomes part of the file name, so versions that climb out of the directory or
    // contain a separator or a line break are refused before any download.
    for (const char* version : {"../../etc", "..", "a/b", "x\ny"}) {
        store.Publish("Framework", version, "a");
        EXPECT_THROW(downloader.DownloadAllAsync(store.BaseUrl(), store.ApiPath(), {FrameworkCategoryKind::Framework},
                                                 work),
                     Errors::InstallationAbortedException)
            << version;
    }
    EXPECT_TRUE(store.Requests("Download").empty());
    // An empty category list returns an empty map but still creates the work directory.
    EXPECT_TRUE(downloader.DownloadAllAsync(store.BaseUrl(), store.ApiPath(), {}, (dir / "empty").string()).empty());
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
}

TEST_F(FrameworkDownloaderTest, WorkDirectoriesArePrivate) {
    FrameworkDownloader downloader(*client, "");
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0777);
    fs::create_directory_symlink(dir / "shared", dir / "link");
    for (const char* bad : {"shared", "link"})
        EXPECT_THROW(downloader.DownloadAllAsync(store.BaseUrl(), store.ApiPath(), {}, (dir / bad).string()),
                     Errors::InstallationAbortedException)
            << bad;

    const std::string created = FrameworkDownloader::CreateWorkDirectory();
    struct stat st {};
    // lstat does not follow symlinks, so the mode checked is that of the directory itself. The
    // directory and its parent must both be 0700.
    ASSERT_EQ(::lstat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(fs::path(created).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Each call makes a new directory.
    EXPECT_NE(FrameworkDownloader::CreateWorkDirectory(), created);
    fs::remove_all(fs::path(created).parent_path());
}
