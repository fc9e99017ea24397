// Registration of an app in its instance: the "Solutions" entry of
// "Version/instance.json" and the application item of the localhost site's
// "settings.xml".
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "Support/AtomicFile.h"
#include "Support/Guid.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace Setup::Core::Install {
namespace fs = std::filesystem;
using Support::Text::EqualsIgnoreCase;
using Support::Text::Trim;
using Step = StoreAppInstaller::StoreAppInstallStepException;

namespace {

using namespace InstanceTreeFiles;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 32 hex digits, the hyphenated form, that form in braces or parentheses, or
// the braced structure form {0x...,0x...,0x...,{0x..,...}}: the lower-case
// hyphenated form, or none.
std::optional<std::string> ParseGuidAnyForm(std::string text) {
    auto hyphenate = [](const std::string& digits) {
        std::string lower = Support::Text::ToLowerAscii(digits);
        return lower.substr(0, 8) + "-" + lower.substr(8, 4) + "-" + lower.substr(12, 4) + "-" +
               lower.substr(16, 4) + "-" + lower.substr(20);
    };
    auto allHex = [](std::string_view s) { return std::all_of(s.begin(), s.end(), IsHex); };
    if (text.size() == 32 && allHex(text)) return hyphenate(text);
    if (text.size() == 38 && ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')')))
        text = text.substr(1, 36);
    if (text.size() == 36 && Support::IsGuid(text)) return Support::Text::ToLowerAscii(text);
    // The structure form; blanks between its parts are allowed.
    std::string s;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) s += c;
    if (s.size() < 2 || s.front() != '{' || s.substr(s.size() - 2) != "}}") return std::nullopt;
    s = s.substr(1, s.size() - 3);  // 0xA,0xB,0xC,{0x..,...,0x..
    auto parts = Support::Text::Split(s, ',');
    if (parts.size() != 11 || parts[3].empty() || parts[3][0] != '{') return std::nullopt;
    parts[3].erase(0, 1);
    const size_t widths[11] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
    std::string digits;
    for (size_t i = 0; i < 11; ++i) {
        const auto& p = parts[i];
        if (p.size() < 3 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return std::nullopt;
        std::string hex = p.substr(2);
        if (hex.size() > widths[i] || !allHex(hex)) return std::nullopt;
        digits += std::string(widths[i] - hex.size(), '0') + hex;
    }
    return hyphenate(digits);
}

bool IsLink(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void RequireSafeSegment(const std::string& what, const std::string& value) {
    if (!Support::IsSafeSegment(value))
        throw Step("instance-json", "The app " + what + " '" + value + "' is not a single path segment.");
}

// The application item, with the tabs the platform's own writer uses.
// Its prefix is declared for the parser; the caller keeps that declaration
// only where the document does not bind the prefix itself.
std::string ApplicationItemText() {
    return "<Orvantis:Object xmlns:Orvantis=\"1.0.0\""
           " Assembly=\"Orvantis.Application.Base\" Type=\"Orvantis.Application.Base.VirtualSites.ApplicationItem\">"
           "\n\t\t\t<Name Assembly=\"mscorlib\" Type=\"System.String\"></Name>"
           "\n\t\t\t<IsDefault Assembly=\"mscorlib\" Type=\"System.Boolean\">False</IsDefault>"
           "\n\t\t\t<Level Assembly=\"Orvantis.Application.Base\" "
           "Type=\"Orvantis.Application.Base.VirtualSites.ApplicationItem+Levels\">LOW</Level>"
           "\n\t\t\t<Libraries>"
           "\n\t\t\t\t<Orvantis:Object Assembly=\"Orvantis.Application.Base\" "
           "Type=\"Orvantis.Application.Base.VirtualSites.AppLibrary\">"
           "\n\t\t\t\t\t<IsDenied Assembly=\"mscorlib\" Type=\"System.Boolean\">False</IsDenied>"
           "\n\t\t\t\t\t<Items/>"
           "\n\t\t\t\t</Orvantis:Object>"
           "\n\t\t\t</Libraries>"
           "\n\t\t</Orvantis:Object>";
}

// The default namespace in scope at node ("" for none).
std::string DefaultNamespaceAt(pugi::xml_node node) {
    for (; node && node.type() == pugi::node_element; node = node.parent())
        if (auto a = node.attribute("xmlns")) return a.value();
    return "";
}

constexpr unsigned XmlParseKeepingWhitespace = pugi::parse_full | pugi::parse_ws_pcdata;

}  // namespace

