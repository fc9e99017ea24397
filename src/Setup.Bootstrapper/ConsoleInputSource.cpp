/*
 * Answers install-run questions from the terminal, or with the caller's defaults when the run
 * cannot prompt. Whether it may prompt is settled once in the constructor, and each later question
 * goes by that value.
 */
#include "Setup.Bootstrapper/ConsoleInputSource.h"

#include "Setup.Bootstrapper/Terminal.h"
#include "Support/Text.h"

namespace Setup::Bootstrapper {

ConsoleInputSource::ConsoleInputSource(bool nonInteractive)
    : canPrompt_(!nonInteractive && !Terminal::StdinIsRedirected() && Terminal::IsInteractive()) {}

std::string ConsoleInputSource::Ask(const std::string& label, const std::optional<std::string>& defaultValue) {
    // An absent default becomes the empty string, which is also what a run that cannot prompt gets
    // back.
    std::string fallback = defaultValue.value_or("");
    if (!canPrompt_) return fallback;
    auto answer = Terminal::AskText(Markup::Escape(label) + ":", fallback);
    // A failed read counts as no answer, so it also yields the default rather than an error.
    if (!answer || Support::Text::IsBlank(*answer)) return fallback;
    return Support::Text::Trim(*answer);
}

bool ConsoleInputSource::Confirm(const std::string& label, bool defaultValue) {
    if (!canPrompt_) return defaultValue;
    return Terminal::AskYesNo(Markup::Escape(label), defaultValue);
}

}  // namespace Setup::Bootstrapper
