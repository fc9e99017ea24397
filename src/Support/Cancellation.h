#pragma once
// Cancellation of waits through std::stop_token: the exception a cancelled
// wait ends with, and a pause that a stop request cuts short.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>

namespace Support {

// A wait or an operation ended because its stop token was triggered.
class OperationCanceledException : public std::runtime_error {
public:
    OperationCanceledException() : std::runtime_error("The operation was canceled.") {}
};

inline void ThrowIfCancellationRequested(const std::stop_token& token) {
    if (token.stop_requested()) throw OperationCanceledException();
}

// Sleeps for the duration; throws OperationCanceledException when a stop is
// requested before or during the pause.
inline void Delay(std::chrono::milliseconds duration, const std::stop_token& token) {
    std::mutex mutex;
    std::condition_variable_any signal;
    std::unique_lock lock(mutex);
    if (signal.wait_for(lock, token, duration, [] { return false; }) || token.stop_requested())
        throw OperationCanceledException();
}

}  // namespace Support
