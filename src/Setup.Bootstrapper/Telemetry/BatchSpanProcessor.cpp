/*
 * Buffers ended spans in a bounded queue and exports them in batches from one worker thread
 * started by the constructor. OnEnd wakes the worker once a full batch waits; otherwise Run
 * exports whatever is queued each time scheduleDelay passes. Stop marks stopping only once, fixes
 * one deadline for the whole flush and joins the worker.
 */
#include "Setup.Bootstrapper/Telemetry/BatchSpanProcessor.h"

#include <algorithm>
#include <vector>

namespace Setup::Bootstrapper::Telemetry {
using Clock = std::chrono::steady_clock;

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options) {
    worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { Shutdown(); }

void BatchSpanProcessor::OnEnd(SpanData span) {
    std::lock_guard<std::mutex> guard(lock_);
    // Spans arriving after Stop, or while the queue already holds maxQueueSize, are dropped.
    if (stopping_ || queue_.size() >= options_.maxQueueSize) return;
    queue_.push_back(std::move(span));
    if (queue_.size() >= options_.maxExportBatchSize) wake_.notify_one();
}

void BatchSpanProcessor::Shutdown() { Stop(true); }

void BatchSpanProcessor::Abandon() { Stop(false); }

void BatchSpanProcessor::Stop(bool flush) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!stopping_) {
            stopping_ = true;
            flush_ = flush;
            flushDeadline_ = Clock::now() + options_.exportTimeout;
        }
        if (!flush) queue_.clear();
        wake_.notify_one();
    }
    // Aborting outside lock_ ends an export the worker is blocked in without waiting out its
    // time-out.
    if (!flush) exporter_->Abort();
    std::lock_guard<std::mutex> guard(joinLock_);
    if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::Run() {
    std::unique_lock<std::mutex> lk(lock_);
    auto due = Clock::now() + options_.scheduleDelay;
    for (;;) {
        wake_.wait_until(lk, due, [&] { return stopping_ || queue_.size() >= options_.maxExportBatchSize; });
        auto timeout = options_.exportTimeout;
        if (stopping_) {
            if (!flush_ || queue_.empty()) return;
            // Each flush export gets the smaller of exportTimeout and the time left to
            // flushDeadline_: with 3000 ms configured and 1200 ms left, it gets 1200 ms.
            timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(flushDeadline_ - Clock::now()));
            if (timeout.count() <= 0) return;
        } else if (queue_.size() < options_.maxExportBatchSize && Clock::now() < due) {
            continue;  // woken early without a full batch
        }
        std::vector<SpanData> batch;
        while (!queue_.empty() && batch.size() < options_.maxExportBatchSize) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        if (!batch.empty()) {
            // The export runs with lock_ released, so OnEnd and Stop are not held up by the
            // network.
            lk.unlock();
            try {
                exporter_->Export(batch, timeout);
            } catch (...) {
            }
            lk.lock();
        }
        due = Clock::now() + options_.scheduleDelay;
    }
}

}  // namespace Setup::Bootstrapper::Telemetry
