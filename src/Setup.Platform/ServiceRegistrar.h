#pragma once
// Registers and drives the systemd units of an instance. Every command goes
// through the runner below: "/bin/sh -c" with each inserted value quoted as
// one shell word, both output streams read line by line, and a time limit
// after which the whole process group is killed.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Support/Progress.h"

namespace Setup::Platform {

class ServiceRegistrar {
public:
    // Limit of every service-manager and account command.
    static constexpr std::chrono::seconds CommandTimeout{360};

    struct RunResult {
        std::string StdOut;
        std::string StdErr;
        int ExitCode = -1;
    };

    // What one host service's unit is made from. Blank texts count as absent.
    struct ServiceSpec {
        std::string Name;              // unit name without ".service"; required
        std::string DisplayName;       // carried, not written into the unit
        std::string Description;
        std::string BinaryPath;        // the launcher or its ".dll"; required
        std::string WorkingDirectory;
        std::string User;              // blank: the unit runs as root
        std::string Environment;       // written after "Environment=" as given
        bool AutoStart = true;
        int StopTimeoutSeconds = 90;
        int StartTimeoutSeconds = 90;
        std::string MemoryHigh;
        std::string MemoryMax;

        bool operator==(const ServiceSpec&) const = default;
        // "ServiceSpec { Name = ..., DisplayName = ..., ... }", members in order.
        std::string ToString() const;
    };

    explicit ServiceRegistrar(Support::ProgressSink progress = {}) : progress_(std::move(progress)) {}

    // Creates the account and gives it the service's directories (with a
    // User), resolves the ExecStart command, writes the unit file (root,
    // 0644), provisions the polkit rule for the account, reloads systemd and,
    // with AutoStart, enables and starts the unit: "systemctl start" for a
    // unit file this call made, "systemctl restart" over one that was there
    // (a running process of the unit is replaced by one of the new unit, as
    // "start" would leave it running). Throws std::invalid_argument
    // for a spec that cannot make a unit (nothing is touched then) and
    // std::runtime_error for a failed step (what was done stays).
    void Install(const ServiceSpec& spec) const;

    // Replaces the unit's own "Environment=" line (not the PATH line; added
    // before it when the unit has none) with the value, written as Install
    // writes it, and reloads systemd. False when no unit file of that name
    // exists; throws when it cannot be rewritten or reloaded.
    bool ReplaceEnvironment(const std::string& unit, const std::string& environment) const;

    // "[host] delete: " + unit, then stop, disable, removal of the unit file
    // and a reload in one command line whose code is the reload's. Throws
    // std::invalid_argument for a name systemd would not accept.
    void Delete(const std::string& unit) const;

