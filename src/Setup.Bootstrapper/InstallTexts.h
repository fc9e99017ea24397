#pragma once
// The messages with which the install command stops a run on its own
// checks. The failure block shows the first Program::FailureReasonLimit
// characters of a message: each of these says what to do within them.
#include <optional>
#include <string>
#include <vector>

#include "Setup.Core/Install/Root/InstallRootLock.h"

namespace Setup::Bootstrapper::InstallTexts {

std::string BaseUrlRequired();
std::string EulaRequired();
// missing: the option names, in order ("--instance-name", "--main-url").
std::string SecondaryRequires(const std::vector<std::string>& missing);
std::string NotElevated();
std::string EulaRejected();
// An instance of this name in this root, and no --force (unfinished: its
// manifest says "partial").
std::string AlreadyInstalled(const std::string& instanceName, bool unfinished);
// Only the instance's units are on the host, and they run from no root
// that holds it: goneRoot is the root they name when it no longer exists
// (empty when they name none).
std::string ServicesLeft(const std::string& instanceName, const std::string& goneRoot);
// The question put at a terminal in that case.
std::string ServicesLeftQuestion(const std::string& instanceName, const std::string& goneRoot);
// The operator answered no at the terminal (servicesOnly: to the question
// above).
std::string ExistingKept(bool unfinished, bool servicesOnly = false);
// Another run installed the instance while this one waited for the root.
std::string InstalledMeanwhile(const std::string& instanceName);
// Another run changed what the terminal's reinstall question was about
// while it waited for the answer.
std::string ChangedMeanwhile(const std::string& instanceName);
// Said while this run waits for the host's install lock: holder is the
// other run's pid, holderRoot the root it noted (empty when none) and
// holderWork what it does there, sameRoot whether that is this run's root,
// hostWait the --host-wait seconds.
std::string WaitingForAnotherRun(std::optional<long> holder, const std::string& holderRoot,
                                 Setup::Core::Install::HostWork holderWork, bool sameRoot,
                                 std::optional<long long> hostWait);
// Another run still works on this run's root after the root's wait.
std::string RootInUse(const std::string& root, std::optional<long> holder);
// How far an interrupted install got: nothing written yet (stopped at a
// question or while it waited for a lock), nothing written over an existing
// install of the instance (stopped at the reinstall question, say), its root
// held (it may have written), or its install log opened.
enum class Written { Nothing, NothingOverExisting, Perhaps, Begun };
// The interrupted install: the command the signal cut short (empty when
// none) and what to do next, within the failure block's characters.
std::string Interrupted(int signal, const std::string& command, Written written);
// The host's list of install roots cannot be changed for a reason other
// than this run's rights (lock: the list's lock file; why: the file
// system's words): the remedy, then why.
std::string RootListBlocked(const std::string& lock, const std::string& why);
// ... because the file system that holds it is full (directory: the list's
// directory).
std::string RootListFull(const std::string& directory, const std::string& why);
// The list could not be changed and the run goes on: what other installs on
// this host then see of this one.
std::string RootListNotUpdated(const std::string& why, bool skipServices);
// The name's services are another root's instance's.
std::string InstanceNameInUse(const std::string& instanceName, const std::string& otherRoot);
// A reinstall plans its ports again once its old hosts are stopped, after
// it began writing: what planning refused there (why: planning's reason,
// which names the port and its holder) ends the run as a failure of the
// install, with the remedy first.
std::string PortsRefusedWhenPlannedAgain(const std::string& why);
// Anything else that stopped it there (a lock taken back after a question,
// a check of the inputs run again).
std::string StoppedWhenPlannedAgain(const std::string& why);

}  // namespace Setup::Bootstrapper::InstallTexts
