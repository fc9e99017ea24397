/*
 * Parses JSON text into a JsonElement tree through nlohmann's SAX interface. TreeBuilder receives
 * each event and places the new value as the root, as the next array item, or as a member under
 * the last key seen, keeping a stack of open containers. ParseJsonDocument may first blank
 * trailing commas with RemoveTrailingCommas, which keeps byte offsets, so error positions still
 * match the caller's text. It then turns a depth overrun or a parser error into a JsonException
 * that names the document, the line and the byte within the line. Depth is checked as each
 * container opens, so an over-deep document stops the parse early.
 */
#include "Setup.Core/Serialization/JsonDocument.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace Setup::Core::Serialization {
namespace {

// Only the four white-space characters JSON allows between tokens.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Builds the element tree from the parser's events and enforces the nesting
// limit while the text is read.
class TreeBuilder {
public:
    using json = nlohmann::json;

    explicit TreeBuilder(int maxDepth) : maxDepth_(maxDepth) {}

    bool null() { return Add(JsonElement::Kind::Null); }
    bool boolean(bool v) { return Add(v ? JsonElement::Kind::True : JsonElement::Kind::False); }
    bool number_integer(json::number_integer_t v) {
        JsonElement* e = Slot(JsonElement::Kind::Integer);
        e->Int = v;
        return true;
    }
    bool number_unsigned(json::number_unsigned_t v) {
        JsonElement* e = Slot(JsonElement::Kind::Integer);
        // Values above INT64_MAX set FitsInt64 false and are kept in UInt, with Int left 0. Any
        // smaller unsigned value goes into Int, so readers of ordinary integers check one field.
        if (v > static_cast<uint64_t>(INT64_MAX)) {
            e->FitsInt64 = false;
            e->UInt = v;
        } else {
            e->Int = static_cast<int64_t>(v);
        }
        return true;
    }
    // The written text is kept and the parsed double dropped, so the number's form and digits
    // survive as given.
    bool number_float(json::number_float_t, const json::string_t& text) {
        Slot(JsonElement::Kind::Float)->Text = text;
        return true;
    }
    bool string(json::string_t& v) {
        Slot(JsonElement::Kind::String)->Text = std::move(v);
        return true;
    }
    // Returning false ends the parse.
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return Open(JsonElement::Kind::Object); }
    // The name waits here until Slot moves it into the member made for the next value.
    bool key(json::string_t& name) {
        pendingKey_ = std::move(name);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return Open(JsonElement::Kind::Array); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        errorPosition_ = position;
        error_ = ex.what();
        return false;
    }

    JsonElement root;
    bool tooDeep = false;
    std::size_t errorPosition_ = 0;
    std::string error_;

private:
    // Open containers are reached through raw pointers into their parents' vectors. These stay
    // valid because new values only go into the innermost open container, so no vector holding an
    // open container grows while it is open.
    JsonElement* Slot(JsonElement::Kind kind) {
        JsonElement* target;
        if (stack_.empty()) {
            target = &root;
        } else if (stack_.back()->Type == JsonElement::Kind::Array) {
            target = &stack_.back()->Items.emplace_back();
        } else {
            target = &stack_.back()->Members.emplace_back(JsonMember{std::move(pendingKey_), {}}).Value;
        }
        target->Type = kind;
        return target;
    }
    bool Add(JsonElement::Kind kind) {
        Slot(kind);
        return true;
    }
    bool Open(JsonElement::Kind kind) {
        // The stack size counts the containers already open. With MaxDepth 1, "[1]" parses but the
        // inner "[" of "[[1]]" sets tooDeep and stops the parse.
        if (static_cast<int>(stack_.size()) >= maxDepth_) {
            tooDeep = true;
            return false;
        }
        stack_.push_back(Slot(kind));
        return true;
    }

    int maxDepth_;
    std::vector<JsonElement*> stack_;
    std::string pendingKey_;
};

// Line (from 1) and byte position within the line (from 0) of an offset.
std::pair<size_t, size_t> LineAndColumn(std::string_view text, size_t offset) {
    size_t line = 1, start = 0;
    offset = std::min(offset, text.size());
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') { ++line; start = i + 1; }
    return {line, offset - start};
}

