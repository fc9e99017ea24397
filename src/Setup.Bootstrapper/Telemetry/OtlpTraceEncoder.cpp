/*
 * Builds the protobuf bytes of an export request by hand, innermost message first. Each span,
 * attribute and status is encoded into its own string, and the enclosing message then appends that
 * string as a length-delimited field. Only the varint, fixed64 and length-delimited wire types are
 * used. An absent parent, an Unset status and an empty status message or scope version are left
 * out.
 */
#include "Setup.Bootstrapper/Telemetry/OtlpTraceEncoder.h"

#include <bit>
#include <cstdint>
#include <string_view>

namespace Setup::Bootstrapper::Telemetry {
namespace {
enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2 };

void PutVarint(std::string& out, std::uint64_t value) {
    // Seven bits per byte, least significant first, with the high bit set on all but the last
    // byte: 300 becomes 0xAC 0x02.
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// The key joins field number and wire type: field 2, length-delimited, gives (2 << 3) | 2 = 18.
void PutTag(std::string& out, std::uint32_t field, WireType type) { PutVarint(out, (field << 3) | type); }

void PutVarintField(std::string& out, std::uint32_t field, std::uint64_t value) {
    PutTag(out, field, Varint);
    PutVarint(out, value);
}

void PutFixed64Field(std::string& out, std::uint32_t field, std::uint64_t value) {
    PutTag(out, field, Fixed64);
    // Eight bytes, least significant first, as fixed64 requires.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Strings, bytes and embedded messages alike.
void PutBytesField(std::string& out, std::uint32_t field, std::string_view bytes) {
    PutTag(out, field, LengthDelimited);
    PutVarint(out, bytes.size());
    out.append(bytes);
}

template <size_t N>
std::string_view AsBytes(const std::array<std::uint8_t, N>& id) {
    return {reinterpret_cast<const char*>(id.data()), N};
}

// common.v1.KeyValue { key = 1; AnyValue value = 2 }
// common.v1.AnyValue { string = 1; bool = 2; int64 = 3; double = 4 }
std::string KeyValue(const std::string& key, const AttributeValue& value) {
    std::string any;
    if (auto* s = std::get_if<std::string>(&value)) {
        PutBytesField(any, 1, *s);
    } else if (auto* b = std::get_if<bool>(&value)) {
        PutVarintField(any, 2, *b ? 1 : 0);
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        // A negative int64 is sent as its two's-complement uint64, so -1 takes ten varint bytes.
        PutVarintField(any, 3, static_cast<std::uint64_t>(*i));
    } else if (auto* d = std::get_if<double>(&value)) {
        // The double's bit pattern is sent unchanged as a fixed64.
        PutFixed64Field(any, 4, std::bit_cast<std::uint64_t>(*d));
    }
    std::string kv;
    PutBytesField(kv, 1, key);
    PutBytesField(kv, 2, any);
    return kv;
}

void PutAttributes(std::string& out, std::uint32_t field, const Attributes& attributes) {
    // Each attribute becomes one repeated KeyValue field, in vector order; an empty list writes
    // nothing.
    for (const auto& [key, value] : attributes) PutBytesField(out, field, KeyValue(key, value));
}

// trace.v1.Span
std::string EncodeSpan(const SpanData& span) {
    std::string out;
    // Ids are written as raw bytes: 16 for the trace and 8 for a span.
    PutBytesField(out, 1, AsBytes(span.traceId));
    PutBytesField(out, 2, AsBytes(span.spanId));
    if (span.parentSpanId) PutBytesField(out, 4, AsBytes(*span.parentSpanId));
    PutBytesField(out, 5, span.name);
    PutVarintField(out, 6, static_cast<std::uint64_t>(span.kind));
    PutFixed64Field(out, 7, span.startUnixNano);
    PutFixed64Field(out, 8, span.endUnixNano);
    PutAttributes(out, 9, span.attributes);
    if (span.status != StatusCode::Unset) {
        std::string status;  // trace.v1.Status { message = 2; code = 3 }
        // The message is written only when non-empty, while the code is always written once a
        // status is set.
        if (!span.statusMessage.empty()) PutBytesField(status, 2, span.statusMessage);
        PutVarintField(status, 3, static_cast<std::uint64_t>(span.status));
        PutBytesField(out, 15, status);
    }
    return out;
}
}  // namespace

std::string EncodeExportTraceServiceRequest(const Attributes& resource, const InstrumentationScope& scope,
                                            const std::vector<SpanData>& spans) {
    std::string resourceMessage;  // resource.v1.Resource { attributes = 1 }
    PutAttributes(resourceMessage, 1, resource);

    std::string scopeMessage;  // common.v1.InstrumentationScope { name = 1; version = 2 }
    PutBytesField(scopeMessage, 1, scope.name);
    if (!scope.version.empty()) PutBytesField(scopeMessage, 2, scope.version);

    std::string scopeSpans;  // trace.v1.ScopeSpans { scope = 1; spans = 2 }
    PutBytesField(scopeSpans, 1, scopeMessage);
    // Every span of the batch goes into the one ScopeSpans, in batch order.
    for (const auto& span : spans) PutBytesField(scopeSpans, 2, EncodeSpan(span));

    std::string resourceSpans;  // trace.v1.ResourceSpans { resource = 1; scope_spans = 2 }
    PutBytesField(resourceSpans, 1, resourceMessage);
    PutBytesField(resourceSpans, 2, scopeSpans);

    std::string request;  // ExportTraceServiceRequest { resource_spans = 1 }
    PutBytesField(request, 1, resourceSpans);
    return request;
}

}  // namespace Setup::Bootstrapper::Telemetry
