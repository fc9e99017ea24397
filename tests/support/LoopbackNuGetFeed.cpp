/*
 * Serves NuGet package files from a path-to-bytes map through a single fallback handler on its own
 * loopback server. Each path can hold a queue of scripted answers; Answer pops one per request and
 * otherwise serves the stored bytes with byte ranges, or 404 for unknown paths. Package paths are
 * built lower case by PackagePath, and every request is recorded by the server whatever the
 * answer.
 */
#include "support/LoopbackNuGetFeed.h"

#include "Support/Text.h"

namespace Setup::Tests {

LoopbackNuGetFeed::LoopbackNuGetFeed(std::optional<TestTlsIdentity> tls) : server_(std::move(tls)) {
    server_.OnAny([this](const TestRequest& request) { return Answer(request); });
}

// Root "/flat2/", id "Foo.Bar", version "1.0.0-Beta" give
// "/flat2/foo.bar/1.0.0-beta/foo.bar.1.0.0-beta.nupkg"; trailing slashes on root are removed
// first.
std::string LoopbackNuGetFeed::PackagePath(const std::string& root, const std::string& id,
                                           const std::string& version) {
    const std::string i = Support::Text::ToLowerAscii(id);
    const std::string v = Support::Text::ToLowerAscii(version);
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + i + "/" + v + "/" + i + "." + v + ".nupkg";
}

std::string LoopbackNuGetFeed::Add(const std::string& root, const std::string& id, const std::string& version,
                                   std::string content) {
    std::string path = PackagePath(root, id, version);
    std::lock_guard lock(mutex_);
    // Adding the same id and version again replaces the served bytes.
    packages_[path] = std::move(content);
    return path;
}

void LoopbackNuGetFeed::Script(const std::string& path, std::vector<Scripted> answers) {
    std::lock_guard lock(mutex_);
    // Appends to any answers already queued for the path, which must match the request path
    // exactly.
    for (auto& a : answers) scripts_[path].push_back(std::move(a));
}

LoopbackNuGetFeed::Scripted LoopbackNuGetFeed::Status(int status, std::string retryAfter) {
    return [status, retryAfter](const TestRequest&, const std::string&) {
        // The body is empty; a non-empty retryAfter adds the Retry-After header.
        return retryAfter.empty() ? TestResponse::Text(status, "") : TestResponse::RetryAfter(status, retryAfter);
    };
}

LoopbackNuGetFeed::Scripted LoopbackNuGetFeed::CutAfter(size_t bytes) {
    return [bytes](const TestRequest& request, const std::string& content) {
        auto answer = TestResponse::Content(request, content);
        // The cut counts from the start of the body sent, which for a Range request is already the
        // partial slice.
        answer.CutBodyAfter = bytes;
        return answer;
    };
}

LoopbackNuGetFeed::Scripted LoopbackNuGetFeed::RedirectTo(std::string location) {
    return [location](const TestRequest&, const std::string&) {
        TestResponse answer = TestResponse::Text(302, "");
        answer.Headers.emplace_back("Location", location);
        return answer;
    };
}

// Content and the next scripted answer are taken under the lock, and the answer runs after it is
// released.
TestResponse LoopbackNuGetFeed::Answer(const TestRequest& request) {
    Scripted scripted;
    std::string content;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = packages_.find(request.Path); it != packages_.end()) {
            content = it->second;
            known = true;
        }
        if (auto it = scripts_.find(request.Path); it != scripts_.end() && !it->second.empty()) {
            scripted = std::move(it->second.front());
            it->second.pop_front();
        }
    }
    // A scripted answer applies even to a path without a package, receiving empty content.
    if (scripted) return scripted(request, content);
    if (!known) return TestResponse::Text(404, "");
    return TestResponse::Content(request, content);
}

}  // namespace Setup::Tests
