#include "Setup.Platform/ServiceRegistrar.h"

#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "Setup.Platform/HostLaunchCore.h"
#include "Setup.Platform/HostPaths.h"
#include "Setup.Platform/Linux/OrvantisPolkitRule.h"
#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Error.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Platform {

using Orvantis::Common::HostRuntime::HostLaunchCore;
using Support::ShellQuote;

namespace fs = std::filesystem;
using Support::Text::IsBlank;
using Support::Text::ReplaceAll;
using Support::Text::Trim;

namespace {
constexpr const char* Shell = "/bin/sh";

// The name of the account with the user id, none when no account has it.
std::optional<std::string> UidOwner(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return std::nullopt;
    return std::string(found->pw_name);
}

bool HasControlCharacter(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Every text member that can reach the unit file, by name.
std::vector<std::pair<const char*, const std::string*>> UnitValues(const ServiceRegistrar::ServiceSpec& spec) {
    return {{"Name", &spec.Name},
            {"Description", &spec.Description},
            {"BinaryPath", &spec.BinaryPath},
            {"WorkingDirectory", &spec.WorkingDirectory},
            {"User", &spec.User},
            {"Environment", &spec.Environment},
            {"MemoryHigh", &spec.MemoryHigh},
            {"MemoryMax", &spec.MemoryMax}};
}

void CheckUnitValues(const ServiceRegistrar::ServiceSpec& spec) {
    for (const auto& [member, value] : UnitValues(spec))
        if (HasControlCharacter(*value))
            throw std::invalid_argument("The service's " + std::string(member) +
                                        " holds a control character; a unit file cannot carry it.");
}

// One word of an ExecStart command in double quotes. A quote or a backslash
// inside would end the word or start an escape, so it is refused.
std::string ExecWord(const std::string& path) {
    if (path.find_first_of("\\\"") != std::string::npos || HasControlCharacter(path))
        throw std::invalid_argument("The path '" + path +
                                    "' holds a double quote, a backslash or a control character; it cannot be "
                                    "written into a unit's ExecStart.");
    return "\"" + path + "\"";
}

// systemd expands "%" specifiers in unit values and "$" variables in
// ExecStart; both are doubled so the value reaches the service as written.
std::string EscapeSpecifiers(const std::string& value) { return ReplaceAll(value, "%", "%%"); }

std::string StripTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

bool IsDirectory(const std::string& path) {
    std::error_code ec;
    return !IsBlank(path) && fs::is_directory(path, ec);
}
}  // namespace

std::string ServiceRegistrar::ServiceSpec::ToString() const {
    return "ServiceSpec { Name = " + Name + ", DisplayName = " + DisplayName +
           ", Description = " + Description + ", BinaryPath = " + BinaryPath +
           ", WorkingDirectory = " + WorkingDirectory + ", User = " + User +
           ", Environment = " + Environment + ", AutoStart = " + (AutoStart ? "True" : "False") +
           ", StopTimeoutSeconds = " + std::to_string(StopTimeoutSeconds) +
           ", StartTimeoutSeconds = " + std::to_string(StartTimeoutSeconds) + ", MemoryHigh = " + MemoryHigh +
           ", MemoryMax = " + MemoryMax + " }";
}

std::string ServiceRegistrar::UnitPath(const std::string& name) {
    return std::string(HostPaths::SystemdUnitDirectory) + "/" + name + ".service";
}

std::string ServiceRegistrar::DisplayArguments(const std::vector<std::string>& arguments) {
    if (arguments.size() == 2 && arguments[0] == "-c") return "-c \"" + arguments[1] + "\"";
    return Support::Text::Join(arguments, " ");
}

ServiceRegistrar::RunResult ServiceRegistrar::Run(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Support::ProgressSink& progress,
                                                  std::chrono::milliseconds timeout) {
    RunResult result;
    Support::ProcessStartInfo info;
    info.Program = program;
    info.Arguments = arguments;
    info.Timeout = timeout;
    info.CaptureOutput = false;
    info.OnStdoutLine = [&](const std::string& line) { result.StdOut += line + "\n"; };
    info.OnStderrLine = [&](const std::string& line) { result.StdErr += line + "\n"; };
    auto run = Support::Process::Run(info);
    // A command cut short by a signal failed for that reason alone: the run
    // stops at this step instead of reporting it as the command's fault.
    if (run.InterruptSignal)
        throw Support::RunInterrupted(run.InterruptSignal, Support::ShownCommand(program, arguments));
    if (!run.Started) throw std::runtime_error("Failed to start " + program + ".");
    if (!run.TimedOut) {
        result.ExitCode = run.ExitCode;
        return result;
    }
    const std::string shown = program + " " + DisplayArguments(arguments);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    std::string message = "timed out after " + std::to_string(seconds) + "s and was killed (process tree). " +
                          "Awaited: '" + shown + "' to exit, run as '" + HostLaunchCore::CurrentUserName() + "'. " +
                          "Collected so far: stdout=" + std::to_string(result.StdOut.size()) +
                          " char(s), stderr=" + std::to_string(result.StdErr.size()) + " char(s).";
    if (progress) progress("[exec] TIMEOUT " + shown + " -> " + message);
    if (run.Killed && run.ExitCode == -1 && progress)
        progress("[exec] TIMEOUT kill of '" + program + "' did not complete cleanly: " +
                 "ProcessKillError: the process did not exit within 5s of SIGKILL");
    result.StdErr += "[timeout] " + message + "\n";
    result.ExitCode = run.Killed ? -1 : run.ExitCode;
    return result;
}

ServiceRegistrar::RunResult ServiceRegistrar::RunOrThrow(const std::string& program,
                                                         const std::vector<std::string>& arguments,
                                                         const Support::ProgressSink& progress,
                                                         std::chrono::milliseconds timeout) {
    auto result = Run(program, arguments, progress, timeout);
    if (result.ExitCode != 0)
        throw std::runtime_error("Command failed (" + std::to_string(result.ExitCode) + "): " + program + " " +
                                 DisplayArguments(arguments) + " -> " + result.StdErr);
    return result;
}

ServiceRegistrar::RunResult ServiceRegistrar::RunOrThrowLogged(const std::string& program,
                                                               const std::vector<std::string>& arguments) const {
    auto result = Run(program, arguments, progress_);
    std::string line = "[exec] " + program + " " + DisplayArguments(arguments) +
                       " -> exit=" + std::to_string(result.ExitCode);
    std::string err = Support::Text::Trim(result.StdErr);
    if (!err.empty()) line += " stderr=" + err;
    Report(line);
    if (result.ExitCode != 0)
        throw std::runtime_error("Command failed (" + std::to_string(result.ExitCode) + "): " + program + " " +
                                 DisplayArguments(arguments) + " -> " + result.StdErr);
    return result;
}

void ServiceRegistrar::Restart(const std::string& unit) const {
    Report("[host] restart: " + unit);
    RunOrThrow(Shell, ShellArguments("systemctl restart " + ShellQuote(unit)), progress_);
}

void ServiceRegistrar::Stop(const std::string& unit) const {
    Report("[host] stop: " + unit);
    RunOrThrow(Shell, ShellArguments("systemctl stop " + ShellQuote(unit)), progress_);
}

void ServiceRegistrar::Start(const std::string& unit) const {
    Report("[host] start: " + unit);
    RunOrThrow(Shell, ShellArguments("systemctl start " + ShellQuote(unit)), progress_);
}

bool ServiceRegistrar::AnyActive(const std::vector<std::string>& units) {
    if (units.empty()) return false;
    std::string line = "systemctl is-active --quiet";
    for (const auto& unit : units) line += " " + ShellQuote(unit);
    try {
        return Run(Shell, ShellArguments(line), {}, ActiveQueryTimeout).ExitCode == 0;
    } catch (const Support::RunInterrupted&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

std::string ServiceRegistrar::BuildUnitText(const ServiceSpec& spec, const std::string& execStart) {
    CheckUnitValues(spec);
    if (HasControlCharacter(execStart))
        throw std::invalid_argument("The service's ExecStart holds a control character; a unit file cannot carry it.");
    std::string t;
    auto line = [&](const std::string& text) { t += text + "\n"; };
    line("[Unit]");
    line("Description=" + EscapeSpecifiers(spec.Description));
    line("After=network.target");
    line("StartLimitIntervalSec=300");
    line("StartLimitBurst=30");
    line("");
    line("[Service]");
    line("Type=simple");
    if (!IsBlank(spec.User)) line("User=" + EscapeSpecifiers(spec.User));
    if (!IsBlank(spec.WorkingDirectory)) line("WorkingDirectory=" + EscapeSpecifiers(spec.WorkingDirectory));
    // systemd expands no variables in Environment=, so only "%" is doubled.
    if (!IsBlank(spec.Environment)) line("Environment=" + EscapeSpecifiers(spec.Environment));
    line("Environment=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    line("ExecStart=" + ReplaceAll(EscapeSpecifiers(execStart), "$", "$$"));
    line("KillMode=control-group");
    line("KillSignal=SIGTERM");
    line("FinalKillSignal=SIGKILL");
    line("TimeoutStopSec=" + std::to_string(spec.StopTimeoutSeconds));
    line("TimeoutStartSec=" + std::to_string(spec.StartTimeoutSeconds));
    // Memory values take no specifiers ("50%" is a share of the host's memory).
    if (!IsBlank(spec.MemoryHigh)) line("MemoryHigh=" + Trim(spec.MemoryHigh));
    if (!IsBlank(spec.MemoryMax)) line("MemoryMax=" + Trim(spec.MemoryMax));
    line("Restart=on-failure");
    line("RestartSec=5");
    line("");
    line("[Install]");
    line("WantedBy=multi-user.target");
    return t;
}

std::string ServiceRegistrar::ResolveExecStart(const ServiceSpec& spec) const {
    const std::string& bin = spec.BinaryPath;
    const std::string by = HostLaunchCore::CurrentUserName();
    const std::string prefix = "[execstart] role=" + spec.Name + " shape=";
    std::error_code ec;
    auto dotnetDll = [&](const std::string& dll, const std::string& reason) {
        std::string host = HostLaunchCore::ResolveDotnetHost();
        if (IsBlank(host)) {
            Report(prefix + "dotnet-dll path=" + dll + " reason=" + reason + " host=<none> by=" + by +
                   " — DOTNET_ROOT, PATH and the well-known install directories were all searched and none holds a "
                   "dotnet host; the unit is NOT written");
            throw std::runtime_error(
                "Cannot build ExecStart for service '" + spec.Name + "': '" + dll +
                "' has to be launched through the shared .NET host (apphost " + reason +
                "), but no dotnet host could be resolved from DOTNET_ROOT, PATH or the well-known install "
                "directories while running as '" +
                by +
                "'. Writing the bare name 'dotnet' is refused on purpose: a systemd unit does not inherit the "
                "installer's PATH, so the failure would resurface as 203/EXEC at boot with no trace of this cause. "
                "Install the .NET runtime, or set DOTNET_ROOT, and re-run the install.");
        }
        Report(prefix + "dotnet-dll path=" + dll + " reason=" + reason + " host=" + host + " by=" + by);
        return ExecWord(host) + " " + ExecWord(dll);
    };

    if (Support::Text::EndsWith(Support::Text::ToLowerAscii(bin), ".dll")) return dotnetDll(bin, "explicit-dll");
    if (HostLaunchCore::IsExecutable(bin)) {
        Report(prefix + "apphost path=" + bin + " reason=executable by=" + by);
        return ExecWord(bin);
    }
    const bool present = fs::exists(bin, ec);
    const std::string dll = bin + ".dll";
    if (fs::is_regular_file(dll, ec)) return dotnetDll(dll, present ? "not-executable" : "missing");

    const std::string status = present ? "present but not executable" : "absent";
    Report(prefix + "none path=" + bin + " reason=no-runnable-shape by=" + by + " — apphost " + status +
           ", managed assembly '" + dll + "' absent");
    throw std::runtime_error("Cannot build ExecStart for service '" + spec.Name +
                             "': neither a runnable apphost nor a managed assembly was found. Probed '" + bin + "' (" +
                             status + ") and '" + dll + "' (absent), as '" + by +
                             "'. The unit is NOT written — a unit pointing at a non-startable path would fail "
                             "203/EXEC at every boot while this install reported success. Re-extract the framework "
                             "category that owns this host, then re-run the registration.");
}

void ServiceRegistrar::Install(const ServiceSpec& spec) const {
    if (IsBlank(spec.Name)) throw std::invalid_argument("Service name is required.");
    if (IsBlank(spec.BinaryPath)) throw std::invalid_argument("Binary path is required.");
    if (!Services::ServiceNameHelper::IsValidUnitName(spec.Name))
        throw std::invalid_argument("Service name '" + spec.Name + "' is not a unit name systemd accepts.");
    if (!IsBlank(spec.User))
        if (auto refusal = Linux::ServiceAccount::Refusal(spec.User))
            throw std::invalid_argument("Service account " + *refusal + ".");
    CheckUnitValues(spec);
    ExecWord(spec.BinaryPath);

    const bool hasUser = !IsBlank(spec.User);
    if (hasUser) {
        AccountPlan plan;
        plan.Report = [this](const std::string& line) { Report(line); };
        EnsureSystemUserExists(spec.User, plan);
        const std::string owner = "[owner] chown -R " + spec.User + ":" + spec.User + " → ";
        const Support::ProgressSink warn = [this](const std::string& line) { Report(line); };
        if (IsDirectory(spec.WorkingDirectory)) {
            Report(owner + spec.WorkingDirectory + " (service working dir)");
            ChownRecursive(spec.User, spec.WorkingDirectory, "", warn);
        }
        const std::string launcherDir = fs::path(spec.BinaryPath).parent_path().string();
        if (IsDirectory(launcherDir) &&
            StripTrailingSlashes(launcherDir) != StripTrailingSlashes(spec.WorkingDirectory)) {
            Report(owner + launcherDir + " (service binary dir)");
            ChownRecursive(spec.User, launcherDir, "", warn);
        }
    }

    const std::string exec = ResolveExecStart(spec);
    const std::string unitPath = UnitPath(spec.Name);
    const std::string stop = std::to_string(spec.StopTimeoutSeconds);
    const std::string start = std::to_string(spec.StartTimeoutSeconds);
    Report("[systemd] role=" + spec.Name + " TimeoutStopSec=" + stop +
           " MemoryHigh=" + (IsBlank(spec.MemoryHigh) ? "infinity" : spec.MemoryHigh) +
           " MemoryMax=" + (IsBlank(spec.MemoryMax) ? "infinity" : spec.MemoryMax) + " TimeoutStartSec=" + start +
           " KillMode=control-group KillSignal=SIGTERM FinalKillSignal=SIGKILL unit=" + unitPath +
           " writtenBy=" + HostLaunchCore::CurrentUserName());
    // A unit already there may be running the process of an earlier install:
    // it is restarted below, so that what runs is what this unit now says.
    std::error_code ec;
    const bool replacing = fs::is_regular_file(fs::symlink_status(unitPath, ec));
    Support::AtomicWriteOptions unitFile;
    unitFile.Mode = 0644;
    unitFile.Uid = 0;
    unitFile.Gid = 0;
    Support::WriteFileAtomic(unitPath, BuildUnitText(spec, exec), unitFile);

    if (hasUser) {
        auto polkit = Linux::OrvantisPolkitRule::Provision(spec.User);
        if (!polkit.Success)
            Report("[host] WARNING: could not provision polkit rule for service account '" + spec.User + "' (" +
                   polkit.FailureReason.value_or("") +
                   ") — service start/stop/restart from the management console will be denied by polkit until a "
                   "polkit rule or sudoers entry grants '" +
                   spec.User + "' org.freedesktop.systemd1.manage-units for Orvantis units. Add " +
                   std::string(HostPaths::PolkitRuleFile) + " manually to fix this.");
    }

    RunOrThrow(Shell, ShellArguments("systemctl daemon-reload"), progress_);
    if (!spec.AutoStart) {
        Report("[svc] registered " + spec.Name + " (unit=" + unitPath + ") — NOT started (AutoStart=false)");
        return;
    }
    Report("[svc] enable " + spec.Name + " (unit=" + unitPath + ")");
    RunOrThrow(Shell, ShellArguments("systemctl enable " + ShellQuote(spec.Name)), progress_);
    // "start" leaves an active unit's process as it is (old binaries, old
    // environment, old ports); "restart" replaces it, or starts the unit
    // when nothing runs.
    const std::string verb = replacing ? "restart" : "start";
    Report("[svc] " + verb + " " + spec.Name + " — exec=" + exec + " user=" + (hasUser ? spec.User : "(root)") +
           " workingDir=" + (IsBlank(spec.WorkingDirectory) ? "(none)" : spec.WorkingDirectory) +
           " stopBudget=" + stop + "s startBudget=" + start + "s");
    RunOrThrow(Shell, ShellArguments("systemctl " + verb + " " + ShellQuote(spec.Name)), progress_);
    Report(std::string("[svc] ") + (replacing ? "restarted " : "started ") + spec.Name);
}

bool ServiceRegistrar::ReplaceEnvironment(const std::string& unit, const std::string& environment) const {
    if (!Services::ServiceNameHelper::IsValidUnitName(unit))
        throw std::invalid_argument("Service name '" + unit + "' is not a unit name systemd accepts.");
    if (HasControlCharacter(environment))
        throw std::invalid_argument("The service's Environment holds a control character; a unit file cannot carry it.");
    const std::string unitPath = UnitPath(unit);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(unitPath, ec))) return false;
    const std::string pathLine = "Environment=PATH=";
    const std::string own = "Environment=" + EscapeSpecifiers(environment);
    const std::string unitText = Support::ReadFileNoFollow(unitPath);
    auto lines = Support::Text::Split(unitText, '\n');
    // Split gives an empty last piece after the final line feed.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("Environment=") && !line.starts_with(pathLine);
    });
    if (at != lines.end()) {
        *at = own;
    } else {
        // Before the PATH line, else first in the [Service] section.
        at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(pathLine); });
        if (at == lines.end()) {
            at = std::find(lines.begin(), lines.end(), "[Service]");
            if (at == lines.end()) throw std::runtime_error("The unit " + unitPath + " has no [Service] section.");
            ++at;
        }
        lines.insert(at, own);
    }
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    Support::AtomicWriteOptions unitFile;
    unitFile.Mode = 0644;
    unitFile.Uid = 0;
    unitFile.Gid = 0;
    Support::WriteFileAtomic(unitPath, text, unitFile);
    Report("[host] environment: " + unit);
    RunOrThrow(Shell, ShellArguments("systemctl daemon-reload"), progress_);
    return true;
}

