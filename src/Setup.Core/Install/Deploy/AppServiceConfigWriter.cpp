#include "Setup.Core/Install/Deploy/AppServiceConfigWriter.h"

#include <sys/stat.h>

#include "Support/Beneath.h"
#include "Support/Text.h"

namespace Setup::Core::Install {
namespace {

// Skips a comment starting at text[i] ("//" or "/*"); returns the index after
// it, or i when no comment starts there.
std::size_t SkipComment(const std::string& text, std::size_t i) {
    if (i + 1 >= text.size() || text[i] != '/') return i;
    if (text[i + 1] == '/') {
        auto end = text.find('\n', i + 2);
        return end == std::string::npos ? text.size() : end;
    }
    if (text[i + 1] == '*') {
        auto end = text.find("*/", i + 2);
        return end == std::string::npos ? text.size() : end + 2;
    }
    return i;
}

// Drops every comma (outside strings and comments) that is followed, past
// white space and comments, by a closing bracket or brace.
std::string WithoutTrailingCommas(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, text.size());
            out.append(text, i, j - i);
            i = j;
            continue;
        }
        if (auto after = SkipComment(text, i); after != i) {
            out.append(text, i, after - i);
            i = after;
            continue;
        }
        if (c == ',') {
            std::size_t j = i + 1;
            for (;;) {
                while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
                auto after = SkipComment(text, j);
                if (after == j) break;
                j = after;
            }
            if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
                ++i;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

std::optional<Support::Json::Node> AppServiceConfigWriter::ParseTolerant(const std::string& text) {
    auto node = Support::Json::Parse(WithoutTrailingCommas(text), true);
    if (node.is_null()) return std::nullopt;
    return node;
}

Support::Json::Node& AppServiceConfigWriter::GetOrCreateObject(Support::Json::Node& parent, const std::string& name) {
    auto& member = parent[name];
    if (!member.is_object()) member = Support::Json::Node::object();
    return member;
}

ConfigValues AppServiceConfigWriter::ModeValues(const ModeSpec& mode) {
    ConfigValues values = {{"Settings:Mode:Type", mode.Type},
                           {"Settings:Mode:Main", mode.IsMain ? "true" : "false"},
                           {"Settings:Mode:Management:UIPOrt", std::to_string(mode.UIPort)},
                           {"Settings:Mode:Management:ServicePort", std::to_string(mode.ServicePort)},
                           {"Settings:Mode:Management:StartType", mode.StartType}};
    if (mode.PrimaryGatePort)
        values.push_back({"Kestrel:EndPoints:Http:Url", "http://127.0.0.1:" + std::to_string(*mode.PrimaryGatePort)});
    return values;
}

Support::Json::Node AppServiceConfigWriter::BuildModeObject(const ModeSpec& mode) {
    Support::Json::Node management = Support::Json::Node::object();
    management["UIPOrt"] = mode.UIPort;
    management["ServicePort"] = mode.ServicePort;
    management["StartType"] = mode.StartType;
    Support::Json::Node block = Support::Json::Node::object();
    block["Type"] = mode.Type;
    block["Main"] = mode.IsMain;
    block["Management"] = std::move(management);
    return block;
}

void AppServiceConfigWriter::WriteModeBlock(const std::string& appsettingsPath, const ModeSpec& mode,
                                            const std::string& installRoot) const {
    if (Support::Text::IsBlank(appsettingsPath)) throw std::invalid_argument("appsettingsPath is required.");
    // The service account owns the directory: a link or a FIFO planted there
    // is refused, never read through.
    auto [root, rel] = Support::OpenBeneath(installRoot, appsettingsPath);
    auto st = root.Stat(rel);
    if (!st || !S_ISREG(st->st_mode))
        throw FileNotFoundException("appsettings.json not found for Application.Service at: " + appsettingsPath);

    std::string text = root.Read(rel);
    if (Support::Text::StartsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);
    auto doc = ParseTolerant(text);
    if (!doc || !doc->is_object())
        throw std::runtime_error("Application.Service appsettings.json root is not a JSON object: " + appsettingsPath);

    GetOrCreateObject(*doc, "Settings")["Mode"] = BuildModeObject(mode);
    if (mode.PrimaryGatePort) {
        auto& http = GetOrCreateObject(GetOrCreateObject(GetOrCreateObject(*doc, "Kestrel"), "EndPoints"), "Http");
        http["Url"] = "http://127.0.0.1:" + std::to_string(*mode.PrimaryGatePort);
    }
    // Owner of the existing file is kept by the writer; the file holds the
    // store token, so it is never left wider than 0640.
    Support::AtomicWriteOptions write;
    write.Mode = (st->st_mode & 07777) & 0640;
    // Minimal escaping: the rest of the operator's file reads as it was written.
    root.WriteAtomic(rel, Support::Json::Write(*doc, true, true), write);
}

}  // namespace Setup::Core::Install
