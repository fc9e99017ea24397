#pragma once
// Cooperative cancellation of waits: a source requests it, tokens copied from
// the source observe it. A default token is never cancelled.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Support {

// A wait or an operation ended because its token was cancelled.
class OperationCanceledException : public std::runtime_error {
public:
    OperationCanceledException() : std::runtime_error("The operation was canceled.") {}
};

class CancellationToken {
public:
    CancellationToken() = default;
    bool IsCancellationRequested() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }
    void ThrowIfCancellationRequested() const {
        if (IsCancellationRequested()) throw OperationCanceledException();
    }
    // Sleeps for the duration, or less when cancelled; throws
    // OperationCanceledException when cancelled before or during the wait.
    void Delay(std::chrono::milliseconds duration) const {
        if (!state_) {
            std::this_thread::sleep_for(duration);
            return;
        }
        std::unique_lock lock(state_->mutex);
        if (state_->signal.wait_for(lock, duration, [&] { return state_->cancelled; }))
            throw OperationCanceledException();
    }

private:
    friend class CancellationSource;
    struct State {
        std::mutex mutex;
        std::condition_variable signal;
        bool cancelled = false;
    };
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class CancellationSource {
public:
    CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}
    CancellationToken Token() const { return CancellationToken(state_); }
    void Cancel() {
        {
            std::lock_guard lock(state_->mutex);
            state_->cancelled = true;
        }
        state_->signal.notify_all();
    }

private:
    std::shared_ptr<CancellationToken::State> state_;
};

}  // namespace Support
