/*
 * Builds the texts the install command stops a run with, or shows while it waits, each as one
 * string from its arguments. Most put the remedy first, because the failure block keeps only the
 * start of a message. A command for an instance in another root goes through UninstallIn, so the
 * root is shell-quoted and the command comes last in the text. The interrupted-run text hands any
 * command the signal cut short to Program::WhileCommandRan, which shortens that command to fit the
 * failure block's length.
 */
#include "Setup.Bootstrapper/InstallTexts.h"

#include <algorithm>

#include "Setup.Bootstrapper/Program.h"
#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Bootstrapper::InstallTexts {

std::string BaseUrlRequired() { return "--base-url is required when input is not interactive."; }

std::string EulaRequired() {
    return "--accept-eula is required when input is not interactive: read the licence agreement and pass "
           "--accept-eula to accept it.";
}

// missing is joined with " and ": {"--instance-name", "--main-url"} gives "requires
// --instance-name and --main-url when input is not interactive."
std::string SecondaryRequires(const std::vector<std::string>& missing) {
    return "A secondary installation (--secondary) requires " + Support::Text::Join(missing, " and ") +
           " when input is not interactive.";
}

std::string NotElevated() { return "Setup must run as root. Re-run this command with sudo."; }

std::string EulaRejected() {
    return "The licence agreement was not accepted, so nothing was installed. Run setup again and accept it, or "
           "pass --accept-eula.";
}

// unfinished selects the text for a manifest marked "partial", which asks for the cause to be
// dealt with before --force; otherwise the instance is whole and --force reinstalls over it.
std::string AlreadyInstalled(const std::string& instanceName, bool unfinished) {
    if (unfinished)
        return "The previous install of this instance did not finish (install manifest \"partial\"). Fix what "
               "stopped it, then rerun with --force, or run `uninstall --instance " +
               instanceName + "` first.";
    return "An instance named '" + instanceName +
           "' is already installed in this directory. Pass --force to reinstall over it, or run `uninstall "
           "--instance " +
           instanceName + "` first.";
}

namespace {
// Meant to follow the services sentence directly, as in ServicesLeftQuestion: an empty goneRoot
// gives the parenthetical, otherwise the root is quoted after a colon.
std::string WhereServicesRun(const std::string& goneRoot) {
    return goneRoot.empty() ? std::string(" (their units name no install root)")
                            : ": they run from '" + goneRoot + "', which no longer exists";
}

// The uninstall of an instance in another root, as a shell reads it: given
// last in a text and bare, so that it pastes whatever the root holds.
std::string UninstallIn(const std::string& instanceName, const std::string& root) {
    return Support::ShownCommand("uninstall", {"--instance", instanceName, "--install-dir", Support::ShellQuote(root)});
}
}  // namespace

// With no root named, the plain uninstall by instance name is offered; with a gone root, the
// command also names that root through --install-dir and comes at the end, where UninstallIn's
// quoting lets it be pasted.
std::string ServicesLeft(const std::string& instanceName, const std::string& goneRoot) {
    if (goneRoot.empty())
        return "Pass --force to replace them, or run `uninstall --instance " + instanceName +
               "` first: only this name's services are left (their units name no install root).";
    return "Pass --force to replace them, or remove them first (only this name's services are left; the root they "
           "run from is gone): " + UninstallIn(instanceName, goneRoot);
}

// For instance "A" and goneRoot "/opt/x": "Only the services of an instance named 'A' are left on
// this host: they run from '/opt/x', which no longer exists. Remove them and install?"
std::string ServicesLeftQuestion(const std::string& instanceName, const std::string& goneRoot) {
    return "Only the services of an instance named '" + instanceName + "' are left on this host" +
           WhereServicesRun(goneRoot) + ". Remove them and install?";
}

// servicesOnly is checked first, so an answer to the services question is reported as such even
// when unfinished is also true.
std::string ExistingKept(bool unfinished, bool servicesOnly) {
    if (servicesOnly) return "The services of this name were kept.";
    if (unfinished)
        return "A previous install of this instance did not finish; it was kept. Run setup again and answer yes, or "
               "pass --force, to retry the install over it.";
    return "An installation with this name already exists and was kept.";
}

// Unlike AlreadyInstalled, this text does not look at whether the other run's install finished.
std::string InstalledMeanwhile(const std::string& instanceName) {
    return "Another setup run installed this instance in this directory while this one waited. Pass --force to "
           "reinstall over it, or run `uninstall --instance " +
           instanceName + "` first.";
}

std::string ChangedMeanwhile(const std::string& instanceName) {
    return "Another setup run changed instance '" + instanceName +
           "' in this directory while this one waited for your answer, so nothing was removed. Run setup again to "
           "see what is there now.";
}

