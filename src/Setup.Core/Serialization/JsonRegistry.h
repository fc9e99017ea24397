#pragma once
// The machinery behind SetupJsonContext: property descriptors, record
// descriptions, the value forms and the one generic reader and writer.
//
// A record is readable and writable only through its RecordDescription
// specialization (see SetupJsonContext.h). A type without one, or a member of
// a type that is not registered, fails to compile; nothing is discovered at
// run time.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "Setup.Core/Serialization/JsonDocument.h"
#include "Setup.Core/Serialization/JsonValues.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace Setup::Core::Serialization {

using Node = Support::Json::Node;

// ---------------------------------------------------------------------------
// Descriptions

// Specialized once per record (in SetupJsonContext.h) with
//   static constexpr std::string_view Name;       // description name
//   static constexpr auto Properties = std::tuple{ Property(...), ... };
// The primary template is never defined.
template <class T>
struct RecordDescription;

template <class T>
concept Described = requires { RecordDescription<T>::Properties; };

// Value, list and map types that have an entry of their own. Records are
// registered by their description; lists of records by a specialization.
template <class T>
struct JsonRegistration : std::false_type {};
template <> struct JsonRegistration<bool> : std::true_type {};
template <> struct JsonRegistration<std::optional<bool>> : std::true_type {};
template <> struct JsonRegistration<int32_t> : std::true_type {};
template <> struct JsonRegistration<int64_t> : std::true_type {};
template <> struct JsonRegistration<std::optional<int64_t>> : std::true_type {};
template <> struct JsonRegistration<std::string> : std::true_type {};
template <> struct JsonRegistration<Guid> : std::true_type {};
template <> struct JsonRegistration<DateTime> : std::true_type {};
template <> struct JsonRegistration<std::optional<DateTime>> : std::true_type {};
template <> struct JsonRegistration<DateTimeOffset> : std::true_type {};
template <> struct JsonRegistration<StringArray> : std::true_type {};
template <> struct JsonRegistration<StringMap> : std::true_type {};

template <class T>
concept Registered = Described<T> || JsonRegistration<T>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

// Types whose values may be JSON null as a whole (strings, lists, maps and
// records); for them std::optional<T> is the same entry as T.
template <class T>
concept NullableKind = Registered<T> && !IsOptional<T>::value && (Described<T> || std::is_same_v<T, std::string> ||
                                         std::is_same_v<T, StringMap> || requires { typename T::value_type; });

template <class M>
concept MemberType = Registered<M> || (IsOptional<M>::value && NullableKind<typename IsOptional<M>::Inner>);

enum class JsonIgnoreCondition { Never, WhenWritingNull };

struct NoConverter {};

// One member of a record: its JSON name, the member it reads and writes, its
// own converter (NoConverter for none) and whether a null is left out.
template <class Record, class Member, class Converter = NoConverter>
struct JsonProperty {
    using RecordType = Record;
    using MemberTypeT = Member;
    using ConverterType = Converter;
    std::string_view Name;
    Member Record::*Field;
    JsonIgnoreCondition Ignore = JsonIgnoreCondition::Never;
};

template <class Record, class Member>
constexpr auto Property(std::string_view name, Member Record::*field,
                        JsonIgnoreCondition ignore = JsonIgnoreCondition::Never) {
    static_assert(MemberType<Member>, "member type has no entry in the JSON record registry");
    return JsonProperty<Record, Member>{name, field, ignore};
}

// A member with a converter of its own. The converter offers
//   using Type = ...;                          // the value it converts
//   static Type Read(const JsonElement&);      // never called for null
//   static Node Write(const Type&);
template <class Converter, class Record, class Member>
constexpr auto PropertyWith(std::string_view name, Member Record::*field,
                            JsonIgnoreCondition ignore = JsonIgnoreCondition::Never) {
    static_assert(std::is_same_v<Member, typename Converter::Type> ||
                      std::is_same_v<Member, std::optional<typename Converter::Type>>,
                  "the converter is not compatible with the member's type");
    return JsonProperty<Record, Member, Converter>{name, field, ignore};
}

