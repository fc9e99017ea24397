/*
 * Checks the text helpers. EscapeControl turns control bytes and two-byte control sequences into
 * visible escapes and leaves other characters as they are. CutCharacters counts each multi-byte
 * UTF-8 sequence as one character.
 */
#include <gtest/gtest.h>

#include "Support/Text.h"

// Text that others read: every line stays one line and carries no terminal
// control sequence.
TEST(Text, ControlCharactersAreEscaped) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain caf\xC3\xA9", "plain caf\xC3\xA9"},
        {"a\n{\"success\":true,\"code\":\"OK\"}", "a\\n{\"success\":true,\"code\":\"OK\"}"},
        {"\r\t", "\\r\\t"},
        {"\x1B[2J\x07", "\\x1B[2J\\x07"},
        {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7F"},
        {"csi\xC2\x9B" "31m nel\xC2\x85", "csi\\u009B31m nel\\u0085"},
        {"\xC2\xA0 nbsp kept", "\xC2\xA0 nbsp kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(Support::Text::EscapeControl(c.in), c.out) << c.in;
}

TEST(Text, CutCountsCharactersNotBytes) {
    EXPECT_EQ(Support::Text::CutCharacters("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(Support::Text::CutCharacters("abc", 3), "abc");
    EXPECT_EQ(Support::Text::CutCharacters("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}