    // How EnsureSystemUserExists treats what it finds of an account.
    struct AccountPlan {
        // An install of this instance recorded that it began "useradd" for the
        // account (with the user id and home in Recorded) and not that it
        // ended, and no other installation uses the account: what a cut of
        // that useradd left (ServiceAccount::JudgeCutAdd) is taken away and
        // made again, each removal reported; the account whole with the
        // recorded user id and home is that useradd's and is kept; anything
        // else is used as it is, with one "[warn]" line saying why.
        bool RemainsAreOwn = false;
        Linux::ServiceAccount::Identity Recorded;
        // Called just before "useradd" runs (again, when the user id chosen
        // was taken meanwhile) with the user id it is given, the home and
        // the mark of the home directory made for it, to record that it is
        // about to; when it throws, the home made is taken away again.
        std::function<void(const Linux::ServiceAccount::Identity& identity)> BeforeUserAdd;
        // Takes the progress lines of the parts added to an existing account
        // and of what a repair took away.
        std::function<void(const std::string&)> Report;
        // Called when what a cut useradd of the install's was judged to have
        // left is not that (an account made or finished by hand, a home
        // holding what the install did not put there), just before it is
        // used as it is, to record that no install or uninstall takes it
        // back; when it throws, the run stops there.
        std::function<void()> UsedAsFound;
        // Called once the account is the install's own and before its home
        // is filled (its useradd ended, or what a cut one left was found
        // whole) with who it is: user id, group id, home and the home's
        // mark. It records that the install made the account, so that a
        // fill that is cut or fails leaves an account the uninstall takes
        // back and a rerun finishes; when it throws, the run stops there
        // with the home unfilled.
        std::function<void(const Linux::ServiceAccount::Identity& identity)> AfterUserAdd;
        // The install recorded making the account (Recorded says who it
        // is): while the account is that one and its home still the
        // directory recorded as BeginHome left it (its fill cut or failed),
        // the home is filled.
        bool FinishRecordedHome = false;
        // With FinishRecordedHome: no run of the install recorded the fill of
        // that home as done. A home no longer as BeginHome left it was then
        // finished by someone else and is judged by what it holds
        // (ServiceAccount::JudgeFinishedHome), in one "[warn]" line: holding
        // more than setup's copy of the skeleton writes, the account is used
        // as it is (UsedAsFound); else it stays the install's (HomeFilled).
        bool HomeFillUnrecorded = false;
        // With FinishRecordedHome: a run of the install recorded the copy
        // into that home as whole. A home the account owns with the mode the
        // install began it with, holding no more than setup's copy of the
        // skeleton, was handed over by a run cut before it set the login
        // defaults' mode, which is set now (ServiceAccount::FinishCutHandover);
        // one holding more keeps its mode, and a "[warn]" line names the
        // command that would set it.
        bool HomeFillRecorded = false;
        // Called once the home of the account the install made is filled (by
        // this run: once the copy is whole and before it is handed over, so
        // that a home handed over is never one whose fill is unrecorded; or
        // found finished with no more than setup's fill writes) to record so;
        // when it throws, the run stops there, the home still root's and
        // closed.
        std::function<void()> HomeFilled;
        // Another install of this host that made the home at the account's
        // place and did not finish the account (its useradd, or the fill of
        // its home): what it recorded of the account, and its name for
        // messages ("instance 'A' in /opt/a"). Such a home is finished, or
        // taken away, as a rerun of that install would (see
        // EnsureSystemUserExists); none when there is no such install.
        // HomeFilled records in that install's manifest that the fill of the
        // home it made is done, as its own run's would (see HomeFilled
        // above): a home setup filled, in whichever root's run, is never
        // judged one finished by hand.
        struct BegunElsewhere {
            Linux::ServiceAccount::Identity Recorded;
            std::string Who;
            std::function<void()> HomeFilled;
        };
        std::function<std::optional<BegunElsewhere>()> FindBegunElsewhere;
    };

    // Creates the system account (no login shell, home under /var/lib, the
    // highest free system user id, chosen again when another account takes
    // it before useradd runs) when "getent passwd" does not know it; nothing
    // for a blank name. The home is made before useradd runs
    // (ServiceAccount::BeginHome) and filled once it ended and
    // plan.AfterUserAdd recorded the account. An account that exists is used
    // as it is, given only the parts it lacks (see
    // ServiceAccount::AddMissingParts; each reported through plan.Report);
    // a home there that another install of this host began
    // (plan.FindBegunElsewhere) is filled when that install's account is
    // whole, as that install's rerun would. Throws std::invalid_argument for
    // a name that is not an unprivileged account name, std::runtime_error
    // when the account cannot be created, or when its home stands with no
    // account (HomeWithoutAccount: nothing is made over it; the empty home
    // an unfinished install of this host began and recorded is taken away
    // as its rerun would, any other it began names that install). A "[warn]"
    // line is given once a run. Returns whether the account is the one this
    // run's "useradd" made (or, see AccountPlan, a cut earlier one made
    // whole).
    static bool EnsureSystemUserExists(const std::string& account, const AccountPlan& plan);
    static bool EnsureSystemUserExists(const std::string& account);

