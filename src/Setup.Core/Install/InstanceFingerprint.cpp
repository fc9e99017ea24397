/*
 * Reads a GUID from a small file below an install root and normalises it.
 * TryReadInstanceFingerprint opens the path through OpenBeneath, trims what it reads and passes it
 * to ParseGuid, which accepts the bare 32-digit, hyphenated, braced or parenthesised spellings and
 * returns the hyphenated lower-case form. Any exception from opening or reading becomes none.
 */
#include "Setup.Core/Install/InstanceFingerprint.h"

#include "Support/Beneath.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

using Support::Text::IsBlank;

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A GUID written as 32 digits, hyphenated, or either of those in braces or
// parentheses; the hyphenated lower-case form, or none.
std::optional<std::string> ParseGuid(std::string text) {
    // Only a matching pair is stripped; "{...)" keeps both characters and then fails the length
    // check.
    if (text.size() >= 2 && ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')')))
        text = text.substr(1, text.size() - 2);
    std::string digits;
    if (text.size() == 36) {
        for (size_t i = 0; i < text.size(); ++i) {
            // In the 36-character form, positions 8, 13, 18 and 23 must be hyphens and no other
            // position may be, giving the 8-4-4-4-12 grouping.
            const bool hyphenAt = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphenAt != (text[i] == '-')) return std::nullopt;
            if (!hyphenAt) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    for (char c : digits)
        if (!IsHex(c)) return std::nullopt;
    digits = Support::Text::ToLowerAscii(digits);
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

}  // namespace

std::optional<std::string> TryReadInstanceFingerprint(const std::optional<std::string>& path,
                                                      const std::string& installRoot) {
    if (!path || IsBlank(*path)) return std::nullopt;
    try {
        auto [root, rel] = Support::OpenBeneath(installRoot, *path);
        return ParseGuid(Support::Text::Trim(root.Read(rel, 4096)));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Setup::Core::Install
