#pragma once
// The control files of the stand-ins in tests/fakes, for tests that hold a
// run at a chosen step (see the "hang-<verb>" control of tests/fakes/systemctl).
#include <filesystem>
#include <fstream>
#include <string>

#include "support/Markers.h"
#include "support/Sandbox.h"

namespace TestSupport {

// A control file of a stand-in of the sandbox (systemctl unless named).
inline std::string Control(const Sandbox& sb, const std::string& name, const std::string& tool = "systemctl") {
    return sb.FakeStateDir() + "/" + tool + "/" + name;
}

inline void Touch(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "";
}

}  // namespace TestSupport