    // The refusal of an account name whose home stands while the account has
    // no entry (and nothing recorded says an install of this instance made
    // that home): none when the name is blank or that is not so.
    static std::optional<std::string> HomeWithoutAccount(const std::string& account);
    // The refusal of an account whose home the unfinished install who (see
    // AccountPlan::BegunElsewhere) made and this install cannot finish for
    // it: names that install and what to do; why says what stands.
    static std::string BegunElsewhereRefusal(const std::string& account, const std::string& who,
                                             const std::string& why);

    // The unit file text of a spec with its resolved ExecStart value. Values
    // are written as given apart from systemd's specifier and variable
    // escapes ("%" as "%%"; "$" as "$$" in ExecStart). Throws
    // std::invalid_argument when a value holds a control character.
    static std::string BuildUnitText(const ServiceSpec& spec, const std::string& execStart);

    // The ExecStart value of the service: the launcher itself, or the dotnet host
    // with the ".dll". Reports one "[execstart] " line; throws
    // std::runtime_error when no shape can start the service.
    std::string ResolveExecStart(const ServiceSpec& spec) const;

    // "/etc/systemd/system/" + name + ".service".
    static std::string UnitPath(const std::string& name);

    // "[host] restart: " + unit, then "systemctl restart <unit>"; throws when
    // the command fails.
    void Restart(const std::string& unit) const;
    // "[host] stop: " + unit, then "systemctl stop <unit>" (which returns
    // once the unit's processes are gone); throws when the command fails.
    void Stop(const std::string& unit) const;
    // "[host] start: " + unit, then "systemctl start <unit>"; throws when the
    // command fails.
    void Start(const std::string& unit) const;
    // Whether "systemctl is-active" finds at least one of the units active;
    // false for none, and when the query cannot be run or outlasts its limit.
    static bool AnyActive(const std::vector<std::string>& units);
    // Limit of that query.
    static constexpr std::chrono::seconds ActiveQueryTimeout{10};

    // Gives the directory path and everything below it to account:account
    // by a descriptor walk from trustedRoot (the install root path lies in;
    // blank: path's own parent directory), following no link below it (see
    // Support::HandOverTreeAt). Nothing when account or path is blank; throws
    // std::runtime_error naming the path when it cannot. Returns the files
    // left alone as someone else's (Support::IsForeignFile); each gets one
    // "[warn] " line on warn, the first time this process leaves it alone,
    // and so does each mount point the walk left with everything on it.
    static std::vector<std::string> ChownRecursive(const std::string& account, const std::string& path,
                                                   const std::string& trustedRoot = "",
                                                   const Support::ProgressSink& warn = {});

    // The shell form of a command: program "/bin/sh", arguments "-c" and line.
    static std::vector<std::string> ShellArguments(const std::string& commandLine) { return {"-c", commandLine}; }
    // The arguments as messages show them: "-c" + blank + the line in double
    // quotes for the shell form, else the arguments joined with blanks.
    static std::string DisplayArguments(const std::vector<std::string>& arguments);

    // Runs the program (standard input left alone), collecting each output
    // line followed by LF. Throws std::runtime_error "Failed to start " +
    // program + "." when it cannot start. On time-out the tree is killed, the
    // "[timeout] " line is appended to the standard-error text and the exit
    // code is -1 unless the process had already exited.
    static RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
                         const Support::ProgressSink& progress, std::chrono::milliseconds timeout = CommandTimeout);
    // Run; a non-zero exit throws "Command failed (" + code + "): " + program +
    // " " + arguments + " -> " + standard error.
    static RunResult RunOrThrow(const std::string& program, const std::vector<std::string>& arguments,
                                const Support::ProgressSink& progress,
                                std::chrono::milliseconds timeout = CommandTimeout);
    // RunOrThrow with this registrar's sink, reporting an "[exec] " line.
    RunResult RunOrThrowLogged(const std::string& program, const std::vector<std::string>& arguments) const;

private:
    void Report(const std::string& line) const {
        if (progress_) progress_(line);
    }
    Support::ProgressSink progress_;
};

}  // namespace Setup::Platform
