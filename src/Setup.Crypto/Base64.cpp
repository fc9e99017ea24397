/*
 * Encodes bytes as standard Base64 and decodes only text that is the one canonical encoding of its
 * bytes, both through OpenSSL's block functions. The decoder checks the length, the alphabet and
 * the padding itself, then encodes the result again and compares it with the input.
 */
#include "Setup.Crypto/Base64.h"

#include <openssl/evp.h>

namespace Setup::Crypto {

namespace {
bool InAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
}  // namespace

std::string EncodeBase64(const std::uint8_t* data, std::size_t size) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 bytes give 4*((5+2)/3)+1 = 9.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::string_view text, std::string* error) {
    auto fail = [&](std::string reason) -> std::optional<std::vector<std::uint8_t>> {
        if (error) *error = std::move(reason);
        return std::nullopt;
    };
    if (text.size() % 4 != 0)
        return fail("the length " + std::to_string(text.size()) + " is not a multiple of 4");
    if (text.size() > (1u << 30)) return fail("the text is too long");
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // The alphabet check stops before at most two trailing "=", so an "=" anywhere else is refused
    // here.
    for (std::size_t i = 0; i + padding < text.size(); ++i)
        if (!InAlphabet(text[i]))
            return fail("character " + std::to_string(i) + " is not a Base64 character");
    if (text.empty()) return std::vector<std::uint8_t>();
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padded positions as zero bytes, so the padding count is subtracted:
    // "QQ==" decodes to 3, less 2 gives 1 byte.
    if (n < 0 || static_cast<std::size_t>(n) < padding) return fail("the text does not decode");
    out.resize(static_cast<std::size_t>(n) - padding);
    // Unused bits before the padding must be zero: only the canonical text of
    // these bytes is accepted.
    if (EncodeBase64(out) != text) return fail("the padding bits are not zero");
    return out;
}

}  // namespace Setup::Crypto
