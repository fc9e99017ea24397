#pragma once
// Registers and drives the systemd units of an instance. Every command goes
// through the runner below: "/bin/sh -c" with each inserted value quoted as
// one shell word, both output streams read line by line, and a time limit
// after which the whole process group is killed.
#include <chrono>
#include <string>
#include <vector>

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

    explicit ServiceRegistrar(Support::ProgressSink progress = {}) : progress_(std::move(progress)) {}

    // "[host] restart: " + unit, then "systemctl restart <unit>"; throws when
    // the command fails.
    void Restart(const std::string& unit) const;

    // "chown -R account:account path"; nothing when either is blank; throws
    // std::runtime_error on a non-zero exit. Reports nothing.
    static void ChownRecursive(const std::string& account, const std::string& path);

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
