#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "Support/Text.h"

namespace Setup::Tests {

namespace {

const char* ReasonOf(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Statuses outside the table still go out with their own number; only the reason text is
        // generic.
        default: return "Status";
    }
}

// Reads and writes over a plain socket or a TLS session.
struct Stream {
    int fd;
    SSL* ssl = nullptr;
    // Any SSL_read result of zero or less becomes -1, so callers see the end of the stream and an
    // error alike through n <= 0.
    ssize_t Read(char* buf, size_t n) {
        if (ssl) {
            int r = SSL_read(ssl, buf, static_cast<int>(n));
            return r > 0 ? r : -1;
        }
        return ::recv(fd, buf, n, 0);
    }
    // Loops until every byte is written, since a single send or SSL_write may take only part;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on plain sockets.
    bool WriteAll(std::string_view data) {
        while (!data.empty()) {
            ssize_t w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                            : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (w <= 0) return false;
            data.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }
};

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the length it reports bounds the copy.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

std::optional<std::string> TestRequest::Header(std::string_view name) const {
    // Returns the first header whose name matches without regard to case; later duplicates are not
    // seen.
    for (const auto& [k, v] : Headers)
        if (Support::Text::EqualsIgnoreCase(k, name)) return v;
    return std::nullopt;
}

TestResponse TestResponse::Text(int status, std::string body, std::string contentType) {
    TestResponse r;
    r.Status = status;
    r.Body = std::move(body);
    r.Headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

TestResponse TestResponse::RetryAfter(int status, std::string value) {
    // The body is the fixed text "busy", served as text/plain.
    TestResponse r = Text(status, "busy");
    r.Headers.emplace_back("Retry-After", std::move(value));
    return r;
}

TestResponse TestResponse::Content(const TestRequest& request, const std::string& content, std::string contentType) {
    auto range = request.Header("Range");
    // A Range header without the "bytes=" unit is ignored and the full content goes out with 200.
    if (!range || !Support::Text::StartsWith(*range, "bytes=")) {
        auto r = Text(200, content, contentType);
        r.Headers.emplace_back("Accept-Ranges", "bytes");
        return r;
    }
    std::string spec = range->substr(6);
    auto dash = spec.find('-');
    const size_t size = content.size();
    // For 10 bytes of content: "bytes=2-5" gives 206 with 4 bytes and "bytes 2-5/10", "bytes=-3"
    // gives bytes 7-9, "bytes=4-" and "bytes=0-99" both end at byte 9.
    size_t first = 0, last = size ? size - 1 : 0;
    if (dash == 0) {  // suffix: the last n bytes
        size_t n = std::strtoull(spec.c_str() + 1, nullptr, 10);
        first = n >= size ? 0 : size - n;
    } else {
        first = std::strtoull(spec.c_str(), nullptr, 10);
        if (dash != std::string::npos && dash + 1 < spec.size())
            last = std::min<size_t>(last, std::strtoull(spec.c_str() + dash + 1, nullptr, 10));
    }
    if (first >= size || first > last) {
        TestResponse r = Text(416, "");
        r.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return r;
    }
    TestResponse r = Text(206, content.substr(first, last - first + 1), contentType);
    r.Headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    return r;
}

TestTlsIdentity TestTlsIdentity::Generate(const std::string& commonName) {
    TestTlsIdentity id;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("test certificate: key generation failed");
    // Version value 2 is X.509 v3, needed for the extensions added below.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial number a positive ASN.1 integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Valid from one hour before creation to one day after it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Issuer equals subject, so the certificate is self-signed; the critical CA:TRUE constraint
    // lets clients use it as its own trust anchor.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + commonName + ",DNS:localhost,IP:127.0.0.1";
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("test certificate: signing failed");

    BIO* certBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    id.CertificatePem = BioText(certBio);
    BIO_free(certBio);
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    id.PrivateKeyPem = BioText(keyBio);
    BIO_free(keyBio);

    unsigned char* der = nullptr;
    int derLen = i2d_X509(cert, &der);
    id.CertificateDer.assign(der, der + derLen);
    OPENSSL_free(der);
    unsigned char* spki = nullptr;
    // SpkiSha256 is the SHA-256 of the DER SubjectPublicKeyInfo, 32 bytes.
    int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    id.SpkiSha256.resize(32);
    unsigned int mdLen = 0;
    EVP_Digest(spki, static_cast<size_t>(spkiLen), id.SpkiSha256.data(), &mdLen, EVP_sha256(), nullptr);
    OPENSSL_free(spki);
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

void TestTlsIdentity::WriteCertificate(const std::string& path) const { std::ofstream(path) << CertificatePem; }

LoopbackHttpServer::LoopbackHttpServer(std::optional<TestTlsIdentity> tls) {
    // A client that hangs up mid-answer (a refused pin, an aborted download)
    // must not end the test program; TLS writes go through write().
    ::signal(SIGPIPE, SIG_IGN);
    // The PEM texts are parsed back into a certificate and key for the context; failure of any
    // step throws before a socket is opened.
    if (tls) {
        tls_ = true;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        BIO* certBio = BIO_new_mem_buf(tls->CertificatePem.data(), static_cast<int>(tls->CertificatePem.size()));
        X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        BIO* keyBio = BIO_new_mem_buf(tls->PrivateKeyPem.data(), static_cast<int>(tls->PrivateKeyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
            throw std::runtime_error("test server: TLS setup failed");
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(certBio);
        BIO_free(keyBio);
        sslContext_ = ctx;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one, read back through getsockname.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("test server: cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The accept thread starts last, after the socket, pipe and port are set.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    Stop();
    // The TLS context is freed only after Stop has joined every connection thread that uses it.
    if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

std::string LoopbackHttpServer::BaseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackHttpServer::On(const std::string& path, TestHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

void LoopbackHttpServer::OnAny(TestHandler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<TestRequest> LoopbackHttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares Path, so requests differing only in query count together.
size_t LoopbackHttpServer::RequestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.Path == path;
    return n;
}

// Returns a copy of the handler so Serve can run it after the lock is released.
TestHandler LoopbackHttpServer::Find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(path);
    if (it != handlers_.end()) return it->second;
    return fallback_;
}

void LoopbackHttpServer::Stop() {
    // exchange makes Stop run once; a second call, such as from the destructor, returns at once.
    if (stopping_.exchange(true)) return;
    if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], "x", 1);
    // Joining the accept thread first means no connection thread is added while the list below is
    // joined without the lock.
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        // shutdown wakes threads blocked in recv; the sockets themselves are closed by each
        // thread's finish.
        for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
    }
    stopSignal_.notify_all();
    for (auto& t : connectionThreads_)
        if (t.joinable()) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int& fd : wakePipe_)
        if (fd >= 0) ::close(fd), fd = -1;
    listenFd_ = -1;
}

void LoopbackHttpServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is retried.
        if (::poll(fds, 2, -1) < 0) continue;
        if (stopping_ || fds[1].revents) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Ten-second receive and send timeouts keep a silent client from holding its thread
        // indefinitely.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mutex_);
        openConnections_.insert(fd);
        connectionThreads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void LoopbackHttpServer::Serve(int fd) {
    Stream stream{fd};
    SSL* ssl = nullptr;
    // Erasing the descriptor from openConnections_ and closing it under the same lock keeps Stop
    // from shutting down a descriptor number already closed and reused.
    auto finish = [&] {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        std::lock_guard lock(mutex_);
        openConnections_.erase(fd);
        ::close(fd);
    };
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {  // e.g. a client that refused our key
            SSL_free(ssl);
            ssl = nullptr;
            // Clears this thread's OpenSSL error queue after a failed handshake so the error is
            // not left for later calls.
            ERR_clear_error();
            return finish();
        }
        stream.ssl = ssl;
    }

    std::string data;
    char buf[16384];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = stream.Read(buf, sizeof buf);
        // A head larger than 1 MiB, a closed stream or an error drops the connection without an
        // answer.
        if (n <= 0 || data.size() > (1u << 20)) return finish();
        data.append(buf, static_cast<size_t>(n));
    }
    TestRequest request;
    auto lines = Support::Text::Split(data.substr(0, headEnd), '\n');
    auto first = Support::Text::Split(Support::Text::Trim(lines[0]), ' ');
    // A request line without at least a method and target gets no answer.
    if (first.size() < 2) return finish();
    request.Method = first[0];
    request.Target = first[1];
    auto q = request.Target.find('?');
    request.Path = request.Target.substr(0, q);
    if (q != std::string::npos) request.Query = request.Target.substr(q + 1);
    size_t contentLength = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = Support::Text::Trim(lines[i].substr(0, colon));
        std::string value = Support::Text::Trim(lines[i].substr(colon + 1));
        // When several Content-Length headers appear, the last one wins.
        if (Support::Text::EqualsIgnoreCase(name, "Content-Length")) contentLength = std::strtoull(value.c_str(), nullptr, 10);
        request.Headers.emplace_back(name, value);
    }
    // Bytes already read past the head start the body; reading stops once at least Content-Length
    // bytes are in, and extra bytes are kept.
    request.Body = data.substr(headEnd + 4);
    while (request.Body.size() < contentLength) {
        ssize_t n = stream.Read(buf, sizeof buf);
        if (n <= 0) return finish();
        request.Body.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so requests answered late, dropped or never answered
        // are still counted.
        requests_.push_back(request);
    }

    TestResponse response;
    if (auto handler = Find(request.Path)) {
        try {
            response = handler(request);
        } catch (const std::exception& e) {
            // A handler that throws turns into a 500 carrying the exception's message.
            response = TestResponse::Text(500, e.what());
        }
    } else {
        response = TestResponse::Text(404, "no handler for " + request.Path);
    }
    if (response.Delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // The predicate returns true only when Stop was called, in which case the answer is
        // dropped; the lock is released first because finish takes the same mutex.
        if (stopSignal_.wait_for(lock, response.Delay, [this] { return stopping_.load(); })) {
            lock.unlock();
            return finish();
        }
    }
    if (response.DropConnection) return finish();

    std::string head = "HTTP/1.1 " + std::to_string(response.Status) + " " + ReasonOf(response.Status) + "\r\n";
    const bool bodyAllowed = request.Method != "HEAD" && response.Status != 204 && response.Status != 304;
    // Content-Length always states the full body size, even for HEAD, 204, 304 or a cut body.
    head += "Content-Length: " + std::to_string(response.Body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : response.Headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (stream.WriteAll(head) && bodyAllowed)
        stream.WriteAll(response.CutBodyAfter ? response.Body.substr(0, *response.CutBodyAfter) : response.Body);
    finish();
}

NoProxyEnvironment::NoProxyEnvironment() {
    // Each variable is saved and then removed, eight names in all, lower and upper case.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        const char* v = ::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(name);
    }
}

NoProxyEnvironment::~NoProxyEnvironment() {
    // Only variables that were set are restored; ones that were absent are left as they are.
    for (const auto& [name, value] : saved_)
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
}

}  // namespace Setup::Tests
