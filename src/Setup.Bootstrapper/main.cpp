#include <csignal>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/Program.h"

int main(int argc, char** argv) {
    // A closed output pipe must end a write with EPIPE, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return Setup::Bootstrapper::Program::Main(args);
}
