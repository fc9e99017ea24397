// Registration of an app in its instance: the "Solutions" entry of
// "Version/instance.json" and the application item of the localhost site's
// "settings.xml".
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <system_error>

#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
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

// The instance's files belong to the service account, so they are read and
// written through descriptors walked from the held install root: a link
// planted anywhere below the root, also one swapped in between a check and
// a read, is never followed.
struct HeldInstance {
    Support::BeneathRoot Root;  // the install root
    std::string Rel;            // the instance root below it

    std::string Below(const std::string& rel) const { return Rel.empty() ? rel : Rel + "/" + rel; }
};

HeldInstance HoldInstance(const std::string& instanceRoot) {
    fs::path r = fs::absolute(fs::path(instanceRoot)).lexically_normal();
    if (!r.has_filename()) r = r.parent_path();
    const std::string installRoot = StoreAppInstaller::InstallRootOf(instanceRoot);
    return {Support::BeneathRoot(installRoot), Support::RelativeBelow(installRoot, r.string()).value_or("")};
}

// A walk that met a link, or an entry of another kind, where a directory or
// the file belongs.
bool IsRefusedWalk(const std::system_error& e) {
    const int code = e.code().value();
    return code == ELOOP || code == ENOTDIR || code == EINVAL;
}

// The message for such a walk to rel: the first entry on the way that is not
// a directory (or, at the end, what leaf names), with its path.
std::string RefusalOf(const Support::BeneathRoot& held, const std::string& rel, EntryKind leaf) {
    const char* leafName = leaf == EntryKind::File ? "regular file" : "directory";
    std::string at;
    const auto parts = Support::Text::Split(rel, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        at = at.empty() ? parts[i] : at + "/" + parts[i];
        const bool last = i + 1 == parts.size();
        const EntryKind kind = KindBelow(held, at);
        if (kind != EntryKind::Missing && kind != (last ? leaf : EntryKind::Directory))
            return RefusedEntry(held.Display(at), last ? leafName : "directory");
    }
    return RefusedEntry(held.Display(rel), leafName);
}

// The directory at rel below held, opened (made first when create is set)
// by the walk; none when it, or a directory on the way, is missing.
std::optional<Support::BeneathRoot> OpenDirectoryOrRefuse(const Support::BeneathRoot& held, const std::string& rel,
                                                          const char* step, bool create) {
    try {
        if (create) held.CreateDirectories(rel);
        return Support::BeneathRoot(held.OpenDirectory(rel), held.Display(rel));
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory && !create) return std::nullopt;
        if (IsRefusedWalk(e)) throw Step(step, RefusalOf(held, rel, EntryKind::Directory));
        throw;
    }
}

// The regular file name in the held directory; none when it is missing.
std::optional<std::string> ReadOrRefuse(const Support::BeneathRoot& dir, const std::string& name, const char* step) {
    try {
        return dir.TryRead(name);
    } catch (const std::system_error& e) {
        if (IsRefusedWalk(e)) throw Step(step, RefusalOf(dir, name, EntryKind::File));
        throw;
    }
}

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
        // A link on the way is never followed: it reads as no app.xml.
        const HeldInstance held = HoldInstance(instanceRoot);
        const auto text = held.Root.TryRead(held.Below("Applications/" + appDirectory + "/" + version + "/app.xml"));
        if (!text) return EmptyGuid;
        pugi::xml_document doc;
        if (!doc.load_buffer(text->data(), text->size())) return EmptyGuid;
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
    const std::string versionPath = instanceRoot + "/Version";
    const std::string installRoot = InstallRootOf(instanceRoot);
    // Checked before the directories are made (so none is made through a
    // link) and again under the lock. The file itself is read and replaced
    // in the Version directory held by a walk from the install root.
    RejectLinkedAncestors(versionPath, installRoot);
    fs::create_directories(installRoot);
    const HeldInstance held = HoldInstance(instanceRoot);
    const std::string path = versionPath + "/instance.json";

    std::lock_guard lock(InstanceJsonLock);
    RejectLinkedAncestors(versionPath, installRoot);
    const auto versionDir = OpenDirectoryOrRefuse(held.Root, held.Below("Version"), "instance-json", true);

    using Node = Support::Json::Node;
    Node root;
    if (const auto text = ReadOrRefuse(*versionDir, "instance.json", "instance-json")) {
        root = Support::Json::Parse(*text);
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
    versionDir->WriteAtomic("instance.json", Support::Json::Write(root, true));
}

void StoreAppInstaller::EnsureSettingsXmlApplicationItem(const std::string& instanceRoot, const std::string& appName,
                                                         const Support::ProgressSink& progress) {
    const std::string path = instanceRoot + "/Sites/localhost/settings.xml";
    // Read and replaced in the site directory held by a walk from the
    // install root.
    std::optional<Support::BeneathRoot> site;
    std::optional<std::string> read;
    try {
        const HeldInstance held = HoldInstance(instanceRoot);
        site = OpenDirectoryOrRefuse(held.Root, held.Below("Sites/localhost"), "settings-xml", false);
        if (site) read = ReadOrRefuse(*site, "settings.xml", "settings-xml");
    } catch (const Step&) {
        throw;
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory)
            throw Step("settings-xml", "Failed to parse " + path + ": " + e.what());
    }
    if (!read) {
        if (progress)
            progress("[" + appName + "] Warning: " + path + " not found " + EmDash +
                     " skipping ApplicationItem registration.");
        return;
    }
    const std::string& text = *read;
    pugi::xml_document doc;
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
    site->WriteAtomic("settings.xml", out.str());
}

}  // namespace Setup::Core::Install
