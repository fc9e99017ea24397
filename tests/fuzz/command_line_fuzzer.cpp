// Feeds arbitrary words (the input split at NUL bytes) to the command-line
// reader and to the install command's option checks. They either accept or
// refuse with a result code; an accepted port is always in range.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/Program.h"

using Setup::Bootstrapper::InstallRun;
using Setup::Bootstrapper::OptionMap;
using Setup::Bootstrapper::Program;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(word);

    const OptionMap map = Program::ArgsToDict(args);
    // Each name is the body of a word "--name" or "--name=value".
    for (const auto& [name, value] : map) {
        bool named = false;
        for (const auto& arg : args)
            if (arg.size() >= name.size() + 2 && arg.compare(0, 2, "--") == 0 &&
                Support::Text::EqualsIgnoreCase(arg.substr(2, name.size()), name) &&
                (arg.size() == name.size() + 2 || arg[name.size() + 2] == '='))
                named = true;
        if (!named) std::abort();
    }

    bool isMain = true;
    std::string error;
    Program::TryResolveIsMainFlag(map, isMain, error);

    int port = 0;
    bool explicitFlag = false;
    if (Program::TryResolvePortFlag(map, "app-port", std::nullopt, 5000, port, error, explicitFlag) &&
        (port < 1024 || port > 65535) && port != 5000)
        std::abort();

    for (const auto& arg : args) Program::IsValidPosixAccountName(arg);

    InstallRun run;
    if (!Program::ReadInstallOptions(map, run, [](const std::string&) { return std::optional<std::string>(); })) {
        const auto& o = run.Options;
        for (int p : {o.AppPort, o.WorkflowPort, o.MgmtPort})
            if (p < 1 || p > 65535) std::abort();
    }
    return 0;
}