void ServiceRegistrar::Delete(const std::string& unit) const {
    if (!Services::ServiceNameHelper::IsValidUnitName(unit))
        throw std::invalid_argument("Service name '" + unit + "' is not a unit name systemd accepts.");
    Report("[host] delete: " + unit);
    const std::string u = ShellQuote(unit);
    RunOrThrowLogged(Shell, ShellArguments("systemctl stop " + u + "; systemctl disable " + u + "; rm -f " +
                                           ShellQuote(UnitPath(unit)) + "; systemctl daemon-reload"));
}

std::optional<std::string> ServiceRegistrar::HomeWithoutAccount(const std::string& account) {
    if (IsBlank(account) || !Linux::ServiceAccount::IsValidPosixAccountName(account)) return std::nullopt;
    const auto remains = Linux::ServiceAccount::Inspect(account);
    if (remains.Entries() || !remains.Home) return std::nullopt;
    const std::string home = Linux::ServiceAccount::HomeOf(account);
    // The remedies first, the way through the home included: the failure
    // block keeps the message's start.
    return "Make the service account '" + account + "' yourself with home '" + home +
           "', move that home away, or choose another --service-user, then run setup again: that home exists "
           "without its account; setup uses an existing account as it is, and makes none over a home it did not "
           "make, nor removes anything there.";
}

