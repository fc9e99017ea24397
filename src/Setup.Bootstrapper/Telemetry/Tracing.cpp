/*
 * Creates recording spans while a processor listens on the source, and hands each span's data to
 * that processor once, when the span ends. StartSpan copies the current listener under lock_ into
 * the span, so a later Subscribe or Unsubscribe does not redirect spans already started. A span
 * keeps its data until End moves it out; a moved-from or non-recording span ignores SetAttribute,
 * SetStatus and End.
 */
#include "Setup.Bootstrapper/Telemetry/Tracing.h"

#include <algorithm>
#include <chrono>
#include <openssl/rand.h>

namespace Setup::Bootstrapper::Telemetry {
namespace {
std::uint64_t NowUnixNano() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Random non-zero identifier bytes (all zeroes is the invalid id on the wire).
template <size_t N>
bool RandomId(std::array<std::uint8_t, N>& id) {
    // Up to four draws. A failing random source, or four all-zero draws, yields false, and
    // StartSpan then returns a non-recording span.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (RAND_bytes(id.data(), static_cast<int>(N)) != 1) return false;
        if (std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; })) return true;
    }
    return false;
}
}  // namespace

Span::Span(Span&& other) noexcept : processor_(std::move(other.processor_)), data_(std::move(other.data_)) {
    // The moved-from span holds no processor, so its destructor reports nothing.
    other.processor_.reset();
}

Span& Span::operator=(Span&& other) noexcept {
    if (this != &other) {
        // The span being overwritten is ended first, so its data reaches its processor before
        // being replaced.
        End();
        processor_ = std::move(other.processor_);
        data_ = std::move(other.data_);
        other.processor_.reset();
    }
    return *this;
}

Span::~Span() { End(); }

void Span::SetAttribute(const std::string& key, AttributeValue value) {
    if (!processor_) return;
    for (auto& [k, v] : data_.attributes) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    data_.attributes.emplace_back(key, std::move(value));
}

void Span::SetStatus(StatusCode code, std::string message) {
    if (!processor_) return;
    data_.status = code;
    // The message is kept only for Error; any other code clears it.
    data_.statusMessage = code == StatusCode::Error ? std::move(message) : std::string();
}

void Span::End() {
    // The processor is taken before OnEnd runs, so a second End, or the one from the destructor,
    // finds none and returns.
    auto processor = std::move(processor_);
    processor_.reset();
    if (!processor) return;
    data_.endUnixNano = NowUnixNano();
    try {
        processor->OnEnd(std::move(data_));
    } catch (...) {
        // A lost span never disturbs the caller.
    }
}

Span ActivitySource::StartSpan(std::string name, SpanKind kind, const std::optional<SpanContext>& parent) {
    Span span;
    std::shared_ptr<SpanProcessor> listener;
    {
        std::lock_guard<std::mutex> guard(lock_);
        listener = listener_;
    }
    if (!listener) return span;
    auto& d = span.data_;
    if (parent) {
        d.traceId = parent->traceId;
        d.parentSpanId = parent->spanId;
    } else if (!RandomId(d.traceId)) {
        return span;
    }
    if (!RandomId(d.spanId)) return span;
    d.name = std::move(name);
    d.kind = kind;
    d.startUnixNano = NowUnixNano();
    span.processor_ = std::move(listener);
    return span;
}

bool ActivitySource::HasListeners() const {
    std::lock_guard<std::mutex> guard(lock_);
    return listener_ != nullptr;
}

void ActivitySource::Subscribe(std::shared_ptr<SpanProcessor> processor) {
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = std::move(processor);
}

void ActivitySource::Unsubscribe(const SpanProcessor* processor) {
    std::lock_guard<std::mutex> guard(lock_);
    if (listener_.get() == processor) listener_.reset();
}

}  // namespace Setup::Bootstrapper::Telemetry
