/*
 * Sends HTTP requests through pooled libcurl easy handles, turning an HttpRequest into handle
 * options and the callbacks' results into an HttpResponse. Send sets the options and points the
 * header, write and progress callbacks at one Transfer record. After curl_easy_perform, it reads
 * the flags they left to pick the exception it throws. A request with OnBody streams a successful
 * body through a BodyPipe to its handler in chunks. Other bodies are gathered in memory up to
 * MaxBodyBytes. Redirects to another origin are refused when pins are set, a body is sent or the
 * method is POST.
 */
#include "Support/Http/HttpClient.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Support/Text.h"
#include "Support/Url.h"

namespace Support::Http {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run once per process before any handle is made; every client's constructor
// calls this, and call_once keeps it to the first call.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
    // EVP_EncodeBlock writes four characters per started group of three bytes, plus a terminating
    // NUL. For a 32-byte pin that is 4 * 11 + 1 = 45, trimmed to the 44 it reports.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Hands a streamed body to the request's handler on a second thread, in
// chunks, so that the handler's work (hashing, writing to disk) overlaps the
// receiving and decrypting of the bytes that follow. The handler sees the
// chunks in order, one at a time, and all of them before Send returns. A body
// that ends within its first chunk is handed over on the calling thread and
// starts no thread.
class BodyPipe {
public:
    static constexpr std::size_t ChunkBytes = std::size_t{1} << 20;
    // With at most MaxQueued chunks waiting, one in the handler and one filling, a stream holds
    // about six MiB at once, however fast libcurl receives.
    static constexpr std::size_t MaxQueued = 4;
    using Handler = std::function<bool(const HttpResponse&, std::string_view)>;

    explicit BodyPipe(const Handler& handler) : handler_(handler) {}
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;
    ~BodyPipe() { Stop(); }

    // On the transfer's thread; false once the handler refused or failed.
    bool Push(const HttpResponse& head, const char* data, std::size_t n) {
        if (Failed()) return false;
        // The first Push keeps a copy of the response head with its body cleared; every chunk is
        // delivered with this same head.
        if (!head_) {
            head_ = head;
            head_->Body.clear();
        }
        current_.append(data, n);
        if (current_.size() >= ChunkBytes) {
            Hand(std::move(current_));
            current_ = std::string();
            // libcurl hands at most CURL_MAX_WRITE_SIZE bytes per call, so a chunk stays under
            // ChunkBytes plus that before it is handed on, and the reserve avoids regrowing.
            current_.reserve(ChunkBytes + CURL_MAX_WRITE_SIZE);
        }
        // A refusal the worker recorded while this chunk was added is reported now, so libcurl
        // stops without waiting for the next Push.
        return !Failed();
    }

    // Hands over what is left and waits until the handler has seen it all.
    void Finish() {
        // No worker means no chunk reached ChunkBytes, so the whole body is delivered here on the
        // calling thread. Deliver runs only after a Push, so head_ is set.
        if (!worker_.joinable()) {
            if (!current_.empty() && !Failed()) Deliver(current_);
        } else {
            if (!current_.empty()) Hand(std::move(current_));
            // Stop lets the worker drain the queue before it returns, so the handler has seen
            // every chunk when Finish returns.
            Stop();
        }
        current_.clear();
    }

    bool Refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    std::exception_ptr Error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    bool Failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }

    void Hand(std::string chunk) {
        std::unique_lock lock(mutex_);
        if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
        // This blocks the transfer's thread while MaxQueued chunks wait, slowing receiving to the
        // handler's pace. A failure wakes it, so it does not wait on a worker that has stopped.
        space_.wait(lock, [&] { return queue_.size() < MaxQueued || failed_; });
        // After a refusal or error the chunk is dropped, and Push then returns false.
        if (failed_) return;
        queue_.push_back(std::move(chunk));
        ready_.notify_one();
    }

