#pragma once
// The one JSON text writer of the installer. Every JSON text that leaves the
// process (JSON lines, request bodies, stored documents) is written here so
// that one escaping rule holds everywhere:
//  - output is pure ASCII;
//  - '\\' and the control characters \b \t \n \f \r use their two-character
//    escapes;
//  - every other control character, every character outside printable ASCII
//    and each of  " & ' < > + `  is written as \uXXXX (upper-case hex of the
//    UTF-16 code unit; characters beyond the basic plane as a surrogate pair);
//  - invalid UTF-8 is written as \uFFFD.
// Compact form has no white space between tokens; indented form uses two
// blanks per level, "name": value, and writes empty containers as {} and [].
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace Support::Json {

using Node = nlohmann::ordered_json;

// The JSON string literal (with quotes) of a UTF-8 text.
std::string Quote(std::string_view utf8);

// A string node written between quotes exactly as given, without escaping:
// for fixed-form texts made of characters that need no escape in JSON (date
// and time stamps, whose "+" is written as is). Only Write understands it.
Node Verbatim(std::string_view ascii);

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The first member of an object whose name equals name ignoring ASCII letter
// case; null when the node is not an object or has no such member.
const Node* FindMemberIgnoreCase(const Node& object, std::string_view name);

// The deepest nesting of arrays and objects any JSON text read here may have.
inline constexpr int MaxDepth = 64;

// Parses a JSON text (comments allowed when ignoreComments is set). A syntax
// error, or arrays and objects nested deeper than MaxDepth, throws
// Node::parse_error; the deep text is refused before any tree is built.
Node Parse(std::string_view text, bool ignoreComments = false);

// Writes a node tree compactly or indented by two blanks. Strings escape the
// HTML-sensitive characters and everything outside ASCII as \u sequences;
// with minimalEscaping only what JSON requires is escaped (the quote, the
// backslash and control characters), other characters appear as they are.
std::string Write(const Node& node, bool indented = false, bool minimalEscaping = false);

}  // namespace Support::Json
