/*
 * Computes SHA-256 through an OpenSSL digest context owned by Sha256Stream. Update feeds bytes in.
 * Final ends the digest and restarts the context, so the stream can be used again. The free
 * functions hash a string or a descriptor with one stream and render digests as lower-case hex. A
 * move hands the context over and leaves the source holding null.
 */
#include "Setup.Crypto/Sha256.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <unistd.h>

namespace Setup::Crypto {

namespace {
// Sets the context up for SHA-256; it is called at construction and again after each Final.
void Begin(EVP_MD_CTX* ctx)
{
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 could not be started.");
}
}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new())
{
    if (!ctx_) throw std::bad_alloc();
    Begin(ctx_);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept
{
    if (this != &other) {
        // The context this stream held is freed before it takes over the other's.
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256Stream::Update(const void* data, std::size_t size)
{
    // Zero bytes leave the digest unchanged, so the OpenSSL call is skipped.
    if (size == 0) return;
    if (EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("SHA-256 update failed.");
}

std::array<std::uint8_t, 32> Sha256Stream::Final()
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 could not be finished.");
    // Restarting lets the next Update begin a new digest instead of feeding a finished context.
    Begin(ctx_);
    return digest;
}

std::string Sha256Stream::FinalHex()
{
    auto digest = Final();
    return ToHex(digest.data(), digest.size());
}

std::array<std::uint8_t, 32> Sha256(std::string_view data)
{
    Sha256Stream stream;
    stream.Update(data);
    return stream.Final();
}

std::string Sha256Hex(std::string_view data)
{
    auto digest = Sha256(data);
    return ToHex(digest.data(), digest.size());
}

std::string Sha256HexOfFd(int fd)
{
    Sha256Stream stream;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried; any other error throws with errno.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) break;
        stream.Update(buffer.data(), static_cast<std::size_t>(n));
    }
    return stream.FinalHex();
}

std::string ToHex(const std::uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first, then the low one: byte 0xA5 becomes "a5".
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

}  // namespace Setup::Crypto
