#pragma once
// The resumable core of a verified download: a GET whose body is appended to
// a partial file ("<destination>.part"). A partial file left by an earlier
// try is continued with a byte range, its bytes fed to the digest from disk
// (never fetched again); an answer that ignores the range starts the file
// over; an answer for another position than asked (a wrong Content-Range) or
// a 416 drops the partial file and fetches the whole file once more. Retries,
// messages and the final move are the callers'.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Support/Http/HttpClient.h"

namespace Support::Http {

// Receives the file's bytes in order: those already on disk, then the new
// ones. Restart begins the file again from its first byte.
class ContentObserver {
public:
    virtual ~ContentObserver() = default;
    virtual void Restart() = 0;
    virtual void Update(std::string_view bytes) = 0;
};

// A server that sent more bytes than the download may hold; the partial
// file is gone.
class DownloadTooLargeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PartialDownload {
public:
    static constexpr std::size_t CopyBufferSize = 81920;
    // The most a download may hold when its size is not declared.
    static constexpr std::uint64_t BuiltInMaxBytes = 4ull << 30;
    // The bound of downloads whose size is not declared: BuiltInMaxBytes
    // unless the run's configuration says otherwise (set once, at the start
    // of a run).
    static void SetDefaultMaxBytes(std::uint64_t bytes) { defaultMaxBytes_.store(bytes ? bytes : BuiltInMaxBytes); }
    static std::uint64_t DefaultMaxBytes() { return defaultMaxBytes_.load(); }

    enum class Outcome {
        // A 2xx body is complete in the partial file (closed).
        Completed,
        // Any other answer; its body is in Response.Body.
        Answered,
    };
    struct Attempt {
        Outcome Result = Outcome::Answered;
        HttpResponse Response;
        // The range start asked for (0: the whole file).
        std::uint64_t ResumedFrom = 0;
    };

    explicit PartialDownload(std::string partialPath, ContentObserver& content);
    // Removes an empty partial file: a failure before any byte arrived
    // leaves nothing behind.
    ~PartialDownload();
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    const std::string& PartialPath() const { return path_; }

    // The most the file may hold: the declared size when one is known, but
    // never more than DefaultMaxBytes() (a server's word does not lift the
    // run's bound); a body that would go beyond it is cut off there and the
    // download fails with DownloadTooLargeError. 0 restores the default. A
    // partial file already beyond it is started afresh, not resumed.
    void SetMaxBytes(std::uint64_t bytes) { maxBytes_ = bytes ? std::min(bytes, DefaultMaxBytes()) : DefaultMaxBytes(); }
    std::uint64_t MaxBytes() const { return maxBytes_; }

    // One GET of request.Url (its headers, redirect choice and cancellation
    // as given; Range and OnBody are set here). Throws what the client
    // throws (HttpRequestException, HttpTimeoutException), std::system_error
    // for file errors, HttpRequestException when a server answers a fresh
    // request for the whole file with another range as well, and
    // DownloadTooLargeError beyond MaxBytes().
    Attempt Send(const HttpClient& http, HttpRequest request);

    // Whether the last Send delivered body bytes: an HttpRequestException
    // after that is a body that broke off, not a server out of reach.
    bool BodyStarted() const { return bodyStarted_; }

private:
    std::string path_;
    ContentObserver& content_;
    bool restartedFromZero_ = false;
    bool bodyStarted_ = false;
    std::uint64_t maxBytes_ = DefaultMaxBytes();
    static inline std::atomic<std::uint64_t> defaultMaxBytes_{BuiltInMaxBytes};
};

}  // namespace Support::Http
