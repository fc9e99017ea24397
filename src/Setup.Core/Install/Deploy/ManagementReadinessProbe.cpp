/*
 * Polls the management console on loopback until a real page answers or a time budget runs out,
 * reporting progress lines along the way. WaitForReadyAsync drives the loop: each attempt is one
 * GET through a single HttpClient, and the per-request time-out, pause and progress interval come
 * from the probe's Timings. Stub bodies, per-request time-outs and socket-level connect failures
 * are recorded as the last error and retried; any other request failure and any cancellation
 * propagate. IsConnectFailure and Describe walk an exception's chain of causes through
 * AsSocketError to classify and word those failures.
 */
#include "Setup.Core/Install/Deploy/ManagementReadinessProbe.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "Support/Http/HttpClient.h"
#include "Support/Error.h"
#include "Support/Text.h"

namespace Setup::Core::Install {
namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const EmDash = "\xE2\x80\x94";

// Length of a UTF-8 text in UTF-16 code units.
std::size_t Utf16Length(const std::string& text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) add nothing and each lead byte counts one unit, but a lead
        // of 0xF0 or above starts a four-byte sequence and counts two, for its surrogate pair.
        // Example: "é" (C3 A9) gives 1, a four-byte emoji gives 2.
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

const Support::Http::HttpRequestException* AsSocketError(const std::exception& e) {
    // Only a non-time-out HttpRequestException with a nonzero OS errno counts. Time-outs are
    // excluded so they stay their own case in the probe loop, and a request error without an errno
    // is not a connect failure.
    auto* request = dynamic_cast<const Support::Http::HttpRequestException*>(&e);
    if (!request || dynamic_cast<const Support::Http::HttpTimeoutException*>(&e)) return nullptr;
    return request->OsErrno() != 0 ? request : nullptr;
}

std::string SocketErrorName(int err) {
    switch (err) {
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ETIMEDOUT: return "TimedOut";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "Shutdown";
        case EADDRNOTAVAIL: return "AddressNotAvailable";
        case EACCES: return "AccessDenied";
        default: return "SocketError";
    }
}

// Truncates toward zero, so 4999 ms appears as 4 s in progress and time-out text.
long long WholeSeconds(milliseconds value) { return duration_cast<seconds>(value).count(); }
}  // namespace

std::string ReadinessResult::ToString() const {
    // Elapsed milliseconds print as seconds with three decimals, so 4012 ms gives 4.012s; an
    // absent LastError prints as empty text.
    return fmt::format("ReadinessResult {{ Ready = {}, LastError = {}, Attempts = {}, Elapsed = {:.3f}s }}", Ready,
                       LastError.value_or(""), Attempts, static_cast<double>(Elapsed.count()) / 1000.0);
}

bool ManagementReadinessProbe::IsConnectFailure(const std::exception* error) {
    if (!error) return false;
    // Null means no error and is never a connect failure; otherwise any link of the cause chain
    // that AsSocketError accepts makes it one.
    return Support::AnyInChain(*error, [](const std::exception& e) { return AsSocketError(e) != nullptr; });
}

std::string ManagementReadinessProbe::Describe(const std::exception& error) {
    std::string text;
    Support::AnyInChain(error, [&](const std::exception& e) {
        // Each visited link overwrites text, so the result describes the last link visited. A
        // socket error is named by its errno plus the strerror text; anything else is named by its
        // type name and trimmed message.
        if (auto* socket = AsSocketError(e))
            text = SocketErrorName(socket->OsErrno()) + " (" + Support::Text::Trim(std::strerror(socket->OsErrno())) +
                   ")";
        else
            text = Support::TypeName(e) + ": " + Support::Text::Trim(e.what());
        return false;  // keep walking: the innermost cause is described
    });
    return text;
}

