#include "Setup.Bootstrapper/Terminal.h"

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
                if (tag == "/" && !stack.empty()) {
                    stack.pop_back();
                    if (ansi) {
                        out += "\x1b[0m";
                        for (auto& s : stack) out += "\x1b[" + s + "m";
                    }
                    i = close;
                    continue;
                }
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
    if (ansi && !stack.empty()) out += "\x1b[0m";
    return out;
}

bool Terminal::StdoutIsTerminal() { return ::isatty(1) == 1; }
bool Terminal::StdinIsRedirected() { return ::isatty(0) != 1; }

void Terminal::WriteMarkupLine(std::string_view markup) {
    Support::Console::Out(Markup::Render(markup, StdoutIsTerminal()));
}

}  // namespace Setup::Bootstrapper
