#pragma once
// Strict Base64 (standard alphabet, "=" padding required, nothing else in
// the text): keys and signatures are decoded only from their one canonical
// form, so a value cannot carry hidden bytes or alternative spellings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Setup::Crypto {

// The bytes of text, or none with the reason in *error. Callers trim first;
// white space inside the text is refused.
std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::string_view text, std::string* error = nullptr);

std::string EncodeBase64(const std::uint8_t* data, std::size_t size);
inline std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) { return EncodeBase64(bytes.data(), bytes.size()); }

}  // namespace Setup::Crypto
