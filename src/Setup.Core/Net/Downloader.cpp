/*
 * Downloads one URL into "<destination>.part" through PartialDownload, feeding the bytes into a
 * SHA-256 through DigestObserver. It renames that file onto the destination only when the
 * uppercase hex digest equals the expected one. The transfer lambda repeats the GET while the
 * answer is 429 or 503, pausing through the replaceable wait function for RetryDelay, and lets any
 * other non-success status throw. A resumed transfer whose digest differs is repeated once after
 * the partial file is removed. A digest that still differs removes the partial file and throws
 * PayloadCorruptException.
 */
#include "Setup.Core/Net/Downloader.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Setup.Core/Errors/SetupError.h"
#include "Support/Http/HttpStatusException.h"
#include "Support/Http/PartialDownload.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Cancellation.h"
#include "Support/Text.h"

namespace Setup::Core::Net {

namespace fs = std::filesystem;
using Support::Text::IsBlank;

namespace {

// errno is read only when the throw is evaluated, so this must be called right after the failing C
// call, before anything else can change errno.
[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

// The partial file's bytes go into the SHA-256 as they arrive.
class DigestObserver : public Support::Http::ContentObserver {
public:
    // Replaces the stream with a fresh one, dropping everything hashed so far.
    void Restart() override { digest = Crypto::Sha256Stream(); }
    void Update(std::string_view bytes) override { digest.Update(bytes); }
    Crypto::Sha256Stream digest;
};

// The error_code overload swallows every removal error, a missing file included, so callers need
// not check whether the partial file exists.
void RemoveQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

Downloader::Downloader(const Support::Http::HttpClient& http, std::string bearerToken, std::string tokenOriginUrl)
    : http_(http),
      bearer_(std::move(bearerToken)),
      tokenOrigin_(std::move(tokenOriginUrl)),
      wait_([](std::chrono::milliseconds d, const std::stop_token& t) { Support::Delay(d, t); }) {}

std::chrono::seconds Downloader::RetryDelay(const Support::Http::HttpResponse& busy, int attempt,
                                            std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    // Without a usable Retry-After, attempt 1 waits 2 s, 2 waits 4 s and 5 waits 32 s. An attempt
    // below 1 or from 7 on gets 64 s, which the clamp below cuts to 60; the range check also keeps
    // the shift small.
    seconds wait = busy.RetryAfterDelay(now).value_or(seconds(attempt >= 1 && attempt < 7 ? 1LL << attempt : 64));
    // A negative wait becomes 0 and anything above a minute becomes 60 s, so one busy answer
    // cannot stall the run longer than that.
    if (wait < seconds(0)) return seconds(0);
    if (wait > seconds(60)) return seconds(60);
    return wait;
}

void Downloader::DownloadAndVerifyAsync(const std::string& url, const std::string& destinationPath,
                                        const std::string& expectedSha256Hex,
                                        const std::optional<std::string>& reportedFileName,
                                        std::stop_token cancellation) const {
    // Rejected before any directory, file or network work happens.
    if (IsBlank(expectedSha256Hex))
        throw std::invalid_argument("Expected SHA-256 hash must not be empty. (Parameter 'expectedSha256Hex')");

    const fs::path destination(destinationPath);
    // A bare file name has no parent path, so nothing is created for it.
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    const std::string partialPath = destinationPath + ".part";
    // The token goes out only when one is set and MaySendBearer accepts the URL against the token
    // origin; an empty origin falls back to the URL itself.
    const bool sendToken = !IsBlank(bearer_) && Support::Http::MaySendBearer(url, tokenOrigin_.empty() ? url : tokenOrigin_);

    DigestObserver content;
    Support::Http::PartialDownload partial(partialPath, content);
    partial.SetMaxBytes(maxBytes_);
    const std::string shownName = reportedFileName.value_or(destination.filename().string());
    // A body beyond the bound: the message names the file and where its
    // bound comes from, the size declared for it or the run's setting.
    auto tooLarge = [&] {
        // The bound PartialDownload actually applied, which differs from maxBytes_ when that is 0.
        const std::uint64_t bound = partial.MaxBytes();
        // Only a nonzero size within the run's bound counts as declared. Both 0 and a larger value
        // leave the run's bound in force, so the message then points at the setting.
        const bool declared = maxBytes_ > 0 && maxBytes_ <= Support::Http::PartialDownload::DefaultMaxBytes();
        throw Support::Http::DownloadTooLargeError(
            "'" + shownName + "' from " + Support::Http::DisplayUrl(url) + " holds more than the limit of " +
            std::to_string(bound) + " bytes" +
            (declared ? std::string(", the size declared for it")
                      : std::string(" set by Framework:DownloadMaxBytes (the installer's appsettings.json; raise it "
                                    "for a larger file)")) +
            "; the download was stopped there and its partial file removed.");
    };
    // One transfer, busy answers waited out; whether it resumed a partial file.
    auto transfer = [&] {
        int attempt = 1;
        for (;;) {
            Support::ThrowIfCancellationRequested(cancellation);
            Support::Http::HttpRequest request;
            request.Url = url;
            if (sendToken) request.Headers.emplace_back("Authorization", "Bearer " + bearer_);
            request.Cancellation = cancellation;
            Support::Http::PartialDownload::Attempt answer;
            try {
                // Only the too-large error is rethrown with the file name and source; every other
                // exception passes through unchanged.
                answer = partial.Send(http_, std::move(request));
            } catch (const Support::Http::DownloadTooLargeError&) {
                tooLarge();
            }
            const auto& response = answer.Response;
            // attempt starts at 1, so at most MaxBusyRetries (5) waits happen. The sixth busy
            // answer reaches EnsureSuccess and throws.
            if ((response.Status == 429 || response.Status == 503) && attempt <= MaxBusyRetries) {
                auto wait = RetryDelay(response, attempt);
                wait_(std::chrono::duration_cast<std::chrono::milliseconds>(wait), cancellation);
                ++attempt;
                continue;
            }
            Support::Http::HttpStatusException::EnsureSuccess(response, "GET", url);
            // Whether bytes kept from before were used decides below whether a digest mismatch
            // earns a fresh copy.
            return answer.ResumedFrom > 0;
        }
    };

    // Trimming and uppercasing both sides makes hex case and surrounding white space irrelevant to
    // the comparison.
    const std::string expected = Support::Text::ToUpperAscii(Support::Text::Trim(expectedSha256Hex));
    bool resumed = transfer();
    std::string actual = Support::Text::ToUpperAscii(content.digest.FinalHex());
    if (actual != expected && resumed) {
        // The bytes kept from before may be another file's: one fresh copy.
        RemoveQuietly(partialPath);
        // The partial file was just removed, so this transfer has nothing to resume; its result is
        // not needed.
        transfer();
        actual = Support::Text::ToUpperAscii(content.digest.FinalHex());
    }
    if (actual != expected) {
        // A partial file that failed its digest would fail every resume.
        RemoveQuietly(partialPath);
        throw Errors::PayloadCorruptException(shownName, expected, actual);
    }
    // rename replaces an older destination in one step.
    if (::rename(partialPath.c_str(), destinationPath.c_str()) != 0)
        ThrowErrno("Cannot move the verified download to", destinationPath);
}

}  // namespace Setup::Core::Net