std::string StoreAppInstaller::InstallRootOf(const std::string& instanceRoot) {
    const fs::path r = fs::absolute(fs::path(instanceRoot)).lexically_normal();
    const fs::path trimmed = r.has_filename() ? r : r.parent_path();
    const fs::path instances = trimmed.parent_path();
    if (instances.filename() == "Instance" && instances.parent_path().filename() == "Apps")
        return instances.parent_path().parent_path().string();
    return trimmed.parent_path().string();
}

void StoreAppInstaller::RejectLinkedAncestors(const std::string& path, const std::string& installRoot) {
    fs::path p = fs::absolute(fs::path(path)).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    fs::path stop = installRoot.empty() ? p.parent_path() : fs::absolute(fs::path(installRoot)).lexically_normal();
    if (!stop.has_filename()) stop = stop.parent_path();
    for (fs::path at = p; at != stop && at.has_relative_path(); at = at.parent_path()) {
        if (IsLink(at))
            throw Step("instance-json", "Version/instance.json cannot be written through a link or reparse point.");
        if (at == at.parent_path()) break;
    }
}

void StoreAppInstaller::AtomicWriteUtf8(const std::string& path, const std::string& text) {
    WriteInstanceFile(path, text);
}

std::string StoreAppInstaller::TryReadSolutionIdFromAppXml(const std::string& instanceRoot,
                                                           const std::string& appDirectory,
                                                           const std::string& version) {
    try {
        if (!Support::IsSafeSegment(appDirectory) || !Support::IsSafeSegment(version)) return EmptyGuid;
        const std::string path = instanceRoot + "/Applications/" + appDirectory + "/" + version + "/app.xml";
        std::error_code ec;
        if (!fs::exists(path, ec)) return EmptyGuid;
        pugi::xml_document doc;
        const std::string text = Support::ReadFileNoFollow(path);
        if (!doc.load_buffer(text.data(), text.size())) return EmptyGuid;
        auto found = doc.find_node([](pugi::xml_node n) {
            return n.type() == pugi::node_element && std::string_view(n.name()) == "SolutionId";
        });
        if (!found) {
            found = doc.find_node([](pugi::xml_node n) {
                return n.type() == pugi::node_element && XmlLocalName(n.name()) == "SolutionId";
            });
        }
        if (!found) return EmptyGuid;
        return ParseGuidAnyForm(Trim(found.text().get())).value_or(EmptyGuid);
    } catch (...) {
        return EmptyGuid;
    }
}

void StoreAppInstaller::UpsertInstanceJson(const std::string& instanceRoot, const std::string& appName,
                                           const std::string& appDirectory, const std::string& version,
                                           const Support::ProgressSink& progress) {
    // The name is only recorded (a catalog may name an app "" or "a/b"); the
    // directory and version are what reach paths.
    RequireSafeSegment("directory", appDirectory);
    RequireSafeSegment("version", version);
    const std::string versionDir = instanceRoot + "/Version";
    const std::string installRoot = InstallRootOf(instanceRoot);
    // Checked before the directories are made (so none is made through a
    // link) and again under the lock, right before the file is read.
    RejectLinkedAncestors(versionDir, installRoot);
    fs::create_directories(versionDir);
    const std::string path = versionDir + "/instance.json";

    std::lock_guard lock(InstanceJsonLock);
    RejectLinkedAncestors(versionDir, installRoot);

    using Node = Support::Json::Node;
    Node root;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        root = Support::Json::Parse(Support::ReadFileNoFollow(path));
        if (!root.is_object()) throw Step("instance-json", path + " did not parse as a JSON object.");
    } else {
        root = Node::object();
        root["Hash"] = "";
        root["Solutions"] = Node::array();
        root["Services"] = Node::array();
    }
    if (!root.contains("Solutions") || !root["Solutions"].is_array()) root["Solutions"] = Node::array();
    Node& solutions = root["Solutions"];
    const std::string now = Support::Time::FormatUtc("%Y-%m-%dT%H:%M:%SZ");

    Node* entry = nullptr;
    for (auto& element : solutions) {
        if (!element.is_object()) continue;
        auto name = element.find("SolutionName");
        if (name == element.end() || name->is_null()) continue;
        if (EqualsIgnoreCase(name->get<std::string>(), appName)) {
            entry = &element;
            break;
        }
    }
    if (entry) {
        auto current = entry->find("Version");
        Node previous = (current == entry->end() || current->is_null()) ? Node(nullptr)
                                                                       : Node(current->get<std::string>());
        (*entry)["PreviosVersion"] = previous;
        (*entry)["Version"] = version;
        (*entry)["PackageId"] = Support::NewGuid();
        (*entry)["LastUpdate"] = now;
    } else {
        const std::string solutionId = TryReadSolutionIdFromAppXml(instanceRoot, appDirectory, version);
        if (solutionId == EmptyGuid && progress)
            progress("[" + appName + "] Warning: SolutionId not found in extracted app.xml " + EmDash +
                     " writing Guid.Empty.");
        Node added = Node::object();
        added["SolutionName"] = appName;
        added["OrganizationId"] = EmptyGuid;
        added["SolutionId"] = solutionId;
        added["PackageId"] = Support::NewGuid();
        added["PreviosVersion"] = nullptr;
        added["Version"] = version;
        added["LastUpdate"] = now;
        solutions.push_back(std::move(added));
    }
    AtomicWriteUtf8(path, Support::Json::Write(root, true));
}

