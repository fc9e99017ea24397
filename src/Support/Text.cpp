/*
 * ASCII-only text helpers: case folding and comparison, trimming, splitting, joining, replacement,
 * integer parsing, control-character escaping and code-point truncation, plus the path-segment
 * check. Case work goes through the local Lower and Upper, which change only A-Z and a-z, so bytes
 * of UTF-8 sequences pass through unchanged. No function keeps state between calls.
 */
#include "Support/Text.h"

#include <algorithm>
#include <cstdint>

namespace Support::Text {
namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::string ToLowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = Lower(c);
    return out;
}

std::string ToUpperAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = Upper(c);
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool StartsWithIgnoreCase(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && EqualsIgnoreCase(s.substr(0, p.size()), p);
}
bool EndsWith(std::string_view s, std::string_view x) {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool ContainsIgnoreCase(std::string_view h, std::string_view n) {
    return ToLowerAscii(h).find(ToLowerAscii(n)) != std::string::npos;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool IsBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), IsSpace);
}

// Yields one piece more than there are separators: empty text gives one empty piece, and "a,,b,"
// gives "a", "", "b", "". The extra loop pass at i == size closes the last piece.
std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            parts.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::vector<std::string> SplitBlanks(std::string_view s) {
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > start) pieces.emplace_back(s.substr(start, i - start));
    }
    return pieces;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Scanning resumes after the inserted text, so a replacement that contains from is not rescanned:
// ReplaceAll("a", "a", "aa") gives "aa" and ends. An empty from would match everywhere, so the
// text comes back as it is.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// The accumulator is capped at INT32_MAX + 1 inside the loop, which keeps the long long from
// overflowing on long digit runs yet lets "-2147483648" through; "2147483648" passes the loop but
// fails the range check once the sign is applied.
std::optional<int> TryParseInt32(std::string_view text) {
    auto t = Trim(text);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    long long value = 0;
    for (size_t j = i; j < t.size(); ++j) {
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
        value = value * 10 + (t[j] - '0');
        if (value > static_cast<long long>(INT32_MAX) + 1) return std::nullopt;
    }
    if (t[0] == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// Letters are folded to upper case before comparing, so characters between 'Z' and 'a', such as
// '_', sort after every letter; when one text is a prefix of the other, the shorter sorts first.
bool LessIgnoreCase::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = Upper(a[i]), y = Upper(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

std::string EscapeControl(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            auto cp = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[cp >> 4];
            out += hex[cp & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx) as one character and cuts just
// before the lead byte of character max + 1. For "héllo" and max 2, "h" and "é" are counted, the
// second byte of "é" is skipped, and the cut falls before the first "l", giving "hé".
std::string CutCharacters(std::string_view text, std::size_t max) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == max) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

}  // namespace Support::Text

namespace Support {

// Bytes at or above 0x80 are allowed, so UTF-8 names pass; NUL is rejected with the other bytes
// below 0x20.
bool IsSafeSegment(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace Support
