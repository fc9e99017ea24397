#pragma once
// One verified download: a URL into a file. The body goes into
// "<destination>.part" beside the target and is hashed while it is written; a
// partial file left by an earlier attempt is resumed with a byte range (its
// bytes hashed from disk, not fetched again); a busy server (429, 503) is
// waited out; the file takes the destination's name only when its SHA-256
// equals the expected digest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "Support/Http/HttpClient.h"

namespace Setup::Core::Net {

class Downloader {
public:
    // A cancellable pause; throws Support::OperationCanceledException when
    // the stop token fires.
    using WaitFunction = std::function<void(std::chrono::milliseconds, const std::stop_token&)>;

    static constexpr int MaxBusyRetries = 5;

    // The token goes only to tokenOriginUrl's origin (scheme, host, port),
    // over HTTPS or plain HTTP to loopback; an empty origin means the
    // download URL's own origin. The client must outlive the downloader.
    Downloader(const Support::Http::HttpClient& http, std::string bearerToken = {}, std::string tokenOriginUrl = {});

    // Replaces the pause between attempts (tests record it instead of waiting).
    void SetWait(WaitFunction wait) { wait_ = std::move(wait); }
    // The most the file may hold: its declared size when one is known, never
    // above the run's bound (Support::Http::PartialDownload::DefaultMaxBytes);
    // 0 (the default) is that bound. A server sending more is cut off there:
    // Support::Http::DownloadTooLargeError.
    void SetMaxBytes(std::uint64_t bytes) { maxBytes_ = bytes; }

    // Blocks until the destination holds the verified file. A transfer that
    // resumed a partial file and then fails its digest (the partial may be
    // of another file of the same name) is fetched once more from its first
    // byte; only a fresh copy that fails too is a digest error. Throws
    // std::invalid_argument for an empty digest, Errors::PayloadCorruptException
    // for a digest difference, Support::Http::HttpStatusException for a final status
    // outside 200-299 (a sixth busy answer included), HttpRequestException for
    // a failed connection, std::system_error for a file error, and
    // Support::OperationCanceledException when cancelled. The destination is
    // never touched unless the digest matched.
    void DownloadAndVerifyAsync(const std::string& url, const std::string& destinationPath,
                                const std::string& expectedSha256Hex,
                                const std::optional<std::string>& reportedFileName = std::nullopt,
                                std::stop_token cancellation = {}) const;

    // The wait before the next attempt after a busy answer to attempt number
    // `attempt` (1 for the first request): "Retry-After" seconds or date,
    // else 2^attempt seconds; clamped to 0..60 s.
    static std::chrono::seconds RetryDelay(const Support::Http::HttpResponse& busy, int attempt,
                                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    const Support::Http::HttpClient& http_;
    std::string bearer_;
    std::string tokenOrigin_;
    WaitFunction wait_;
    std::uint64_t maxBytes_ = 0;
};

}  // namespace Setup::Core::Net
