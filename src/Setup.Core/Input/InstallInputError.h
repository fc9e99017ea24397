#pragma once
// One rejected install input: the input's field name, an upper-snake result
// code and the message for the operator.
#include <string>

namespace Setup::Core::Input {

struct InstallInputError {
    std::string Field;
    std::string Code;
    std::string Message;

    bool operator==(const InstallInputError&) const = default;
};

}  // namespace Setup::Core::Input
