/*
 * Answers a store's instance API from one mutex-guarded list of apps: the catalog lists them, a
 * grant maps an app key to a download address and digest, and downloads serve each app's package
 * bytes. The constructor routes the store server's "/store/api/instance/..." paths and the second
 * server's every path to the same handlers, and ServeOn repeats them at another server's root.
 * GrantRequests and GrantCount read only the store server's own record, so grants answered through
 * ServeOn are not counted there.
 */
#include "support/LoopbackAppStore.h"

#include <nlohmann/json.hpp>

#include "Setup.Crypto/Sha256.h"

namespace Setup::Tests {

std::string Sha256HexOf(const std::string& bytes) { return Crypto::Sha256Hex(bytes); }

// Paths without their own handler, such as "/store/files/<key>.ovpck", fall through to Download on
// both servers.
LoopbackAppStore::LoopbackAppStore() {
    store_.On("/store/api/instance/baseapps", [this](const TestRequest&) { return Catalog(); });
    store_.On("/store/api/instance/install", [this](const TestRequest& r) { return Grant(r); });
    store_.OnAny([this](const TestRequest& r) { return Download(r); });
    other_.OnAny([this](const TestRequest& r) { return Download(r); });
}

void LoopbackAppStore::ServeOn(LoopbackHttpServer& server) {
    server.On("/api/instance/baseapps", [this](const TestRequest&) { return Catalog(); });
    server.On("/api/instance/install", [this](const TestRequest& r) { return Grant(r); });
    server.OnAny([this](const TestRequest& r) { return Download(r); });
}

// Unset optional fields are left out of an entry rather than sent as null, and entries keep the
// order of Add.
TestResponse LoopbackAppStore::Catalog() {
    std::lock_guard lock(mutex_);
    auto apps = nlohmann::ordered_json::array();
    for (const auto& app : apps_) {
        auto entry = nlohmann::ordered_json::object();
        if (app.Name) entry["name"] = *app.Name;
        if (app.AppKey) entry["appKey"] = *app.AppKey;
        if (app.LatestVersion) entry["latestVersion"] = *app.LatestVersion;
        apps.push_back(entry);
    }
    nlohmann::ordered_json body = {{"success", true},
                                   {"data", {{"apps", apps}, {"storePackagePublicKeyBase64", "bm90LWEta2V5"}}},
                                   {"message", nullptr}};
    return TestResponse::Json(200, body.dump());
}

// No check for duplicate keys; Grant and Download use the first app with a matching key.
void LoopbackAppStore::Add(LoopbackStoreApp app) {
    std::lock_guard lock(mutex_);
    apps_.push_back(std::move(app));
}

// Clearing AnnouncedSha256 makes later grants announce the SHA-256 of the new bytes; every app
// with this key is changed, and apps without a key never match.
void LoopbackAppStore::Replace(const std::string& appKey, std::string package) {
    std::lock_guard lock(mutex_);
    for (auto& app : apps_)
        if (app.AppKey == appKey) {
            app.Package = std::move(package);
            app.AnnouncedSha256.clear();
        }
}

TestResponse LoopbackAppStore::Grant(const TestRequest& request) {
    // Parsing without exceptions turns a malformed body into a non-object, which leaves the key
    // empty and ends in the 404 answer unless an app's key is literally "".
    auto body = nlohmann::json::parse(request.Body, nullptr, false);
    const std::string key = body.is_object() && body.contains("AppId") ? body["AppId"].get<std::string>() : "";
    std::lock_guard lock(mutex_);
    for (const auto& app : apps_) {
        if (app.AppKey != key) continue;
        const std::string file = "files/" + key + ".ovpck";
        const std::string url = app.OnOtherHost ? other_.Url("/" + file) : file;
        const std::string digest = app.AnnouncedSha256.empty() ? Sha256HexOf(app.Package) : app.AnnouncedSha256;
        nlohmann::ordered_json grant = {{"success", true},
                                        {"data", {{"downloadUrl", url}, {"manifestSha256", digest}}}};
        return TestResponse::Json(200, grant.dump());
    }
    return TestResponse::Json(404, R"({"success":false,"data":null,"message":"No such app."})");
}

TestResponse LoopbackAppStore::Download(const TestRequest& request) {
    std::lock_guard lock(mutex_);
    // The match ignores OnOtherHost and the server asked, so each package is reachable at
    // "/files/<key>.ovpck" and "/store/files/<key>.ovpck" on both servers; Range headers are
    // honoured through Content.
    for (const auto& app : apps_) {
        if (!app.AppKey) continue;
        const std::string file = "/files/" + *app.AppKey + ".ovpck";
        if (request.Path == file || request.Path == "/store" + file) return TestResponse::Content(request, app.Package);
    }
    return TestResponse::Text(404, "not found");
}

std::vector<TestRequest> LoopbackAppStore::GrantRequests() const {
    std::vector<TestRequest> grants;
    for (const auto& r : store_.Requests())
        if (r.Path == "/store/api/instance/install") grants.push_back(r);
    return grants;
}

size_t LoopbackAppStore::GrantCount(const std::string& appKey) const {
    size_t n = 0;
    for (const auto& r : GrantRequests()) {
        auto body = nlohmann::json::parse(r.Body, nullptr, false);
        // value("AppId", "") yields "" for a body without the field, so such grants count only
        // toward an empty key.
        if (body.is_object() && body.value("AppId", "") == appKey) ++n;
    }
    return n;
}

}  // namespace Setup::Tests