namespace {
// Empty when the holder's pid is unknown, so the sentence around it reads on without a gap; a
// holder of 1234 gives " (pid 1234)".
std::string Pid(std::optional<long> holder) {
    return holder ? " (pid " + std::to_string(*holder) + ")" : std::string();
}
}  // namespace

std::string WaitingForAnotherRun(std::optional<long> holder, const std::string& holderRoot,
                                 Setup::Core::Install::HostWork holderWork, bool sameRoot,
                                 std::optional<long long> hostWait) {
    // On the same root the wait is bounded by InstallRootLock::DefaultWait, whose seconds are
    // shown whatever hostWait says; on another root DescribeHolder words what the holder does, and
    // a wait limit is mentioned only when hostWait is set.
    if (sameRoot)
        return "Waiting for another setup run" + Pid(holder) + " working on this same install root " + holderRoot +
               ": one run per root at a time, so this one gives up after " +
               std::to_string(Setup::Core::Install::InstallRootLock::DefaultWait.count()) + " s.";
    return "Waiting for another setup run" + Pid(holder) + " " +
           Setup::Core::Install::InstallRootLock::DescribeHolder(holderWork, holderRoot) +
           ": installs on one host take turns" +
           (hostWait ? " (waiting up to " + std::to_string(*hostWait) + " s)." : ".");
}

std::string RootInUse(const std::string& root, std::optional<long> holder) {
    // The remedy first: what follows it is the reason.
    return "Wait for the other setup run" + Pid(holder) +
           " to finish, then run setup again, or choose another --install-dir: that run is working on this same "
           "install root " + root + ".";
}

// nothing is true for both Written values in which no write happened; the remaining two share one
// tail, and only Begun says "is" incomplete while Perhaps says "may be".
std::string Interrupted(int signal, const std::string& command, Written written) {
    const std::string head = "The install was interrupted by signal " + std::to_string(signal);
    const bool nothing = written == Written::Nothing || written == Written::NothingOverExisting;
    const std::string tail =
        written == Written::Nothing
            ? std::string(" before it began installing: nothing was installed. Run setup again to install.")
        : written == Written::NothingOverExisting
            ? std::string(" before it began installing: the existing installation was left as it was. Run setup "
                          "again to reinstall it.")
            : std::string("; it ") + (written == Written::Begun ? "is" : "may be") +
                  " incomplete. Run setup again with --force to finish it, or uninstall it.";
    // Without a command, " before it finished" is added only when something may have been written:
    // Perhaps with signal 2 gives "The install was interrupted by signal 2 before it finished; it
    // may be incomplete. ..." With a command, WhileCommandRan joins head and tail around it and
    // that phrase is left out.
    if (command.empty()) return head + (nothing ? "" : " before it finished") + tail;
    return Program::WhileCommandRan(head, command, tail);
}

std::string RootListBlocked(const std::string& lock, const std::string& why) {
    // The remedy first: the failure block keeps the message's start.
    return "Remove what blocks the host's list of install roots (its lock file is " + lock +
           "), then run setup again: an install not listed there has its ports planned over by the next one (" + why +
           ").";
}

std::string RootListFull(const std::string& directory, const std::string& why) {
    // The remedy first, as above.
    return "Free space on the file system that holds the host's list of install roots (" + directory +
           "), then run setup again: it is full, and an install not listed there has its ports planned over by the "
           "next one (" + why + ").";
}

// skipServices selects what other installs see of this run: none of its ports, or its ports only
// once its services are registered.
std::string RootListNotUpdated(const std::string& why, bool skipServices) {
    return "[warn] The host's list of install roots could not be updated (" + why + "): other installs on this host " +
           (skipServices ? std::string("do not see this one's ports, since it registers no services.")
                         : std::string("see this one's ports only once its services are registered."));
}

std::string InstanceNameInUse(const std::string& instanceName, const std::string& otherRoot) {
    // The remedy first: what follows it is the reason.
    return "Choose another --instance-name, or first remove that root's instance, which holds these host-wide "
           "service names: " + UninstallIn(instanceName, otherRoot);
}

namespace {
// Said after the reason of a stop once the old hosts were stopped.
constexpr const char* PlannedAgain =
    " (The ports were planned again once the instance's running hosts were stopped.)";
}  // namespace

// PlannedAgain goes after why, so the remedy stays at the start of the text and the note about
// stopped hosts comes last.
std::string PortsRefusedWhenPlannedAgain(const std::string& why) {
    // The remedy first: what follows it is the reason.
    return "Free the port or choose another, then run the same install again with --force; the install is "
           "unfinished: " + why + PlannedAgain;
}

// Same shape as the ports text: the --force remedy, the reason, then the note that planning ran
// again.
std::string StoppedWhenPlannedAgain(const std::string& why) {
    return "Run the same install again with --force once the cause is dealt with; the install is unfinished: " + why +
           PlannedAgain;
}

}  // namespace Setup::Bootstrapper::InstallTexts
