#pragma once
// SHA-256 over OpenSSL's EVP interface, fed piece by piece so a file is
// hashed while it is downloaded or written, never read a second time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Setup::Crypto {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    Sha256Stream(Sha256Stream&& other) noexcept;
    Sha256Stream& operator=(Sha256Stream&& other) noexcept;

    void Update(const void* data, std::size_t size);
    void Update(std::string_view data) { Update(data.data(), data.size()); }
    // Ends the stream and returns the 32-byte digest; the stream starts over.
    std::array<std::uint8_t, 32> Final();
    // Ends the stream and returns the digest as lower-case hexadecimal text.
    std::string FinalHex();

private:
    EVP_MD_CTX* ctx_ = nullptr;
};

std::array<std::uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// Hashes an open descriptor from its current offset to its end in large
// reads; throws std::system_error on a read failure.
std::string Sha256HexOfFd(int fd);
// Lower-case hexadecimal text of bytes.
std::string ToHex(const std::uint8_t* data, std::size_t size);

}  // namespace Setup::Crypto
