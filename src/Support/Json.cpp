#include "Support/Json.h"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

#include "Support/Text.h"

namespace Support::Json {
namespace {

void AppendUnit(std::string& out, uint32_t unit) {
    static const char* hex = "0123456789ABCDEF";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

void AppendCodePoint(std::string& out, uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        AppendUnit(out, 0xD800 + (cp >> 10));
        AppendUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
        AppendUnit(out, cp);
    }
}

// Decodes one UTF-8 sequence at s[i] into cp and advances i past it; on a
// malformed sequence returns false and advances i by one byte.
bool DecodeUtf8(std::string_view s, size_t& i, uint32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    if (b0 < 0x80) { ++i; cp = b0; return true; }
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else { ++i; return false; }
    // A sequence cut off by the end of the text counts as malformed.
    if (i + len > s.size()) { ++i; return false; }
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return false; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms by the least code point each length may carry (C0 80 decodes to 0,
    // below 0x80), as well as surrogates and values past U+10FFFF.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

std::string FormatDouble(double v) {
    if (!std::isfinite(v)) return "null";
    // Integral values below 1e15 in magnitude print without a fraction, so 3.0 becomes 3; larger
    // ones fall through to the shortest form below.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
    return fmt::format("{}", v);  // shortest form that reads back the same
}

std::string QuoteAs(std::string_view s, bool minimal);

void WriteNode(std::string& out, const Node& node, bool indented, int depth, bool minimal) {
    // The lambda writes nothing in compact form, so separators alone join the tokens.
    auto newline = [&](int d) {
        if (!indented) return;
        out += '\n';
        out.append(static_cast<size_t>(d) * 2, ' ');
    };
    switch (node.type()) {
        case Node::value_t::null: out += "null"; break;
        case Node::value_t::boolean: out += node.get<bool>() ? "true" : "false"; break;
        case Node::value_t::number_integer: out += std::to_string(node.get<int64_t>()); break;
        case Node::value_t::number_unsigned: out += std::to_string(node.get<uint64_t>()); break;
        case Node::value_t::number_float: out += FormatDouble(node.get<double>()); break;
        case Node::value_t::string: out += QuoteAs(node.get_ref<const std::string&>(), minimal); break;
        case Node::value_t::array: {
            if (node.empty()) { out += "[]"; break; }
            out += '[';
            bool first = true;
            for (const auto& item : node) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                WriteNode(out, item, indented, depth + 1, minimal);
            }
            newline(depth);
            out += ']';
            break;
        }
        case Node::value_t::object: {
            if (node.empty()) { out += "{}"; break; }
            out += '{';
            bool first = true;
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                out += QuoteAs(it.key(), minimal);
                out += indented ? ": " : ":";
                WriteNode(out, it.value(), indented, depth + 1, minimal);
            }
            newline(depth);
            out += '}';
            break;
        }
        // A node made by Verbatim: its bytes go between quotes with no escaping at all.
        case Node::value_t::binary: {
            const auto& bytes = node.get_binary();
            out += '"';
            out.append(bytes.begin(), bytes.end());
            out += '"';
            break;
        }
        case Node::value_t::discarded: out += "null"; break;
    }
}

std::string QuoteAs(std::string_view s, bool minimal) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '\b': out += "\\b"; continue;
                case '\t': out += "\\t"; continue;
                case '\n': out += "\\n"; continue;
                case '\f': out += "\\f"; continue;
                case '\r': out += "\\r"; continue;
                case '\\': out += "\\\\"; continue;
                case '"':
                    if (minimal) out += "\\\"";
                    else AppendUnit(out, c);
                    continue;
                case '&': case '\'': case '<': case '>': case '+': case '`':
                    if (minimal) out += static_cast<char>(c);
                    else AppendUnit(out, c);
                    continue;
                default: break;
            }
            if (c < 0x20 || c == 0x7F) AppendUnit(out, c);
            else out += static_cast<char>(c);
            continue;
        }
        uint32_t cp = 0;
        const size_t start = i;
        // DecodeUtf8 moves i past a valid sequence or by a single byte, so each stray byte of a
        // broken sequence yields its own U+FFFD.
        const bool valid = DecodeUtf8(s, i, cp);
        if (minimal && valid) out.append(s.substr(start, i - start));
        else if (minimal) out += "\xEF\xBF\xBD";  // U+FFFD as it is
        else AppendCodePoint(out, valid ? cp : 0xFFFD);
    }
    out += '"';
    return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteAs(s, false); }

Node Verbatim(std::string_view ascii) {
    return Node::binary(Node::binary_t::container_type(ascii.begin(), ascii.end()));
}

// The loop ends because DecodeUtf8 advances i by at least one byte on every call.
bool IsValidUtf8(std::string_view text) {
    uint32_t cp = 0;
    for (size_t i = 0; i < text.size();)
        if (!DecodeUtf8(text, i, cp)) return false;
    return true;
}

const Node* FindMemberIgnoreCase(const Node& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    // A linear scan in insertion order, so the first of several matching names wins.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (Support::Text::EqualsIgnoreCase(it.key(), name)) return &it.value();
    return nullptr;
}

std::string Write(const Node& node, bool indented, bool minimalEscaping) {
    std::string out;
    WriteNode(out, node, indented, 0, minimalEscaping);
    return out;
}

Node Parse(std::string_view text, bool ignoreComments) {
    // Checked as each array or object opens, so an over-deep text fails before its inner values
    // are built; returning true keeps every value.
    Node::parser_callback_t limit = [](int depth, Node::parse_event_t event, Node&) {
        if ((event == Node::parse_event_t::object_start || event == Node::parse_event_t::array_start) &&
            depth >= MaxDepth)
            throw Node::parse_error::create(101, 0, fmt::format("nested deeper than {} levels", MaxDepth), nullptr);
        return true;
    };
    return Node::parse(text.begin(), text.end(), limit, true, ignoreComments);
}

}  // namespace Support::Json
