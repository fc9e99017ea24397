#pragma once
// Waits for the management console of a MAIN to answer on the loopback
// interface. Until the console is ready the port may already serve a small
// stub page ("Application service pending"); only a real console page counts.
// The probe never fails an install by itself: it returns what it saw and the
// caller decides.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "Support/Cancellation.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

struct ReadinessResult {
    bool Ready = false;
    // Why the last attempt did not count; none when Ready.
    std::optional<std::string> LastError;
    // Requests started, the successful one included.
    int Attempts = 0;
    std::chrono::milliseconds Elapsed{0};

    bool operator==(const ReadinessResult&) const = default;
    // "ReadinessResult { Ready = true, LastError = ..., Attempts = 3, Elapsed = 4.012s }"
    std::string ToString() const;
};

class ManagementReadinessProbe {
public:
    struct Timings {
        std::chrono::milliseconds RequestTimeout{std::chrono::seconds(2)};
        std::chrono::milliseconds Pause{std::chrono::seconds(2)};
        std::chrono::milliseconds ProgressInterval{std::chrono::seconds(5)};
    };

    ManagementReadinessProbe() = default;
    explicit ManagementReadinessProbe(Timings timings) : timings_(timings) {}

    // Polls "http://127.0.0.1:<port>/" until a console page answers or the
    // budget is used up. Throws std::out_of_range for a port outside 1..65535,
    // Support::OperationCanceledException when the token is cancelled, and
    // the request's own error for a failure that is neither a refused/reset
    // connection nor a per-request time-out.
    ReadinessResult WaitForReadyAsync(int port, std::chrono::milliseconds budget,
                                      const Support::ProgressSink& progress,
                                      std::stop_token token = {}) const;

    // True when the error or one of its inner causes is a socket error
    // (connection refused, reset, unreachable, ...); false for none.
    static bool IsConnectFailure(const std::exception* error);
    // One line about the innermost cause: "ConnectionRefused (Connection
    // refused)" for a socket error, else its type name + ": " + message.
    static std::string Describe(const std::exception& error);

    // A body that counts as the console: at least this many UTF-16 units and
    // no stub marker.
    static constexpr std::size_t MinimumConsoleLength = 4096;
    static constexpr const char* StubMarker = "Application service pending";

private:
    Timings timings_;
};

}  // namespace Setup::Core::Install
