/*
 * Keeps the appsettings.json files that all instances of one install root share in line with each
 * instance's own configuration, which that instance's systemd unit carries as Environment=
 * assignments, with "__" standing for ":" in key names. Peers lists the other instances from the
 * Setup/instance-*.json manifests and turns each one's unit environment back into configuration
 * values. HolderOf names the first peer (main instance first, then by name) whose values the
 * shared file fully carries. SecretConflict, CarryIntoUnit and HandOverSharedFiles build on these
 * to refuse differing credentials, merge values into a unit, and pass a shared file to a remaining
 * instance when one is removed.
 */
#include "Setup.Core/Install/SharedHostSettings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Setup.Core/Install/StoredManifest.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

namespace fs = std::filesystem;
using Support::Json::Node;
using Support::Text::EqualsIgnoreCase;
using Support::Text::IsBlank;

namespace {

using Support::Report;

// Configuration keys separate levels with ':'. For example, "Logging:LogLevel:Default" gives three
// levels, which Carries and Apply walk one at a time.
std::vector<std::string> KeyPath(std::string_view key) { return Support::Text::Split(key, ':'); }

// The member of an object named ignoring ASCII case; none when absent.
Node* MemberIgnoreCase(Node& object, std::string_view name) {
    // A non-object has no members. When several names differ only in case, the first one found is
    // returned.
    if (!object.is_object()) return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (EqualsIgnoreCase(it.key(), name)) return &it.value();
    return nullptr;
}

// A leaf as configuration text: strings as they are, numbers and booleans
// by their JSON text, null as empty; none for objects and arrays.
std::optional<std::string> LeafText(const Node& leaf) {
    if (leaf.is_string()) return leaf.get<std::string>();
    if (leaf.is_boolean()) return std::string(leaf.get<bool>() ? "true" : "false");
    // Numbers come back as their JSON text, so 5 gives "5". This is also why Carries finds that
    // "05" does not match a stored 5.
    if (leaf.is_number()) return leaf.dump();
    if (leaf.is_null()) return std::string();
    return std::nullopt;
}

// Escapes text for a double-quoted systemd word so that SplitWords reads it back unchanged. Other
// control bytes become \xNN, so 0x01 gives "\x01".
void AppendEscaped(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // Five bytes hold "\x", two hex digits and the terminating NUL.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

// Returns -1 for a non-hex character, so callers must check for >= 0 before using the result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The words of one Environment= value as systemd splits them: blanks
// separate, double or single quotes group, C escapes are resolved.
std::vector<std::string> SplitWords(std::string_view value) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        if (i >= value.size()) break;
        std::string word;
        char quote = 0;
        for (; i < value.size(); ++i) {
            const char c = value[i];
            // Outside quotes a blank ends the word. For example, `"A=b c" D=e` gives the two words
            // "A=b c" and "D=e".
            if (!quote && (c == ' ' || c == '\t')) break;
            // The opening quote itself is dropped. Only the same kind of quote closes it, so the
            // other kind is kept as text inside.
            if (!quote && (c == '"' || c == '\'')) {
                quote = c;
                continue;
            }
            if (quote && c == quote) {
                quote = 0;
                continue;
            }
            // Escapes are resolved both inside and outside quotes. A backslash at the very end has
            // no next character, so it stays as a literal backslash.
            if (c == '\\' && i + 1 < value.size()) {
                const char n = value[++i];
                switch (n) {
                    case 'n': word += '\n'; break;
                    case 'r': word += '\r'; break;
                    case 't': word += '\t'; break;
                    // \x needs two hex digits, so "\x41" gives 'A'. Without two hex digits the 'x'
                    // alone is kept.
                    case 'x':
                        if (i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 && HexDigit(value[i + 2]) >= 0) {
                            word += static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
                            // This moves i onto the second digit, and the loop's ++i then steps
                            // past it.
                            i += 2;
                        } else {
                            word += n;
                        }
                        break;
                    default: word += n;
                }
                continue;
            }
            word += c;
        }
        // An empty quoted pair "" still yields an empty word.
        words.push_back(std::move(word));
    }
    return words;
}

std::string UnitNameOf(const std::string& instance, SharedHostSettings::Host host) {
    return Setup::Platform::Services::ServiceNameHelper::ComposeInstanceScopedName(
        instance, std::string(SharedHostSettings::RoleOf(host)));
}

