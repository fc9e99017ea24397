/*
 * Turns bracket markup into ANSI-styled or plain text and reads prompts from standard input.
 * Render scans the markup once and keeps a stack of the open tags' codes, so a closing tag can
 * reset the styles and restore the outer ones. Colours are written only when standard output is a
 * terminal. The ask helpers write a prompt through Render and read one line byte by byte from
 * descriptor 0.
 */
#include "Setup.Bootstrapper/Terminal.h"

#include <cerrno>
#include <map>
#include <unistd.h>
#include <vector>

#include "Support/Console.h"
#include "Support/Text.h"

namespace Setup::Bootstrapper {
namespace {
const std::map<std::string, std::string>& Styles() {
    static const std::map<std::string, std::string> styles = {
        {"bold", "1"},     {"dim", "2"},       {"italic", "3"},   {"underline", "4"}, {"black", "30"},
        {"red", "31"},     {"green", "32"},    {"yellow", "33"},  {"blue", "34"},     {"magenta", "35"},
        {"cyan", "36"},    {"white", "37"},    {"grey", "90"},    {"gray", "90"},     {"silver", "37"},
        {"lime", "92"},    {"aqua", "96"},     {"fuchsia", "95"}, {"olive", "33"},    {"orange1", "38;5;214"},
        {"maroon", "31"},  {"navy", "34"},     {"teal", "36"},    {"purple", "35"},
    };
    return styles;
}

// A tag such as "bold green" → ANSI parameters; empty when not a style.
std::string StyleCodes(const std::string& tag) {
    std::string codes;
    // Every word must be a known style, so one unknown word makes the whole tag plain text: "bold
    // green" gives "1;32", and "bold foo" gives nothing.
    for (auto& word : Support::Text::Split(Support::Text::ToLowerAscii(tag), ' ')) {
        if (word.empty()) continue;
        auto it = Styles().find(word);
        if (it == Styles().end()) return {};
        if (!codes.empty()) codes += ';';
        codes += it->second;
    }
    return codes;
}
}  // namespace

std::string Markup::Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '[') out += "[[";
        else if (c == ']') out += "]]";
        else out += c;
    }
    return out;
}

std::string Markup::Render(std::string_view m, bool ansi) {
    std::string out;
    std::vector<std::string> stack;
    for (size_t i = 0; i < m.size(); ++i) {
        char c = m[i];
        if (c == '[' && i + 1 < m.size() && m[i + 1] == '[') { out += '['; ++i; continue; }
        if (c == ']' && i + 1 < m.size() && m[i + 1] == ']') { out += ']'; ++i; continue; }
        if (c == '[') {
            auto close = m.find(']', i + 1);
            if (close != std::string_view::npos) {
                std::string tag(m.substr(i + 1, close - i - 1));
                // A closing tag pops the innermost style; since no single ANSI code undoes just
                // one style, all styles are reset and the remaining ones are applied again in
                // order.
                if (tag == "/" && !stack.empty()) {
                    stack.pop_back();
                    if (ansi) {
                        out += "\x1b[0m";
                        for (auto& s : stack) out += "\x1b[" + s + "m";
                    }
                    i = close;
                    continue;
                }
                // A bracket pair that names no known style, or a "[/]" with nothing open, falls
                // through and is printed literally, brackets included.
                auto codes = StyleCodes(tag);
                if (!codes.empty()) {
                    stack.push_back(codes);
                    if (ansi) out += "\x1b[" + codes + "m";
                    i = close;
                    continue;
                }
            }
        }
        out += c;
    }
    // Tags still open at the end are reset, so their style does not carry into later output.
    if (ansi && !stack.empty()) out += "\x1b[0m";
    return out;
}

bool Terminal::StdoutIsTerminal() { return ::isatty(1) == 1; }
bool Terminal::StdinIsRedirected() { return ::isatty(0) != 1; }
bool Terminal::IsInteractive() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

void Terminal::WriteMarkupLine(std::string_view markup) {
    Support::Console::Out(Markup::Render(markup, StdoutIsTerminal()));
}

void Terminal::WriteMarkup(std::string_view markup) {
    Support::Console::WriteRaw(1, Markup::Render(markup, StdoutIsTerminal()));
}

namespace {
std::optional<std::string> ReadLine() {
    std::string line;
    char c = 0;
    bool any = false;
    for (;;) {
        // Reads one byte at a time, so nothing past the newline is taken from standard input; a
        // read interrupted by a signal is retried.
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line += c;
    }
    // End of input or a read error before any byte gives no value, while an empty line still gives
    // an empty string.
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}
}  // namespace

std::optional<std::string> Terminal::AskText(std::string_view promptMarkup, const std::string& defaultValue) {
    std::string prompt(promptMarkup);
    // The default is escaped, so brackets in it are shown as text rather than read as tags.
    if (!defaultValue.empty()) prompt += " [grey](" + Markup::Escape(defaultValue) + ")[/]";
    WriteMarkup(prompt + " ");
    return ReadLine();
}

bool Terminal::AskYesNo(std::string_view questionMarkup, bool defaultValue) {
    std::string prompt = std::string(questionMarkup) + (defaultValue ? " [grey][[Y/n]][/] " : " [grey][[y/N]][/] ");
    for (;;) {
        WriteMarkup(prompt);
        auto answer = ReadLine();
        // At end of input the default is returned after a newline, so the prompt does not repeat
        // forever.
        if (!answer) {
            WriteMarkup("\n");
            return defaultValue;
        }
        // " Yes " counts as yes, an empty answer takes the default, and anything else asks again.
        auto a = Support::Text::ToLowerAscii(Support::Text::Trim(*answer));
        if (a.empty()) return defaultValue;
        if (a == "y" || a == "yes") return true;
        if (a == "n" || a == "no") return false;
        WriteMarkupLine("[red]Please answer y or n.[/]");
    }
}

}  // namespace Setup::Bootstrapper
