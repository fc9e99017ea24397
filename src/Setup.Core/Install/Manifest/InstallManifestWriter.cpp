/*
 * Derives manifest and script paths from an install directory and a sanitised instance name. It
 * writes manifest text atomically as a 0600 file, owned by root when run as root, reads stored
 * manifests back, and scans an install's Setup directory for a manifest that claims a port. The
 * uninstall script is prepared by walking below the install root without following links: line
 * endings are normalised through an atomic rewrite, then owner and mode are set on an open
 * descriptor. WriteLock is one process-wide recursive mutex, so a thread that holds it may take it
 * again for a follow-up write.
 */
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Setup.Core/Install/StoredManifest.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Beneath.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Core::Install {
namespace {
namespace fs = std::filesystem;
using Setup::Platform::Services::ServiceNameHelper;
using Support::Text::IsBlank;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

using Support::Report;

// Appends each segment as a path component, adding a separator only where needed, so
// Join("/opt/x", {"Setup", "a.json"}) gives "/opt/x/Setup/a.json".
std::string Join(const std::string& base, std::initializer_list<std::string_view> segments) {
    fs::path p(base);
    for (auto s : segments) p /= s;
    return p.string();
}

// A missing name is sanitised as the empty string; when the sanitiser leaves nothing, "Default" is
// used, so the result is never empty.
std::string SanitisedOrDefault(const std::optional<std::string>& name) {
    auto s = ServiceNameHelper::SanitizeWindowsServiceName(name.value_or(""));
    return s.empty() ? "Default" : s;
}

// Strips every leading and trailing slash or backslash so that paths compare regardless of them:
// "/opt/app/" gives "opt/app", and "//" gives the empty string.
std::string TrimSlashes(std::string_view s) {
    size_t b = s.find_first_not_of("/\\");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of("/\\");
    return std::string(s.substr(b, e - b + 1));
}

// chmod 0755 on the file behind an open descriptor (through its /proc
// link, so a name swapped meanwhile is not followed); reports only when it
// cannot be tried at all.
void TryChmod(const std::string& path, int fd, const Support::ProgressSink& progress) {
    try {
        Support::ProcessStartInfo info;
        info.Program = "chmod";
        info.Arguments = {"0755", "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)};
        info.StdinText = "";
        // The run is bounded at ten seconds; no input is fed and no output is kept.
        info.Timeout = std::chrono::milliseconds(10000);
        info.CaptureOutput = false;
        (void)Support::Process::Run(info);
    } catch (const std::exception& e) {
        Report(progress, "[warn] chmod failed for " + path + ": " + e.what());
    }
}

// The script's directory belongs to the service account: every step walks
// from the install root without following a link.
void PrepareLinuxScript(const std::string& installDir, const Support::ProgressSink& progress) {
    // Every Stat, Read, write and open below goes through this root, relative to the install
    // directory.
    const Support::BeneathRoot root(installDir);
    // value() throws when the script path is not below the install directory;
    // PrepareUninstallScript turns that into a warning like any other std::exception.
    const std::string rel = Support::RelativeBelow(installDir, InstallManifestWriter::ResolveUninstallScriptPath(installDir)).value();
    const std::string path = root.Display(rel);
    auto st = root.Stat(rel);
    // A missing script is not an error: there is nothing to prepare.
    if (!st) return;
    const bool asRoot = ::geteuid() == 0;

    // Refusals are thrown, so the caller reports them as warnings and the file stays untouched.
    if (S_ISLNK(st->st_mode)) throw std::runtime_error(path + " is a symbolic link; it was left as it is.");
    if (!S_ISREG(st->st_mode)) throw std::runtime_error(path + " is not a regular file; it was left as it is.");
    std::string text = root.Read(rel);
    // Only a script holding a carriage return is rewritten, and only then is a leading byte-order
    // mark dropped; a script already using line feeds keeps its bytes and only gets its owner and
    // mode set below.
    if (text.find('\r') != std::string::npos) {
        if (text.starts_with(kUtf8Bom)) text.erase(0, kUtf8Bom.size());
        // CRLF pairs are replaced before lone CRs, so "a\r\nb\rc" becomes "a\nb\nc"; the other
        // order would turn each pair into two line feeds.
        text = Support::Text::ReplaceAll(Support::Text::ReplaceAll(std::move(text), "\r\n", "\n"), "\r", "\n");
        Support::AtomicWriteOptions options;
        options.Mode = 0755;
        // Uid and Gid are set only when running as root; otherwise they are left unset.
        if (asRoot) {
            options.Uid = 0;
            options.Gid = 0;
        }
        root.WriteAtomic(rel, text, options);
        Report(progress, "Normalized line endings -> " + path);
    }

    // The file is opened again after any rewrite, since the atomic write replaces it with a new
    // file; owner and mode are then changed on this descriptor, not by name.
    Support::UniqueFd fd = root.OpenRegular(rel);
    // Root runs this script at uninstall time: it must belong to root and be
    // writable by nobody else.
    if (asRoot && ::fchown(fd.Get(), 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot give " + path + " to root");
    // A failed fchmod is not fatal: a warning is reported and the mode is tried once more through
    // the chmod program.
    if (::fchmod(fd.Get(), 0755) != 0) {
        std::error_code ec(errno, std::generic_category());
        Report(progress, "[warn] SetUnixFileMode failed for " + path + ": " + ec.message() + "; trying chmod.");
        TryChmod(path, fd.Get(), progress);
    }
}
}  // namespace

// Every status other than Partial reads as "Complete".
std::string ToString(InstallManifestStatus status) {
    return status == InstallManifestStatus::Partial ? "Partial" : "Complete";
}

// A function-local static: created once, on first use, with thread-safe initialisation, and shared
// by every caller in the process.
std::recursive_mutex& InstallManifestWriter::WriteLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Examples: (true, false) gives true, (false, none) gives false, (none, false) gives false, (none,
// none) gives none.
std::optional<bool> InstallManifestWriter::StickyTrue(std::optional<bool> previous, std::optional<bool> current) {
    if (previous == true || current == true) return true;
    if (current) return current;
    return previous;
}

std::optional<bool> InstallManifestWriter::LinuxAccountExists(const std::optional<std::string>& user,
                                                              const std::string& accountDatabase) {
    // A blank or missing user yields none rather than false, as do a missing database and any
    // exception while reading it.
    if (IsBlank(user.value_or(""))) return std::nullopt;
    try {
        std::error_code ec;
        if (!fs::exists(accountDatabase, ec)) return std::nullopt;
        // The trailing colon makes the match exact on the first field: for user "app", a line
        // "app:x:..." matches but "apps:x:..." does not.
        const std::string prefix = *user + ":";
        for (const auto& line : Support::Text::Split(Support::ReadFile(accountDatabase), '\n'))
            if (line.starts_with(prefix)) return true;
        return false;
    } catch (...) {
        return std::nullopt;
    }
}

std::string InstallManifestWriter::ResolveNginxSiteName(const std::optional<std::string>& instanceName) {
    return "orvantis-" + SanitisedOrDefault(instanceName);
}

std::string InstallManifestWriter::ManifestFileName(const std::optional<std::string>& instanceName) {
    return "instance-" + SanitisedOrDefault(instanceName) + ".json";
}

std::string InstallManifestWriter::ResolveManifestPath(const std::string& installDir,
                                                       const std::optional<std::string>& instanceName) {
    return Join(installDir, {ManifestDirectoryName, ManifestFileName(instanceName)});
}

std::string InstallManifestWriter::ResolveUninstallScriptPath(const std::string& installDir) {
    return Join(installDir, {"Services", "Application Service", "Scripts", UninstallScriptName});
}

void InstallManifestWriter::WriteAtomic(const std::string& path, const std::string& text) {
    // No fallback to writing the target in place: a failed temporary write
    // (a full disk, say) must leave the previous manifest whole. The
    // uninstaller trusts what it reads here, so the file is root's and 0600
    // whatever owner and mode an earlier file had.
    Support::AtomicWriteOptions options;
    options.Mode = 0600;
    if (::geteuid() == 0) {
        options.Uid = 0;
        options.Gid = 0;
    }
    auto [root, rel] = Support::OpenBeneath({}, path);
    root.WriteAtomic(rel, text, options);
}

std::optional<InstallManifest> InstallManifestWriter::TryReadPrevious(const std::string& path) {
    return TryReadStoredManifest(path);
}

bool InstallManifestWriter::IsPortRecordedByInstall(const std::string& installDir, int port,
                                                    std::optional<std::string>& instanceName) {
    // Cleared first and again on any exception, so the out value is set only when true is
    // returned.
    instanceName.reset();
    try {
        if (IsBlank(installDir)) return false;
        const fs::path setup = fs::path(installDir) / ManifestDirectoryName;
        std::error_code ec;
        // A missing Setup directory, or one that cannot be tested, means no manifest claims the
        // port.
        if (!fs::is_directory(setup, ec)) return false;
        // The install directory is compared without surrounding slashes, so "/opt/app/" and
        // "/opt/app" match.
        const std::string wanted = TrimSlashes(installDir);
        for (const auto& entry : fs::directory_iterator(setup)) {
            const std::string name = entry.path().filename().string();
            // Only regular files named instance-*.json count; a failed is_regular_file check skips
            // the entry.
            if (!name.starts_with("instance-") || !name.ends_with(".json") || !entry.is_regular_file(ec)) continue;
            auto manifest = TryReadPrevious(entry.path().string());
            // Unreadable manifests and ones without a Ports record are skipped, not treated as
            // errors.
            if (!manifest || !manifest->Ports) continue;
            const auto& recordedDir = manifest->InstallDir.value_or("");
            // A manifest that records a different install directory is skipped; one that records
            // none is taken as belonging here.
            if (!IsBlank(recordedDir) && TrimSlashes(recordedDir) != wanted) continue;
            const auto& ports = *manifest->Ports;
            const auto recorded = ports.All();
            // The three named ports are compared directly; the list from All() is searched only
            // for a nonzero port.
            if (port == ports.App || port == ports.Workflow || port == ports.Management ||
                (port != 0 && std::find(recorded.begin(), recorded.end(), port) != recorded.end())) {
                // The recorded instance name is preferred; failing that, the file name minus
                // ".json" is used, so "instance-Blue.json" gives "instance-Blue".
                instanceName = !IsBlank(manifest->InstanceName.value_or(""))
                                   ? *manifest->InstanceName
                                   : name.substr(0, name.size() - std::string_view(".json").size());
                return true;
            }
        }
    } catch (...) {
        // Any exception while listing or reading ends the scan with false and no instance name.
        instanceName.reset();
    }
    return false;
}

void InstallManifestWriter::PrepareUninstallScript(const std::string& installDir,
                                                   const Support::ProgressSink& progress) {
    // A blank install directory has no script to prepare, so nothing is reported.
    if (IsBlank(installDir)) return;
    try {
        // A failure in any step, including a refused link or non-regular file, becomes one warning
        // line; the caller never sees the exception.
        PrepareLinuxScript(installDir, progress);
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn] uninstall script could not be prepared: ") + e.what());
    }
}

}  // namespace Setup::Core::Install
