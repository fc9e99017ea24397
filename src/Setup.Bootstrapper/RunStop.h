#pragma once
// How a command's run stops short of its end: one value each stop fills, and
// one function that gives it.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Setup.Bootstrapper/Records.h"
#include "Support/Process.h"

namespace Setup::Bootstrapper {

struct InstallEnd;

struct RunStop {
    // The result code and the reason, as the record and the failure block
    // give them.
    std::string Code;
    std::string Message;
    // The record's fields.
    std::optional<std::string> FailureCode;
    std::optional<bool> IsMain;
    // An install stopped once its inputs were resolved: the record's fields
    // are the planned install's, the failure block names its install log
    // and the log ends with the outcome (failure code: Code).
    std::shared_ptr<InstallEnd> Planned;

    // What the run shows of it: the result record and the failure block, the
    // block alone (the operator's own answer ended the run), or nothing.
    enum class Shown { RecordAndBlock, BlockOnly, Nothing };
    Shown Shows = Shown::RecordAndBlock;

    // An input or a state the run will not act on: exit 2 while the run has
    // written nothing yet; otherwise, and for every other stop, Exit.
    bool Refused = false;
    bool Written = false;
    int Exit = 1;

    // The outcome is given at most once: when it was given already (the
    // interrupt handler's thread ended the run meanwhile), nothing more is
    // written and the run exits with ExitIfGivenAlready, or as the signal
    // says. Without Once the stop is written whatever was given before.
    bool Once = false;
    std::optional<int> ExitIfGivenAlready;
    // The stop reports a termination signal (the command's interrupted
    // outcome).
    bool Interruption = false;

    // The daily log: Log at level ERROR (after what is shown, or first), then
    // Note at level INFO. LogAlways writes Log even when the outcome was
    // given already.
    std::string Log;
    std::string Note;
    bool LogFirst = false;
    bool LogAlways = false;
};

// Gives the stop and returns the run's exit code; given, when not null, is
// set to whether this stop was the run's outcome.
int GiveStop(const RunStop& stop, bool json, const std::string& correlationId, bool* given = nullptr);

// The command a termination signal cut short, wherever in the chain of
// causes a step wrapped it (Support::RunInterrupted); empty when none.
std::string CommandCutShort(const std::exception& e);

// The run's interrupted stop (run.Interrupted) in place of what a phase made
// of the signal: the stop the phase threw (its reason kept in the daily
// log), or the exception it let through (a child the signal cut short, a
// step boundary).
RunStop InPlaceOf(RunStop interrupted, const RunStop& stopped);
RunStop InPlaceOf(RunStop interrupted, const std::exception& stopped);

// The interrupt handler's end of a run: gives its interrupted stop, and
// returns whether that was the run's outcome.
template <class Run>
bool GiveInterrupted(Run& run, int sig) {
    bool given = false;
    run.Give(run.Interrupted(sig, {}), &given);
    return given;
}

// Gives a stop of the run (run.Give); once a termination signal has
// arrived, the run's interrupted stop in its place.
template <class Run>
int GiveOrInterrupted(Run& run, const RunStop& stop) {
    const int sig = Support::ReceivedTerminationSignal();
    if (!sig || stop.Interruption) return run.Give(stop);
    return run.Give(InPlaceOf(run.Interrupted(sig, {}), stop));
}

// Runs a command's phases and gives the stop one of them throws (run.Give);
// the run's locks go (run.Release) once the phases end, whichever way. Once
// a termination signal has arrived, whatever ends the phases is the
// interruption (run.Interrupted): a signal forwarded to a child, or taken
// while one starts, never reaches the interrupt handler, and the phase that
// ran the child reads its end as a failure of its own.
template <class Run, class Phases>
int RunPhases(Run& run, const Phases& phases) {
    struct LetGo {
        Run& run;
        ~LetGo() { run.Release(); }
    } letGo{run};
    try {
        return phases();
    } catch (const RunStop& stop) {
        return GiveOrInterrupted(run, stop);
    } catch (const std::exception& e) {
        const int sig = Support::ReceivedTerminationSignal();
        if (!sig) throw;
        return run.Give(InPlaceOf(run.Interrupted(sig, CommandCutShort(e)), e));
    }
}

}  // namespace Setup::Bootstrapper
