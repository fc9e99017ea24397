/*
 * Report forwards every line, and only a registration line that arrives while no checkpoint runs
 * calls Checkpoint; Busy, read and set under Gate, acts as a non-blocking claim.
 */
#include "Setup.Core/Services/ManifestCheckpointProgress.h"

namespace Setup::Core::Services {

ManifestCheckpointProgress::ManifestCheckpointProgress(Support::ProgressSink inner, std::function<void()> checkpoint)
    : InnerSink(std::move(inner)), Checkpoint(std::move(checkpoint)) {}

bool ManifestCheckpointProgress::IsRegistrationEvent(std::string_view line) {
    return line.starts_with("[svc] ") || line.starts_with("[host] create:");
}

void ManifestCheckpointProgress::Report(const std::string& line) {
    if (InnerSink) InnerSink(line);
    if (!IsRegistrationEvent(line)) return;
    {
        std::lock_guard lock(Gate);
        if (Busy) return;
        Busy = true;
    }
    try {
        if (Checkpoint) Checkpoint();
    } catch (...) {
    }
    // Busy is cleared under the lock even when the checkpoint threw, because the catch above
    // swallows every exception.
    std::lock_guard lock(Gate);
    Busy = false;
}

Support::ProgressSink ManifestCheckpointProgress::AsSink() {
    return [self = shared_from_this()](const std::string& line) { self->Report(line); };
}

}  // namespace Setup::Core::Services