// ---------------------------------------------------------------------------
// Read and write state

struct ReadContext {
    const JsonSerializerOptions& Options;
    std::string_view Document;
    std::string Path = "$";

    [[noreturn]] void Fail(std::string_view problem) const {
        throw JsonException(fmt::format("{}: {} at {}.", Document, problem, Path), Path, std::string(Document));
    }
};

struct WriteContext {
    const JsonSerializerOptions& Options;
    std::string Path = "$";
    int Depth = 0;

    [[noreturn]] void Fail(std::string_view problem) const {
        throw JsonException(fmt::format("Cannot write JSON: {} at {}.", problem, Path), Path);
    }
};

// Appends a path segment for the lifetime of the guard.
template <class Context>
class PathSegment {
public:
    PathSegment(Context& ctx, std::string_view name) : ctx_(ctx), length_(ctx.Path.size()) {
        ctx_.Path += '.';
        ctx_.Path += name;
    }
    PathSegment(Context& ctx, size_t index) : ctx_(ctx), length_(ctx.Path.size()) {
        ctx_.Path += fmt::format("[{}]", index);
    }
    ~PathSegment() { ctx_.Path.resize(length_); }
    PathSegment(const PathSegment&) = delete;
    PathSegment& operator=(const PathSegment&) = delete;

private:
    Context& ctx_;
    size_t length_;
};

// ---------------------------------------------------------------------------
// Value forms

template <class V>
struct JsonCodec;

template <>
struct JsonCodec<bool> {
    static Node Write(bool v, WriteContext&) { return Node(v); }
    static bool Read(const JsonElement& e, ReadContext& ctx) {
        if (e.Type == JsonElement::Kind::True) return true;
        if (e.Type == JsonElement::Kind::False) return false;
        ctx.Fail(fmt::format("expected true or false, found {}", e.TokenName()));
    }
};

template <class Int>
struct IntegerCodec {
    static Node Write(Int v, WriteContext&) { return Node(static_cast<int64_t>(v)); }
    static Int Read(const JsonElement& e, ReadContext& ctx) {
        if (e.Type != JsonElement::Kind::Integer)
            ctx.Fail(fmt::format("expected an integer number, found {}", e.Type == JsonElement::Kind::Float
                                                                             ? std::string_view("a fraction or exponent")
                                                                             : e.TokenName()));
        if (!e.FitsInt64 || e.Int < std::numeric_limits<Int>::min() || e.Int > std::numeric_limits<Int>::max())
            ctx.Fail(fmt::format("the number is out of the {}-bit range", sizeof(Int) * 8));
        return static_cast<Int>(e.Int);
    }
};
template <> struct JsonCodec<int32_t> : IntegerCodec<int32_t> {};
template <> struct JsonCodec<int64_t> : IntegerCodec<int64_t> {};

template <>
struct JsonCodec<std::string> {
    static Node Write(const std::string& v, WriteContext& ctx) {
        if (!IsValidUtf8(v)) ctx.Fail("the text is not valid UTF-8");
        return Node(v);
    }
    static std::string Read(const JsonElement& e, ReadContext& ctx) {
        if (e.Type != JsonElement::Kind::String) ctx.Fail(fmt::format("expected a string, found {}", e.TokenName()));
        return e.Text;
    }
};

// Values kept as text in JSON: GUID and the date-time forms. Their texts are
// plain ASCII and written as they are (a date-time offset keeps its "+").
template <class V>
struct TextValueCodec {
    static Node Write(const V& v, WriteContext&) { return Support::Json::Verbatim(v.ToString()); }
    static V Read(const JsonElement& e, ReadContext& ctx) {
        if (e.Type != JsonElement::Kind::String) ctx.Fail(fmt::format("expected a string, found {}", e.TokenName()));
        auto parsed = V::Parse(e.Text);
        if (!parsed) ctx.Fail(fmt::format("the text is not a valid {}", Label()));
        return *parsed;
    }
    static std::string_view Label() {
        if constexpr (std::is_same_v<V, Guid>) return "GUID";
        else if constexpr (std::is_same_v<V, DateTime>) return "date-time";
        else return "date-time with offset";
    }
};
template <> struct JsonCodec<Guid> : TextValueCodec<Guid> {};
template <> struct JsonCodec<DateTime> : TextValueCodec<DateTime> {};
template <> struct JsonCodec<DateTimeOffset> : TextValueCodec<DateTimeOffset> {};