void StoreAppInstaller::EnsureSettingsXmlApplicationItem(const std::string& instanceRoot, const std::string& appName,
                                                         const Support::ProgressSink& progress) {
    const std::string path = instanceRoot + "/Sites/localhost/settings.xml";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        if (progress)
            progress("[" + appName + "] Warning: " + path + " not found " + EmDash +
                     " skipping ApplicationItem registration.");
        return;
    }
    pugi::xml_document doc;
    std::string text;
    try {
        text = Support::ReadFileNoFollow(path);
    } catch (const std::exception& e) {
        throw Step("settings-xml", "Failed to parse " + path + ": " + e.what());
    }
    const auto loaded = doc.load_buffer(text.data(), text.size(), XmlParseKeepingWhitespace);
    if (!loaded) throw Step("settings-xml", "Failed to parse " + path + ": " + loaded.description());
    const pugi::xml_node root = doc.document_element();
    // What stands before the root element (declaration, comments and the
    // white space between them) is kept byte for byte.
    const ptrdiff_t rootAt = root.offset_debug();
    const std::string prolog = rootAt > 0 ? text.substr(0, size_t(rootAt) - 1) : std::string();
    pugi::xml_node applications = FirstChildElement(root, "Applications");
    if (!applications) throw Step("settings-xml", path + " has no <Applications> element.");

    for (auto item : applications.children()) {
        if (item.type() != pugi::node_element) continue;
        for (auto name : item.children()) {
            if (name.type() == pugi::node_element && XmlLocalName(name.name()) == "Name" &&
                EqualsIgnoreCase(Trim(name.text().get()), appName))
                return;
        }
    }

    // The item's elements with the prefix are in the namespace the root binds
    // to "Orvantis"; without that binding the item declares "1.0.0" itself.
    pugi::xml_document fragment;
    const std::string itemText = ApplicationItemText();
    if (!fragment.load_buffer(itemText.data(), itemText.size(), XmlParseKeepingWhitespace))
        throw Step("settings-xml", "Failed to build the application item for " + path + ".");
    pugi::xml_node item = fragment.document_element();
    if (root.attribute("xmlns:Orvantis")) item.remove_attribute("xmlns:Orvantis");
    item.child("Name").text().set(appName.c_str());
    // Unprefixed elements are in no namespace; under a default namespace they say so.
    if (!DefaultNamespaceAt(applications).empty())
        for (auto child : item.children())
            if (child.type() == pugi::node_element && std::string_view(child.name()).find(':') == std::string_view::npos)
                child.prepend_attribute("xmlns") = "";

    pugi::xml_node last;
    for (auto child : applications.children())
        if (child.type() == pugi::node_element) last = child;
    if (last) {
        auto gap = applications.insert_child_after(pugi::node_pcdata, last);
        gap.set_value("\n\t\t");
        applications.insert_copy_after(item, gap);
    } else {
        applications.append_child(pugi::node_pcdata).set_value("\n\t\t");
        applications.append_copy(item);
        applications.append_child(pugi::node_pcdata).set_value("\n\t");
    }
    std::ostringstream out;
    out << prolog;
    for (auto node = root; node; node = node.next_sibling()) node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
    const size_t end = text.find_last_not_of(" \t\r\n");
    if (end != std::string::npos) out << text.substr(end + 1);
    AtomicWriteUtf8(path, out.str());
}

}  // namespace Setup::Core::Install
