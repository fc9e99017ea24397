/*
 * Takes the host-wide install lock and reports each wait on another run, both to the daily log and
 * to the caller's progress sink. Failures to take the lock fall into three cases. A busy root is
 * passed on unchanged. A generic-category permission or read-only error lets the run go on without
 * the lock. Anything else becomes HostLockUnavailable.
 */
#include "Setup.Bootstrapper/HostTurn.h"

#include <cerrno>
#include <system_error>

#include "Setup.Bootstrapper/InstallTexts.h"
#include "Setup.Core/Logging/Logger.h"
#include "Setup.Platform/HostPaths.h"

namespace Setup::Bootstrapper {
namespace Install = Setup::Core::Install;
using Setup::Core::Logging::Logger;

std::string HostLockPath() {
    return std::string(Setup::Platform::HostPaths::HostInstallLockDirectory) + "/" +
           std::string(Setup::Platform::HostPaths::HostInstallLockName);
}

bool TakeHostLock(Install::InstallRootLock& lock, const std::string& root, std::optional<std::chrono::seconds> wait,
                  Install::HostWork work, const Support::ProgressSink& progress) {
    try {
        lock = Install::InstallRootLock::AcquireHost(
            root, wait,
            [&](std::optional<long> holder, const std::string& holderRoot, Install::HostWork holderWork) {
                // The same-root flag is false whenever the holder reported no root. The wait limit
                // is passed on in whole seconds, or as none when the run waits without a limit.
                const std::string line = InstallTexts::WaitingForAnotherRun(
                    holder, holderRoot, holderWork,
                    !holderRoot.empty() && Install::InstallRootLock::SameRoot(holderRoot, root),
                    wait ? std::optional<long long>(wait->count()) : std::nullopt);
                Logger::Info(line);
                progress(line);
            },
            work);
        return true;
    } catch (const Install::InstallRootBusy&) {
        // Caught before the broader clauses, so that whatever it derives from, the
        // std::system_error and std::exception handlers below never rewrap it.
        throw;
    } catch (const std::system_error& e) {
        // Only a run without the right to write the host's run directory
        // (not root) goes on unguarded; whatever else keeps the lock from
        // being taken stops the run before it reads what is shared.
        const int error = e.code().value();
        // Example: EACCES from the generic category only warns and returns false. The same number
        // from another category, or any other errno such as ENOSPC, throws HostLockUnavailable.
        if (e.code().category() != std::generic_category() || (error != EACCES && error != EPERM && error != EROFS))
            throw HostLockUnavailable(e.what());
        Logger::Warn(std::string("The host's install lock could not be taken: ") + e.what());
        // The lock object is left as it was, so the caller must go by this result, not by the
        // lock, to know whether it is held.
        return false;
    } catch (const std::exception& e) {
        throw HostLockUnavailable(e.what());
    }
}

}  // namespace Setup::Bootstrapper