// Null-capable wrapper: null <-> std::nullopt, anything else through V.
template <class V>
struct JsonCodec<std::optional<V>> {
    static Node Write(const std::optional<V>& v, WriteContext& ctx) {
        return v ? JsonCodec<V>::Write(*v, ctx) : Node(nullptr);
    }
    static std::optional<V> Read(const JsonElement& e, ReadContext& ctx) {
        if (e.Type == JsonElement::Kind::Null) return std::nullopt;
        return JsonCodec<V>::Read(e, ctx);
    }
};

template <class E>
struct JsonCodec<std::vector<std::optional<E>>> {
    using ListType = std::vector<std::optional<E>>;
    static Node Write(const ListType& list, WriteContext& ctx) {
        if (++ctx.Depth > ctx.Options.MaxDepth) ctx.Fail("nesting is too deep");
        Node out = Node::array();
        for (size_t i = 0; i < list.size(); ++i) {
            PathSegment guard(ctx, i);
            out.push_back(JsonCodec<std::optional<E>>::Write(list[i], ctx));
        }
        --ctx.Depth;
        return out;
    }
    static ListType Read(const JsonElement& e, ReadContext& ctx) {
        if (e.Type != JsonElement::Kind::Array) ctx.Fail(fmt::format("expected an array, found {}", e.TokenName()));
        ListType out;
        out.reserve(e.Items.size());
        for (size_t i = 0; i < e.Items.size(); ++i) {
            PathSegment guard(ctx, i);
            out.push_back(JsonCodec<std::optional<E>>::Read(e.Items[i], ctx));
        }
        return out;
    }
};

template <>
struct JsonCodec<StringMap> {
    static Node Write(const StringMap& map, WriteContext& ctx) {
        if (ctx.Depth + 1 > ctx.Options.MaxDepth) ctx.Fail("nesting is too deep");
        Node out = Node::object();
        for (const auto& [key, value] : map) {
            if (!IsValidUtf8(key)) ctx.Fail("a map key is not valid UTF-8");
            PathSegment guard(ctx, key);
            out[key] = JsonCodec<std::optional<std::string>>::Write(value, ctx);
        }
        return out;
    }
    static StringMap Read(const JsonElement& e, ReadContext& ctx) {
        if (e.Type != JsonElement::Kind::Object) ctx.Fail(fmt::format("expected an object, found {}", e.TokenName()));
        StringMap out;
        for (const auto& member : e.Members) {
            PathSegment guard(ctx, member.Name);
            out.Set(member.Name, JsonCodec<std::optional<std::string>>::Read(member.Value, ctx));
        }
        return out;
    }
};

// Records: members in description order; unknown members skipped; absent
// members keep the record's defaults; a repeated member is stored again.
template <Described T>
struct JsonCodec<T> {
    static constexpr const auto& Properties() { return RecordDescription<T>::Properties; }

    static Node Write(const T& record, WriteContext& ctx) {
        if (++ctx.Depth > ctx.Options.MaxDepth) ctx.Fail("nesting is too deep");
        Node out = Node::object();
        std::apply([&](const auto&... p) { (WriteMember(p, record, out, ctx), ...); }, Properties());
        --ctx.Depth;
        return out;
    }

