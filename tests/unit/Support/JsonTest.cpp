#include <gtest/gtest.h>

#include "Support/Json.h"
#include "Support/Text.h"

#include <cstdint>

using Support::Json::Node;

TEST(Json, EscapesToPureAscii) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\u0022b\""},
        {"<&>'+`", "\"\\u003C\\u0026\\u003E\\u0027\\u002B\\u0060\""},
        {"tab\tnl\ncr\rbs\\", "\"tab\\tnl\\ncr\\rbs\\\\\""},
        {"\b\f", "\"\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\\u007F\""},
        {"caf\xC3\xA9", "\"caf\\u00E9\""},
        {"\xE2\x80\x94", "\"\\u2014\""},
        {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},
        {"bad\xC3", "\"bad\\uFFFD\""},
        {"\xC0\xAF", "\"\\uFFFD\\uFFFD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Support::Json::Quote(c.in), c.out) << c.in;
}

TEST(Json, CompactAndIndentedForms) {
    Node n = Node::object();
    n["a"] = 1;
    n["b"] = nullptr;
    n["c"] = Node::array({true, "x"});
    n["d"] = Node::object();
    n["e"] = Node::array();
    n["f"] = 1.5;
    EXPECT_EQ(Support::Json::Write(n), R"({"a":1,"b":null,"c":[true,"x"],"d":{},"e":[],"f":1.5})");
    // In the indented form, empty containers such as "d" and "e" stay as {} and [] on one line,
    // and each nesting level adds two spaces.
    EXPECT_EQ(Support::Json::Write(n, true),
              "{\n  \"a\": 1,\n  \"b\": null,\n  \"c\": [\n    true,\n    \"x\"\n  ],\n  \"d\": {},\n  \"e\": [],\n"
              "  \"f\": 1.5\n}");
}

TEST(Json, EscapedTextParsesBackToTheSameText) {
    std::string text = "say \"hi\" <b> + caf\xC3\xA9 \xE2\x80\x94\t\\ \xF0\x9F\x98\x80";
    auto parsed = nlohmann::json::parse(Support::Json::Quote(text));
    EXPECT_EQ(parsed.get<std::string>(), text);
}

TEST(Text, TryParseInt32) {
    struct Case { const char* in; std::optional<int> out; };
    // Leading zeros, spaces around the number and a single sign are accepted. 2147483648, one past
    // INT32_MAX, gives nullopt instead of wrapping, and so do exponent forms and a doubled sign.
    const Case cases[] = {
        {"5005", 5005}, {" +7 ", 7}, {"-12", -12}, {"0005005", 5005}, {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {"-", std::nullopt}, {"+-5", std::nullopt}, {"1e3", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Support::Text::TryParseInt32(c.in), c.out) << c.in;
}

TEST(Json, Utf8CheckAndMemberLookup) {
    EXPECT_TRUE(Support::Json::IsValidUtf8("caf\xC3\xA9 \xEF\xBF\xBD"));
    EXPECT_FALSE(Support::Json::IsValidUtf8("\xC0\xAF"));
    // ED A0 80 encodes a UTF-16 surrogate half, which UTF-8 does not allow.
    EXPECT_FALSE(Support::Json::IsValidUtf8("\xED\xA0\x80"));
    // Both "Data" and "data" match "DATA". is_object on the result shows that the first member in
    // document order is the one returned.
    auto doc = Node::parse(R"({"Data":{"x":1},"data":2})");
    ASSERT_NE(Support::Json::FindMemberIgnoreCase(doc, "DATA"), nullptr);
    EXPECT_TRUE(Support::Json::FindMemberIgnoreCase(doc, "DATA")->is_object());
    EXPECT_EQ(Support::Json::FindMemberIgnoreCase(doc, "missing"), nullptr);
    EXPECT_EQ(Support::Json::FindMemberIgnoreCase(Node::array(), "x"), nullptr);
}

TEST(Json, ParseRefusesNestingDeeperThanTheLimit) {
    // For depth n the text is n '[' followed by n ']', so MaxDepth itself parses and one more
    // level throws.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(Support::Json::Parse(nested(Support::Json::MaxDepth)));
    EXPECT_THROW(Support::Json::Parse(nested(Support::Json::MaxDepth + 1)), Node::parse_error);
    // A text deep enough to exhaust the stack of a recursive reader is refused too.
    EXPECT_THROW(Support::Json::Parse(nested(200000)), Node::parse_error);
    // The second argument turns comment skipping on, and the default call refuses the same text.
    EXPECT_EQ(Support::Json::Parse("{/*c*/\"a\":1}", true)["a"], 1);
    EXPECT_THROW(Support::Json::Parse("{/*c*/\"a\":1}"), Node::parse_error);
}