ReadinessResult ManagementReadinessProbe::WaitForReadyAsync(int port, milliseconds budget,
                                                            const Support::ProgressSink& progress,
                                                            std::stop_token token) const {
    // Checked before any client is built, so a port of 0 or 65536 throws without sending a
    // request.
    if (port < 1 || port > 65535)
        throw std::out_of_range("port: the management port must lie between 1 and 65535 (was " +
                                std::to_string(port) + ").");
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };

    Support::Http::HttpClientSettings settings;
    settings.Timeout = timings_.RequestTimeout;
    settings.NoProxy = "127.0.0.1";  // the console is on loopback, never behind a proxy
    Support::Http::HttpClient client(settings);
    client.SetDefaultHeader("User-Agent", "Orvantis-Setup/1.0");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string portText = std::to_string(port);

    const auto start = Clock::now();
    auto elapsed = [&] { return duration_cast<milliseconds>(Clock::now() - start); };
    std::optional<std::string> lastError;
    int attempts = 0;
    milliseconds lastProgress{0};

    // A zero or negative budget runs no attempt and returns not-ready with zero attempts. The
    // budget is only checked before each attempt, so the last request and pause may run past it.
    while (elapsed() < budget) {
        Support::ThrowIfCancellationRequested(token);
        const auto now = elapsed();
        // lastProgress starts at zero, so the first line appears only once ProgressInterval has
        // passed. With 5 s, the first 5 s are silent and then at most one line is written per 5 s.
        if (now - lastProgress >= timings_.ProgressInterval) {
            const auto left = std::max(budget - now, milliseconds(0));
            report("Waiting for management UI on port " + portText + " - " + std::to_string(WholeSeconds(now)) +
                   " s elapsed, " + std::to_string(WholeSeconds(left)) + " s left, " + std::to_string(attempts) +
                   " attempt(s), " + (lastError ? "last error: " + *lastError : "no attempt completed yet"));
            lastProgress = now;
        }

        ++attempts;
        try {
            Support::Http::HttpRequest request;
            request.Url = url;
            request.Cancellation = token;
            auto response = client.Send(request);
            // A cancellation that arrived during the send is honoured here instead of judging a
            // response nobody wants.
            Support::ThrowIfCancellationRequested(token);
            // The length is in UTF-16 units; that figure is what the "bytes=" field shows and what
            // MinimumConsoleLength is compared with.
            const auto length = Utf16Length(response.Body);
            const std::string head =
                "[health] mgmt port=" + portText + " status=" + std::to_string(response.Status) +
                " bytes=" + std::to_string(length) + " " + EmDash;
            // Both conditions must hold, so a 5000-unit body containing the stub marker and a
            // 3000-unit body without it both count as the stub. The status code is only reported,
            // never tested.
            if (length >= MinimumConsoleLength && !Support::Text::ContainsIgnoreCase(response.Body, StubMarker)) {
                report(head + " console answered");
                return {true, std::nullopt, attempts, elapsed()};
            }
            lastError = "HTTP " + std::to_string(response.Status) + " with a " + std::to_string(length) +
                        "-byte body " + EmDash + " the port is bound but this is the pending stub, not the console.";
            report(head + " stub, still waiting");
        } catch (const Support::Http::HttpTimeoutException&) {
            // This handler precedes the general request handler, so time-outs land here. A
            // cancellation surfacing as a time-out or request failure is rethrown as cancellation
            // rather than recorded.
            Support::ThrowIfCancellationRequested(token);
            lastError = "no answer within the " + std::to_string(WholeSeconds(timings_.RequestTimeout)) +
                        " s per-request timeout";
        } catch (const Support::Http::HttpRequestException& e) {
            Support::ThrowIfCancellationRequested(token);
            // Failures with no socket errno anywhere in their chain end the wait by rethrowing the
            // original exception.
            if (!IsConnectFailure(&e)) throw;
            lastError = Describe(e);
        }
        Support::Delay(timings_.Pause, token);
    }
    // Every completed attempt sets lastError, so the fallback text appears only when no attempt
    // ran.
    return {false, lastError.value_or("no connection attempt completed"), attempts, elapsed()};
}

}  // namespace Setup::Core::Install
