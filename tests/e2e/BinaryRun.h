#pragma once
// Runs a copy of the built setup binary placed in a fresh temporary
// directory, so that its "appsettings.json" and "logs" belong to one test.
// The child gets a clean environment: no ORVANTIS_* or proxy variables, no
// locale or time-zone settings but LANG=C.UTF-8, plus what the test adds.
// Every run, pseudo-terminal runs included, happens inside a private
// sandbox (support/Sandbox.h): the host's /etc, /opt, /var, /home, /root,
// /run, /usr/local, unit directories and processes stay out of reach. The
// stand-ins keep their state in <root>/fake-state (0700).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Sandbox.h"

namespace SetupTests {

struct RunResult {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

class BinaryCopy {
public:
    // The binary lands in <root>/<binDir>/setup.
    explicit BinaryCopy(const std::string& binDir = "bin");
    ~BinaryCopy();
    BinaryCopy(const BinaryCopy&) = delete;
    BinaryCopy& operator=(const BinaryCopy&) = delete;

    const std::string& Root() const { return root_; }
    const std::string& BinDir() const { return binDir_; }
    std::string Binary() const { return binDir_ + "/setup"; }
    std::string InstallDir() const { return root_ + "/opt/orvantis"; }
    void WriteFile(const std::string& path, const std::string& text) const;
    void WriteConfig(const std::string& json) const { WriteFile(binDir_ + "/appsettings.json", json); }
    const TestSupport::Sandbox& Sandbox() const { return sandbox_; }
    // Every log file under <binDir>/logs, concatenated.
    std::string LogText() const;

    // Standard input is a pipe holding stdinText. prefix runs before the
    // binary (for example a privilege drop).
    RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::string& stdinText = "", const std::vector<std::string>& prefix = {}) const;
    // On a pseudo-terminal: each time the output shows the next trigger text,
    // its reply is typed. Out holds everything the terminal showed.
    RunResult RunOnTerminal(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& answers,
                            const std::map<std::string, std::string>& env = {}) const;

private:
    std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) const;
    TestSupport::Sandbox sandbox_{false};
    std::string root_;
    std::string binDir_;
};

// The result record: the last standard-output line that parses as a JSON
// object with a "code" member.
std::optional<nlohmann::json> ResultRecord(const std::string& out);
// Every line that parses as a JSON object.
std::vector<nlohmann::json> JsonLines(const std::string& out);

}  // namespace SetupTests
