#pragma once
// The test sandbox. Code and runs that write host locations never see the
// real host: each Sandbox owns a temporary root holding a copy of /etc (with
// no systemd units of the host), an empty /opt and /var/log, a /var/lib that
// holds only an empty "nginx" directory (account homes are made there), and
// a copy of the built setup binary. Runs happen inside a private mount
// namespace where those directories are mounted over /etc, /opt, /var/log and
// /var/lib, the host's unit
// directories are hidden, and PATH starts with tests/fakes.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace TestSupport {

struct RunResult {
    int ExitCode = -1;
    std::string Stdout;
    std::string Stderr;
    std::vector<std::string> StdoutLines() const;
    // The lines of standard output that parse as JSON objects, in order.
    std::vector<nlohmann::ordered_json> JsonObjects() const;
    // The last JSON object with a "success" member (the result record).
    std::optional<nlohmann::ordered_json> Result() const;
    // Every JSON object of type "progress", by message.
    std::vector<std::string> ProgressMessages() const;
};

struct RunOptions {
    std::map<std::string, std::string> Env;  // added to a clean environment
    std::string Stdin;                       // fed on standard input (not a terminal)
    bool AsNobody = false;                   // drop to uid/gid 65534 before exec
    int TimeoutSeconds = 120;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& Root() const { return root_; }
    // The directory that holds the setup copy (its appsettings.json and logs go here).
    std::string BinDir() const;
    std::string SetupPath() const;
    // Where a path seen inside the namespace (/etc/…, /opt/…, /var/log/…)
    // lies on the host; any other path is returned unchanged.
    std::string HostPath(const std::string& insidePath) const;
    // Writes a file at a path seen inside the namespace (parents created).
    void WriteFile(const std::string& insidePath, const std::string& content, unsigned mode = 0644) const;
    std::string ReadFile(const std::string& insidePath) const;
    bool Exists(const std::string& insidePath) const;

    // Runs setup with the arguments inside the namespace.
    RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
    // Runs a /bin/sh command line inside the namespace.
    RunResult Shell(const std::string& commandLine, const RunOptions& options = {}) const;

    // Runs body in a forked child inside the namespace (for unit tests of
    // code that writes host locations). Gtest failures in the child fail the
    // calling test.
    void RunInNamespace(const std::function<void()>& body) const;

private:
    std::string MountScript() const;
    RunResult RunScript(const std::string& script, const RunOptions& options) const;
    std::string root_;
};

// One word for /bin/sh: single-quoted, embedded quotes closed and escaped.
std::string ShQuote(const std::string& word);
std::string ReadWholeFile(const std::string& path);

}  // namespace TestSupport
