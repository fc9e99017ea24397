#pragma once
// Terminal text with colour markup: "[green]text[/]" styles text, "[[" and
// "]]" stand for literal brackets. Styles become ANSI sequences only when the
// stream is a terminal; otherwise the markup is removed.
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
    // Prints one markup line on standard output.
    static void WriteMarkupLine(std::string_view markup);
};

}  // namespace Setup::Bootstrapper
