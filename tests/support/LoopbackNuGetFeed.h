#pragma once
// A NuGet v3 flat-container feed for tests on 127.0.0.1 (plain HTTP, or
// HTTPS with a given identity):
// serves "{root}/{id-lower}/{version-lower}/{id-lower}.{version-lower}.nupkg"
// with byte ranges, records every request with its headers, and can be told
// to answer a path differently for its next requests (a status, a body cut
// after N bytes, a redirect).
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"

namespace Setup::Tests {

class LoopbackNuGetFeed {
public:
    // An answer queued for one path: the request and the package bytes
    // served there (empty when none) give the response.
    using Scripted = std::function<TestResponse(const TestRequest&, const std::string& content)>;

    explicit LoopbackNuGetFeed(std::optional<TestTlsIdentity> tls = std::nullopt);

    // The package file's path below root (e.g. "/flat2"), all lower case.
    static std::string PackagePath(const std::string& root, const std::string& id, const std::string& version);
    // Serves content at PackagePath(root, id, version); returns that path.
    std::string Add(const std::string& root, const std::string& id, const std::string& version, std::string content);
    // The next requests for path get these answers, in order, then the
    // usual one.
    void Script(const std::string& path, std::vector<Scripted> answers);

    // Ready-made answers.
    static Scripted Status(int status, std::string retryAfter = {});
    static Scripted CutAfter(size_t bytes);
    static Scripted RedirectTo(std::string location);

    std::string BaseUrl() const { return server_.BaseUrl(); }
    std::string Url(const std::string& path) const { return server_.Url(path); }
    std::vector<TestRequest> Requests() const { return server_.Requests(); }
    size_t RequestCount(const std::string& path) const { return server_.RequestCount(path); }
    LoopbackHttpServer& Server() { return server_; }

private:
    TestResponse Answer(const TestRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> packages_;  // path -> bytes
    std::map<std::string, std::deque<Scripted>> scripts_;
    LoopbackHttpServer server_;
};

}  // namespace Setup::Tests
