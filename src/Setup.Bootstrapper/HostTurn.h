#pragma once
// The host's install lock as the install and uninstall commands take it:
// ports, unit names, the service account and the other installations are
// host-wide, so a run that may change the host holds it (before the root's
// lock, one order for both commands) until its result record is out.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Support/Progress.h"

namespace Setup::Bootstrapper {

// The host's install lock cannot be taken, though this run may write there.
struct HostLockUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The lock's path, as texts name it.
std::string HostLockPath();

// Takes the host's install lock for a run on root (doing work there) into
// lock, waiting as long as the holder runs (or up to wait), each holder told
// through progress and the daily log; a holder on the same root is waited
// for only as the root's own lock is (then InstallRootBusy). False when the
// run may not write where the lock is (not root): it goes on without it.
// Throws InstallRootBusy, and HostLockUnavailable for whatever else keeps
// the lock from being taken.
bool TakeHostLock(Setup::Core::Install::InstallRootLock& lock, const std::string& root,
                  std::optional<std::chrono::seconds> wait, Setup::Core::Install::HostWork work,
                  const Support::ProgressSink& progress);

}  // namespace Setup::Bootstrapper
