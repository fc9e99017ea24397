#pragma once
// Trace export over OTLP/HTTP with protobuf bodies. The installer records no
// spans of its own; the pipeline is there for what is recorded on the
// "Orvantis.Setup" source.
#include <string>

namespace Setup::Bootstrapper {

struct SetupTelemetry {
    // Builds the exporter unless disabled; endpoint is the receiver's base URL
    // (trailing '/' removed, "/v1/traces" appended). Any error leaves
    // telemetry off and reports nothing.
    static bool TryInitialize(const std::string& endpoint, bool disabled);
    // Flushes and stops the exporter, if there is one.
    static void Shutdown();
};

}  // namespace Setup::Bootstrapper
