#include <gtest/gtest.h>

#include "Support/Json.h"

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
    EXPECT_EQ(Support::Json::Write(n, true),
              "{\n  \"a\": 1,\n  \"b\": null,\n  \"c\": [\n    true,\n    \"x\"\n  ],\n  \"d\": {},\n  \"e\": [],\n"
              "  \"f\": 1.5\n}");
}

TEST(Json, EscapedTextParsesBackToTheSameText) {
    std::string text = "say \"hi\" <b> + caf\xC3\xA9 \xE2\x80\x94\t\\ \xF0\x9F\x98\x80";
    auto parsed = nlohmann::json::parse(Support::Json::Quote(text));
    EXPECT_EQ(parsed.get<std::string>(), text);
}
