#pragma once
// Span export over OTLP/HTTP: each batch is one POST of a protobuf
// ExportTraceServiceRequest to the traces URL. Failures are swallowed; the
// caller only learns whether the receiver accepted the batch.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/Telemetry/OtlpTraceEncoder.h"
#include "Setup.Bootstrapper/Telemetry/Tracing.h"

namespace Setup::Bootstrapper::Telemetry {

class SpanExporter {
public:
    virtual ~SpanExporter() = default;
    // Sends one batch within timeout; true when the receiver accepted it. Never throws.
    virtual bool Export(const std::vector<SpanData>& batch, std::chrono::milliseconds timeout) = 0;
    // Ends an export in progress at once and refuses later ones. Any thread may call it.
    virtual void Abort() = 0;
};

class OtlpHttpExporter : public SpanExporter {
public:
    // Throws when the transfer machinery cannot be set up.
    OtlpHttpExporter(std::string tracesUrl, Attributes resource, InstrumentationScope scope);
    ~OtlpHttpExporter() override;
    OtlpHttpExporter(const OtlpHttpExporter&) = delete;
    OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

    bool Export(const std::vector<SpanData>& batch, std::chrono::milliseconds timeout) override;
    void Abort() override;

private:
    bool Post(const std::string& body, std::chrono::milliseconds timeout);

    std::string url_;
    Attributes resource_;
    InstrumentationScope scope_;
    void* multi_ = nullptr;  // CURLM*, driven by the exporting thread only
    std::atomic<bool> aborted_{false};
};

}  // namespace Setup::Bootstrapper::Telemetry