    static T Read(const JsonElement& e, ReadContext& ctx) {
        if (e.Type != JsonElement::Kind::Object) ctx.Fail(fmt::format("expected an object, found {}", e.TokenName()));
        T record{};
        for (const auto& member : e.Members) {
            std::apply([&](const auto&... p) { (void)(ReadMember(p, member, record, ctx) || ...); }, Properties());
        }
        return record;
    }

private:
    template <class P>
    static void WriteMember(const P& p, const T& record, Node& out, WriteContext& ctx) {
        using M = typename P::MemberTypeT;
        using C = typename P::ConverterType;
        const M& value = record.*(p.Field);
        if constexpr (IsOptional<M>::value) {
            if (!value && p.Ignore == JsonIgnoreCondition::WhenWritingNull) return;
        }
        PathSegment guard(ctx, p.Name);
        Node written;
        if constexpr (std::is_same_v<C, NoConverter>) {
            written = JsonCodec<M>::Write(value, ctx);
        } else if constexpr (IsOptional<M>::value) {
            written = value ? C::Write(*value) : Node(nullptr);
        } else {
            written = C::Write(value);
        }
        out[std::string(p.Name)] = std::move(written);
    }

    template <class P>
    static bool ReadMember(const P& p, const JsonMember& member, T& record, ReadContext& ctx) {
        const bool match = ctx.Options.PropertyNameCaseInsensitive ? Support::Text::EqualsIgnoreCase(member.Name, p.Name)
                                                                   : member.Name == p.Name;
        if (!match) return false;
        using M = typename P::MemberTypeT;
        using C = typename P::ConverterType;
        PathSegment guard(ctx, p.Name);
        if constexpr (std::is_same_v<C, NoConverter>) {
            record.*(p.Field) = JsonCodec<M>::Read(member.Value, ctx);
        } else {
            if constexpr (IsOptional<M>::value) {
                if (member.Value.Type == JsonElement::Kind::Null) {
                    record.*(p.Field) = std::nullopt;
                    return true;
                }
            }
            try {
                record.*(p.Field) = C::Read(member.Value);
            } catch (const JsonException& ex) {
                // The converter's message stays as it is; the place goes beside it.
                throw JsonException(ex.what(), ctx.Path, std::string(ctx.Document));
            }
        }
        return true;
    }
};

// ---------------------------------------------------------------------------
// Reading and writing calls

namespace JsonSerializer {

template <class T>
concept TopLevel = Registered<T>;

// Writes the value under the settings (compact or indented).
template <TopLevel T>
std::string Serialize(const T& value, const JsonSerializerOptions& options) {
    WriteContext ctx{options};
    return Support::Json::Write(JsonCodec<T>::Write(value, ctx), options.WriteIndented);
}

// A null record, list, string or map is written as null.
template <TopLevel T>
    requires NullableKind<T>
std::string Serialize(const std::optional<T>& value, const JsonSerializerOptions& options) {
    return value ? Serialize(*value, options) : std::string("null");
}

// Reads one document. A JSON null at the top gives std::nullopt for the
// null-capable kinds; any other failure throws JsonException naming the
// document and the member.
template <TopLevel T>
std::optional<T> Deserialize(std::string_view utf8, const JsonSerializerOptions& options,
                             std::string_view document = "JSON document") {
    JsonElement root = ParseJsonDocument(utf8, options, document);
    ReadContext ctx{options, document};
    if constexpr (NullableKind<T>) {
        return JsonCodec<std::optional<T>>::Read(root, ctx);
    } else {
        return JsonCodec<T>::Read(root, ctx);
    }
}

}  // namespace JsonSerializer

// An entry: one registered type bound to one settings object. The entries
// of SetupJsonContext::Default and the shared settings are made this way.
template <JsonSerializer::TopLevel T>
class JsonTypeInfo {
public:
    constexpr explicit JsonTypeInfo(const JsonSerializerOptions& options) : options_(&options) {}
    const JsonSerializerOptions& Options() const { return *options_; }
    std::string Serialize(const T& value) const { return JsonSerializer::Serialize(value, *options_); }
    std::optional<T> Deserialize(std::string_view utf8, std::string_view document = "JSON document") const {
        return JsonSerializer::Deserialize<T>(utf8, *options_, document);
    }

private:
    const JsonSerializerOptions* options_;
};

}  // namespace Setup::Core::Serialization
