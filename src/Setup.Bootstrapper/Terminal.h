#pragma once
// Terminal text with colour markup: "[green]text[/]" styles text, "[[" and
// "]]" stand for literal brackets. Styles become ANSI sequences only when the
// stream is a terminal; otherwise the markup is removed.
#include <optional>
#include <string>
#include <string_view>

namespace Setup::Bootstrapper {

struct Markup {
    // Doubles every '[' and ']' so the text shows literally.
    static std::string Escape(std::string_view text);
    // Renders markup; ansi=false drops the styles. Unknown or unbalanced tags
    // are shown as written rather than failing.
    static std::string Render(std::string_view markup, bool ansi);
};

struct Terminal {
    static bool StdoutIsTerminal();
    static bool StdinIsRedirected();
    // Standard input and standard output are both a terminal.
    static bool IsInteractive();
    // Prints one markup line on standard output.
    static void WriteMarkupLine(std::string_view markup);
    // Prints markup on standard output as it stands (no line feed added).
    static void WriteMarkup(std::string_view markup);

    // Shows the prompt markup (and the default when not empty) and reads one
    // line from standard input, without its line end; none at end of input.
    // The answer is returned exactly as typed.
    static std::optional<std::string> AskText(std::string_view promptMarkup, const std::string& defaultValue);
    // Asks a yes/no question until the answer is y, yes, n, no or empty (the
    // default); end of input gives the default.
    static bool AskYesNo(std::string_view questionMarkup, bool defaultValue);
};

}  // namespace Setup::Bootstrapper