std::string ServiceRegistrar::BegunElsewhereRefusal(const std::string& account, const std::string& who,
                                                    const std::string& why) {
    // What stands is said as that install's own rerun would say it.
    return "Run the install of " + who + " again with --force, or uninstall it, then run this install again: "
           "that install made the home " + Linux::ServiceAccount::HomeOf(account) + " of the service account '" +
           account + "' and did not finish the account (" + ReplaceAll(why, "this install", "that install") + ").";
}

namespace {
// The one "[warn]" line naming the files the home's handover left alone.
void ReportLeftAlone(const std::string& account, const std::vector<std::string>& leftAlone,
                     const std::function<void(const std::string&)>& report) {
    if (leftAlone.empty()) return;
    report("[warn] [svc-account] not handed over to '" + account + "' with its home: " +
           Support::Text::Join(leftAlone, ", ") +
           " (someone else's, or on another file system mounted there); their owners stay.");
}

// Whether what a "[warn]" line says (key) is said for the first time in
// this run: the account is looked at once for each unit, and what is wrong
// with it is said once.
bool FirstTime(const std::string& key) {
    static std::mutex gate;
    static std::set<std::string> given;
    std::lock_guard lock(gate);
    return given.insert(key).second;
}

// Fills the home that the install of whose recorded (user id, home and the
// home's mark) made while the account is that one and the home is still as
// BeginHome left it; false when that is not so. Throws when the fill fails.
bool FillRecordedHome(const std::string& account, const Linux::ServiceAccount::Identity& recorded,
                        const std::string& whose, const std::function<void(const std::string&)>& report,
                        const std::function<void()>& copied = {}) {
    using Linux::ServiceAccount;
    if (!recorded.Uid || !recorded.HomeDevice || !recorded.HomeInode) return false;
    const ServiceAccount::HomeMark mark{*recorded.HomeDevice, *recorded.HomeInode, recorded.HomeBirth};
    const auto ids = ServiceAccount::Ids(account);
    if (!ids || ids->first != *recorded.Uid || ServiceAccount::NotAsRecorded(account, recorded) ||
        !ServiceAccount::HomeAsBegun(account, mark))
        return false;
    std::string problems;
    std::vector<std::string> leftAlone;
    ServiceAccount::FinishHome(account, mark, ids->first, ids->second, problems, &leftAlone, copied);
    ReportLeftAlone(account, leftAlone, report);
    if (!problems.empty())
        throw std::runtime_error("Failed to finish the home of the system user '" + account + "' that " + whose +
                                 " began: " + problems);
    report("[svc-account] finished the home " + ServiceAccount::HomeOf(account) + " of '" + account + "' that " +
           whose + " made and did not fill: it is the account's now.");
    return true;
}

// The home of the account this install made, filled and handed over by a
// run cut before it set the home's mode: the mode is set now, while the home
// holds no more than setup's copy of the skeleton. A home that holds more
// (used since, or a skeleton changed since) keeps the mode it has, which may
// be the operator's choice: one "[warn]" line names it and the command that
// gives it the mode the install gives a home.
void FinishCutHandover(const std::string& account, const Linux::ServiceAccount::Identity& recorded,
                       const std::function<void(const std::string&)>& report) {
    using Linux::ServiceAccount;
    if (!recorded.Uid || !recorded.HomeDevice || !recorded.HomeInode) return;
    const auto ids = ServiceAccount::Ids(account);
    if (!ids || ids->first != *recorded.Uid || ServiceAccount::NotAsRecorded(account, recorded)) return;
    const ServiceAccount::HomeMark mark{*recorded.HomeDevice, *recorded.HomeInode, recorded.HomeBirth};
    const std::string home = ServiceAccount::HomeOf(account);
    const auto found = ServiceAccount::JudgeCutAdd(account, recorded, true);
    if (found.What == ServiceAccount::Finding::Whole) {
        if (ServiceAccount::FinishCutHandover(account, mark, ids->first))
            report("[svc-account] the home " + home + " of '" + account +
                   "' was handed over by an interrupted run of this install before its mode was set: set now.");
        return;
    }
    const auto mode = found.What == ServiceAccount::Finding::Other
                          ? ServiceAccount::CutHandoverMode(account, mark, ids->first)
                          : std::nullopt;
    if (!mode || !FirstTime(account + " home mode")) return;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*mode));
    report("[warn] [svc-account] the home " + home + " of '" + account + "' keeps mode 0700, not the " + octal +
           " setup gives a home: a run of this install may have been cut after it handed the home over, and " +
           ReplaceAll(found.Why, "its home " + home, "it") +
           ", so its mode is left as it is. To give it that mode, run as root: " +
           Support::ShownCommand("/bin/sh", {"-c", "chmod " + std::string(octal) + " " + Support::ShellQuote(home)}));
}

