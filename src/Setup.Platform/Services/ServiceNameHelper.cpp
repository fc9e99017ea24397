/*
 * Builds and checks systemd unit names. SanitizeWindowsServiceName walks the UTF-8 text one code
 * point at a time, keeping ASCII letters and digits directly and asking a PCRE2 Unicode class
 * about other basic-plane characters. ComposeInstanceSegment then shortens the sanitised instance
 * and appends a hash of the given name, so names that sanitise alike are still told apart.
 * ComposeInstanceScopedName joins the segment and the role, and IsValidUnitName checks a name by
 * plain byte rules.
 */
#include "Setup.Platform/Services/ServiceNameHelper.h"

// pcre2.h needs this width before it is included; it selects the 8-bit (UTF-8) variants of the
// PCRE2 functions used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <fmt/format.h>
#include <memory>

#include "Support/Text.h"

namespace Setup::Platform::Services {
namespace {
// One code point of UTF-8 at s[i]; advances i. Returns false for an invalid
// sequence (i then moves past its first byte).
bool NextCodePoint(std::string_view s, size_t& i, char32_t& cp, size_t& length) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A continuation byte or 0xF8 and above gives 0, and so does a sequence that
    // would run past the end.
    size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        ++i;
        return false;
    }
    char32_t v = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Moving only one byte on failure lets the caller resynchronise at the next byte, so
            // one bad byte never swallows the valid characters after it.
            ++i;
            return false;
        }
        v = (v << 6) | (b & 0x3F);
    }
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms are rejected by the minimum for each length: C0 80 decodes to 0, which is
    // below 0x80. Surrogate code points are rejected too.
    if (v < minimum[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        ++i;
        return false;
    }
    cp = v;
    length = n;
    i += n;
    return true;
}

// Whether one encoded character is a letter or a decimal digit, by the
// Unicode tables of PCRE2.
bool IsLetterOrDigit(std::string_view encoded) {
    struct Deleter {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
    };
    // Compiled once, on first use; if compilation fails, the pointer is null and every non-ASCII
    // character is then dropped.
    static const std::unique_ptr<pcre2_code, Deleter> pattern = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        const char* text = "^[\\p{L}\\p{Nd}]$";
        return std::unique_ptr<pcre2_code, Deleter>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text),
                                                                  PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                                                  &error, &offset, nullptr));
    }();
    if (!pattern) return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(pattern.get(), nullptr);
    int rc = pcre2_match(pattern.get(), reinterpret_cast<PCRE2_SPTR>(encoded.data()), encoded.size(), 0, 0, data,
                         nullptr);
    pcre2_match_data_free(data);
    // The pattern is anchored at both ends, so a positive result means the whole piece is exactly
    // one letter or decimal digit.
    return rc > 0;
}
}  // namespace

std::string ServiceNameHelper::SanitizeWindowsServiceName(const std::optional<std::string>& name) {
    std::string out;
    if (!name) return out;
    std::string_view s = *name;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i, length = 0;
        char32_t cp = 0;
        if (!NextCodePoint(s, i, cp, length)) continue;
        if (cp < 0x80) {
            char c = static_cast<char>(cp);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
            continue;
        }
        if (cp > 0xFFFF) continue;  // both halves of a surrogate pair are dropped
        auto encoded = s.substr(start, length);
        if (IsLetterOrDigit(encoded)) out += encoded;
    }
    return out;
}

std::string ServiceNameHelper::StableFingerprint(const std::optional<std::string>& text) {
    std::uint32_t h = 2166136261u;
    if (text)
        for (unsigned char b : *text) {
            h ^= b;
            h *= 16777619u;
        }
    return fmt::format("{:08X}", h);
}

std::string ServiceNameHelper::ComposeInstanceSegment(const std::optional<std::string>& instanceName) {
    auto s = SanitizeWindowsServiceName(instanceName);
    // Example: "  " or "!!" sanitise to nothing and give "Default".
    if (Support::Text::IsBlank(s)) return "Default";
    // Lengths count UTF-16 code units, as the names are kept in the basic plane.
    auto units = [](std::string_view t) {
        size_t n = 0;
        for (unsigned char c : t)
            if ((c & 0xC0) != 0x80) ++n;
        return n;
    };
    // An unchanged name of up to 64 is returned as it is. Example: "My Service" loses its blank,
    // so it becomes "MyService-" plus eight hex digits.
    if (units(s) <= 64 && instanceName && s == *instanceName) return s;
    // Keeping 55 units leaves room for "-" and the eight-digit fingerprint: 55 + 1 + 8 = 64. The
    // cut is made at the lead byte of the 56th character, so no UTF-8 sequence is split.
    if (units(s) > 55) {
        size_t count = 0, cut = 0;
        for (; cut < s.size(); ++cut) {
            if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) {
                if (count == 55) break;
                ++count;
            }
        }
        s.resize(cut);
    }
    return s + "-" + StableFingerprint(instanceName);
}

std::string ServiceNameHelper::ComposeInstanceScopedName(const std::optional<std::string>& instanceName,
                                                         const std::string& role) {
    return "Orvantis." + ComposeInstanceSegment(instanceName) + "." + SanitizeWindowsServiceName(role);
}

bool ServiceNameHelper::IsValidUnitName(const std::string& name) {
    if (name.empty() || name.size() > 247) return false;
    auto wordChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    // The first character must be a word character, so a name cannot start with "-", ".", or ":";
    // "/" is never accepted.
    if (!wordChar(name.front())) return false;
    for (char c : name)
        if (!wordChar(c) && c != '.' && c != '-' && c != ':') return false;
    return true;
}

}  // namespace Setup::Platform::Services
