#pragma once
// Trace export over OTLP/HTTP with protobuf bodies. The installer records no
// spans of its own; the pipeline is there for what is recorded on the
// "Orvantis.Setup" source.
#include <optional>
#include <string>

#include "Setup.Bootstrapper/Telemetry/Tracing.h"

namespace Setup::Bootstrapper {

struct SetupTelemetry {
    // Builds the exporter unless disabled; endpoint is the receiver's base URL
    // (trailing '/' removed, "/v1/traces" appended). Any error leaves
    // telemetry off and reports nothing.
    static bool TryInitialize(const std::string& endpoint, bool disabled);
    // Flushes and stops the exporter, if there is one. Returns within the
    // export time-out (3 s) even when the receiver does not answer.
    static void Shutdown();

    // The activity source "Orvantis.Setup" 1.0.0, created on first use.
    static Telemetry::ActivitySource& Source();
    // The traces URL for endpoint; none when endpoint is empty or not an
    // absolute http/https URI.
    static std::optional<std::string> TracesUrl(const std::string& endpoint);
};

}  // namespace Setup::Bootstrapper
