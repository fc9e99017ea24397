#pragma once
// A minimal span API: an activity source hands out spans; an ended span goes
// to the processor that listens to its source, if any. Without a listener a
// span records nothing and costs next to nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Setup::Bootstrapper::Telemetry {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Numbered as on the OTLP wire.
enum class SpanKind : int { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : int { Unset = 0, Ok = 1, Error = 2 };

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

struct SpanContext {
    TraceId traceId{};
    SpanId spanId{};
};

struct SpanData {
    TraceId traceId{};
    SpanId spanId{};
    std::optional<SpanId> parentSpanId;
    std::string name;
    SpanKind kind = SpanKind::Internal;
    std::uint64_t startUnixNano = 0;
    std::uint64_t endUnixNano = 0;
    Attributes attributes;
    StatusCode status = StatusCode::Unset;
    std::string statusMessage;
};

// Receives every span that ends on the source it listens to.
class SpanProcessor {
public:
    virtual ~SpanProcessor() = default;
    virtual void OnEnd(SpanData span) = 0;
};

class Span {
public:
    Span() = default;  // records nothing
    Span(Span&& other) noexcept;
    Span& operator=(Span&& other) noexcept;
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span();  // ends the span if End was not called

    bool IsRecording() const { return processor_ != nullptr; }
    SpanContext Context() const { return {data_.traceId, data_.spanId}; }
    // A key set twice keeps the last value.
    void SetAttribute(const std::string& key, AttributeValue value);
    void SetStatus(StatusCode code, std::string message = {});
    // Stamps the end time and hands the span to the processor; later calls do nothing.
    void End();

private:
    friend class ActivitySource;
    std::shared_ptr<SpanProcessor> processor_;
    SpanData data_;
};

class ActivitySource {
public:
    ActivitySource(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}
    const std::string& Name() const { return name_; }
    const std::string& Version() const { return version_; }

    // A recording span when a processor listens, else one that records
    // nothing. A parent context puts the span into the parent's trace.
    Span StartSpan(std::string name, SpanKind kind = SpanKind::Internal,
                   const std::optional<SpanContext>& parent = std::nullopt);
    bool HasListeners() const;

    // One listener at a time; subscribing replaces the previous one.
    void Subscribe(std::shared_ptr<SpanProcessor> processor);
    void Unsubscribe(const SpanProcessor* processor);

private:
    std::string name_;
    std::string version_;
    mutable std::mutex lock_;
    std::shared_ptr<SpanProcessor> listener_;
};

}  // namespace Setup::Bootstrapper::Telemetry
