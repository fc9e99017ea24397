#include "Setup.Core/Input/InstalledServicePortInventory.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Platform/Services/ServiceQuery.h"
#include "Support/Json.h"
#include "Support/Beneath.h"
#include "Support/Error.h"
#include "Support/Process.h"
#include "Support/Text.h"
#include "Support/Url.h"

namespace Setup::Core::Input {

namespace fs = std::filesystem;
using Serialization::JsonElement;
using Support::Text::ContainsIgnoreCase;
using Support::Text::EqualsIgnoreCase;
using Support::Text::IsBlank;
using Support::Text::StartsWithIgnoreCase;
using Support::Text::Trim;

namespace {

constexpr std::string_view ServiceSuffix = ".service";
constexpr std::string_view BrandPrefix = "Orvantis.";
constexpr std::string_view SourceManifest = "install manifest";
constexpr std::string_view SourceBoth = "install manifest and host appsettings";
constexpr std::string_view SourceHostConfig = "host appsettings fallback";
constexpr std::string_view SourceUnitEnvironment = "service unit environment";
constexpr std::string_view WebPortalMarker = "/web/orvantis.web.portal";

// Both readers accept comments and trailing commas; member names are matched
// exactly.
constexpr Serialization::JsonSerializerOptions ReadOptions{.AllowTrailingCommas = true, .SkipComments = true};

std::string ReadUtf8File(const fs::path& path) {
    // The host trees are the service account's: a link, FIFO or oversized
    // file planted there is refused.
    try {
        return Support::ReadRegularFile(path.string());
    } catch (const std::system_error&) {
        throw std::runtime_error("cannot read " + path.string());
    }
}

void AddDistinct(std::vector<int>& ports, int port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

// A whole number that fits a 32-bit signed integer (a fraction or an exponent
// form does not).
std::optional<int> AsInt32(const JsonElement& e) {
    if (e.Type != JsonElement::Kind::Integer || !e.FitsInt64) return std::nullopt;
    if (e.Int < INT_MIN || e.Int > INT_MAX) return std::nullopt;
    return static_cast<int>(e.Int);
}

// The last member of that exact name, as a JSON reader looking a name up
// would find it.
const JsonElement* FindMember(const JsonElement& object, std::string_view name) {
    for (auto it = object.Members.rbegin(); it != object.Members.rend(); ++it)
        if (it->Name == name) return &it->Value;
    return nullptr;
}

std::string UnqualifiedTypeName(const std::exception& e) {
    std::string name = Support::TypeName(e);
    auto cut = name.rfind("::", name.find('<'));
    return cut == std::string::npos ? name : name.substr(cut + 2);
}

// What a query that ran (or failed to start) answered: true on exit code 0
// with its whole standard output; otherwise error says why. A termination
// signal that cut it short throws Support::RunInterrupted (the query's own
// ThrowIfCutShort).
bool TryAnswer(const std::function<Support::ProcessResult()>& query, std::string& output, std::string& error) {
    output.clear();
    error.clear();
    try {
        const auto result = query();
        if (!result.Started) {
            error = "process did not start";
            return false;
        }
        if (result.TimedOut) {
            error = "process timed out after 10 seconds";
            return false;
        }
        output = result.StdOut;
        error = Trim(result.StdErr);
        if (result.ExitCode != 0) {
            if (error.empty()) error = "exit code " + std::to_string(result.ExitCode);
            return false;
        }
        return true;
    } catch (const Support::RunInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        output.clear();
        error = UnqualifiedTypeName(e) + ": " + e.what();
        return false;
    }
}

// The full path of a text, without trailing separators.
std::string FullPathWithoutTrailingSeparators(const std::string& path) {
    std::string full = fs::absolute(fs::path(path)).lexically_normal().string();
    while (!full.empty() && (full.back() == '/' || full.back() == '\\')) full.pop_back();
    return full;
}

// A path cut out of a command line, without the quotes, braces and blanks
// around it.
std::string_view TrimAroundPath(std::string_view text) {
    constexpr std::string_view TrimChars = "\"' {}\t\r\n\f\v";
    const auto first = text.find_first_not_of(TrimChars);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(TrimChars) - first + 1);
}

// A path as systemctl prints it: "\x20" (older printouts, values written by
// hand) read as a blank and, in an argument, "$$" as the "$" the command runs
// with (systemd undoubles it only then). Surrounding quotes, braces and
// blanks go unless the text is known to be the path whole.
std::string ReadPrintedPath(std::string_view text, bool argument, bool whole) {
    if (!whole) text = TrimAroundPath(text);
    std::string read;
    for (size_t i = 0; i < text.size();) {
        if (EqualsIgnoreCase(text.substr(i, 4), "\\x20")) {
            read += ' ';
            i += 4;
        } else if (argument && text.substr(i, 2) == "$$") {
            read += '$';
            i += 2;
        } else {
            read += text[i++];
        }
    }
    return read;
}

// Where the path that holds `position` begins in systemctl's printout of a
// command, "{ path=P ; argv[]=A0 A1 ... ; ignore_errors=... }", and whether
// that is known. systemd joins the arguments with plain blanks and escapes
// nothing, so a blank inside a path reads like one between arguments: the
// path= field is the executable's path whole, and an argument's path begins
// right after argv[0] when argv[0] is that executable (the commands this
// installer writes: a host and its one argument, or an apphost alone).
struct PrintedPath {
    size_t Start = 0;
    bool Known = false;
    bool Argument = true;
};

PrintedPath FindPrintedPath(std::string_view text, size_t position) {
    constexpr std::string_view Open = "{ path=", Arguments = " ; argv[]=";
    if (!text.starts_with(Open)) return {};
    const size_t separator = text.find(Arguments, Open.size());
    if (separator == std::string_view::npos) return {};
    if (position < separator) return {.Start = Open.size(), .Known = true, .Argument = false};
    const size_t argv = separator + Arguments.size();
    if (position < argv) return {};
    const std::string_view executable = text.substr(Open.size(), separator - Open.size());
    const size_t first = argv + executable.size() + 1;
    if (!executable.empty() && first <= position && text.substr(argv).starts_with(executable) &&
        text[first - 1] == ' ' && text[first] == '/')
        return {.Start = first, .Known = true};
    return {.Start = argv};
}

}  // namespace

std::string InstalledPortReservation::ToString() const {
    return "InstalledPortReservation { Port = " + std::to_string(Port) + ", ServiceName = " + ServiceName +
           ", InstallRoot = " + InstallRoot + ", Source = " + Source + ", InstanceName = " + InstanceName + " }";
}

std::string InstalledPortReservation::Holder() const {
    return IsBlank(InstanceName) ? "the installation under '" + InstallRoot + "'"
                                 : "instance '" + InstanceName + "' under '" + InstallRoot + "'";
}

std::string InstalledServicePortInventoryResult::ToString() const {
    std::string items;
    for (const auto& r : Reservations) items += (items.empty() ? "" : ", ") + r.ToString();
    return "InstalledServicePortInventoryResult { Reservations = [" + items +
           "], Complete = " + (Complete ? "True" : "False") + ", Error = " + Error.value_or("") + " }";
}

std::string InstalledServicePortInventory::ServiceRegistration::ToString() const {
    std::string ports;
    if (DeclaredPorts)
        for (int p : *DeclaredPorts) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
    return "ServiceRegistration { Name = " + Name + ", CommandLine = " + CommandLine +
           ", DeclaredPorts = " + (DeclaredPorts ? "[" + ports + "]" : std::string()) + " }";
}

InstalledServicePortInventoryResult InstalledServicePortInventory::Scan(const Support::ProgressSink& progress) {
    try {
        std::optional<std::string> error;
        auto registrations = ReadLinuxRegistrations(error, progress);
        if (error) return {.Reservations = {}, .Complete = false, .Error = error};
        auto result = Discover(registrations, Install::InstallRootList().Read());
        if (progress)
            for (const auto& line : result.Untrusted) progress("[warn] [ports] " + line + ".");
        if (progress)
            for (const auto& r : result.Reservations)
                // The ports belong to the instance that records them; the
                // unit is only how its root was found.
                progress("[ports] " + r.Holder() + " reserves " + std::to_string(r.Port) +
                         " (" + r.Source + "; found through " +
                         (r.ServiceName.empty() ? std::string("the host's list of install roots")
                          : !IsBlank(r.InstanceName) && EqualsIgnoreCase(UnitInstance(r.ServiceName), r.InstanceName)
                              ? "its service '" + r.ServiceName + "'"
                              : "the service '" + r.ServiceName + "' of that root") +
                         ").");
        return result;
    } catch (const Support::RunInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        return {.Reservations = {},
                .Complete = false,
                .Error = "Installed Orvantis service inventory failed: " + UnqualifiedTypeName(e) + ": " + e.what()};
    }
}

std::vector<InstalledServicePortInventory::ServiceRegistration> InstalledServicePortInventory::ReadLinuxRegistrations(
    std::optional<std::string>& error, const Support::ProgressSink& progress) {
    error.reset();
    std::vector<ServiceRegistration> registrations;
    std::string output, runError;
    // The listing the search for an existing install asked for just before
    // (ServiceQuery::SharedListing) serves here as well.
    if (!TryAnswer([] { return Setup::Platform::Services::ServiceQuery::ListServiceUnitFiles(QueryTimeout); },
                   output, runError)) {
        error = "Could not enumerate systemd service registrations: " + runError;
        return {};
    }
    for (const auto& line : Support::Text::Split(output, '\n')) {
        auto words = Support::Text::SplitBlanks(line);
        if (words.empty()) continue;
        const std::string& unitFile = words.front();
        std::string name = unitFile;
        if (Support::Text::EndsWith(Support::Text::ToLowerAscii(unitFile), ServiceSuffix))
            name = unitFile.substr(0, unitFile.size() - ServiceSuffix.size());
        if (!StartsWithIgnoreCase(name, BrandPrefix)) continue;

        std::string execStart;
        if (!TryRun("systemctl", {"show", unitFile, "-p", "ExecStart", "--value"}, execStart, runError)) {
            // Only the units this installer names can hide an installation's
            // ports; another unit that merely shares the brand prefix (a
            // template, an operator's own helper) must not block every install.
            if (!IsInstanceUnitName(name)) {
                if (progress)
                    progress("[ports] skipped unit '" + unitFile + "': its ExecStart could not be read (" +
                             runError + ") and it is not an Orvantis instance service.");
                continue;
            }
            error = "Could not read ExecStart for installed unit '" + unitFile + "': " + runError;
            return {};
        }
        if (IsBlank(execStart)) continue;
        // The Environment only adds ports: a unit whose Environment cannot be
        // read is still known by its ExecStart.
        std::optional<std::vector<int>> declared;
        if (std::string environment;
            TryRun("systemctl", {"show", unitFile, "-p", "Environment", "--value"}, environment, runError))
            if (auto ports = ReadEnvironmentPorts(environment); !ports.empty()) declared = std::move(ports);
        registrations.push_back({.Name = name, .CommandLine = Trim(execStart), .DeclaredPorts = std::move(declared)});
    }
    return registrations;
}

bool InstalledServicePortInventory::TryRun(const std::string& program, const std::vector<std::string>& arguments,
                                           std::string& output, std::string& error) {
    return TryAnswer(
        [&] {
            Support::ProcessStartInfo info;
            info.Program = program;
            info.Arguments = arguments;
            info.StdinText = std::string();
            info.Timeout = QueryTimeout;
            auto result = Support::Process::Run(info);
            // A signal ended the query (or kept it from starting): what it
            // printed, or not, says nothing of the host.
            Support::ThrowIfCutShort(result, program, arguments);
            return result;
        },
        output, error);
}

InstalledServicePortInventoryResult InstalledServicePortInventory::Discover(
    const std::vector<ServiceRegistration>& registrations, const std::vector<std::string>& listedRoots) {
    InstalledServicePortInventoryResult result{.Reservations = {}, .Complete = true, .Error = std::nullopt};
    auto alreadyAdded = [&](const std::string& root, int port) {
        return std::any_of(result.Reservations.begin(), result.Reservations.end(), [&](const auto& r) {
            return r.Port == port && EqualsIgnoreCase(r.InstallRoot, root);
        });
    };
    // A manifest or configuration file another user planted would hold ports
    // of its choosing for every later install on the host: a root another
    // user could change is not read, however it was found. Its units are
    // root's own files, so the ports their environment gives still count.
    std::vector<std::string> unread;
    // named: how the line names the root; after: what still reserves.
    auto readable = [&](const std::string& root, const std::string& named, const std::string& after) {
        if (std::find(unread.begin(), unread.end(), root) != unread.end()) return false;
        const auto untrusted = Install::UntrustedInstallRoot(root);
        if (!untrusted) return true;
        unread.push_back(root);
        result.Untrusted.push_back(named + " is not read: " + untrusted->Detailed() + ", so " + after);
        return false;
    };
    for (const auto& reg : registrations) {
        if (IsBlank(reg.Name) || IsBlank(reg.CommandLine)) continue;
        if (!LooksLikeOrvantisService(reg.Name, reg.CommandLine)) continue;
        std::string root;
        if (!TryResolveInstallRoot(reg.CommandLine, root)) continue;

        const bool read = readable(root, "the install root " + root + " of the service '" + reg.Name + "'",
                                   "its manifests and configuration reserve no port (only its units' environment "
                                   "does)");
        const auto recorded = read ? ReadManifestPortOwners(root) : std::vector<RecordedPort>{};
        auto configPorts = read ? ReadHostConfigPorts(root) : std::vector<int>{};

        std::string_view source = recorded.empty()    ? SourceHostConfig
                                  : configPorts.empty() ? SourceManifest
                                                        : SourceBoth;
        auto reserve = [&](int port, std::string_view from, const std::string& instance) {
            if (port < 1024 || port > 65535 || alreadyAdded(root, port)) return;
            result.Reservations.push_back({.Port = port,
                                           .ServiceName = reg.Name,
                                           .InstallRoot = root,
                                           .Source = std::string(from),
                                           .InstanceName = instance});
        };
        // A port the root's shared host configuration alone names is the
        // root's: which instance wrote it there is not known.
        for (const auto& r : recorded) reserve(r.Port, source, r.InstanceName);
        for (int port : configPorts) reserve(port, source, "");
        if (reg.DeclaredPorts)
            for (int port : *reg.DeclaredPorts) reserve(port, SourceUnitEnvironment, UnitInstance(reg.Name));
    }
    // Installations that registered no unit: the manifests of the roots the
    // host's list names, each root opened without following a link.
    for (const auto& root : listedRoots) {
        if (!readable(root, "the listed install root " + root, "its manifests reserve no port")) continue;
        std::vector<RecordedPort> recorded;
        try {
            recorded = ReadManifestPortOwners(Install::InstallRootList::OpenRoot(root));
        } catch (...) {
            continue;
        }
        for (const auto& [port, instance] : recorded)
            if (port >= 1024 && port <= 65535 && !alreadyAdded(root, port))
                result.Reservations.push_back({.Port = port,
                                               .ServiceName = "",
                                               .InstallRoot = root,
                                               .Source = std::string(SourceManifest),
                                               .InstanceName = instance});
    }
    return result;
}

bool InstalledServicePortInventory::LooksLikeOrvantisService(std::string_view unitName, std::string_view commandLine) {
    if (StartsWithIgnoreCase(unitName, BrandPrefix)) return true;
    for (std::string_view marker : {"Orvantis.Application.Service", "Orvantis.Workflow.Service", "Orvantis.Web.Portal"})
        if (ContainsIgnoreCase(commandLine, marker)) return true;
    return false;
}

bool InstalledServicePortInventory::IsInstanceUnitName(std::string_view unitName) {
    if (!StartsWithIgnoreCase(unitName, BrandPrefix)) return false;
    std::string_view rest = unitName.substr(BrandPrefix.size());
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view segment = rest.substr(0, dot), role = rest.substr(dot + 1);
    // Segments are letters, digits and the "-" before a name fingerprint.
    for (char c : segment)
        if (c == '.' || c == '@' || c == ' ' || c == '\t') return false;
    for (std::string_view known : {"ApplicationService", "WorkflowService", "WebPortal", "UpdateService"})
        if (EqualsIgnoreCase(role, known)) return true;
    return false;
}

bool InstalledServicePortInventory::TryResolveInstallRoot(std::string_view commandLine, std::string& installRoot) {
    installRoot.clear();
    const auto named = NamedInstallRoot(commandLine);
    std::error_code ec;
    if (!named || !fs::is_directory(*named, ec)) return false;
    installRoot = *named;
    return true;
}

std::optional<std::string> InstalledServicePortInventory::NamedInstallRoot(std::string_view commandLine) {
    try {
        if (IsBlank(commandLine)) return std::nullopt;
        std::string text = Trim(commandLine);
        std::string lower = Support::Text::ToLowerAscii(text);
        auto backslash = lower.find("\\services\\");
        auto slash = lower.find("/services/");
        // The Web Portal runs from the root's own Web directory.
        if (backslash == std::string::npos && slash == std::string::npos) slash = lower.find(WebPortalMarker);
        bool backslashForm = backslash != std::string::npos;
        size_t position = backslashForm ? backslash : slash;
        if (position == std::string::npos || position == 0) return std::nullopt;

        std::string candidate = text.substr(0, position);
        candidate.erase(candidate.find_last_not_of(" \t\r\n\f\v") + 1);

        // systemctl prints no quotes: one there is the path's own.
        const auto printed = backslashForm ? PrintedPath{} : FindPrintedPath(text, position);
        auto lastQuote = candidate.find_last_of("\"'");
        if (printed.Known) {
            // Blanks and all, up to the marker.
            candidate = ReadPrintedPath(std::string_view(text).substr(printed.Start, position - printed.Start),
                                        printed.Argument, true);
        } else if (lastQuote != std::string::npos) {
            candidate = std::string(TrimAroundPath(std::string_view(candidate).substr(lastQuote + 1)));
        } else if (backslashForm) {
            // A drive root: a letter, ':' and a separator.
            for (long i = static_cast<long>(candidate.size()) - 3; i >= 0; --i) {
                char c = candidate[i];
                if (std::isalpha(static_cast<unsigned char>(c)) && candidate[i + 1] == ':' &&
                    (candidate[i + 2] == '\\' || candidate[i + 2] == '/')) {
                    candidate = candidate.substr(i);
                    break;
                }
            }
            candidate = std::string(TrimAroundPath(candidate));
        } else {
            // Where the path begins is not known: the longest tail after a
            // blank (or after "=", ";", "{", "[") that is a directory, else
            // the tail after the last of them.
            const std::string_view region =
                std::string_view(candidate).substr(std::min(printed.Start, candidate.size()));
            std::optional<std::string> found;
            size_t last = 0;
            for (size_t i = 0; i <= region.size(); ++i) {
                if (i > 0 && std::string_view(" \t=;{[").find(region[i - 1]) == std::string_view::npos) continue;
                last = i;
                std::error_code ec;
                if (std::string tail = ReadPrintedPath(region.substr(i), true, false);
                    !found && tail.starts_with('/') && fs::is_directory(tail, ec))
                    found = std::move(tail);
            }
            candidate = found ? *found : ReadPrintedPath(region.substr(last), true, false);
        }
        // A relative path (a hand-edited unit) names no root: it is never
        // read against this run's working directory.
        if (candidate.empty() || candidate.front() != '/') return std::nullopt;

        std::string full = FullPathWithoutTrailingSeparators(candidate);
        if (full.empty()) return std::nullopt;
        return full;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<int> InstalledServicePortInventory::ReadManifestPorts(const std::string& installRoot) {
    std::vector<int> ports;
    for (const auto& recorded : ReadManifestPortOwners(installRoot)) ports.push_back(recorded.Port);
    return ports;
}

std::vector<InstalledServicePortInventory::RecordedPort> InstalledServicePortInventory::ReadManifestPortOwners(
    const std::string& installRoot) {
    try {
        std::error_code ec;
        if (!fs::is_directory(fs::path(installRoot) / "Setup", ec)) return {};
        return ReadManifestPortOwners(Support::BeneathRoot(installRoot));
    } catch (...) {
        return {};
    }
}

std::vector<InstalledServicePortInventory::RecordedPort> InstalledServicePortInventory::ReadManifestPortOwners(
    const Support::BeneathRoot& installRoot) {
    try {
        std::vector<RecordedPort> recorded;
        for (const auto& name : Install::InstallRootList::ManifestNames(installRoot)) {
            const std::string file = installRoot.Display("Setup/" + name);
            auto root = Serialization::ParseJsonDocument(installRoot.Read("Setup/" + name), ReadOptions, file);
            if (root.Type != JsonElement::Kind::Object) continue;
            const JsonElement* portsObject = FindMember(root, "ports");
            if (!portsObject || portsObject->Type != JsonElement::Kind::Object) continue;
            std::string instance = name.substr(std::string_view("instance-").size(),
                                               name.size() - std::string_view("instance-.json").size());
            if (const JsonElement* named = FindMember(root, "instanceName");
                named && named->Type == JsonElement::Kind::String && !IsBlank(named->Text))
                instance = named->Text;
            for (std::string_view key : {"app", "workflow", "management", "webPortal", "updateGate",
                                         "updateManagementUi", "updateManagementService", "upgradeService"}) {
                const JsonElement* value = FindMember(*portsObject, key);
                if (!value) continue;
                if (value->Type != JsonElement::Kind::Integer && value->Type != JsonElement::Kind::Float)
                    throw std::runtime_error("port \"" + std::string(key) + "\" of " + file + " is not a number");
                if (auto port = AsInt32(*value))
                    if (std::none_of(recorded.begin(), recorded.end(), [&](const auto& r) { return r.Port == *port; }))
                        recorded.push_back({*port, instance});
            }
        }
        return recorded;
    } catch (...) {
        return {};
    }
}

std::string InstalledServicePortInventory::UnitInstance(std::string_view unitName) {
    if (!IsInstanceUnitName(unitName)) return {};
    std::string_view rest = unitName.substr(BrandPrefix.size());
    return std::string(rest.substr(0, rest.rfind('.')));
}

std::vector<int> InstalledServicePortInventory::ReadHostConfigPorts(const std::string& installRoot) {
    try {
        fs::path servicesDir = fs::path(installRoot) / "Services";
        std::error_code ec;
        if (!fs::is_directory(servicesDir, ec)) return {};
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(servicesDir))
            if (entry.path().filename() == "appsettings.json" && entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<int> ports;
        for (const auto& file : files) {
            auto root = Serialization::ParseJsonDocument(ReadUtf8File(file), ReadOptions, file.string());
            std::vector<int> found;
            VisitConfig(root, "", found);
            for (int p : found) AddDistinct(ports, p);
        }
        return ports;
    } catch (...) {
        return {};
    }
}

void InstalledServicePortInventory::VisitConfig(const JsonElement& element, const std::string& keyPath,
                                                std::vector<int>& ports) {
    if (element.Type != JsonElement::Kind::Object) return;
    for (const auto& member : element.Members) {
        std::string childPath = keyPath.empty() ? member.Name : keyPath + ":" + member.Name;
        const JsonElement& value = member.Value;
        switch (value.Type) {
            case JsonElement::Kind::Object:
                VisitConfig(value, childPath, ports);
                break;
            case JsonElement::Kind::Integer:
            case JsonElement::Kind::Float:
                if (IsKnownPortProperty(member.Name))
                    if (auto port = AsInt32(value)) AddDistinct(ports, *port);
                break;
            case JsonElement::Kind::String:
                if (ContainsIgnoreCase(childPath, "Kestrel") || IsKnownUrlProperty(member.Name))
                    AddUrlPort(value.Text, ports);
                break;
            default:
                break;
        }
    }
}

bool InstalledServicePortInventory::IsKnownPortProperty(std::string_view name) {
    for (std::string_view known :
         {"AppPort", "WorkflowPort", "ManagementPort", "MgmtPort", "GatePort", "UIPOrt", "ServicePort"})
        if (EqualsIgnoreCase(name, known)) return true;
    return false;
}

bool InstalledServicePortInventory::IsKnownUrlProperty(std::string_view name) {
    for (std::string_view known : {"KestrelUrl", "AppServiceUrl", "WorkflowServiceUrl"})
        if (EqualsIgnoreCase(name, known)) return true;
    return false;
}

std::vector<int> InstalledServicePortInventory::ReadEnvironmentPorts(std::string_view environment) {
    std::vector<int> ports;
    // systemctl prints the value in the form of a unit's Environment= line.
    for (const auto& [name, value] : Install::SharedHostSettings::ParseEnvironment("Environment=" + std::string(environment))) {
        const std::string key = Support::Text::ReplaceAll(name, "__", ":");
        const auto colon = key.rfind(':');
        const std::string_view last = colon == std::string::npos ? std::string_view(key)
                                                                 : std::string_view(key).substr(colon + 1);
        if (EqualsIgnoreCase(key, "ASPNETCORE_URLS") || EqualsIgnoreCase(key, "URLS") ||
            ContainsIgnoreCase(key, "Kestrel") || IsKnownUrlProperty(last)) {
            AddUrlPort(value, ports);
        } else if (IsKnownPortProperty(last)) {
            if (auto port = Support::Text::TryParseInt32(Trim(value))) AddDistinct(ports, *port);
        }
    }
    return ports;
}

void InstalledServicePortInventory::AddUrlPort(std::string_view text, std::vector<int>& ports) {
    if (IsBlank(text)) return;
    for (const auto& rawPiece : Support::Text::Split(text, ';')) {
        if (rawPiece.empty()) continue;
        std::string piece = Trim(rawPiece);
        // Kestrel's wildcard hosts ("*", "+") are valid URI hosts; the URL
        // parser below refuses them, so they are read as "any address".
        auto hostStart = piece.find("://");
        if (hostStart != std::string::npos && piece.size() > hostStart + 3 &&
            (piece[hostStart + 3] == '*' || piece[hostStart + 3] == '+') &&
            (piece.size() == hostStart + 4 || std::string_view("/:?#").find(piece[hostStart + 4]) != std::string::npos))
            piece.replace(hostStart + 3, 1, "0.0.0.0");

        auto url = Support::Url::CurlUrl::Parse(piece);
        if (!url) continue;
        // A port equal to the scheme's well-known port counts as none.
        if (auto port = url->Get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
            if (auto number = Support::Text::TryParseInt32(*port)) AddDistinct(ports, *number);
    }
}

}  // namespace Setup::Core::Input
