#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests, optionally over TLS with a
// generated certificate. Handlers answer per path; answers can be delayed,
// carry any status and headers (Retry-After, ...), serve byte ranges, or drop
// the connection. One thread per connection; Stop (or the destructor) ends
// every thread, even one in the middle of a delay.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Setup::Tests {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
    std::string Method;
    std::string Target;  // as sent: path and query
    std::string Path;
    std::string Query;   // without "?"
    TestHeaders Headers;
    std::string Body;
    std::optional<std::string> Header(std::string_view name) const;
};

struct TestResponse {
    int Status = 200;
    TestHeaders Headers;
    std::string Body;
    // Wait before answering (cut short by Stop).
    std::chrono::milliseconds Delay{0};
    // Close the connection without any answer.
    bool DropConnection = false;
    // Send the head (with the full Content-Length) and only this many bytes
    // of the body, then close: a transfer that breaks off.
    std::optional<size_t> CutBodyAfter;

    static TestResponse Text(int status, std::string body, std::string contentType = "text/plain");
    static TestResponse Json(int status, std::string json) { return Text(status, std::move(json), "application/json"); }
    // A status with "Retry-After" set to the given text.
    static TestResponse RetryAfter(int status, std::string value);
    // The content, honouring a "Range: bytes=a-b" request header with 206 and
    // Content-Range, or 416 for a range that starts beyond the end.
    static TestResponse Content(const TestRequest& request, const std::string& content,
                                std::string contentType = "application/octet-stream");
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// A self-signed certificate (EC P-256) valid for "localhost" and 127.0.0.1,
// usable as its own trust anchor.
struct TestTlsIdentity {
    std::string CertificatePem;
    std::string PrivateKeyPem;
    std::vector<std::uint8_t> CertificateDer;
    std::vector<std::uint8_t> SpkiSha256;
    static TestTlsIdentity Generate(const std::string& commonName = "localhost");
    // Writes the certificate as PEM (for a client's CA file setting).
    void WriteCertificate(const std::string& path) const;
};

class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::optional<TestTlsIdentity> tls = std::nullopt);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Exact path match (query ignored); later registration replaces.
    void On(const std::string& path, TestHandler handler);
    // For paths without their own handler (default: 404).
    void OnAny(TestHandler handler);

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://..."
    std::string BaseUrl() const;
    std::string Url(const std::string& path) const { return BaseUrl() + path; }
    std::vector<TestRequest> Requests() const;
    size_t RequestCount(const std::string& path) const;

    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd);
    TestHandler Find(const std::string& path) const;

    void* sslContext_ = nullptr;  // SSL_CTX*
    bool tls_ = false;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopSignal_;
    std::map<std::string, TestHandler> handlers_;
    TestHandler fallback_;
    std::vector<TestRequest> requests_;
    std::set<int> openConnections_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

// Clears the proxy variables for the life of the object, so a client talks
// to loopback directly.
class NoProxyEnvironment {
public:
    NoProxyEnvironment();
    ~NoProxyEnvironment();

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace Setup::Tests
