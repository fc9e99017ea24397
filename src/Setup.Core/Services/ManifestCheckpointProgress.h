#pragma once
// A progress sink for the deployment of the host services: every line is
// passed on, and a line that reports a service registration ("[svc] " or
// "[host] create:") triggers a partial manifest checkpoint, so an install
// that stops halfway still leaves a manifest the uninstaller can work from.
//
// At most one checkpoint runs at a time; a registration line that arrives
// while one runs triggers none, now or later. The lock is never held while
// the inner sink or the checkpoint runs, and a failing checkpoint is ignored.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Support/Progress.h"

namespace Setup::Core::Services {

class ManifestCheckpointProgress : public std::enable_shared_from_this<ManifestCheckpointProgress> {
public:
    ManifestCheckpointProgress(Support::ProgressSink inner, std::function<void()> checkpoint);

    void Report(const std::string& line);
    // True for lines beginning "[svc] " or "[host] create:" (case counts).
    static bool IsRegistrationEvent(std::string_view line);
    // A sink that reports through this wrapper; the wrapper must be owned by
    // a std::shared_ptr.
    Support::ProgressSink AsSink();

private:
    Support::ProgressSink InnerSink;
    std::function<void()> Checkpoint;
    std::mutex Gate;
    bool Busy = false;
};

}  // namespace Setup::Core::Services
