#pragma once
// Where input resolution and port planning ask their questions: a terminal,
// or a scripted source in tests.
#include <optional>
#include <string>

namespace Setup::Core::Input {

class IInstallInputSource {
public:
    virtual ~IInstallInputSource() = default;
    // Whether questions can be asked at all.
    virtual bool CanPrompt() const = 0;
    // A free-text question (label + ":") offering the default; a blank answer
    // gives the default.
    virtual std::string Ask(const std::string& label, const std::optional<std::string>& defaultValue) = 0;
    // A yes/no question with its default.
    virtual bool Confirm(const std::string& label, bool defaultValue) = 0;
};

}  // namespace Setup::Core::Input
