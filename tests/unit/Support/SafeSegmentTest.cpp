/*
 * Checks IsSafeSegment. Names with dots, spaces, "..." or non-ASCII letters pass. Empty, "." and
 * "..", slashes, backslashes, newlines, DEL and an embedded NUL are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "Support/Text.h"

TEST(SafeSegment, AcceptsPlainNamesAndRefusesPathPieces)
{
    for (const char* ok : {"Orvantis.Core", "1.2.3-beta+sha.1", "shop.example", "...", "a b", "über"})
        EXPECT_TRUE(Support::IsSafeSegment(ok)) << ok;
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("..\\x"), std::string("a\nb"), std::string("a\x7F"),
                            std::string("a\0b", 3), std::string("/")})
        EXPECT_FALSE(Support::IsSafeSegment(bad)) << bad;
}
