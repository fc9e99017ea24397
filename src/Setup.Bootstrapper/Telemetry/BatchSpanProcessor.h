#pragma once
// Batched span export on a background thread, with the usual tracing
// defaults: a queue of at most 2048 ended spans (more are dropped), exported
// in batches of up to 512 every 5 seconds or as soon as a full batch waits.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Setup.Bootstrapper/Telemetry/OtlpHttpExporter.h"
#include "Setup.Bootstrapper/Telemetry/Tracing.h"

namespace Setup::Bootstrapper::Telemetry {

struct BatchOptions {
    size_t maxQueueSize = 2048;
    std::chrono::milliseconds scheduleDelay{5000};
    size_t maxExportBatchSize = 512;
    std::chrono::milliseconds exportTimeout{3000};
};

class BatchSpanProcessor : public SpanProcessor {
public:
    // Starts the export thread; throws when it cannot.
    BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options = {});
    ~BatchSpanProcessor() override;  // Shutdown
    BatchSpanProcessor(const BatchSpanProcessor&) = delete;
    BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

    void OnEnd(SpanData span) override;
    // Exports what is queued, then stops the thread. The whole flush ends
    // within one export time-out; what is left then is dropped.
    void Shutdown();
    // Stops the thread at once, cutting short an export in progress and
    // dropping what is queued (for the end of the process).
    void Abandon();

private:
    void Run();
    void Stop(bool flush);

    std::unique_ptr<SpanExporter> exporter_;
    BatchOptions options_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<SpanData> queue_;
    bool stopping_ = false;
    bool flush_ = false;
    std::chrono::steady_clock::time_point flushDeadline_;
    std::mutex joinLock_;
    std::thread worker_;
};

}  // namespace Setup::Bootstrapper::Telemetry
