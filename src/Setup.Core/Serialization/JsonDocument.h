#pragma once
// Reading side of the typed JSON records: the settings object, the error type
// and the parsed element tree that the record readers walk.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Setup::Core::Serialization {

// One settings object governs one read or write call. Objects of this type
// are created once and never changed afterwards.
struct JsonSerializerOptions {
    bool WriteIndented = false;
    bool PropertyNameCaseInsensitive = false;
    bool AllowTrailingCommas = false;
    bool SkipComments = false;
    int MaxDepth = 64;

    bool operator==(const JsonSerializerOptions&) const = default;
};

// A JSON read or write that failed. The message is kept exactly as raised
// (converter messages are part of callers' texts); the member path ("$.a[0].b")
// and the document name are kept beside it.
class JsonException : public std::runtime_error {
public:
    explicit JsonException(const std::string& message, std::string path = {}, std::string document = {})
        : std::runtime_error(message), path_(std::move(path)), document_(std::move(document)) {}
    const std::string& Path() const noexcept { return path_; }
    const std::string& Document() const noexcept { return document_; }

private:
    std::string path_;
    std::string document_;
};

struct JsonMember;

// A parsed JSON value. Objects keep every member in input order, repeated
// names included; numbers keep whether they were written as integers.
struct JsonElement {
    enum class Kind : uint8_t { Null, True, False, Integer, Float, String, Array, Object };

    Kind Type = Kind::Null;
    bool FitsInt64 = true;  // Integer: false for values above the int64 range
    int64_t Int = 0;        // Integer that fits int64
    uint64_t UInt = 0;      // Integer that does not
    std::string Text;       // String text, or the written form of a Float
    std::vector<JsonElement> Items;
    std::vector<JsonMember> Members;

    // The reader's name of the token kind at this value ("StartObject",
    // "StartArray", "Number", "String", "True", "False", "Null").
    std::string_view TokenName() const;
};

struct JsonMember {
    std::string Name;
    JsonElement Value;
};

// Parses one JSON document under the settings (comments, trailing commas and
// the nesting limit). Invalid UTF-8, malformed text, text after the value and
// an empty input throw JsonException naming the document and the position.
JsonElement ParseJsonDocument(std::string_view utf8, const JsonSerializerOptions& options,
                              std::string_view document);

// Replaces each comma that directly precedes a closing bracket or brace (with
// only white space and comments between) by a blank. Text inside strings and
// comments is left alone, and byte positions are kept.
std::string RemoveTrailingCommas(std::string_view text);

}  // namespace Setup::Core::Serialization