// The home of the account this install made, whose fill no run recorded as
// done and which is no longer as the install made it: someone else finished
// it. What it holds beyond setup's copy of the skeleton makes the account
// the operator's, as after a cut useradd; else it stays the install's.
void JudgeHomeFinishedByOthers(const std::string& account, const ServiceRegistrar::AccountPlan& plan,
                               const std::function<void(const std::string&)>& report) {
    using Linux::ServiceAccount;
    const auto found = ServiceAccount::JudgeFinishedHome(account, plan.Recorded);
    if (!found) return;
    const std::string home = ServiceAccount::HomeOf(account);
    const std::string finished = "[warn] [svc-account] the home " + home + " of '" + account +
                                 "' was finished outside setup after a run of this install left it unfilled";
    if (found->What == ServiceAccount::Finding::Other) {
        if (plan.UsedAsFound) plan.UsedAsFound();
        report(finished + " (" + found->Why + "): the account is used as it is, and no uninstall takes it back.");
        return;
    }
    if (!ServiceAccount::HomeIdentity(home, *plan.Recorded.Uid)) {
        if (FirstTime(account + " home")) report(finished + ", and is not the account's: it is left as it is.");
        return;
    }
    if (plan.HomeFilled) plan.HomeFilled();
    report(finished + ", holding no more than setup's copy of the skeleton writes: the account stays the "
                      "install's.");
}
}  // namespace