    void Work() {
        for (;;) {
            std::string chunk;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
                // Reached only when closed_ is set and nothing is left, so Stop never ends the
                // worker before the queued chunks are taken.
                if (queue_.empty()) return;
                chunk = std::move(queue_.front());
                queue_.pop_front();
                space_.notify_one();
                // Once failed, the chunks still queued are taken off and dropped, so Hand and Stop
                // are not kept waiting.
                if (failed_) continue;
            }
            Deliver(chunk);
        }
    }

    void Deliver(const std::string& chunk) {
        bool refused = false;
        std::exception_ptr error;
        // A handler exception is caught on whichever thread delivers, and kept so that Send can
        // rethrow it on its own thread.
        try {
            refused = !handler_(*head_, chunk);
        } catch (...) {
            error = std::current_exception();
        }
        if (!refused && !error) return;
        std::lock_guard lock(mutex_);
        refused_ = refused;
        error_ = error;
        failed_ = true;
        space_.notify_all();
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            ready_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    // A reference to request.OnBody; Send makes and drops the pipe within one call, so the request
    // outlives it.
    const Handler& handler_;
    std::optional<HttpResponse> head_;
    std::string current_;
    mutable std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<std::string> queue_;
    bool closed_ = false, failed_ = false, refused_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};

// The state libcurl's callbacks share during one curl_easy_perform; Send reads its flags
// afterwards to name the failure.
struct Transfer {
    BodyPipe* pipe = nullptr;
    const HttpRequest* request = nullptr;
    HttpResponse response;
    bool headersDone = false;
    bool stream = false;
    // Set only for streamed bodies. OnProgress aborts once it passes before a final response's
    // headers or first body bytes have arrived.
    std::optional<Clock::time_point> headerDeadline;
    bool headerTimeout = false;
    bool cancelled = false;
    bool handlerRefused = false;
    bool bodyTooLarge = false;
    // A redirect to another origin must not be followed.
    bool keepOrigin = false;
    bool leftOrigin = false;
    std::exception_ptr handlerError;
};

// "scheme://host:port" of an absolute URL, the port made explicit; empty when
// the text is not an absolute URL (a relative Location stays on its origin).
std::string OriginOf(const std::string& url) {
    auto parts = Support::Url::Parse(url);
    if (!parts) return {};
    std::string port = parts->Scheme == "https" ? "443" : "80";
    if (!parts->Rest.empty() && parts->Rest.front() == ':') {
        auto end = parts->Rest.find_first_of("/?#");
        port = parts->Rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return parts->Scheme + "://" + parts->Host + ":" + port;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl calls this once per header line, for every response of a redirect chain and for
    // interim ones, with the line ending still attached.
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (Support::Text::StartsWith(line, "HTTP/")) {
        // A status line starts a new response, so headers gathered from an earlier redirect or
        // interim response are dropped.
        t->response.Headers.clear();
        t->response.Status = 0;
        t->response.ReasonPhrase.clear();
        auto sp = line.find(' ');
        if (sp != std::string::npos) {
            t->response.Status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
            auto reason = line.find(' ', sp + 1);
            if (reason != std::string::npos) t->response.ReasonPhrase = Support::Text::Trim(line.substr(reason + 1));
        }
        t->headersDone = false;
    } else if (line.empty()) {
        long s = t->response.Status;
        bool redirect = s >= 300 && s <= 399 && t->response.Header("Location").has_value();
        if (redirect && t->keepOrigin && t->request->FollowRedirects) {
            const std::string target = OriginOf(*t->response.Header("Location"));
            if (!target.empty() && target != OriginOf(t->request->Url)) {
                t->leftOrigin = true;
                return 0;
            }
        }
        // Only a final, non-redirect response counts as headers arrived for the header deadline; a
        // 1xx or a followed redirect does not.
        if (s >= 200 && !redirect) t->headersDone = true;
    } else {
        auto colon = line.find(':');
        if (colon != std::string::npos)
            t->response.Headers.emplace_back(line.substr(0, colon), Support::Text::Trim(line.substr(colon + 1)));
    }
    return size * count;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Any body byte counts as a response, so the header deadline no longer applies.
    t->headersDone = true;
    // Only a body that IsSuccess accepts is streamed. An error body is gathered like a plain one,
    // so the caller can read it.
    if (t->stream && t->response.IsSuccess()) return t->pipe->Push(t->response, data, n) ? n : 0;
    // For example, with MaxBodyBytes 10 and 8 bytes held, a 4-byte piece aborts the transfer
    // rather than being partly kept.
    if (t->response.Body.size() + n > t->request->MaxBodyBytes) {
        t->bodyTooLarge = true;
        return 0;
    }
    t->response.Body.append(data, n);
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK; the flags
    // let Send say why.
    if (t->request->Cancellation.stop_requested()) {
        t->cancelled = true;
        return 1;
    }
    if (t->headerDeadline && !t->headersDone && Clock::now() >= *t->headerDeadline) {
        t->headerTimeout = true;
        return 1;
    }
    return 0;
}

}  // namespace

