#include "Setup.Core/Input/InstallInputResolver.h"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>

#include "Support/Http/HttpClient.h"
#include "Setup.Core/Input/OfflinePayload.h"
#include "Setup.Core/Input/PortPlanner.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Install/Uninstall/UninstallScriptTrust.h"
#include "Setup.Platform/HostPaths.h"
#include "Setup.Platform/Services/ServiceQuery.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Guid.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "Support/Url.h"

namespace Setup::Core::Input {

namespace {
namespace fs = std::filesystem;
using Setup::Platform::Services::ServiceNameHelper;
using namespace Support::Text;

using Support::Report;

// A URL as messages and progress lines show it: without user information.
std::string Shown(const std::string& url) { return Support::Http::DisplayUrl(url); }

std::string Trimmed(const std::optional<std::string>& value) { return value ? Trim(*value) : std::string(); }

bool IsDefaultName(const std::string& name) { return EqualsIgnoreCase(name, "Default"); }

// The path in escaped form: characters a URL may not carry as they stand
// become %XX; existing escapes stay.
std::string EscapePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = c > 0x20 && c < 0x7F && !std::strchr("\"<>\\^`{|}", c);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Writes the probe's text to fd and closes it: 0, or the error.
int WriteProbeText(int fd) {
    static const char text[] = "probe";
    ssize_t written = ::write(fd, text, sizeof text - 1);
    int error = errno;
    if (::close(fd) != 0 && written >= 0) error = errno, written = -1;
    if (written == static_cast<ssize_t>(sizeof text - 1)) return 0;
    return written < 0 ? error : ENOSPC;
}

// The scheme of a text that begins like an absolute URI (a letter, then
// letters, digits, "+", "-" or ".", then ":"), in lower case; none otherwise.
std::optional<std::string> UriScheme(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    auto alpha = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(text[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = text[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return ToLowerAscii(text.substr(0, colon));
}

// The longest file name built from an instance name is its manifest's
// temporary file ("instance-<name>.json" and a suffix of a few dozen bytes);
// it has to fit one path component (255 bytes).
constexpr std::size_t MaxInstanceNameBytes = 200;

// Why a sanitised instance name cannot name the instance's files and units;
// none when it can.
std::optional<std::string> CheckNameFitsHost(const std::string& sanitized) {
    if (sanitized.size() > MaxInstanceNameBytes)
        return "is too long for the file names built from it (at most " + std::to_string(MaxInstanceNameBytes) +
               " bytes).";
    // Letters outside ASCII pass sanitising, but the service manager takes
    // none in a unit name.
    if (!ServiceNameHelper::IsValidUnitName(ServiceNameHelper::ComposeInstanceScopedName(sanitized, "ApplicationService")))
        return std::string("would give unit names the service manager refuses; use ASCII letters and digits only.");
    return std::nullopt;
}
// A name that reads as a path ("/", "\\", "..", control characters) is
// refused, not reduced to its letters: the uninstall refuses it the same way,
// so what one command takes the other takes too.
std::optional<std::string> PathLikeNameRefusal(const std::string& name) {
    if (!Setup::Core::Install::IsUnsafeInstanceName(name)) return std::nullopt;
    return "Instance name '" + Support::Text::EscapeControl(name) +
           "' is not a valid instance name: '/', '\\', '..' and control characters are refused; use letters and "
           "digits.";
}
// The caller's questions, after each of which the shared listing of the
// units is asked again.
class ListingForgottenAtQuestions final : public IInstallInputSource {
public:
    ListingForgottenAtQuestions(IInstallInputSource& source,
                                Setup::Platform::Services::ServiceQuery::SharedListing& listing)
        : source_(source), listing_(listing) {}
    bool CanPrompt() const override { return source_.CanPrompt(); }
    std::string Ask(const std::string& label, const std::optional<std::string>& defaultValue) override {
        auto answer = source_.Ask(label, defaultValue);
        listing_.Forget();
        return answer;
    }
    bool Confirm(const std::string& label, bool defaultValue) override {
        const bool answer = source_.Confirm(label, defaultValue);
        listing_.Forget();
        return answer;
    }

private:
    IInstallInputSource& source_;
    Setup::Platform::Services::ServiceQuery::SharedListing& listing_;
};

}  // namespace

InstallInputResolver::Collaborators::Collaborators()
    : PlanPorts([](Options& options, IInstallInputSource& source, std::vector<InstallInputError>& errors,
                   const ProgressSink& progress) { return PortPlanner::Resolve(options, source, errors, progress); }),
      DetectExisting([](const std::string& installDir, const std::string& instanceName) {
          return ExistingInstallProbe::Detect(installDir, instanceName);
      }) {}

bool InstallInputResolver::Resolve(Options* options, IInstallInputSource* source,
                                   std::vector<InstallInputError>& errors, const ProgressSink& progress,
                                   bool environmentExplicit, IMainInstanceProbe* probe, const Collaborators& with) {
    if (!options) throw std::invalid_argument("options");
    if (!source) throw std::invalid_argument("source");
    errors.clear();
    ResolveInstallDir(*options, *source, errors, progress);
    // A root another user could change is neither looked into (an existing
    // install, its ports) nor asked more about.
    for (const auto& e : errors)
        if (Install::IsInstallRootRefusal(e.Code)) return false;
    ResolveIsMain(*options, *source);
    ResolveEnvironment(*options, *source, progress, environmentExplicit);
    // Every question that is always asked comes before an existing install
    // is looked for and ports are planned: the caller takes the host's
    // install lock for those, and a run left at a question must hold up no
    // other install. The errors keep the order of the inputs all the same.
    Collaborators naming = with;
    naming.DetectExisting = nullptr;
    const size_t before = errors.size();
    ResolveInstanceName(*options, *source, errors, progress, naming);
    const bool named = errors.size() == before;
    std::vector<InstallInputError> mainUrlErrors;
    ResolveMainInstanceUrl(*options, *source, mainUrlErrors, progress, probe);
    std::vector<InstallInputError> portErrors;
    const auto existing = PlanOnHost(*options, *source, portErrors, progress, with, named);
    // The name's units run another root's instance: the caller refuses the
    // run, so no port is planned for it.
    if (existing && existing->ServicesInOtherRoot()) return errors.empty();
    errors.insert(errors.end(), portErrors.begin(), portErrors.end());
    errors.insert(errors.end(), mainUrlErrors.begin(), mainUrlErrors.end());
    // A payload that cannot serve stops the run before anything is written.
    if (errors.empty()) OfflinePayload::CheckReadable(*options);
    return errors.empty();
}

std::optional<ExistingInstall> InstallInputResolver::PlanOnHost(Options& options, IInstallInputSource& source,
                                                                std::vector<InstallInputError>& portErrors,
                                                                const ProgressSink& progress, const Collaborators& with,
                                                                bool lookForExisting) {
    std::optional<ExistingInstall> existing;
    std::optional<std::string> told;
    while (true) {
        // One listing of the service manager's units serves the search for
        // an existing install and the port plan after it; a question lets
        // the host's lock go, so what is planned from its answer lists them
        // again.
        Setup::Platform::Services::ServiceQuery::SharedListing listing;
        ListingForgottenAtQuestions asked(source, listing);
        portErrors.clear();
        existing.reset();
        if (lookForExisting && with.DetectExisting) {
            existing = with.DetectExisting(options.InstallDir, options.InstanceName);
            if (existing && existing->Describe() != told) {
                told = existing->Describe();
                Report(progress, "[input] " + *told);
            }
        }
        if (existing && existing->ServicesInOtherRoot()) return existing;
        // When this root holds the instance of this name, the run either
        // reinstalls it (--force, or "yes" at the terminal's question) or
        // stops with ALREADY_INSTALLED: its own ports are planned as a
        // reinstall plans them, so that it keeps them and the plan shown is
        // the one it would use.
        struct RestoreOverwrite {
            bool& flag;
            bool saved;
            ~RestoreOverwrite() { flag = saved; }
        } restore{options.Framework.OverwriteExisting, options.Framework.OverwriteExisting};
        if (existing && existing->HeldByThisRoot()) options.Framework.OverwriteExisting = true;
        const bool planned = with.PlanPorts(options, asked, portErrors, progress);
        if (planned) portErrors.clear();
        // A question let the caller's hold of the host go: another run may
        // have installed, removed or taken a port meanwhile, so what was
        // found and planned is looked at again (the ports accepted so far are
        // the candidates, kept when still free). A plan that failed stops
        // the run all the same.
        const bool again = with.PlanAgain && with.PlanAgain();
        if (!again || !portErrors.empty()) return existing;
    }
}

std::string InstallInputResolver::DefaultInstallDir() { return std::string(Setup::Platform::HostPaths::DefaultInstallRoot); }

void InstallInputResolver::ResolveInstallDir(Options& options, IInstallInputSource& source,
                                             std::vector<InstallInputError>& errors, const ProgressSink& progress) {
    std::string dir = Trim(options.InstallDir);
    if (dir.empty()) dir = DefaultInstallDir();
    const bool ask = source.CanPrompt() && !options.InstallDirExplicit;
    std::optional<InstallInputError> refused;  // the last answer's refusal
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        if (ask) {
            auto answer = source.Ask("Install directory", dir);
            if (!IsBlank(answer)) dir = Trim(answer);
        }
        // Whether another user could change the directory is known before
        // anything is written into it (the write probe). The run works on
        // the directory it resolves to from here on; texts keep the path
        // given.
        std::string resolved = dir;
        bool linked = false;
        if (!dir.empty() && dir.front() == '/' && Support::Json::IsValidUtf8(dir)) {
            auto judged = Install::JudgeInstallRoot(dir);
            if (judged.Refused) {
                const std::string message = Install::UntrustedInstallRootMessage(EscapeControl(dir), *judged.Refused);
                Report(progress, "[input] " + message);
                refused = InstallInputError{"installDir", Install::InstallRootRefusalCode(*judged.Refused), message};
                if (!ask) break;
                continue;
            }
            resolved = judged.Directory;
            linked = judged.ThroughLink;
        }
        auto reason = ValidateDirectory(dir, progress);
        if (!reason) {
            options.InstallDir = resolved;
            options.InstallDirShown = dir;
            if (linked) Report(progress, "[input] " + Install::LinkedInstallRootLine(EscapeControl(dir), resolved));
            return;
        }
        Report(progress, "[input] Install directory '" + dir + "': " + *reason);
        // The message names the directory (the operator may not have typed
        // it), unless it is no text to show.
        refused = InstallInputError{"installDir", "INSTALL_DIR_NOT_WRITABLE",
                                    Support::Json::IsValidUtf8(dir)
                                        ? "Install directory '" + Support::Text::EscapeControl(dir) + "': " + *reason
                                        : *reason};
        if (!ask) break;
    }
    // An untrusted or missing directory keeps its code and reason whatever
    // the attempt.
    if (ask && refused && !Install::IsInstallRootRefusal(refused->Code))
        refused->Message = "Install directory '" + dir + "' is not usable after " + std::to_string(Attempts) + " attempts.";
    if (refused) errors.push_back(*refused);
}

std::optional<std::string> InstallInputResolver::ValidateDirectory(const std::string& path,
                                                                   const ProgressSink& progress) {
    if (IsBlank(path)) return std::string("Path is empty.");
    // Unit files, the manifest and the logs carry the directory as UTF-8 text.
    if (!Support::Json::IsValidUtf8(path)) return std::string("Is not valid UTF-8 text; choose a plain path.");
    if (path.front() != '/') return std::string("Is not an absolute path; give the full path from \"/\".");
    // The directory reaches unit files (quoted ExecStart words) and
    // configuration files, where these characters would change what is read.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\')
            return std::string("Holds a control character, a double quote or a backslash; choose a plain path.");
    std::string full;
    try {
        full = fs::absolute(fs::path(path)).lexically_normal().string();
        while (full.size() > 1 && full.back() == '/') full.pop_back();
    } catch (const std::exception& e) {
        return "Not a usable path (" + std::string(e.what()) + ").";
    }
    // Everything goes below the install directory and the uninstaller
    // removes it again: never the whole file system.
    if (full == "/") return std::string("Is the file system root; choose a directory of its own.");

    const auto levels = NonExistentLevels(full);
    // The directory, or the nearest existing ancestor that making it writes to.
    const std::string target = levels.empty() ? full : fs::path(levels.back()).parent_path().string();
    // An existing directory is not writable; a missing one cannot be made.
    auto unusable = [&](int error) {
        return std::string(levels.empty() ? "Not writable (" : "Cannot be created (") + ErrnoText(error) + ").";
    };
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return "Cannot be created (" + ErrnoText(errno) + ").";
    if (!S_ISDIR(st.st_mode)) return "Cannot be created (" + ErrnoText(ENOTDIR) + ").";

    // A file without a name: the file system drops it with its descriptor.
    const int fd = ::open(target.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) return ProbeByCreating(full, levels, progress);
        return unusable(error);
    }
    if (const int error = WriteProbeText(fd)) return unusable(error);
    return std::nullopt;
}

std::optional<std::string> InstallInputResolver::ProbeByCreating(const std::string& full,
                                                                 const std::vector<std::string>& levels,
                                                                 const ProgressSink& progress) {
    std::optional<std::string> reason;
    std::error_code ec;
    fs::create_directories(full, ec);
    if (ec) reason = "Cannot be created (" + ec.message() + ").";

    std::string probePath;
    if (!reason) {
        std::string guid = ReplaceAll(Support::NewGuid(), "-", "");
        probePath = (fs::path(full) / (".orvantis-write-probe-" + guid)).string();
        int fd = ::open(probePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            reason = "Not writable (" + ErrnoText(errno) + ").";
            probePath.clear();
        } else if (const int error = WriteProbeText(fd)) {
            reason = "Not writable (" + ErrnoText(error) + ").";
        }
    }

    if (!probePath.empty()) ::unlink(probePath.c_str());
    RemoveProbeLevels(levels, progress);
    return reason;
}

std::vector<std::string> InstallInputResolver::NonExistentLevels(const std::string& fullPath) {
    std::vector<std::string> levels;
    fs::path current(fullPath);
    while (!current.empty()) {
        // Anything that exists (a file too) or cannot be examined ends the
        // list: only directories the probe creates are ever removed.
        struct stat st {};
        if (::lstat(current.c_str(), &st) == 0 || errno != ENOENT) break;
        levels.push_back(current.string());
        auto parent = current.parent_path();
        if (parent == current) break;
        current = parent;
    }
    return levels;
}

void InstallInputResolver::RemoveProbeLevels(const std::vector<std::string>& levels, const ProgressSink& progress) {
    for (const auto& level : levels) {
        // A level the probe never made (creation failed, e.g. on a read-only
        // file system) is nothing to remove; rmdir there reports that file
        // system's error, not a leftover.
        struct stat st {};
        if (::lstat(level.c_str(), &st) != 0 && errno == ENOENT) continue;
        if (::rmdir(level.c_str()) == 0 || errno == ENOENT) continue;
        Report(progress, "[input] Write-probe directory '" + level + "' could not be removed (" + ErrnoText(errno) +
                             "); leaving it in place.");
    }
}

void InstallInputResolver::ResolveIsMain(Options& options, IInstallInputSource& source) {
    if (source.CanPrompt()) options.IsMainInstance = source.Confirm("Is this the MAIN installation?", options.IsMainInstance);
}

std::optional<std::string> InstallInputResolver::NormalizeEnvironment(const std::optional<std::string>& value) {
    const std::string v = ToLowerAscii(Trimmed(value));
    if (v.empty() || v == "1" || v == "prod" || v == "production") return std::string("Production");
    if (v == "2" || v == "test") return std::string("Test");
    if (v == "3" || v == "dev" || v == "development") return std::string("Development");
    return std::nullopt;
}

void InstallInputResolver::ResolveEnvironment(Options& options, IInstallInputSource& source,
                                              const ProgressSink& progress, bool environmentExplicit) {
    if (environmentExplicit) return;
    if (!source.CanPrompt()) {
        if (IsBlank(options.Environment)) options.Environment = "Production";
        return;
    }
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        auto answer = source.Ask("Installation type  [1] Production (default)  [2] Test  [3] Development", "1");
        if (auto type = NormalizeEnvironment(answer)) {
            options.Environment = *type;
            return;
        }
        Report(progress, "[input] '" + answer + "' is not an installation type. Answer 1, 2 or 3.");
    }
    options.Environment = "Production";
    Report(progress, "[input] Installation type not answered after " + std::to_string(Attempts) +
                         " attempts; assuming Production.");
}

void InstallInputResolver::ResolveInstanceName(Options& options, IInstallInputSource& source,
                                               std::vector<InstallInputError>& errors, const ProgressSink& progress,
                                               const Collaborators& with) {
    const std::string name = Trim(options.InstanceName);
    const bool secondary = !options.IsMainInstance;
    if (source.CanPrompt()) {
        std::optional<std::string> offered;
        if (!secondary) offered = name.empty() ? std::string("Default") : name;
        else if (!name.empty() && !IsDefaultName(name)) offered = name;
        for (int attempt = 1; attempt <= Attempts; ++attempt) {
            auto answer = source.Ask("Instance name", offered);
            std::string candidate = IsBlank(answer) ? offered.value_or("") : Trim(answer);
            if (IsBlank(candidate)) {
                Report(progress, "[input] Instance name is required for a secondary installation.");
                continue;
            }
            if (auto refused = PathLikeNameRefusal(candidate)) {
                Report(progress, "[input] " + *refused);
                continue;
            }
            if (IsBlank(ServiceNameHelper::SanitizeWindowsServiceName(candidate))) {
                Report(progress, "[input] Instance name '" + candidate + "' contains no usable letters or digits.");
                continue;
            }
            Apply(options, candidate, errors, progress, with);
            return;
        }
        errors.push_back({"instanceName", "INSTANCE_NAME_REQUIRED",
                          "Instance name was not supplied after " + std::to_string(Attempts) + " attempts."});
        return;
    }
    if (secondary && (name.empty() || IsDefaultName(name))) {
        errors.push_back({"instanceName", "INSTANCE_NAME_REQUIRED",
                          "A secondary installation must be given its own instance name (--instance-name)."});
        return;
    }
    Apply(options, name.empty() ? std::string("Default") : name, errors, progress, with);
}

void InstallInputResolver::Apply(Options& options, const std::string& name, std::vector<InstallInputError>& errors,
                                 const ProgressSink& progress, const Collaborators& with) {
    if (!Support::Json::IsValidUtf8(name)) {
        errors.push_back({"instanceName", "INSTANCE_NAME_INVALID", "Instance name is not valid UTF-8 text."});
        return;
    }
    if (auto refused = PathLikeNameRefusal(name)) {
        errors.push_back({"instanceName", "INSTANCE_NAME_INVALID", *refused});
        return;
    }
    const std::string sanitized = ServiceNameHelper::SanitizeWindowsServiceName(name);
    if (IsBlank(sanitized)) {
        errors.push_back(
            {"instanceName", "INSTANCE_NAME_INVALID", "Instance name '" + name + "' contains no ASCII letters or digits."});
        return;
    }
    if (auto problem = CheckNameFitsHost(sanitized)) {
        errors.push_back({"instanceName", "INSTANCE_NAME_INVALID", "Instance name '" + sanitized + "' " + *problem});
        return;
    }
    if (sanitized != name) Report(progress, "[input] Instance name '" + name + "' normalised to '" + sanitized + "'.");
    options.InstanceName = sanitized;
    if (with.DetectExisting) {
        if (auto existing = with.DetectExisting(options.InstallDir, sanitized))
            Report(progress, "[input] " + existing->Describe());
    }
}

bool InstallInputResolver::TryNormalizeUrl(const std::optional<std::string>& value,
                                           std::optional<std::string>& normalized,
                                           std::optional<std::string>& error) {
    normalized.reset();
    error.reset();
    const std::string shown = Shown(value.value_or(""));
    // "main:5005" is an absolute URI of the scheme "main": it gets the
    // scheme message, not the one for text that is no URI at all.
    if (auto scheme = value ? UriScheme(*value) : std::nullopt;
        scheme && *scheme != "http" && *scheme != "https") {
        error = "'" + shown + "' must use http or https (got '" + *scheme + "').";
        return false;
    }
    auto parsed = value ? Support::Url::CurlUrl::Parse(*value) : std::nullopt;
    if (!parsed) {
        error = "'" + shown + "' is not an absolute URL (expected e.g. http://main.example.com:5005).";
        return false;
    }
    const auto& url = *parsed;
    const std::string scheme = ToLowerAscii(url.Get(CURLUPART_SCHEME).value_or(""));
    auto host = url.Get(CURLUPART_HOST);
    if (!host || host->empty()) {
        error = "'" + shown + "' is not an absolute URL (expected e.g. http://main.example.com:5005).";
        return false;
    }
    if (scheme != "http" && scheme != "https") {
        error = "'" + shown + "' must use http or https (got '" + scheme + "').";
        return false;
    }
    std::string result = scheme + "://";
    if (auto user = url.Get(CURLUPART_USER)) {
        result += *user;
        if (auto password = url.Get(CURLUPART_PASSWORD)) result += ":" + *password;
        result += "@";
    }
    result += ToLowerAscii(*host);
    if (auto port = url.Get(CURLUPART_PORT)) {
        const bool isDefault = (scheme == "http" && *port == "80") || (scheme == "https" && *port == "443");
        if (!isDefault) result += ":" + *port;
    }
    std::string path = EscapePath(url.Get(CURLUPART_PATH).value_or(""));
    while (!path.empty() && path.back() == '/') path.pop_back();
    normalized = result + path;
    return true;
}

void InstallInputResolver::ResolveMainInstanceUrl(Options& options, IInstallInputSource& source,
                                                  std::vector<InstallInputError>& errors,
                                                  const ProgressSink& progress, IMainInstanceProbe* probe) {
    if (options.IsMainInstance) return;
    std::unique_ptr<IMainInstanceProbe> ownProbe;
    if (!probe) {
        ownProbe = std::make_unique<MainInstanceProbe>();
        probe = ownProbe.get();
    }
    const std::string url = Trimmed(options.MainInstanceUrl);

    // One probe of a normalised URL: true when accepted, else code and message.
    auto check = [&](const std::string& normalized, std::string& code, std::string& message) {
        auto result = probe->Probe(normalized);
        if (result.Success) {
            AcceptMainInstance(options, normalized, result, progress);
            return true;
        }
        code = IsBlank(result.ErrorCode) ? std::string("MAIN_URL_UNREACHABLE") : result.ErrorCode;
        message = IsBlank(result.Message) ? "MAIN instance " + Shown(normalized) + " could not be verified."
                                          : result.Message;
        return false;
    };

    if (source.CanPrompt()) {
        std::string current = url;
        InstallInputError pending;
        for (int attempt = 1; attempt <= Attempts; ++attempt) {
            auto answer = source.Ask("MAIN instance URL", current.empty() ? std::nullopt : std::optional(current));
            std::string candidate = IsBlank(answer) ? current : Trim(answer);
            if (candidate.empty()) {
                Report(progress, "[input] MAIN instance URL is required for a secondary installation.");
                pending = {"mainInstanceUrl", "MAIN_URL_REQUIRED", "A secondary installation must be told the MAIN instance URL."};
                continue;
            }
            std::optional<std::string> normalized, error;
            if (!TryNormalizeUrl(candidate, normalized, error)) {
                Report(progress, "[input] " + error.value_or(""));
                current = candidate;
                pending = {"mainInstanceUrl", "MAIN_URL_INVALID", error.value_or("")};
                continue;
            }
            std::string code, message;
            if (check(*normalized, code, message)) return;
            Report(progress, "[input] " + Shown(*normalized) + " rejected [" + code + "]: " + message);
            current = *normalized;
            pending = {"mainInstanceUrl", code, message};
        }
        errors.push_back(pending);
        return;
    }

    if (url.empty()) {
        errors.push_back({"mainInstanceUrl", "MAIN_URL_REQUIRED",
                          "A secondary installation must be told the MAIN instance URL (--main-url)."});
        return;
    }
    std::optional<std::string> normalized, error;
    if (!TryNormalizeUrl(url, normalized, error)) {
        errors.push_back({"mainInstanceUrl", "MAIN_URL_INVALID", error.value_or("")});
        return;
    }
    std::string code, message;
    if (!check(*normalized, code, message)) errors.push_back({"mainInstanceUrl", code, message});
}

void InstallInputResolver::AcceptMainInstance(Options& options, const std::string& url, const MainProbeResult& result,
                                              const ProgressSink& progress) {
    const std::string accepted = IsBlank(result.Url) ? url : result.Url;
    options.MainInstanceUrl = accepted;
    const std::string about = " (instance=" + result.InstanceName + ", framework=" + result.FrameworkVersion + ")";
    if (EqualsIgnoreCase(accepted, url))
        Report(progress, "[input] MAIN verified: " + Shown(accepted) + about);
    else
        Report(progress, "[input] MAIN resolved: " + Shown(url) + " -> " + Shown(accepted) + about);
}

}  // namespace Setup::Core::Input