bool ServiceRegistrar::EnsureSystemUserExists(const std::string& account) {
    return EnsureSystemUserExists(account, AccountPlan());
}

bool ServiceRegistrar::EnsureSystemUserExists(const std::string& account, const AccountPlan& plan) {
    if (IsBlank(account)) return false;
    if (!Linux::ServiceAccount::IsValidPosixAccountName(account))
        throw std::invalid_argument("Service account " + *Linux::ServiceAccount::Refusal(account) + ".");
    auto report = [&](const std::string& line) {
        if (plan.Report) plan.Report(line);
    };
    using Linux::ServiceAccount;
    if (plan.RemainsAreOwn && plan.Recorded.Uid && !plan.Recorded.HomeDevice && !plan.Recorded.HomeInode &&
        !ServiceAccount::Inspect(account).Entries() && ServiceAccount::DropUnmarkedBegunHome(account))
        report("[svc-account] took away the empty home " + ServiceAccount::HomeOf(account) +
               " an interrupted run of this install began for '" + account + "'; it is made again.");
    if (plan.RemainsAreOwn && ServiceAccount::Inspect(account).Any()) {
        const auto found = ServiceAccount::JudgeCutAdd(account, plan.Recorded);
        if (found.What == ServiceAccount::Finding::Whole) {
            // The useradd ended and the run was cut before it could record
            // so, perhaps before the home it made was filled: recorded now,
            // before the home is filled.
            std::string problems;
            std::vector<std::string> leftAlone;
            const auto ids = ServiceAccount::Ids(account);
            const ServiceAccount::HomeMark mark{*plan.Recorded.HomeDevice, *plan.Recorded.HomeInode,
                                                plan.Recorded.HomeBirth};
            if (plan.AfterUserAdd)
                plan.AfterUserAdd({.Uid = ids->first,
                                   .Gid = ids->second,
                                   .Home = ServiceAccount::HomeOf(account),
                                   .HomeDevice = mark.Device,
                                   .HomeInode = mark.Inode,
                                   .HomeBirth = mark.Birth});
            // Its content was judged setup's copy: a home the account has
            // already is recorded as filled too.
            bool filled = false;
            ServiceAccount::FinishHome(account, mark, ids->first, ids->second, problems, &leftAlone, [&] {
                if (plan.HomeFilled) plan.HomeFilled();
                filled = true;
            });
            ReportLeftAlone(account, leftAlone, report);
            if (!problems.empty())
                throw std::runtime_error("Failed to finish the system user '" + account +
                                         "' that an interrupted run began: " + problems);
            if (!filled && plan.HomeFilled) plan.HomeFilled();
            report("[svc-account] '" + account + "' is whole with the user id and home this install's interrupted "
                   "useradd gave it: it is that useradd's, and kept as the install's own.");
            return true;
        }
        if (found.What == ServiceAccount::Finding::Other) {
            if (plan.UsedAsFound) plan.UsedAsFound();
            report("[warn] [svc-account] '" + account + "' is not what this install's interrupted useradd left (" +
                   found.Why + "): it is used as it is, and no uninstall takes it back.");
        } else {
            // Left by a "useradd" of this instance's install that a cut
            // stopped: what is there goes, and the account is made again whole.
            const auto before = ServiceAccount::Inspect(account);
            std::string problems;
            // The home goes only as the directory recorded as made (a home
            // that was not would have made the finding Other).
            std::optional<ServiceAccount::HomeProof> proof;
            if (plan.Recorded.HomeDevice && plan.Recorded.HomeInode)
                proof = ServiceAccount::HomeProof{.Owner = plan.Recorded.Uid.value_or(0),
                                                  .OrRoot = true,
                                                  .Device = plan.Recorded.HomeDevice,
                                                  .Inode = plan.Recorded.HomeInode,
                                                  .Birth = plan.Recorded.HomeBirth};
            const auto left = ServiceAccount::RemoveRemains(account, problems, proof);
            if (left.Any())
                throw std::runtime_error("Failed to finish the system user '" + account +
                                         "' that an interrupted run began: its " + left.Describe() +
                                         " could not be taken away (" + problems + ")");
            report("[svc-account] took away what an interrupted useradd of this install left of '" + account +
                   "': its " + before.Describe() + (before.Home ? " (" + ServiceAccount::HomeOf(account) + ")" : "") +
                   "; it is made again whole.");
        }
    }
    // The install made the account and its home's fill was cut or failed.
    if (plan.FinishRecordedHome) {
        if (FillRecordedHome(account, plan.Recorded, "an interrupted run of this install", report, plan.HomeFilled))
            ;
        else if (plan.HomeFillUnrecorded)
            JudgeHomeFinishedByOthers(account, plan, report);
        else if (plan.HomeFillRecorded)
            FinishCutHandover(account, plan.Recorded, report);
    }
    const auto elsewhere = [&]() -> std::optional<AccountPlan::BegunElsewhere> {
        return plan.FindBegunElsewhere ? plan.FindBegunElsewhere() : std::nullopt;
    };
    if (Run(Shell, ShellArguments("getent passwd " + ShellQuote(account)), {}).ExitCode == 0) {
        if (Linux::ServiceAccount::IsSuperuserAccount(account))
            throw std::invalid_argument("Service account " + *Linux::ServiceAccount::Refusal(account) + ".");
        // An account this install did not make, or one others use, that
        // lacks a part: only what is missing is added; nothing of it is
        // removed or changed. Nothing of this is recorded for the uninstall:
        // the parts are the account's, and only an account this install made
        // is ever taken back.
        const auto done = Linux::ServiceAccount::AddMissingParts(account, [&](const std::string& home) {
            report("[svc-account] '" + account + "' has no home: making " + home +
                   " as useradd would; it is the account's, and no uninstall takes it back");
        });
        for (const auto& part : done.Added)
            report("[svc-account] '" + account + "' was not whole; finished: added its " + part);
        // A home another install of this host made and did not fill is
        // filled as that install's rerun would, once the account is whole;
        // else that install is named.
        std::optional<std::string> homeWarning;
        const auto ids = ServiceAccount::Ids(account);
        const auto other = ids && !ServiceAccount::HomeIdentity(ServiceAccount::HomeOf(account), ids->first)
                               ? elsewhere()
                               : std::nullopt;
        if (other) {
            const auto found = ServiceAccount::JudgeCutAdd(account, other->Recorded);
            if (found.What == ServiceAccount::Finding::Whole &&
                FillRecordedHome(account, other->Recorded, "the unfinished install of " + other->Who, report,
                                 other->HomeFilled))
                homeWarning = "";
            else
                homeWarning = "its home " + ServiceAccount::HomeOf(account) + " was made by the unfinished install "
                              "of " + other->Who + " and is left as it is (" +
                              (found.Why.empty() ? "the account is not whole"
                                                 : ReplaceAll(found.Why, "this install", "that install")) +
                              "): run that install again with --force, or uninstall it";
        }
        for (auto warning : done.Warnings) {
            // The home is named once, however it is said.
            const bool home = warning.starts_with("its home ");
            if (homeWarning && home) warning = *homeWarning;
            const std::string line = "[warn] [svc-account] '" + account + "': " + warning;
            if (!warning.empty() && FirstTime(home ? account + " home" : line)) report(line);
        }
        return false;
    }
    if (auto refusal = HomeWithoutAccount(account)) {
        // What an unfinished install of this host began and recorded: taken
        // away as its rerun would, when that is all there is.
        const auto other = elsewhere();
        if (!other) throw std::runtime_error(*refusal);
        const auto found = ServiceAccount::JudgeCutAdd(account, other->Recorded);
        if (found.What != ServiceAccount::Finding::Remains)
            throw std::runtime_error(BegunElsewhereRefusal(account, other->Who, found.Why));
        std::string problems;
        const auto left = ServiceAccount::RemoveRemains(
            account, problems,
            ServiceAccount::HomeProof{.Owner = other->Recorded.Uid.value_or(0),
                                      .OrRoot = true,
                                      .Device = other->Recorded.HomeDevice,
                                      .Inode = other->Recorded.HomeInode,
                                      .Birth = other->Recorded.HomeBirth});
        if (left.Any())
            throw std::runtime_error(BegunElsewhereRefusal(
                account, other->Who, "its " + left.Describe() + " could not be taken away: " + problems));
        report("[svc-account] took away the home " + ServiceAccount::HomeOf(account) + " that the unfinished install "
               "of " + other->Who + " made for '" + account + "' before its useradd ran; the account is made for "
               "this install.");
    }
    // The home is made here first and the user id chosen (as "useradd
    // --system" would choose it), both recorded before useradd runs, so that
    // what a cut left can be told from an account or home made by hand
    // afterwards: the home by its device, inode and birth time.
    const std::string failed = "Failed to create system user '" + account + "'";
    const std::string home = ServiceAccount::HomeOf(account);
    std::optional<uid_t> uid = ServiceAccount::FreeSystemUid();
    if (!uid) throw std::runtime_error(failed + ": no system user id is free.");
    // Recorded once before the home exists too: a run cut between making
    // the home and recording its mark leaves at most an empty home of
    // root's, which its rerun and its uninstall take back.
    if (plan.BeforeUserAdd) plan.BeforeUserAdd({.Uid = *uid, .Home = home});
    ServiceAccount::HomeMark mark;
    try {
        mark = ServiceAccount::BeginHome(account);
    } catch (const std::exception& e) {
        throw std::runtime_error(failed + ": " + e.what());
    }
    try {
        // A user id another account takes between its choice and useradd is
        // chosen again.
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) {
                const auto chosen = ServiceAccount::FreeSystemUid();
                if (!chosen || chosen == uid) throw std::runtime_error(failed + ": no system user id is free.");
                uid = chosen;
            }
            if (plan.BeforeUserAdd)
                plan.BeforeUserAdd({.Uid = *uid,
                                    .Home = home,
                                    .HomeDevice = mark.Device,
                                    .HomeInode = mark.Inode,
                                    .HomeBirth = mark.Birth});
            auto result = Run(Shell,
                              ShellArguments("useradd --system --uid " + std::to_string(*uid) + " --shell " +
                                             ShellQuote(std::string(HostPaths::NoLoginShell)) + " --home-dir " +
                                             ShellQuote(home) + " --no-create-home " + ShellQuote(account)),
                              {});
            if (result.ExitCode == 0) break;
            const auto taken = ServiceAccount::Inspect(account).Entries() ? std::nullopt : UidOwner(*uid);
            if (!taken || *taken == account || attempt >= 8)
                throw std::runtime_error(failed + " (" + std::to_string(result.ExitCode) + "): " +
                                         Trim(result.StdErr));
        }
    } catch (...) {
        // A useradd that made no entry made nothing of the account: the home
        // made for it goes again (one that made entries leaves a cut's
        // remains, which a rerun judges).
        if (!ServiceAccount::Inspect(account).Entries()) ServiceAccount::DropBegunHome(account, mark);
        throw;
    }
    std::string problems;
    std::vector<std::string> leftAlone;
    const auto ids = ServiceAccount::Ids(account);
    if (!ids) throw std::runtime_error(failed + ": useradd ended, but the account is not in the passwd database.");
    // The account is the install's from here on, whatever becomes of the
    // fill: recorded first.
    if (plan.AfterUserAdd)
        plan.AfterUserAdd({.Uid = ids->first,
                           .Gid = ids->second,
                           .Home = home,
                           .HomeDevice = mark.Device,
                           .HomeInode = mark.Inode,
                           .HomeBirth = mark.Birth});
    ServiceAccount::FinishHome(account, mark, ids->first, ids->second, problems, &leftAlone, plan.HomeFilled);
    ReportLeftAlone(account, leftAlone, report);
    if (!problems.empty()) throw std::runtime_error(failed + ": its home could not be made (" + problems + ")");
    return true;
}

