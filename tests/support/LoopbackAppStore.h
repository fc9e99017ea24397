#pragma once
// The store's instance API for tests, on plain HTTP over 127.0.0.1: the
// base-app catalog ("/api/instance/baseapps"), install grants
// ("/api/instance/install") and the packages they point to. A second server
// on another port stands for another host, for packages served elsewhere.
// Every request is recorded with its headers.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"

namespace Setup::Tests {

struct LoopbackStoreApp {
    std::optional<std::string> Name;
    std::optional<std::string> AppKey;
    std::optional<std::string> LatestVersion;
    // The package bytes served for the grant.
    std::string Package;
    // Served by the second server, with an absolute address in the grant;
    // otherwise by the store itself under a relative "files/<key>.ovpck".
    bool OnOtherHost = false;
    // The digest the grant announces; the package's own SHA-256 when empty.
    std::string AnnouncedSha256;
};

class LoopbackAppStore {
public:
    LoopbackAppStore();

    // Catalog entries in the order added.
    void Add(LoopbackStoreApp app);
    // Replaces the package bytes (and digest) served for an app key.
    void Replace(const std::string& appKey, std::string package);

    // Serves the same catalog, grants and packages at the root of another
    // server as well ("/api/instance/...", "/files/..."), so one store
    // address can carry the framework API and the instance API together.
    // Requests there are recorded by that server only.
    void ServeOn(LoopbackHttpServer& server);

    // The store base with a path ("http://127.0.0.1:<port>/store").
    std::string BaseUrl() const { return store_.Url("/store"); }
    LoopbackHttpServer& Store() { return store_; }
    LoopbackHttpServer& OtherHost() { return other_; }
    // Requests that reached either server, in arrival order per server.
    std::vector<TestRequest> StoreRequests() const { return store_.Requests(); }
    std::vector<TestRequest> OtherHostRequests() const { return other_.Requests(); }
    // Grant requests by app key ("AppId" of the body).
    std::vector<TestRequest> GrantRequests() const;
    size_t GrantCount(const std::string& appKey) const;

private:
    TestResponse Catalog();
    TestResponse Grant(const TestRequest& request);
    TestResponse Download(const TestRequest& request);

    mutable std::mutex mutex_;
    std::vector<LoopbackStoreApp> apps_;
    LoopbackHttpServer store_;
    LoopbackHttpServer other_;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256HexOf(const std::string& bytes);

}  // namespace Setup::Tests