// The parser's reason without its own prefix and position.
std::string Reason(const std::string& what) {
    auto colon = what.find(": ");
    auto column = what.find("column ");
    // The text after ": " is used only when that colon comes after "column ", so a colon inside
    // the prefix is not taken. Otherwise everything up to the first "] " is dropped, and a message
    // with neither is kept whole.
    if (column != std::string::npos && colon != std::string::npos && colon > column) return what.substr(colon + 2);
    auto bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

}  // namespace

std::string_view JsonElement::TokenName() const {
    switch (Type) {
        case Kind::Null: return "Null";
        case Kind::True: return "True";
        case Kind::False: return "False";
        case Kind::Integer:
        case Kind::Float: return "Number";
        case Kind::String: return "String";
        case Kind::Array: return "StartArray";
        case Kind::Object: return "StartObject";
    }
    // Reached only for a Type outside the listed kinds.
    return "None";
}

std::string RemoveTrailingCommas(std::string_view text) {
    std::string out(text);
    const size_t n = out.size();
    // Skips white space and comments from i; returns the next significant index.
    auto skip = [&](size_t i) {
        while (i < n) {
            if (IsJsonSpace(out[i])) { ++i; continue; }
            if (out[i] == '/' && i + 1 < n && out[i + 1] == '/') {
                i += 2;
                while (i < n && out[i] != '\n') ++i;
                continue;
            }
            if (out[i] == '/' && i + 1 < n && out[i + 1] == '*') {
                auto end = out.find("*/", i + 2);
                // An unterminated block comment runs to the end of the text.
                i = end == std::string::npos ? n : end + 2;
                continue;
            }
            break;
        }
        return i;
    };
    char previous = 0;  // last significant character outside strings
    for (size_t i = skip(0); i < n; i = skip(i)) {
        const char c = out[i];
        if (c == '"') {
            ++i;
            while (i < n && out[i] != '"') i += out[i] == '\\' ? 2 : 1;
            ++i;
            previous = '"';
            continue;
        }
        if (c == ',') {
            size_t next = skip(i + 1);
            // A comma after "[", "{", ":" or another comma is kept, so "[,]" and "[1,,]" still
            // fail in the parser, while "[1, ]" becomes "[1  ]".
            if (next < n && (out[next] == '}' || out[next] == ']') && previous != ',' && previous != '[' &&
                previous != '{' && previous != ':') {
                // A blank, not a deletion, so every later byte keeps its offset.
                out[i] = ' ';
                ++i;
                continue;
            }
        }
        previous = c;
        ++i;
    }
    return out;
}

JsonElement ParseJsonDocument(std::string_view utf8, const JsonSerializerOptions& options, std::string_view document) {
    std::string prepared;
    std::string_view input = utf8;
    if (options.AllowTrailingCommas) {
        prepared = RemoveTrailingCommas(utf8);
        input = prepared;
    }
    TreeBuilder builder(options.MaxDepth);
    // The strict flag makes text after the value an error, and SkipComments decides whether
    // comments are ignored or rejected.
    bool ok = nlohmann::json::sax_parse(input.begin(), input.end(), &builder, nlohmann::json::input_format_t::json,
                                        true, options.SkipComments);
    // Checked before ok because a depth stop also makes sax_parse return false; otherwise it would
    // be reported as a syntax error.
    if (builder.tooDeep)
        throw JsonException(fmt::format("{}: JSON nesting is deeper than the limit of {} levels.", document,
                                        options.MaxDepth),
                            {}, std::string(document));
    if (!ok) {
        // The parser's position counts the bytes read, so one is taken off to point at the last
        // byte read; 0 stays 0.
        auto [line, column] = LineAndColumn(input, builder.errorPosition_ > 0 ? builder.errorPosition_ - 1 : 0);
        throw JsonException(fmt::format("{}: invalid JSON at line {}, byte {} of the line: {}", document, line,
                                        column, Reason(builder.error_)),
                            {}, std::string(document));
    }
    return std::move(builder.root);
}

}  // namespace Setup::Core::Serialization
