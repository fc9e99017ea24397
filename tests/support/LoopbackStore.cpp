/*
 * Serves a fake framework API on a loopback test server. The constructor registers Answer for the
 * API path. Tests then publish one release per category and queue override answers for later
 * downloads. Answer reads the handler, category and version query parameters and returns one of
 * four things: a JSON lookup result, an error, the next queued answer, or the package bytes. The
 * mutex guards the releases and the queue, which both the test's calls and Answer touch. Client
 * and PinBase64 expose the digest of the generated key, so callers can pin to it.
 */
#include "support/LoopbackStore.h"

#include <curl/curl.h>

#include "Setup.Crypto/Base64.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Text.h"

namespace Setup::Tests {

// Splits the query on '&' and compares each name up to its '='. The first matching pair wins, and
// a pair with no '=' gives an empty value. For example, "handler=Latest&category=a%20b" with name
// "category" yields "a b".
std::optional<std::string> QueryValue(const std::string& query, const std::string& name) {
    for (const auto& pair : Support::Text::Split(query, '&')) {
        auto eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        std::string raw = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        int length = 0;
        char* decoded = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &length);
        // The length reported by the unescape call is used rather than a NUL search, so a decoded
        // "%00" stays inside the value.
        std::string out(decoded, static_cast<size_t>(length));
        curl_free(decoded);
        return out;
    }
    return std::nullopt;
}

// server_ is declared after identity_, so it is built with the identity already generated (or
// absent when tls is false).
LoopbackStore::LoopbackStore(bool tls, std::string apiPath)
    : identity_(tls ? std::optional<TestTlsIdentity>(TestTlsIdentity::Generate()) : std::nullopt),
      apiPath_(std::move(apiPath)),
      server_(identity_) {
    // The handler captures this, which is sound because the server is a member and does not
    // outlive the store.
    server_.On(apiPath_, [this](const TestRequest& r) { return Answer(r); });
}

void LoopbackStore::Publish(const std::string& category, const std::string& version, std::string content,
                            std::string announcedSha256) {
    std::lock_guard lock(mutex_);
    // An empty announced digest means the real SHA-256 of the content. A non-empty one lets a test
    // announce a digest the bytes do not match.
    std::string digest = announcedSha256.empty() ? Crypto::Sha256Hex(content) : announcedSha256;
    // A category holds one release, so publishing again replaces the earlier version and content.
    releases_[category] = Release{version, std::move(content), std::move(digest)};
}

void LoopbackStore::QueueDownloadAnswer(TestResponse answer) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(answer));
}

void LoopbackStore::QueueCut(size_t bytes) {
    TestResponse cut;
    // A response carrying only CutBodyAfter and no body is what Answer reads as "serve the real
    // package, cut".
    cut.CutBodyAfter = bytes;
    QueueDownloadAnswer(std::move(cut));
}

std::unique_ptr<Support::Http::HttpClient> LoopbackStore::Client() const {
    Support::Http::HttpClientSettings settings;
    settings.Timeout = std::chrono::seconds(20);
    // The client pins only when there is a TLS identity; a plain-HTTP store gets an unpinned
    // client.
    if (identity_) settings.PinnedSpkiSha256 = {identity_->SpkiSha256};
    return std::make_unique<Support::Http::HttpClient>(std::move(settings));
}

std::string LoopbackStore::PinBase64() const {
    return identity_ ? Crypto::EncodeBase64(identity_->SpkiSha256) : std::string();
}

std::vector<TestRequest> LoopbackStore::Requests(const std::string& handler) const {
    std::vector<TestRequest> out;
    for (auto& r : server_.Requests())
        if (r.Path == apiPath_ && QueryValue(r.Query, "handler") == handler) out.push_back(r);
    return out;
}

// For example, "?handler=Latest&category=stable" with stable published as 1.2 answers 200 with
// Version "1.2", Category "stable" and that release's digest. An unpublished category answers 404.
TestResponse LoopbackStore::Answer(const TestRequest& request) {
    const auto handler = QueryValue(request.Query, "handler").value_or("");
    const auto category = QueryValue(request.Query, "category").value_or("");
    std::lock_guard lock(mutex_);
    auto it = releases_.find(category);
    if (handler == "Latest") {
        if (it == releases_.end()) return TestResponse::Json(404, R"({"Success":false,"Message":"no release"})");
        const auto& r = it->second;
        return TestResponse::Json(200, R"({"Success":true,"Data":{"Version":")" + r.Version + R"(","Category":")" +
                                           category + R"(","ManifestSha256":")" + r.Sha256 + R"("},"Message":null})");
    }
    if (handler != "Download") return TestResponse::Text(400, "unknown handler");
    // A Download needs the exact published version; a missing version parameter compares as
    // nullopt and gets 404.
    if (it == releases_.end() || QueryValue(request.Query, "version") != it->second.Version)
        return TestResponse::Text(404, "no such package");
    // Queued answers are consumed only by downloads that passed the checks above, one per request,
    // in queue order.
    if (!queued_.empty()) {
        TestResponse next = std::move(queued_.front());
        queued_.pop_front();
        // A queued answer is returned as-is unless it has a cut and no body. In that case the real
        // content is served through Content (which handles the request's range) and then
        // truncated.
        if (!next.CutBodyAfter || !next.Body.empty()) return next;
        TestResponse cut = TestResponse::Content(request, it->second.Content);
        cut.CutBodyAfter = next.CutBodyAfter;
        return cut;
    }
    return TestResponse::Content(request, it->second.Content);
}

}  // namespace Setup::Tests