std::string DisplayUrl(const std::string& url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    auto scheme = u.find("://");
    size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    auto pathStart = u.find('/', hostStart);
    // The search for '@' starts from the first slash after the host, so an '@' in the path is
    // kept.
    auto at = u.rfind('@', pathStart == std::string::npos ? u.size() : pathStart);
    if (at != std::string::npos && at >= hostStart) u.erase(hostStart, at + 1 - hostStart);
    return u;
}

bool HttpRequestException::IsPinMismatch() const noexcept { return curlCode_ == CURLE_SSL_PINNEDPUBKEYNOTMATCH; }

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
    std::optional<std::string> found;
    // Every header is scanned, so when a name repeats, the last value wins.
    for (const auto& [k, v] : Headers)
        if (Support::Text::EqualsIgnoreCase(k, name)) found = v;
    return found;
}

std::optional<std::chrono::seconds> HttpResponse::RetryAfterDelay(std::chrono::system_clock::time_point now) const {
    auto value = RetryAfter();
    if (!value) return std::nullopt;
    std::string v = Support::Text::Trim(*value);
    if (v.empty()) return std::nullopt;
    bool digits = true;
    for (char c : v) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
        // More than 12 digits is refused, so stoll cannot overflow; "120" gives 120 seconds.
        if (v.size() > 12) return std::nullopt;
        return std::chrono::seconds(std::stoll(v));
    }
    time_t when = curl_getdate(v.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    // A date already past gives a negative delay, which is returned as it is.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(when) - now);
}

struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
    CURL* Take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // No idle handle: a new one is made outside the lock, and curl_easy_init may return null,
        // which Send checks.
        return curl_easy_init();
    }
    // Reused handles keep their connection cache.
    void Give(CURL* h) {
        curl_easy_reset(h);
        std::lock_guard lock(mutex);
        // At most 16 idle handles are kept; any beyond that are cleaned up along with their
        // connections.
        if (idle.size() < 16)
            idle.push_back(h);
        else
            curl_easy_cleanup(h);
    }
};

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {
    GlobalInit();
}

HttpClient::~HttpClient() = default;

void HttpClient::SetDefaultHeader(const std::string& name, const std::string& value) {
    // Names compare case-insensitively, so setting "accept" replaces an existing "Accept" value in
    // place.
    for (auto& [k, v] : defaultHeaders_)
        if (Support::Text::EqualsIgnoreCase(k, name)) {
            v = value;
            return;
        }
    defaultHeaders_.emplace_back(name, value);
}

std::string HttpClient::PinnedKeySetting(const std::vector<std::vector<std::uint8_t>>& pins) {
    std::string out;
    for (const auto& pin : pins) {
        // Gives "sha256//A;sha256//B", the list form CURLOPT_PINNEDPUBLICKEY takes, with each
        // pin's bytes in base64.
        if (!out.empty()) out += ';';
        out += "sha256//" + Base64(pin);
    }
    return out;
}

