#include "Setup.Bootstrapper/Telemetry/SetupTelemetry.h"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>

#include "Setup.Bootstrapper/Telemetry/BatchSpanProcessor.h"
#include "Setup.Bootstrapper/Telemetry/OtlpHttpExporter.h"
#include "Support/Guid.h"
#include "Support/Text.h"
#include "Support/Url.h"

namespace Setup::Bootstrapper {
using namespace Telemetry;

namespace {
const char* const SourceName = "Orvantis.Setup";
const char* const SourceVersion = "1.0.0";

// The tracer provider of the run. Kept on the heap and never destroyed, so
// that the exit hook below still finds it after static destruction began.
struct ProviderState {
    std::mutex lock;
    std::shared_ptr<BatchSpanProcessor> provider;
    bool exitHookInstalled = false;
};

ProviderState& State() {
    static auto* state = new ProviderState();
    return *state;
}

// A run that ends without Shutdown leaves the provider to the end of the
// process: queued spans are dropped and an export in progress is cut short,
// so the export thread neither delays the exit nor runs while libcurl and
// OpenSSL clean up (their exit handlers were registered before this one).
void AbandonAtExit() {
    std::shared_ptr<BatchSpanProcessor> provider;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        provider = std::move(State().provider);
    }
    if (!provider) return;
    SetupTelemetry::Source().Unsubscribe(provider.get());
    provider->Abandon();
}

std::string WithoutTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool IsAbsoluteHttpUri(const std::string& text) {
    auto url = Support::Url::CurlUrl::Parse(text);
    if (!url) return false;
    auto scheme = url->Get(CURLUPART_SCHEME).value_or("");
    auto host = url->Get(CURLUPART_HOST).value_or("");
    return !host.empty() &&
           (Support::Text::EqualsIgnoreCase(scheme, "http") || Support::Text::EqualsIgnoreCase(scheme, "https"));
}
}  // namespace

ActivitySource& SetupTelemetry::Source() {
    static auto* source = new ActivitySource(SourceName, SourceVersion);
    return *source;
}

std::optional<std::string> SetupTelemetry::TracesUrl(const std::string& endpoint) {
    try {
        auto base = WithoutTrailingSlashes(endpoint);
        if (base.empty() || !IsAbsoluteHttpUri(base)) return std::nullopt;
        return base + "/v1/traces";
    } catch (...) {
        return std::nullopt;
    }
}

bool SetupTelemetry::TryInitialize(const std::string& endpoint, bool disabled) {
    if (disabled) return false;
    try {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
        auto url = TracesUrl(endpoint);
        if (!url) return false;
        Attributes resource = {
            {"service.name", std::string(SourceName)},
            {"service.version", std::string(SourceVersion)},
            {"service.instance.id", Support::NewGuid()},
            {"deployment.environment", std::string("install")},
            {"service.namespace", std::string("orvantis")},
        };
        auto& source = Source();
        auto exporter = std::make_unique<OtlpHttpExporter>(*url, std::move(resource),
                                                           InstrumentationScope{source.Name(), source.Version()});
        auto provider = std::make_shared<BatchSpanProcessor>(std::move(exporter));

        std::shared_ptr<BatchSpanProcessor> previous;
        {
            std::lock_guard<std::mutex> guard(State().lock);
            if (!State().exitHookInstalled) State().exitHookInstalled = std::atexit(AbandonAtExit) == 0;
            previous = std::exchange(State().provider, provider);
        }
        source.Subscribe(provider);
        if (previous) previous->Shutdown();
        return true;
    } catch (...) {
        return false;
    }
}

void SetupTelemetry::Shutdown() {
    try {
        std::shared_ptr<BatchSpanProcessor> provider;
        {
            std::lock_guard<std::mutex> guard(State().lock);
            provider = std::move(State().provider);
        }
        if (!provider) return;
        Source().Unsubscribe(provider.get());
        provider->Shutdown();
    } catch (...) {
    }
}

}  // namespace Setup::Bootstrapper
