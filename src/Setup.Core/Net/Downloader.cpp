#include "Setup.Core/Net/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Setup.Core/Errors/SetupError.h"
#include "Support/Http/HttpStatusException.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Cancellation.h"
#include "Support/Text.h"

namespace Setup::Core::Net {

namespace fs = std::filesystem;
using Support::Text::IsBlank;

namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

// The partial file, opened without following a link and only when it is a
// regular file (a FIFO or device planted under the name is not waited on).
class PartialFile {
public:
    explicit PartialFile(std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd_ < 0) ThrowErrno("Cannot open the partial download", path_);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) ThrowErrno("Cannot inspect the partial download", path_);
        if (!S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("The partial download '" + path_ + "' is not a regular file.");
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~PartialFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    std::uint64_t Size() const { return size_; }

    void Truncate() {
        if (::ftruncate(fd_, 0) != 0) ThrowErrno("Cannot truncate the partial download", path_);
        size_ = 0;
    }

    void Append(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowErrno("Cannot write the partial download", path_);
            }
            data.remove_prefix(static_cast<size_t>(n));
            size_ += static_cast<std::uint64_t>(n);
        }
    }

    // Feeds the bytes already on disk into the digest.
    void HashExisting(Crypto::Sha256Stream& digest) const {
        std::vector<char> buffer(Downloader::CopyBufferSize);
        std::uint64_t offset = 0;
        while (offset < size_) {
            ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ThrowErrno("Cannot read the partial download", path_);
            if (n == 0) throw std::runtime_error("The partial download '" + path_ + "' shrank while it was read.");
            digest.Update(buffer.data(), static_cast<size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
    }

    void Close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) ThrowErrno("Cannot close the partial download", path_);
    }

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The first byte position of "Content-Range: bytes a-b/n", none when absent
// or not in that form.
std::optional<std::uint64_t> ContentRangeStart(const Support::Http::HttpResponse& head) {
    auto value = head.Header("Content-Range");
    if (!value) return std::nullopt;
    std::string v = Support::Text::Trim(*value);
    if (!Support::Text::StartsWithIgnoreCase(v, "bytes ")) return std::nullopt;
    v = Support::Text::Trim(v.substr(6));
    size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0 || digits > 19 || digits >= v.size() || v[digits] != '-') return std::nullopt;
    return std::stoull(v.substr(0, digits));
}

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
    seconds wait = busy.RetryAfterDelay(now).value_or(seconds(attempt >= 1 && attempt < 7 ? 1LL << attempt : 64));
    if (wait < seconds(0)) return seconds(0);
    if (wait > seconds(60)) return seconds(60);
    return wait;
}

void Downloader::DownloadAndVerifyAsync(const std::string& url, const std::string& destinationPath,
                                        const std::string& expectedSha256Hex,
                                        const std::optional<std::string>& reportedFileName,
                                        std::stop_token cancellation) const {
    if (IsBlank(expectedSha256Hex))
        throw std::invalid_argument("Expected SHA-256 hash must not be empty. (Parameter 'expectedSha256Hex')");

    const fs::path destination(destinationPath);
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    const std::string partialPath = destinationPath + ".part";
    const bool sendToken = !IsBlank(bearer_) && Support::Http::MaySendBearer(url, tokenOrigin_.empty() ? url : tokenOrigin_);

    Crypto::Sha256Stream digest;
    bool restartedFromZero = false;
    int attempt = 1;
    // A failure before any byte arrived leaves no empty partial file behind.
    struct DropEmptyPartial {
        const std::string& path;
        bool armed = true;
        ~DropEmptyPartial() {
            struct stat st {};
            if (armed && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
                ::unlink(path.c_str());
        }
    } dropEmpty{partialPath};
    for (;;) {
        Support::ThrowIfCancellationRequested(cancellation);
        PartialFile partial(partialPath);
        const std::uint64_t existing = partial.Size();

        Support::Http::HttpRequest request;
        request.Url = url;
        if (existing > 0) request.Range = std::make_pair(existing, std::optional<std::uint64_t>());
        if (sendToken) request.Headers.emplace_back("Authorization", "Bearer " + bearer_);
        request.Cancellation = cancellation;

        // Decided once the answer's head is known: a 206 that continues the
        // partial file is appended after its bytes are hashed; any other 2xx
        // starts the file over; a 206 for another position is refused.
        bool decided = false;
        bool wrongRange = false;
        auto decide = [&](const Support::Http::HttpResponse& head) {
            decided = true;
            digest = Crypto::Sha256Stream();
            if (head.Status == 206) {
                if (ContentRangeStart(head) != existing) {
                    wrongRange = true;
                    return false;
                }
                partial.HashExisting(digest);
                return true;
            }
            if (partial.Size() > 0) partial.Truncate();
            return true;
        };
        request.OnBody = [&](const Support::Http::HttpResponse& head, std::string_view piece) {
            if (!decided && !decide(head)) return false;
            digest.Update(piece.data(), piece.size());
            partial.Append(piece);
            return true;
        };

        Support::Http::HttpResponse response;
        try {
            response = http_.Send(request);
        } catch (const Support::Http::HttpRequestException&) {
            if (!wrongRange) throw;
        }
        // The server answered for another position than asked: the partial
        // file cannot be trusted. Fetch the whole file once more.
        auto restartForWrongRange = [&] {
            partial.Close();
            RemoveQuietly(partialPath);
            if (restartedFromZero)
                throw Support::Http::HttpRequestException(
                    "The server at " + Support::Http::DisplayUrl(url) + " answered a range request with another range.", 0);
            restartedFromZero = true;
        };
        if (wrongRange) {
            restartForWrongRange();
            continue;
        }

        if ((response.Status == 429 || response.Status == 503) && attempt <= MaxBusyRetries) {
            auto wait = RetryDelay(response, attempt);
            wait_(std::chrono::duration_cast<std::chrono::milliseconds>(wait), cancellation);
            ++attempt;
            continue;
        }
        if (response.Status == 416 && existing > 0) {
            // The partial file holds as much as the resource or more: it is
            // not a prefix that can be continued.
            partial.Close();
            RemoveQuietly(partialPath);
            if (!restartedFromZero) {
                restartedFromZero = true;
                continue;
            }
        }
        Support::Http::HttpStatusException::EnsureSuccess(response, "GET", url);
        if (!decided && !decide(response)) {  // an empty 206 at the wrong position
            restartForWrongRange();
            continue;
        }
        partial.Close();
        break;
    }

    const std::string actual = Support::Text::ToUpperAscii(digest.FinalHex());
    const std::string expected = Support::Text::ToUpperAscii(Support::Text::Trim(expectedSha256Hex));
    if (actual != expected) {
        // A partial file that failed its digest would fail every resume.
        RemoveQuietly(partialPath);
        throw Errors::PayloadCorruptException(reportedFileName.value_or(destination.filename().string()), expected,
                                              actual);
    }
    // rename replaces an older destination in one step.
    if (::rename(partialPath.c_str(), destinationPath.c_str()) != 0)
        ThrowErrno("Cannot move the verified download to", destinationPath);
}

}  // namespace Setup::Core::Net
