#pragma once
// A store for tests on 127.0.0.1 (TLS by default, with a generated
// certificate): the framework API's latest-release lookup and package
// download ("?handler=Latest|Download"), byte ranges, and answers queued in
// front of the next downloads (busy statuses, a body cut after N bytes).
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Support/Http/HttpClient.h"
#include "support/LoopbackHttpServer.h"

namespace Setup::Tests {

class LoopbackStore {
public:
    explicit LoopbackStore(bool tls = true, std::string apiPath = "/api/framework");

    // The category's latest release: its version and package bytes (the
    // announced digest is the bytes' SHA-256 unless given).
    void Publish(const std::string& category, const std::string& version, std::string content,
                 std::string announcedSha256 = {});
    // Answered, in order, to the next download requests instead of the
    // package. A queued answer with CutBodyAfter and no body serves the
    // package (honouring the range) cut after that many bytes.
    void QueueDownloadAnswer(TestResponse answer);
    void QueueCut(size_t bytes);

    std::string BaseUrl() const { return server_.BaseUrl(); }
    const std::string& ApiPath() const { return apiPath_; }
    LoopbackHttpServer& Server() { return server_; }
    // A client that trusts this store (pinned to its key over TLS).
    std::unique_ptr<Support::Http::HttpClient> Client() const;
    // Base64 of the SHA-256 of the certificate's key (the store pin setting);
    // empty without TLS.
    std::string PinBase64() const;
    // The requests that reached the framework API with this handler.
    std::vector<TestRequest> Requests(const std::string& handler) const;

private:
    struct Release {
        std::string Version, Content, Sha256;
    };
    TestResponse Answer(const TestRequest& request);

    std::optional<TestTlsIdentity> identity_;
    std::string apiPath_;
    mutable std::mutex mutex_;
    std::map<std::string, Release> releases_;  // by category
    std::deque<TestResponse> queued_;
    LoopbackHttpServer server_;
};

// The value of one query parameter, percent-decoded; none when absent.
std::optional<std::string> QueryValue(const std::string& query, const std::string& name);

}  // namespace Setup::Tests
