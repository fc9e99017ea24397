#pragma once
// Protobuf encoding of an OTLP ExportTraceServiceRequest
// (opentelemetry.proto.collector.trace.v1): one resource_spans entry with the
// resource attributes and one scope_spans entry for the instrumentation
// scope. Written by hand; only the fields the exporter sends are encoded.
#include <string>
#include <vector>

#include "Setup.Bootstrapper/Telemetry/Tracing.h"

namespace Setup::Bootstrapper::Telemetry {

struct InstrumentationScope {
    std::string name;
    std::string version;
};

std::string EncodeExportTraceServiceRequest(const Attributes& resource, const InstrumentationScope& scope,
                                            const std::vector<SpanData>& spans);

}  // namespace Setup::Bootstrapper::Telemetry
