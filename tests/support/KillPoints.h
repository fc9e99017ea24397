#pragma once
// Runs of the built binary that are cut off part-way, as a power cut or a
// "kill -9" would: the binary runs inside the sandbox (the namespaces of
// Sandbox::Run), its standard output is read line by line as it comes, and
// right after the Nth JSON line the whole run (the binary and every process
// it started) gets SIGKILL. What the run left on disk is then what a host
// would hold after such a cut.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/HostSnapshot.h"
#include "support/Sandbox.h"

namespace TestSupport {

struct StreamedRun : RunResult {
    bool Killed = false;  // the run was cut off (by SIGKILL: ExitCode is then 137)
    int JsonLines = 0;    // JSON lines read before the run ended or was cut off
};

// Runs setup with args inside the sandbox. With killAfterJsonLines > 0 the
// run is killed right after that many JSON lines have been read (a run that
// ends first is not killed). onLine, when given, sees every line of standard
// output as it arrives (for example to bring a stand-in up at a given step).
// Returns once every process of the run is gone.
StreamedRun RunKilledAfter(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options,
                           int killAfterJsonLines,
                           const std::function<void(const std::string&)>& onLine = {});

// The same, killed right after the first line of standard output that
// killAfter accepts.
StreamedRun RunKilledAt(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options,
                        const std::function<bool(const std::string& line)>& killAfter);

// Runs setup with args inside the sandbox and cuts it once the file at
// markerHostPath exists (a held tool's "hanging-<point>", see
// tests/fakes/lib/hold.sh): SIGKILL kills the run with every process it
// started, as a power cut would; SIGTERM or SIGINT goes to the setup process
// alone, as an operator's kill or Ctrl-C would, and the run is read to its
// end. Killed says whether the marker was reached.
StreamedRun RunCutAtMarker(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options,
                           const std::string& markerHostPath, int signal);

// A sandbox whose setup copy is written through close-on-exec descriptors:
// for tests that make sandboxes while other threads run programs, where a
// descriptor inherited by such a program would keep the copy busy ("Text
// file busy") for as long as it runs.
std::unique_ptr<Sandbox> NewSandboxForConcurrentRuns();

// Replaces the sandbox's contents with a copy of another's: the host
// directories, the stand-ins' state and the binary with its logs. A state
// reached once (say, a finished install) can so be the start of many runs.
void CopySandboxState(const Sandbox& from, const Sandbox& to);

// What a run was given that differs from run to run and that it writes into
// the tree: its ports by option ("--app-port" -> 5005, ...; from PickPorts)
// and a secondary's --main-url (empty for a MAIN).
struct RunValues {
    std::map<std::string, int> Ports;
    std::string MainUrl;
};

// The text with every value that differs between two runs of the same
// install replaced by a placeholder: GUIDs, times, generated secrets, the
// MAIN's address, and the run's ports, by role, where the text names a port
// (see KillPoints.cpp for the list, the places and the reasons). Throws when
// the ports do not tell their roles apart.
std::string MaskPerRunValues(std::string text, const RunValues& run);

// What an install left on a host, to be compared with another install of
// the same options given other ports: the host record, the run's values and
// the units the service stand-in holds enabled and active.
struct InstallTree {
    const Sandbox* Box = nullptr;
    HostSnapshot Record;
    RunValues Run;
    std::set<std::string> UnitStates;
};
InstallTree RecordInstallTree(const Sandbox& sandbox, const std::vector<std::string>& installArgs);

// Succeeds when the two trees hold the same paths with the same type, mode,
// owner and link target, the same content in every file, and the same unit
// states; values that differ on every run are masked first (see
// KillPoints.cpp for the list and the reasons). What lies below the inside
// path leftOut (not that path itself), when given, is not compared.
::testing::AssertionResult SameInstallTree(const InstallTree& expected, const InstallTree& actual,
                                           const std::string& leftOut = "");

}  // namespace TestSupport
