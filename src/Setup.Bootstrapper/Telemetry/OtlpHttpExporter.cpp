/*
 * Sends each batch as one protobuf POST, driving a single easy handle through a multi handle that
 * is created in the constructor and kept for the exporter's life. Export encodes the batch and
 * turns any failure into false. Post owns the transfer and polls in steps of at most one second,
 * so Abort can end it promptly from another thread by setting aborted_ and waking the poll. Once
 * aborted_ is set, later exports return false at once.
 */
#include "Setup.Bootstrapper/Telemetry/OtlpHttpExporter.h"

#include <curl/curl.h>
#include <memory>
#include <stdexcept>

namespace Setup::Bootstrapper::Telemetry {
namespace {
// Reports every received byte as handled, so libcurl neither keeps nor prints the response body.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

CURLM* Multi(void* handle) { return static_cast<CURLM*>(handle); }
}  // namespace

OtlpHttpExporter::OtlpHttpExporter(std::string tracesUrl, Attributes resource, InstrumentationScope scope)
    : url_(std::move(tracesUrl)), resource_(std::move(resource)), scope_(std::move(scope)) {
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("Cannot set up the trace exporter.");
}

OtlpHttpExporter::~OtlpHttpExporter() { curl_multi_cleanup(Multi(multi_)); }

void OtlpHttpExporter::Abort() {
    aborted_ = true;
    curl_multi_wakeup(Multi(multi_));
}

bool OtlpHttpExporter::Export(const std::vector<SpanData>& batch, std::chrono::milliseconds timeout) {
    if (batch.empty() || aborted_) return false;
    try {
        return Post(EncodeExportTraceServiceRequest(resource_, scope_, batch), timeout);
    } catch (...) {
        return false;
    }
}

// Runs one transfer on the multi handle so that Abort can cut it short from
// another thread (curl_multi_wakeup) instead of waiting out the time-out.
bool OtlpHttpExporter::Post(const std::string& body, std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return false;  // 0 would mean "no limit" to libcurl
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return false;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
    if (!headers) return false;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    if (!(headers = curl_slist_append(headers, "Expect:"))) return false;  // no 100-continue round trip

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy, so body must outlive the transfer; it does, since the transfer
    // ends before Post returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
#ifdef CURLOPT_QUICK_EXIT
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);  // never wait for a pending name lookup on cleanup
#endif

    CURLM* multi = Multi(multi_);
    if (curl_multi_add_handle(multi, h) != CURLM_OK) return false;
    int running = 1;
    while (!aborted_) {
        // The loop ends when the transfer finishes (running drops to 0), when libcurl reports an
        // error, or when Abort sets aborted_ and its wakeup ends the poll.
        if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    bool accepted = false;
    if (running == 0 && !aborted_) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            // Only a completed message for this handle with no transfer error counts; a 2xx status
            // then marks the batch accepted, so 204 gives true and 503 gives false.
            if (msg->msg != CURLMSG_DONE || msg->easy_handle != h || msg->data.result != CURLE_OK) continue;
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            accepted = status >= 200 && status < 300;
        }
    }
    // Every path past add_handle reaches this removal, so the next Post starts with an empty multi
    // handle.
    curl_multi_remove_handle(multi, h);
    return accepted;
}

}  // namespace Setup::Bootstrapper::Telemetry