HttpResponse HttpClient::Send(const HttpRequest& request) const {
    CURL* h = pool_->Take();
    if (!h) throw HttpRequestException("The HTTP stack could not be initialised.", CURLE_FAILED_INIT);
    // Frees the header list and returns the handle to the pool on every way out of Send,
    // exceptions included.
    struct Release {
        Pool* pool;
        CURL* h;
        curl_slist* headers = nullptr;
        ~Release() {
            curl_slist_free_all(headers);
            pool->Give(h);
        }
    } release{pool_.get(), h};

    Transfer t;
    t.request = &request;
    t.stream = static_cast<bool>(request.OnBody);
    const auto timeout = request.Timeout.value_or(settings_.Timeout);
    // libcurl writes its error text into this buffer during perform; it is a local of Send, so it
    // outlives the transfer.
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never from https down to http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     Support::Text::StartsWithIgnoreCase(request.Url, "https:") ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // With pins, a body or POST, redirects are kept to the request's origin. OnHeader enforces
    // this, since FOLLOWLOCATION alone would follow anywhere.
    t.keepOrigin = !settings_.PinnedSpkiSha256.empty() || request.Body.has_value() ||
                   Support::Text::ToUpperAscii(request.Method) == "POST";
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    if (t.stream) {
        // A streamed body gets no total timeout, so a long download is not cut off. Instead,
        // headers must arrive within the timeout, which OnProgress checks, and the low-speed limit
        // applies.
        t.headerDeadline = Clock::now() + timeout;
        // A stalled stream ends instead of holding the run: under 1 KiB/s
        // for a minute.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    } else {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    }
    // The progress callback is installed only when something uses it: the header deadline, or a
    // stop token that can be triggered.
    if (t.stream || request.Cancellation.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    std::string pinned;
    if (!settings_.PinnedSpkiSha256.empty()) {
        pinned = PinnedKeySetting(settings_.PinnedSpkiSha256);
        curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pinned.c_str());
        // With pins set, certificate and host checks are turned off, and only the pinned public
        // key is compared.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!settings_.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.CaFile.c_str());
    if (!settings_.NoProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, settings_.NoProxy.c_str());

    // Headers: the client's defaults unless the request names them itself.
    bool hasAuthorization = false;
    auto add = [&](const std::string& name, const std::string& value) {
        // A line break would end the header and start another one of the
        // sender's choosing; such a request is not sent.
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("A request header holds a line break (CR or LF); the request was not sent.");
        // libcurl takes "name;" as a header with an empty value, where "name:" alone would remove
        // the header.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        release.headers = curl_slist_append(release.headers, line.c_str());
    };
    for (const auto& [k, v] : defaultHeaders_) {
        bool overridden = false;
        // A request header overrides a default case-insensitively, so "accept" in the request
        // drops a default "Accept".
        for (const auto& [rk, rv] : request.Headers) overridden = overridden || Support::Text::EqualsIgnoreCase(rk, k);
        if (!overridden) add(k, v);
        hasAuthorization = hasAuthorization || Support::Text::EqualsIgnoreCase(k, "Authorization");
    }
    for (const auto& [k, v] : request.Headers) {
        add(k, v);
        hasAuthorization = hasAuthorization || Support::Text::EqualsIgnoreCase(k, "Authorization");
    }
    if (request.Body && !request.ContentType.empty()) add("Content-Type", request.ContentType);
    for (const auto& name : request.OmitHeaders) {
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos)
            throw std::invalid_argument("A header to leave out is not a header name; the request was not sent.");
        // "name:" with nothing after it makes libcurl leave out a header it would otherwise add
        // itself.
        release.headers = curl_slist_append(release.headers, (name + ":").c_str());
    }
    // An empty Expect header keeps libcurl from sending "Expect: 100-continue" and waiting for the
    // server's answer before the body.
    release.headers = curl_slist_append(release.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, release.headers);
    if (bearer_.find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("The bearer token holds a line break (CR or LF); the request was not sent.");
    // The bearer token is used only when no Authorization header comes from the defaults or the
    // request.
    if (!bearer_.empty() && !hasAuthorization) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, bearer_.c_str());
    }

    std::string range;
    if (request.Range) {
        // For example, (100, 199) gives "100-199", and (100, none) gives "100-", everything from
        // byte 100 on. The string lives until perform returns.
        range = std::to_string(request.Range->first) + "-" +
                (request.Range->second ? std::to_string(*request.Range->second) : std::string());
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }

    const std::string method = Support::Text::ToUpperAscii(request.Method);
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || request.Body) {
        // POSTFIELDS below makes the transfer a POST, so any other method is named through
        // CUSTOMREQUEST.
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (request.Body || method == "POST" || method == "PUT") {
            static const char empty[] = "";
            // A PUT or POST with no Body sends an empty body of size 0.
            const char* data = request.Body ? request.Body->data() : empty;
            const size_t size = request.Body ? request.Body->size() : 0;
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        }
    }

    std::optional<BodyPipe> pipe;
    // The pipe lives in Send's frame, so its destructor joins the worker even when an exception
    // leaves early.
    if (t.stream) t.pipe = &pipe.emplace(request.OnBody);
    CURLcode rc = curl_easy_perform(h);
    if (pipe) {
        // What arrived before an error still reaches the handler (a resumed
        // download keeps it).
        pipe->Finish();
        t.handlerError = pipe->Error();
        t.handlerRefused = pipe->Refused();
        // The last chunk is handled in Finish, after libcurl has reported success, so a refusal
        // there is turned into a write error here.
        if (t.handlerRefused && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    }
    // A handler's own exception is rethrown as it is, ahead of any libcurl error it caused.
    if (t.handlerError) std::rethrow_exception(t.handlerError);
    if (rc != CURLE_OK) {
        const std::string where = request.Method + " " + DisplayUrl(request.Url);
        std::string detail = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc));
        // The header limit of a streamed body is this client's own abort;
        // libcurl would only say that a callback aborted.
        if (t.headerTimeout)
            throw HttpTimeoutException("The request " + where + " timed out after " + std::to_string(timeout.count()) +
                                           " ms: no response headers arrived in that time",
                                       CURLE_OPERATION_TIMEDOUT);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw HttpTimeoutException("The request " + where + " timed out after " +
                                           std::to_string(timeout.count()) + " ms: " + detail,
                                       CURLE_OPERATION_TIMEDOUT);
        // Each flag below overwrites the detail, so when several are set, the last one checked
        // names the failure.
        if (t.cancelled) detail = "the request was cancelled";
        if (t.handlerRefused) detail = "the body handler stopped the transfer";
        if (t.bodyTooLarge)
            detail = "the answer is larger than " + std::to_string(request.MaxBodyBytes) + " bytes";
        if (t.leftOrigin) detail = "a redirect to another origin was not followed";
        long osErrno = 0;
        // The system's errno is read only for connect, send and receive failures, where it tells
        // what the socket reported.
        if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR)
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        throw HttpRequestException("The request " + where + " failed: " + detail, static_cast<int>(rc), nullptr,
                                   static_cast<int>(osErrno));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.Status = status;
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    // Any version other than 2 or 3, HTTP/1.0 included, is reported as 1.
    t.response.HttpMajorVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : 1;
    return std::move(t.response);
}

