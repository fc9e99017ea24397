#pragma once
// The terminal prompt source of an install run.
#include "Setup.Core/Input/IInstallInputSource.h"

namespace Setup::Bootstrapper {

class ConsoleInputSource : public Setup::Core::Input::IInstallInputSource {
public:
    // Prompts only when the run is interactive and both standard input and
    // standard output are a terminal.
    explicit ConsoleInputSource(bool nonInteractive);
    bool CanPrompt() const override { return canPrompt_; }
    // The label is shown escaped; a blank answer gives the default, any other
    // answer is trimmed.
    std::string Ask(const std::string& label, const std::optional<std::string>& defaultValue) override;
    bool Confirm(const std::string& label, bool defaultValue) override;

private:
    bool canPrompt_;
};

}  // namespace Setup::Bootstrapper
