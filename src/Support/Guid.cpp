/*
 * Makes random version 4 identifiers from OpenSSL's random bytes, and checks text for their
 * hyphenated form.
 */
#include "Support/Guid.h"

#include <cctype>
#include <openssl/rand.h>
#include <stdexcept>

namespace Support {

std::string NewGuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("The system's random source failed.");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23,
        // the positions IsGuid checks.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0xF];
    }
    return out;
}

// Only the length, the hyphen positions and the hex digits are checked; the version and variant
// digits are not.
bool IsGuid(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace Support