std::optional<std::string> ReadUnit(const std::string& unit) {
    const std::string path = Setup::Platform::ServiceRegistrar::UnitPath(unit);
    std::error_code ec;
    // symlink_status means a link at the unit path counts as no unit. Read failures are also
    // reported as none.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    try {
        return Support::ReadFileNoFollow(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The document of a file below the install root, read without following a
// link; none when it is missing or not a JSON object.
std::optional<Node> ReadDocument(const std::string& installRoot, const std::string& file) {
    try {
        auto [root, rel] = Support::OpenBeneath(installRoot, file);
        auto text = root.TryRead(rel);
        if (!text) return std::nullopt;
        // A UTF-8 byte order mark is dropped before parsing.
        if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
        Node document = Support::Json::Parse(*text, true);
        if (!document.is_object()) return std::nullopt;
        return document;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string_view SharedHostSettings::RoleOf(Host host) {
    switch (host) {
        case Host::ApplicationService: return "ApplicationService";
        case Host::WorkflowService: return "WorkflowService";
        case Host::WebPortal: return "WebPortal";
    }
    // This is only reached for a value outside the three enumerators.
    return "";
}

std::string SharedHostSettings::FileOf(const std::string& installRoot, Host host) {
    const fs::path root(installRoot);
    switch (host) {
        case Host::ApplicationService: return (root / "Services" / "Application Service" / "appsettings.json").string();
        case Host::WorkflowService: return (root / "Services" / "Workflow Service" / "appsettings.json").string();
        case Host::WebPortal: return (root / "Web" / "appsettings.json").string();
    }
    return "";
}

// ---- Unit environment ----

std::string SharedHostSettings::EnvironmentName(std::string_view key) {
    // For example, "Logging:LogLevel:Default" gives "Logging__LogLevel__Default".
    return Support::Text::ReplaceAll(std::string(key), ":", "__");
}

// Base assignments come first, then the configuration values, each written as a quoted NAME=VALUE
// word. For example, base {PATH,/usr/bin} and value {"A:B","x y"} give `"PATH=/usr/bin" "A__B=x
// y"`.
std::string SharedHostSettings::EnvironmentText(const std::vector<Assignment>& base, const ConfigValues& values) {
    std::string text;
    auto add = [&](std::string_view name, std::string_view value) {
        if (!text.empty()) text += ' ';
        text += '"';
        AppendEscaped(text, name);
        text += '=';
        AppendEscaped(text, value);
        text += '"';
    };
    for (const auto& [name, value] : base) add(name, value);
    for (const auto& value : values) add(EnvironmentName(value.Key), value.Text);
    return text;
}

std::vector<SharedHostSettings::Assignment> SharedHostSettings::ParseEnvironment(std::string_view unitText) {
    std::vector<Assignment> assignments;
    for (const auto& raw : Support::Text::Split(unitText, '\n')) {
        const std::string line = Support::Text::Trim(raw);
        // Every Environment= line counts, and their words are collected in file order.
        if (!line.starts_with("Environment=")) continue;
        // Twelve characters is the length of "Environment=". A doubled "%%" is turned back into a
        // single "%".
        const std::string value = Support::Text::ReplaceAll(line.substr(12), "%%", "%");
        for (auto& word : SplitWords(value)) {
            const auto equals = word.find('=');
            // A word without '=', or one starting with '=', is skipped. The value may be empty or
            // contain '=': "A=b=c" gives name A and value "b=c".
            if (equals == std::string::npos || equals == 0) continue;
            assignments.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        }
    }
    return assignments;
}

ConfigValues SharedHostSettings::ConfigurationValuesOf(const std::vector<Assignment>& assignments) {
    ConfigValues values;
    for (const auto& [name, value] : assignments)
        if (name.find("__") != std::string::npos)
            values.push_back({Support::Text::ReplaceAll(name, "__", ":"), value});
    return values;
}

bool SharedHostSettings::IsSecretValue(std::string_view text) {
    const auto scheme = text.find("://");
    if (scheme == std::string_view::npos) return false;
    const auto authority = text.substr(scheme + 3);
    // When none of "/?#" is found, end is npos and the whole authority is searched.
    const auto end = authority.find_first_of("/?#");
    return authority.substr(0, end).find('@') != std::string_view::npos;
}

// ---- Documents ----

bool SharedHostSettings::Carries(const Node& document, const ConfigValues& values) {
    // Every value must be present with equal text, so an empty list is carried by any document.
    for (const auto& value : values) {
        const Node* at = &document;
        for (const auto& level : KeyPath(value.Key)) {
            at = at->is_object() ? Support::Json::FindMemberIgnoreCase(*at, level) : nullptr;
            if (!at) return false;
        }
        const auto text = LeafText(*at);
        // An object or array at the key's place, or differing text, means the document does not
        // carry the values.
        if (!text || *text != value.Text) return false;
    }
    return true;
}

void SharedHostSettings::Apply(Node& document, const ConfigValues& values) {
    for (const auto& value : values) {
        const auto path = KeyPath(value.Key);
        if (path.empty()) continue;
        Node* at = &document;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            Node* next = MemberIgnoreCase(*at, path[i]);
            // A missing level, or one holding a scalar, is replaced by an empty object. The scalar
            // that was there is lost.
            if (!next || !next->is_object()) {
                Node& made = next ? *next : (*at)[path[i]];
                made = Node::object();
                next = &made;
            }
            at = next;
        }
        Node* leaf = MemberIgnoreCase(*at, path.back());
        // An existing leaf keeps its spelling of the name. A new leaf is named exactly as the key
        // gives it.
        Node& target = leaf ? *leaf : (*at)[path.back()];
        // The leaf keeps its JSON type when the text fits it. An existing 30 with "45" becomes 45,
        // while an existing true with "yes" becomes the string "yes".
        if (target.is_boolean() && (value.Text == "true" || value.Text == "false"))
            target = value.Text == "true";
        else if (target.is_number_integer() && Support::Text::TryParseInt32(value.Text))
            target = *Support::Text::TryParseInt32(value.Text);
        else
            target = value.Text;
    }
}

// ---- Peers ----

std::vector<SharedHostSettings::Peer> SharedHostSettings::Peers(const std::string& installRoot,
                                                                const std::string& self, Host host) {
    std::vector<Peer> peers;
    std::error_code ec;
    const fs::path setup = fs::path(installRoot) / "Setup";
    // A blank root, or a "Setup" that is not a real directory (a link counts as not), gives no
    // peers.
    if (IsBlank(installRoot) || !fs::is_directory(fs::symlink_status(setup, ec))) return peers;
    // An iteration error ends the listing quietly, keeping the peers found so far.
    for (auto it = fs::directory_iterator(setup, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // "instance-" plus ".json" is 14 characters, so at least one character of name is
        // required.
        if (!name.starts_with("instance-") || !name.ends_with(".json") || name.size() <= 14) continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        const auto manifest = TryReadStoredManifest(it->path().string());
        std::string instance = manifest && !IsBlank(manifest->InstanceName.value_or(""))
                                   ? *manifest->InstanceName
                                   : name.substr(9, name.size() - 14);
        if (instance == self) continue;
        Peer peer{.Instance = instance, .IsMain = manifest && manifest->IsMainInstance, .Values = {}};
        // An instance whose unit cannot be read stays a peer, but with no values.
        if (const auto unit = ReadUnit(UnitNameOf(instance, host)))
            peer.Values = ConfigurationValuesOf(ParseEnvironment(*unit));
        peers.push_back(std::move(peer));
    }
    // The main instance comes first, then the rest by name. HolderOf and HandOverSharedFiles both
    // pick in this order.
    std::sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) {
        return a.IsMain != b.IsMain ? a.IsMain : a.Instance < b.Instance;
    });
    return peers;
}

std::optional<std::string> SharedHostSettings::HolderOf(const std::string& installRoot, const std::string& file,
                                                        const std::vector<Peer>& peers) {
    // When no peer has values, none can hold the file, so the file is not read at all.
    if (std::none_of(peers.begin(), peers.end(), [](const Peer& p) { return !p.Values.empty(); })) return std::nullopt;
    const auto document = ReadDocument(installRoot, file);
    if (!document) return std::nullopt;
    for (const auto& peer : peers)
        if (!peer.Values.empty() && Carries(*document, peer.Values)) return peer.Instance;
    return std::nullopt;
}

std::optional<std::string> SharedHostSettings::OtherHolder(const std::string& installRoot, const std::string& self,
                                                           Host host, const std::string& file) {
    return HolderOf(installRoot, file, Peers(installRoot, self, host));
}

std::string SharedHostSettings::SecretConflictMessage(const std::string& key, const std::string& holder) {
    // The root's instances read one file; a value with credentials cannot
    // go into a unit instead (unit files are readable by every local user).
    return "Give " + key + " the value instance '" + holder +
           "' has, or one without credentials, or use another install root: the root's instances share it; units "
           "never hold credentials.";
}

std::optional<std::string> SharedHostSettings::SecretConflict(const std::string& installRoot,
                                                             const std::string& instance, Host host,
                                                             const ConfigValues& values) {
    if (std::none_of(values.begin(), values.end(), [](const ConfigValue& v) { return IsSecretValue(v.Text); }))
        return std::nullopt;
    const std::string file = FileOf(installRoot, host);
    const auto holder = OtherHolder(installRoot, instance, host, file);
    // When no other instance holds the file, there is nothing to conflict with.
    if (!holder) return std::nullopt;
    const auto document = ReadDocument(installRoot, file);
    if (!document) return std::nullopt;
    for (const auto& value : values) {
        // A secret already equal in the file passes. The first one that differs gives the message.
        if (!IsSecretValue(value.Text) || Carries(*document, {value})) continue;
        return SecretConflictMessage(value.Key, *holder);
    }
    return std::nullopt;
}

bool SharedHostSettings::CarryIntoUnit(const std::string& instance, Host host, const ConfigValues& values,
                                       const Support::ProgressSink& progress) {
    const std::string unit = UnitNameOf(instance, host);
    const auto text = ReadUnit(unit);
    // Without a readable unit, nothing is written and the result is false.
    if (!text) return false;
    std::vector<Assignment> base;
    ConfigValues merged;
    for (const auto& assignment : ParseEnvironment(*text)) {
        // PATH is left out of the rewritten environment.
        if (assignment.first == "PATH") continue;
        // Non-configuration assignments keep their order. Configuration ones are turned back into
        // keys so new values can be matched against them.
        if (assignment.first.find("__") == std::string::npos) base.push_back(assignment);
        else merged.push_back({Support::Text::ReplaceAll(assignment.first, "__", ":"), assignment.second});
    }
    for (const auto& value : values) {
        // A key matching ignoring case takes the new text but keeps the unit's spelling. A key
        // with no match is appended.
        auto same = std::find_if(merged.begin(), merged.end(),
                                 [&](const ConfigValue& v) { return EqualsIgnoreCase(v.Key, value.Key); });
        if (same != merged.end()) same->Text = value.Text;
        else merged.push_back(value);
    }
    return Setup::Platform::ServiceRegistrar(progress).ReplaceEnvironment(unit, EnvironmentText(base, merged));
}

void SharedHostSettings::HandOverSharedFiles(const std::string& installRoot, const std::string& removed,
                                             const Support::ProgressSink& progress) {
    if (IsBlank(installRoot)) return;
    // Each host's file is handled on its own, so a failure on one does not stop the others.
    for (const Host host : Hosts) {
        const std::string file = FileOf(installRoot, host);
        try {
            std::vector<Peer> peers = Peers(installRoot, removed, host);
            // A peer without unit values has nothing to pass on, so it cannot inherit the file.
            std::erase_if(peers, [](const Peer& p) { return p.Values.empty(); });
            // When a remaining instance already holds the file, it is left as it is.
            if (peers.empty() || HolderOf(installRoot, file, peers)) continue;
            auto document = ReadDocument(installRoot, file);
            if (!document) continue;
            // The heir is the main instance when one remains, otherwise the first by name.
            const Peer& heir = peers.front();
            Apply(*document, heir.Values);
            auto [root, rel] = Support::OpenBeneath(installRoot, file);
            // The file's mode is kept but masked to 0640, so 0664 becomes 0640 and 0600 stays
            // 0600. Without a stat, the default write options apply.
            const auto st = root.Stat(rel);
            Support::AtomicWriteOptions write;
            // The file holds secrets: never wider than 0640.
            if (st) write.Mode = (st->st_mode & 07777) & 0640;
            root.WriteAtomic(rel, Support::Json::Write(*document, true), write);
            Report(progress, "[config] " + file + " now carries the values of instance '" + heir.Instance +
                                 "' (the instances of this root share it; '" + removed + "' was removed).");
        } catch (const std::exception& e) {
            // A failure is reported as a warning and is not thrown further.
            Report(progress, "[warn] " + file + " could not be handed to a remaining instance (" + e.what() +
                                 "); the remaining instances run with their own values from their units, but the "
                                 "file may still name '" + removed + "'.");
        }
    }
}

}  // namespace Setup::Core::Install
