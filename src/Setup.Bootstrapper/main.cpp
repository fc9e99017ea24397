#include <string>
#include <vector>

#include "Setup.Bootstrapper/Program.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return Setup::Bootstrapper::Program::Main(args);
}
