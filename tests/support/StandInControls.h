#pragma once
// The control files of the stand-ins in tests/fakes, for tests that hold a
// run at a chosen step (see the "hang-<verb>" control of tests/fakes/systemctl).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/Sandbox.h"

namespace TestSupport {

// A control file of the systemctl stand-in of the sandbox.
inline std::string Control(const Sandbox& sb, const std::string& name) {
    return sb.FakeStateDir() + "/systemctl/" + name;
}

inline void Touch(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "";
}

// Waits until the marker file exists; false when it did not come in time.
inline bool WaitFor(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace TestSupport
