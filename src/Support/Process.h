#pragma once
// The one way this program starts other programs. A child runs in its own
// process group; standard output and standard error are drained at the same
// time (so a child that fills both pipes never stalls), and at the time limit
// the whole group is killed with SIGKILL. A child gets only descriptors 0-2
// (and a descriptor passed on purpose); programs are looked up in the
// absolute entries of PATH only.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Support {

// One POSIX shell word: the value enclosed in single quotes, each single quote
// inside written as '\''. Every value put into a "/bin/sh -c" line goes
// through here.
std::string ShellQuote(std::string_view value);

// A command as the operator would type it: the line of a "/bin/sh -c" run
// without the shell around it, the program's own name otherwise, and a
// quoted word that needs no quotes (a unit or a path of plain characters)
// without them: "systemctl start Orvantis.A.ApplicationService".
std::string ShownCommand(const std::string& program, const std::vector<std::string>& arguments);

struct ProcessStartInfo {
    // A bare name is looked up in PATH (the PATH of Environment when it sets
    // one, else the caller's); a name with a '/' is used as it is.
    std::string Program;
    // The arguments after the program name (argv[1..]).
    std::vector<std::string> Arguments;
    // Written to the child's standard input, which is then closed. Without it
    // the child reads /dev/null, unless InheritStdin is set.
    std::optional<std::string> StdinText;
    bool InheritStdin = false;
    // The child's group becomes the terminal's foreground group while it runs
    // (when standard input is this process's controlling terminal), so it can
    // read the terminal and receives Ctrl-C itself.
    bool Foreground = false;
    // An open descriptor given to the child as descriptor 3 ("/dev/fd/3").
    int PassFd = -1;
    // Added to (or replacing entries of) the caller's environment.
    std::vector<std::pair<std::string, std::string>> Environment;
    // Empty: the caller's working directory.
    std::string WorkingDirectory;
    // No value: wait as long as it takes.
    std::optional<std::chrono::milliseconds> Timeout;
    // Called on the runner's thread for every complete line (without the line
    // end; a trailing CR is dropped) as it arrives, and for a last line
    // without a line end when the stream closes.
    std::function<void(const std::string&)> OnStdoutLine;
    std::function<void(const std::string&)> OnStderrLine;
    // Keep the whole output texts in the result.
    bool CaptureOutput = true;
};

struct ProcessResult {
    // False when the program could not be started; StartError says why and
    // nothing else is meaningful.
    bool Started = false;
    std::string StartError;
    // The time limit passed before the child had exited and closed both
    // streams; the process group was then killed.
    bool TimedOut = false;
    // The child itself was still running at the limit and was killed.
    bool Killed = false;
    // SIGINT, SIGTERM or SIGHUP reached this process while the child ran (it
    // was forwarded to the child's group), or before it could start.
    int InterruptSignal = 0;
    // Exit status, or 128 + n for a child ended by signal n; -1 when the
    // child could not be reaped after a kill.
    int ExitCode = -1;
    std::string StdOut;
    std::string StdErr;
    bool Succeeded() const { return Started && !TimedOut && ExitCode == 0; }
};

struct Process {
    static ProcessResult Run(const ProcessStartInfo& info);
    // "/bin/sh" "-c" commandLine, with the other settings of info (its
    // Program and Arguments are replaced).
    static ProcessResult RunShell(const std::string& commandLine, ProcessStartInfo info = {});
    // The full path a bare program name resolves to through the given PATH
    // text; empty when none is found.
    static std::string FindInPath(const std::string& program, const std::string& pathVariable);
};

// Catches SIGINT, SIGTERM and SIGHUP for the whole program: while children
// run (a child being started included: the signal waits until its group is
// known), the signal is forwarded to their process groups, recorded, and each
// Run returns once its child has gone (no new child starts afterwards). With
// no child running, the interrupt handler (when one is set) runs on a thread
// of its own and the program then ends with exit code 128 + the signal;
// without a handler the signal ends the program as it would have. After
// NoteTerminationSignalsOnly a signal does none of this.
void ForwardTerminationSignals();
// The termination signal received so far; 0 when none.
int ReceivedTerminationSignal();
// From now until the process exits a termination signal is only noted
// (ReceivedTerminationSignal): the run has given its outcome and exits with
// that outcome's code, whatever else it still does or tears down.
void NoteTerminationSignalsOnly();

// Thrown at a step boundary once a termination signal has arrived: the run
// stops there, before any later step, and ends with its interrupted record.
// A child the signal cut short names itself (command); the step it served
// is then not reported as failed for what the cut child answered.
class RunInterrupted : public std::runtime_error {
public:
    explicit RunInterrupted(int signal, std::string command = {});
    int Signal() const { return signal_; }
    // The command the signal cut short, as shown to the operator; empty at a
    // step boundary.
    const std::string& Command() const { return command_; }

private:
    int signal_;
    std::string command_;
};
// Throws RunInterrupted when a termination signal has arrived.
void ThrowIfInterrupted();
// Throws RunInterrupted when a termination signal reached the run of the
// command (forwarded to it, or keeping it from starting): naming the command
// when it ran, so that the caller never reads its end as an answer.
void ThrowIfCutShort(const ProcessResult& result, const std::string& program,
                     const std::vector<std::string>& arguments);

// What a run does when it is interrupted while no child runs: typically its
// failure record and log line. The handler returns true when it ended the
// run (the program then exits with 128 + the signal), false when the run had
// already given its outcome and ends by itself with that outcome's exit code.
// Set for the life of the object; the handler is never called after the
// object is gone.
class InterruptHandlerScope {
public:
    explicit InterruptHandlerScope(std::function<bool(int signal)> handler);
    ~InterruptHandlerScope();
    InterruptHandlerScope(const InterruptHandlerScope&) = delete;
    InterruptHandlerScope& operator=(const InterruptHandlerScope&) = delete;
};

}  // namespace Support
