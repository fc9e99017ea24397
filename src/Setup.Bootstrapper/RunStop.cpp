/*
 * Gives a stopped run its output and exit code. `GiveStop` writes the ERROR log line, the result
 * record, the failure block, the end of a planned install's log and the INFO note, in the order
 * the stop's flags choose. The `InPlaceOf` overloads put the run's interrupted stop in place of
 * what a phase reported, keeping that report as the note. `CommandCutShort` finds the command a
 * signal cut short.
 */
#include "Setup.Bootstrapper/RunStop.h"

#include <mutex>

#include "Setup.Bootstrapper/InstallRun.h"
#include "Setup.Bootstrapper/Program.h"
#include "Setup.Core/Logging/Logger.h"
#include "Support/Error.h"
#include "Support/Process.h"

namespace Setup::Bootstrapper {

int GiveStop(const RunStop& stop, bool json, const std::string& correlationId, bool* given) {
    // Refused with nothing written yet gives 2; for example, Refused, Written false and Exit 1
    // give 2, while Refused with Written true gives 1.
    const int exit = stop.Refused && !stop.Written ? 2 : stop.Exit;
    if (stop.LogFirst && !stop.Log.empty()) Program::LogStop(stop.Log);
    std::optional<bool> isMain = stop.IsMain;
    std::optional<ResultPortsRecord> ports;
    std::optional<std::string> failureCode = stop.FailureCode, mainUrl, federation;
    std::string installLog;
    // A planned install's fields replace the stop's own, read under its `Gate`. Its failure code
    // is then always the stop's `Code`.
    if (stop.Planned) {
        std::lock_guard lock(stop.Planned->Gate);
        isMain = stop.Planned->IsMain;
        ports = stop.Planned->Ports;
        mainUrl = stop.Planned->MainUrl;
        federation = stop.Planned->FederationStatus;
        installLog = stop.Planned->LogPath;
        failureCode = stop.Code;
    }
    // `WriteResult` is called only for `RecordAndBlock`. The early return is taken only when it
    // wrote nothing, because the outcome was given already, and the stop is `Once`.
    if (stop.Shows == RunStop::Shown::RecordAndBlock &&
        !Program::WriteResult(json, correlationId, false, stop.Code, stop.Message, std::nullopt, std::nullopt, isMain,
                              ports, mainUrl, failureCode, federation) &&
        stop.Once) {
        if (given) *given = false;
        if (stop.LogAlways && !stop.LogFirst && !stop.Log.empty()) Program::LogStop(stop.Log);
        // With no `ExitIfGivenAlready`, the exit follows the signal: signal 15 gives 143.
        return stop.ExitIfGivenAlready.value_or(128 + Support::ReceivedTerminationSignal());
    }
    // Without `Once`, the block is written here even when the record was given before.
    if (stop.Shows != RunStop::Shown::Nothing) Program::WriteFatal(stop.Code, stop.Message, correlationId, json, installLog);
    // Ends the planned install's log with this stop's code and reason.
    if (stop.Planned) stop.Planned->CloseLog(stop.Code, stop.Message);
    // With `LogFirst`, the line was written at the start instead.
    if (!stop.LogFirst && !stop.Log.empty()) Program::LogStop(stop.Log);
    if (!stop.Note.empty()) Setup::Core::Logging::Logger::Info(stop.Note);
    if (given) *given = true;
    return exit;
}

std::string CommandCutShort(const std::exception& e) {
    std::string command;
    // The command is taken from a `RunInterrupted` in the chain of causes; it stays empty when
    // none is found.
    Support::AnyInChain(e, [&](const std::exception& cause) {
        const auto* cut = dynamic_cast<const Support::RunInterrupted*>(&cause);
        if (cut) command = cut->Command();
        return cut != nullptr;
    });
    return command;
}

RunStop InPlaceOf(RunStop interrupted, const RunStop& stopped) {
    // With an empty message, the interrupted stop is returned unchanged, with no note.
    if (!stopped.Message.empty())
        interrupted.Note = "The phase the signal stopped reported: " + stopped.Code + ": " + stopped.Message;
    return interrupted;
}

RunStop InPlaceOf(RunStop interrupted, const std::exception& stopped) {
    // A child cut short names itself in the interrupted stop already.
    if (!dynamic_cast<const Support::RunInterrupted*>(&stopped))
        interrupted.Note = "The step the signal stopped reported: " + Support::FullText(stopped);
    return interrupted;
}

}  // namespace Setup::Bootstrapper
