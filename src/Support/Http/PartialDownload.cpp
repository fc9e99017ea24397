#include "Support/Http/PartialDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Support/Cancellation.h"
#include "Support/Text.h"

namespace Support::Http {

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

    // Feeds the bytes already on disk to the observer.
    void FeedExisting(ContentObserver& content) const {
        std::vector<char> buffer(PartialDownload::CopyBufferSize);
        std::uint64_t offset = 0;
        while (offset < size_) {
            ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ThrowErrno("Cannot read the partial download", path_);
            if (n == 0) throw std::runtime_error("The partial download '" + path_ + "' shrank while it was read.");
            content.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
            offset += static_cast<std::uint64_t>(n);
        }
    }

    void Close() {
        if (fd_ < 0) return;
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
std::optional<std::uint64_t> ContentRangeStart(const HttpResponse& head) {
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

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

PartialDownload::PartialDownload(std::string partialPath, ContentObserver& content)
    : path_(std::move(partialPath)), content_(content) {}

PartialDownload::~PartialDownload() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path_.c_str());
}

PartialDownload::Attempt PartialDownload::Send(const HttpClient& http, HttpRequest request) {
    for (;;) {
        bodyStarted_ = false;
        PartialFile partial(path_);
        // A partial file beyond the bound is no prefix of this download.
        if (partial.Size() > maxBytes_) partial.Truncate();
        const std::uint64_t existing = partial.Size();
        if (existing > 0)
            request.Range = std::make_pair(existing, std::optional<std::uint64_t>());
        else
            request.Range.reset();

        // Decided once the answer's head is known: a 206 that continues the
        // partial file is appended after its bytes are fed to the observer;
        // any other 2xx starts the file over; a 206 for another position is
        // refused.
        bool decided = false;
        bool wrongRange = false;
        auto decide = [&](const HttpResponse& head) {
            decided = true;
            content_.Restart();
            if (head.Status == 206) {
                if (ContentRangeStart(head) != existing) {
                    wrongRange = true;
                    return false;
                }
                partial.FeedExisting(content_);
                return true;
            }
            if (partial.Size() > 0) partial.Truncate();
            return true;
        };
        bool tooLarge = false;
        request.OnBody = [&](const HttpResponse& head, std::string_view piece) {
            if (!decided && !decide(head)) return false;
            if (partial.Size() + piece.size() > maxBytes_) {
                tooLarge = true;
                return false;
            }
            bodyStarted_ = true;
            content_.Update(piece);
            partial.Append(piece);
            return true;
        };

        HttpResponse response;
        try {
            response = http.Send(request);
        } catch (const HttpRequestException&) {
            if (tooLarge) {
                partial.Close();
                RemoveQuietly(path_);
                throw DownloadTooLargeError("The download from " + DisplayUrl(request.Url) +
                                            " holds more than the limit of " + std::to_string(maxBytes_) +
                                            " bytes; it was stopped there and its partial file removed.");
            }
            if (!wrongRange) throw;
        }
        // The server answered for another position than asked: the partial
        // file cannot be trusted. Fetch the whole file once more.
        auto restartForWrongRange = [&] {
            partial.Close();
            RemoveQuietly(path_);
            if (restartedFromZero_)
                throw HttpRequestException(
                    "The server at " + DisplayUrl(request.Url) + " answered a range request with another range.", 0);
            restartedFromZero_ = true;
            Support::ThrowIfCancellationRequested(request.Cancellation);
        };
        if (wrongRange) {
            restartForWrongRange();
            continue;
        }
        if (response.Status == 416 && existing > 0) {
            // The partial file holds as much as the resource or more: it is
            // not a prefix that can be continued.
            partial.Close();
            RemoveQuietly(path_);
            if (!restartedFromZero_) {
                restartedFromZero_ = true;
                Support::ThrowIfCancellationRequested(request.Cancellation);
                continue;
            }
        }
        if (!response.IsSuccess()) return Attempt{Outcome::Answered, std::move(response), existing};
        if (!decided && !decide(response)) {  // an empty 206 at the wrong position
            restartForWrongRange();
            continue;
        }
        partial.Close();
        return Attempt{Outcome::Completed, std::move(response), existing};
    }
}

}  // namespace Support::Http