HttpResponse HttpClient::Get(const std::string& url, HeaderList headers) const {
    HttpRequest r;
    r.Url = url;
    r.Headers = std::move(headers);
    return Send(r);
}

HttpResponse HttpClient::GetRange(const std::string& url, std::uint64_t first, std::optional<std::uint64_t> last,
                                  HeaderList headers) const {
    HttpRequest r;
    r.Url = url;
    r.Headers = std::move(headers);
    r.Range = std::make_pair(first, last);
    return Send(r);
}

namespace {
// Every JSON request carries a body with Content-Type application/json, so Send also keeps its
// redirects to the request's origin.
HttpRequest JsonRequest(const char* method, const std::string& url, std::string json, HeaderList headers) {
    HttpRequest r;
    r.Method = method;
    r.Url = url;
    r.Headers = std::move(headers);
    r.Body = std::move(json);
    r.ContentType = "application/json";
    return r;
}
}  // namespace

HttpResponse HttpClient::PostJson(const std::string& url, std::string json, HeaderList headers) const {
    return Send(JsonRequest("POST", url, std::move(json), std::move(headers)));
}

HttpResponse HttpClient::PutJson(const std::string& url, std::string json, HeaderList headers) const {
    return Send(JsonRequest("PUT", url, std::move(json), std::move(headers)));
}

}  // namespace Support::Http
