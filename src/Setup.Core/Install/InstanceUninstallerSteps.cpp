// The removal steps of an instance's registrations outside its files: the
// MAIN registration and the nginx site, and the host tools they run.
#include <filesystem>

#include "Setup.Core/Http/HttpClient.h"
#include "Setup.Core/Install/InstanceUninstaller.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/AtomicFile.h"
#include "Support/Process.h"
#include "Support/Text.h"
#include "Support/Time.h"
#include "Support/Url.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

using Support::Text::IsBlank;
using Support::Text::Trim;

namespace {

void Report(const Support::ProgressSink& progress, const std::string& line) {
    if (progress) progress(line);
}

// Treats a missing optional and an empty string the same, so the IsBlank checks cover both.
std::string Value(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// Whether something (a file, a directory, a link, a dangling one included)
// stands at the path.
bool Present(const std::string& path) {
    std::error_code ec;
    // Any error from symlink_status also counts as not present.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool IsDirectlyIn(const std::string& path, std::string_view directory) {
    // Normalising first makes "dir/./x" count as directly in "dir". A trailing slash leaves no
    // filename, so it is never a match, and a file in a subdirectory fails the parent comparison.
    const fs::path p = fs::path(path).lexically_normal();
    return p.has_filename() && p.parent_path() == fs::path(directory);
}

std::string ErrorText(const std::exception& error) {
    // A filesystem error is shown by its error code's message alone, not by its what() text.
    if (auto fsError = dynamic_cast<const fs::filesystem_error*>(&error)) return fsError->code().message();
    return error.what();
}

}  // namespace

void InstanceUninstaller::ReportAbsentArtifact(const std::optional<InstallManifest>& manifest,
                                               const std::string& text, const Support::ProgressSink& progress) {
    // With no manifest, or a Status of "partial" in any case, an absence is reported as expected.
    // Otherwise it gets the warn tag.
    if (!manifest || Support::Text::EqualsIgnoreCase(Value(manifest->Status), "partial"))
        Report(progress, text + " (expected: the install never finished, so this was never created)");
    else
        Report(progress, "[warn] " + text);
}

// ---- Deregistration from the MAIN --------------------------------------------------

std::string InstanceUninstaller::JsonStringEscape(const std::optional<std::string>& text) {
    return Support::Text::ReplaceAll(Support::Text::ReplaceAll(Value(text), "\\", "\\\\"), "\"", "\\\"");
}

std::string InstanceUninstaller::TryReadNodeFingerprint(const std::optional<InstallManifest>& manifest,
                                                        const std::string& installDir) {
    if (!manifest) return "";
    // The manifest's InstallDir takes precedence over the directory passed in.
    const std::string root = !IsBlank(Value(manifest->InstallDir)) ? *manifest->InstallDir : installDir;
    std::optional<std::string> instanceDir;
    if (manifest->Paths && !IsBlank(Value(manifest->Paths->InstanceDir)))
        instanceDir = *manifest->Paths->InstanceDir;
    else if (!IsBlank(Value(manifest->InstanceName)))
        instanceDir = (fs::path(root) / "Apps" / "Instance" / *manifest->InstanceName).string();
    // Candidates are tried in order: the instance's own Cache, then the root's Cache. The first
    // one that yields a GUID wins, and "" means none did.
    std::vector<std::string> candidates;
    if (instanceDir) candidates.push_back((fs::path(*instanceDir) / "Cache" / FingerprintFileName).string());
    if (!IsBlank(root)) candidates.push_back((fs::path(root) / "Cache" / FingerprintFileName).string());
    for (const auto& candidate : candidates)
        if (auto guid = Services::InstallerOrchestrator::TryReadInstanceFingerprint(candidate)) return *guid;
    return "";
}

bool InstanceUninstaller::DeregisterFromMainAsync(const std::optional<InstallManifest>& manifest,
                                                  const std::string& installDir,
                                                  const Support::ProgressSink& progress,
                                                  std::stop_token cancellation, std::chrono::milliseconds timeout) {
    // A main instance, or no manifest at all, returns false without reporting anything.
    if (!manifest || manifest->IsMainInstance) return false;
    const std::string mainUrl = Trim(Value(manifest->MainInstanceUrl));
    if (mainUrl.empty()) {
        Report(progress,
               "Federation: this secondary instance records no MAIN URL - nothing to deregister from. If it appears "
               "in a MAIN console, revoke it there.");
        return false;
    }
    const auto parts = Support::Url::Parse(mainUrl);
    if (!parts || (parts->Scheme != "http" && parts->Scheme != "https")) {
        Report(progress,
               "[warn] Federation: the recorded MAIN URL is not an http or https address - deregister skipped. "
               "Revoke the node in the MAIN console.");
        return false;
    }
    // Without a fingerprint MAIN cannot match the node, so no request is sent.
    const std::string fingerprint = TryReadNodeFingerprint(manifest, installDir);
    if (fingerprint.empty()) {
        Report(progress,
               "[warn] Federation: no instance fingerprint found on disk - MAIN could not identify this node, so "
               "deregister was skipped. Revoke the node in the MAIN console.");
        return false;
    }
    std::string base = mainUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + DeregisterPath;
    // Written by hand: the gate expects exactly these members, in this order.
    const std::string body = "{\"NodeId\":\"\",\"NodeFingerprint\":\"" + JsonStringEscape(fingerprint) +
                             "\",\"Timestamp\":\"" + Support::Time::RoundTripOffset() + "\",\"Signature\":\"\"}";
    Report(progress, "Federation: deregistering from MAIN → " + Http::DisplayUrl(url));
    try {
        Http::HttpClient client;
        client.SetTimeout(timeout);
        Http::HttpRequest request;
        request.Method = "POST";
        request.Url = url;
        request.Body = body;
        request.ContentType = "application/json; charset=utf-8";
        request.Cancellation = cancellation;
        const auto response = client.Send(request);
        // Only a success status returns true. Every other outcome returns false with a warning,
        // and the uninstall goes on.
        if (response.IsSuccess()) {
            Report(progress, "Federation: MAIN accepted the deregister.");
            return true;
        }
        Report(progress, "[warn] Federation: MAIN answered HTTP " + std::to_string(response.Status) +
                             " to the deregister (an unsigned deregister is refused by design once a node has been "
                             "approved). The uninstall continues; revoke the node in the MAIN console.");
        return false;
    } catch (const std::exception& error) {
        // An exception raised after a stop was requested is reported as a cancellation rather than
        // as an unreachable MAIN.
        if (cancellation.stop_requested()) {
            Report(progress, "[warn] Federation: deregister cancelled. The uninstall continues.");
            return false;
        }
        Report(progress, "[warn] Federation: could not reach MAIN to deregister (" + std::string(error.what()) +
                             "). The uninstall continues; revoke the node in the MAIN console.");
        return false;
    }
}

// ---- Host tools --------------------------------------------------------------------

int InstanceUninstaller::RunTool(const std::string& program, const std::vector<std::string>& arguments,
                                 const Support::ProgressSink& progress, std::string& output) {
    output.clear();
    Support::ProcessStartInfo info;
    info.Program = program;
    info.Arguments = arguments;
    info.StdinText = std::string();
    const auto result = Support::Process::Run(info);
    if (!result.Started) {
        Report(progress, "[warn] Could not run " + program + ": " + result.StartError);
        // -1 marks a program that never started. Callers that test for a non-zero code therefore
        // count it as a failure.
        return -1;
    }
    // Stdout and stderr are joined into one text, stdout first.
    output = result.StdOut + result.StdErr;
    return result.ExitCode;
}

// ---- nginx site ----------------------------------------------------------------------

std::string InstanceUninstaller::NginxBackupDirectory() {
    // Each run gets its own directory, stamped to the second in UTC, under the host backup
    // directory.
    return std::string(Setup::Platform::HostPaths::BackupDirectory) + "/" + Support::Time::FormatUtc("%Y%m%dT%H%M%SZ");
}

bool InstanceUninstaller::NginxConfIsOurs(const std::string& confPath, int) {
    // Only a site the installer's writer made (its header on the first line),
    // as a regular file directly in sites-available, is ever removed.
    if (!IsDirectlyIn(confPath, Setup::Platform::HostPaths::NginxSitesAvailable)) return false;
    try {
        // Any read error, a link at the path included, makes the site count as not ours.
        const std::string text = Support::ReadFileNoFollow(confPath);
        return text.starts_with("# " + std::string(NginxGeneratorMarker));
    } catch (...) {
        return false;
    }
}

bool InstanceUninstaller::RemoveOneNginxConf(const std::string& confPath, const std::string& enabledPath,
                                             const std::string& label, int managementPort,
                                             const std::string& backupDirectory, std::vector<RemovedConf>& removed,
                                             const Support::ProgressSink& progress) {
    // A blank path means nothing was recorded, which counts as success.
    if (IsBlank(confPath)) return true;
    if (!Present(confPath)) {
        Report(progress, "nginx conf already absent (" + label + "): " + confPath);
        return true;
    }
    // The site's link, if any, is its namesake directly in sites-enabled.
    const bool enabledInPlace =
        IsBlank(enabledPath) || (IsDirectlyIn(enabledPath, Setup::Platform::HostPaths::NginxSitesEnabled) &&
                                 fs::path(enabledPath).filename() == fs::path(confPath).filename());
    if (!enabledInPlace || !NginxConfIsOurs(confPath, managementPort)) {
        Report(progress, "[warn] nginx conf " + confPath + " (" + label +
                             ") carries neither the installer's generator marker nor this instance's management port "
                             "- skipping (no guessing).");
        // A skipped site is left in place and returns true, so skipping is not a failure.
        return true;
    }
    const std::string backupPath = (fs::path(backupDirectory) / fs::path(confPath).filename()).string();
    try {
        fs::create_directories(backupDirectory);
        fs::copy_file(confPath, backupPath, fs::copy_options::overwrite_existing);
        Report(progress, "Backed up nginx conf (" + label + "): " + backupPath);
    } catch (const std::exception& error) {
        Report(progress, "[warn] Could not back up " + confPath + " (" + ErrorText(error) +
                             ") - refusing to remove the site (" + label + ").");
        // Nothing is removed without a backup; this returns false and leaves the site as it is.
        return false;
    }
    try {
        // The enabled entry is removed before the conf. The pair is recorded in removed only after
        // both removals succeed, so a restore covers only completed removals.
        if (!IsBlank(enabledPath) && Present(enabledPath)) fs::remove(enabledPath);
        fs::remove(confPath);
        Report(progress, "Removed nginx site (" + label + "): " + confPath);
        removed.push_back({confPath, enabledPath, backupPath});
    } catch (const std::exception& error) {
        Report(progress, "[warn] Could not remove " + confPath + " (" + label + "): " + ErrorText(error));
        return false;
    }
    return true;
}

bool InstanceUninstaller::RemoveNginxSite(const std::optional<InstallManifest>& manifest,
                                          const std::string& installDir, const Support::ProgressSink& progress) {
    if (!manifest || !manifest->Nginx) {
        ReportAbsentArtifact(manifest, "nginx: nothing recorded in the manifest - nothing to remove.", progress);
        return true;
    }
    const auto& nginx = *manifest->Nginx;
    if (!nginx.CreatedByInstall) {
        ReportAbsentArtifact(manifest,
                             "nginx site '" + Value(nginx.SiteName) +
                                 "' was not created by the installer (createdByInstall != true) - left in place.",
                             progress);
        return true;
    }
    const std::string backupDirectory = NginxBackupDirectory();
    std::vector<RemovedConf> removed;
    // Without recorded ports, 0 is passed as the management port.
    const int port = manifest->Ports ? manifest->Ports->Management : 0;
    bool ok = RemoveOneNginxConf(Value(nginx.AvailablePath), Value(nginx.EnabledPath), Value(nginx.SiteName), port,
                                 backupDirectory, removed, progress);

    const std::string legacy = Value(nginx.LegacyAvailablePath);
    // The legacy site is handled only when it is recorded and differs from the current site's
    // path.
    if (!IsBlank(legacy) && legacy != Value(nginx.AvailablePath)) {
        std::vector<std::string> consumers;
        // The shared legacy site is removed only when no other consumer is counted on the machine.
        const int n = CountOtherSharedResourceConsumers(manifest, installDir, true, consumers);
        if (n > 0) {
            Report(progress, std::to_string(n) +
                                 " other Orvantis consumer(s) still installed on this machine - the shared legacy nginx "
                                 "site '" +
                                 Value(nginx.LegacySiteName) + "' is left in place: " + FormatBlockers(consumers));
        } else {
            const std::string label = IsBlank(Value(nginx.LegacySiteName)) ? "legacy site" : *nginx.LegacySiteName;
            // The call comes before the && so that it still runs when ok is already false.
            ok = RemoveOneNginxConf(legacy, Value(nginx.LegacyEnabledPath), label, port, backupDirectory, removed,
                                    progress) &&
                 ok;
        }
    }
    // When nothing was removed, there is no nginx -t and no reload.
    if (removed.empty()) return ok;

    std::string output;
    // A failed test, or a tool that could not start, restores every conf this run removed. Their
    // backups are kept on this path.
    if (RunTool("nginx", {"-t"}, progress, output) != 0) {
        Report(progress, "[warn] nginx -t failed after removing the site(s) - restoring every conf this run removed.");
        for (const auto& conf : removed) {
            try {
                // A restore failure for one conf is reported, and the loop goes on with the rest.
                fs::copy_file(conf.BackupPath, conf.ConfPath, fs::copy_options::overwrite_existing);
                Report(progress, "Restored " + conf.ConfPath);
                if (!IsBlank(conf.EnabledPath) && !Present(conf.EnabledPath))
                    fs::copy_file(conf.ConfPath, conf.EnabledPath);
            } catch (const std::exception& error) {
                Report(progress, "[warn] Could not restore " + conf.ConfPath + " from " + conf.BackupPath + ": " +
                                     ErrorText(error));
            }
        }
        return false;
    }
    Report(progress, "nginx -t passed");
    // The reload's exit code is not checked.
    RunTool("systemctl", {"reload", "nginx"}, progress, output);
    std::error_code ec;
    // Cleanup errors are swallowed through ec. The backup directory is removed only if it is left
    // empty.
    for (const auto& conf : removed) fs::remove(conf.BackupPath, ec);
    if (fs::is_directory(backupDirectory, ec) && fs::is_empty(backupDirectory, ec)) fs::remove(backupDirectory, ec);
    return ok;
}

}  // namespace Setup::Core::Install