std::vector<std::string> ServiceRegistrar::ChownRecursive(const std::string& account, const std::string& path,
                                                          const std::string& trustedRoot,
                                                          const Support::ProgressSink& warn) {
    if (Support::Text::IsBlank(account) || Support::Text::IsBlank(path)) return {};
    const std::string failed = "chown -R " + account + " '" + path + "' failed: ";
    const auto ids = Linux::ServiceAccount::Ids(account);
    if (!ids) throw std::runtime_error(failed + "no account '" + account + "' in the passwd database");
    std::vector<std::string> leftAlone, mountPoints;
    try {
        auto [held, rel] = Support::OpenBeneath(trustedRoot, path);
        leftAlone = held.HandOver(rel, ids->first, ids->second, &mountPoints);
    } catch (const std::exception& e) {
        throw std::runtime_error(failed + e.what());
    }
    // A run hands a tree over more than once: each path is named once.
    static std::mutex gate;
    static std::set<std::string> named;
    const auto once = [&](const std::string& path) {
        std::lock_guard lock(gate);
        return warn && named.insert(path).second;
    };
    for (const auto& file : leftAlone)
        if (once(file))
            Support::Report(warn, "[warn] '" + file + "' was not handed over to '" + account +
                                      "': it is neither the account's nor made by this install, or another name "
                                      "links it (someone else's file linked into the account's tree); its owner "
                                      "stays.");
    for (const auto& mount : mountPoints)
        if (once(mount))
            Support::Report(warn, "[warn] '" + mount + "' is a mount point: it was left with everything on it and "
                                      "their owners, and nothing there was handed over to '" + account +
                                      "' (nothing this install makes lies on it).");
    return leftAlone;
}

}  // namespace Setup::Platform
