#pragma once
// Runs of the built binary held by tests/preload/ExitHold.cpp: at their exit,
// or at the point SETUP_TEST_HOLD_AT names ("first-line", "after:<text>",
// "created:<text>[#<n>]"). The hold writes its marker, HoldMarker(sb), once
// the run is there.
#include <filesystem>
#include <string>

#include "TestPaths.h"
#include "support/Sandbox.h"

namespace TestSupport {

inline RunOptions HeldAt(const Sandbox& sb, RunOptions options, const std::string& point = {}) {
    const std::string hold = sb.Root() + "/hold";
    std::filesystem::create_directories(hold);
    options.Env["LD_PRELOAD"] = SETUP_TEST_EXIT_HOLD_LIBRARY;
    options.Env["SETUP_TEST_EXIT_HOLD"] = hold;
    if (!point.empty()) options.Env["SETUP_TEST_HOLD_AT"] = point;
    return options;
}

inline std::string HoldMarker(const Sandbox& sb) { return sb.Root() + "/hold/held"; }

}  // namespace TestSupport
