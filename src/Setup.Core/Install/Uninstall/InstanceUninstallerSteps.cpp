// The removal steps of an instance's registrations outside its files: the
// MAIN registration, the units, the nginx site, the polkit rule and the
// service account.
#include <algorithm>
#include <filesystem>

#include "Support/Http/HttpClient.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "Setup.Core/Install/InstanceFingerprint.h"
#include "Setup.Core/Install/StoredManifest.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Platform/Linux/NginxConfigWriter.h"
#include "Setup.Platform/Linux/OrvantisPolkitRule.h"
#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Setup.Platform/Services/ServiceQuery.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Cancellation.h"
#include "Support/Process.h"
#include "Support/Text.h"
#include "Support/Time.h"
#include "Support/Url.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

using Setup::Platform::Linux::OrvantisPolkitRule;
using Setup::Platform::Linux::ServiceAccount;
using Support::Text::IsBlank;
using Support::Text::Trim;

namespace {

using Support::Report;

std::string Value(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// A recorded text as a log line may show it: control characters become "?".
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// Whether something (a file, a directory, a link, a dangling one included)
// stands at the path.
bool Present(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool IsDirectlyIn(const std::string& path, std::string_view directory) {
    const fs::path p = fs::path(path).lexically_normal();
    return p.has_filename() && p.parent_path() == fs::path(directory);
}

std::string ErrorText(const std::exception& error) {
    if (auto fsError = dynamic_cast<const fs::filesystem_error*>(&error)) return fsError->code().message();
    return error.what();
}

// What this install's manifest (read, as the run read it at its start)
// records of the service account now: read again through its "Setup"
// directory, held and judged as a neighbour's is (OpenHeldSetup,
// OpenHeldManifest). While the uninstall waited for the host's lock, the
// install of another root may have finished the home of the account this
// install made and recorded the fill here, and another uninstall may have
// handed the account's making on to it. The run's copy with the account
// members as the file records them; none, with the reason in why, when the
// file cannot be read again or no longer records the same account, made by
// this install, with the same identity.
std::optional<InstallManifest> AccountAsRecordedNow(const InstallManifest& read, std::string& why) {
    const std::string path = read.Paths ? Value(read.Paths->ManifestPath) : std::string();
    const std::string named = "its install manifest " + path;
    if (IsBlank(path)) {
        why = "the path of its install manifest is not known, so what it records could not be read again";
        return std::nullopt;
    }
    std::optional<InstallManifest> now;
    try {
        const fs::path file(path);
        const auto setup = OpenHeldSetup(file.parent_path().parent_path().string());
        HeldManifest held;
        if (setup.Fd) held = OpenHeldManifest(setup.Fd.Get(), file.filename().string(), path);
        if (const auto& refused = setup.Refused ? setup.Refused : held.Refused) {
            why = named + " could not be read again (" + refused->Text() + ")";
            return std::nullopt;
        }
        if (!held.Fd) {
            why = named + " is gone";
            return std::nullopt;
        }
        now = ParseStoredManifest(Support::ReadCapped(held.Fd.Get(), Support::DefaultReadCap, path));
    } catch (const std::exception& e) {
        why = named + " could not be read again (" + ErrorText(e) + ")";
        return std::nullopt;
    }
    if (!now) {
        why = named + " no longer reads as an install manifest";
        return std::nullopt;
    }
    const auto was = RecordedAccountIdentity(read);
    const auto is = RecordedAccountIdentity(*now);
    if (Trim(Value(now->ServiceUser)) != Trim(Value(read.ServiceUser)) || !ServiceAccountIsInstalls(*now) ||
        is.Uid != was.Uid || is.Gid != was.Gid || is.Home != was.Home || is.HomeDevice != was.HomeDevice ||
        is.HomeInode != was.HomeInode || is.HomeBirth != was.HomeBirth) {
        why = named + " no longer records the account this run read there (made by this install, with the same "
                      "user id and home)";
        return std::nullopt;
    }
    InstallManifest current = read;
    current.ServiceUserProvisioned = now->ServiceUserProvisioned;
    current.ServiceUserCreatedByInstall = now->ServiceUserCreatedByInstall;
    current.ServiceUserPresentBeforeInstall = now->ServiceUserPresentBeforeInstall;
    current.ServiceUserAddStarted = now->ServiceUserAddStarted;
    current.ServiceUserUsedAsFound = now->ServiceUserUsedAsFound;
    current.ServiceUserHomeFilled = now->ServiceUserHomeFilled;
    return current;
}

}  // namespace

void InstanceUninstaller::ReportAbsentArtifact(const std::optional<InstallManifest>& manifest,
                                               const std::string& text, const Support::ProgressSink& progress) {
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
    const std::string root = !IsBlank(Value(manifest->InstallDir)) ? *manifest->InstallDir : installDir;
    std::optional<std::string> instanceDir;
    if (manifest->Paths && !IsBlank(Value(manifest->Paths->InstanceDir)))
        instanceDir = *manifest->Paths->InstanceDir;
    else if (!IsBlank(Value(manifest->InstanceName)))
        instanceDir = (fs::path(root) / "Apps" / "Instance" / *manifest->InstanceName).string();
    std::vector<std::string> candidates;
    if (instanceDir) candidates.push_back((fs::path(*instanceDir) / "Cache" / FingerprintFileName).string());
    if (!IsBlank(root)) candidates.push_back((fs::path(root) / "Cache" / FingerprintFileName).string());
    for (const auto& candidate : candidates)
        if (auto guid = TryReadInstanceFingerprint(candidate)) return *guid;
    return "";
}

bool InstanceUninstaller::DeregisterFromMainAsync(const std::optional<InstallManifest>& manifest,
                                                  const std::string& installDir,
                                                  const Support::ProgressSink& progress,
                                                  std::stop_token cancellation, std::chrono::milliseconds timeout,
                                                  const std::function<void()>& beforeSending) {
    if (!manifest || manifest->IsMainInstance) return false;
    if (manifest->FederationRegisterSkipped == true) {
        Report(progress,
               "Federation: this instance was installed with --skip-federation-register, so setup never registered "
               "it with a MAIN - nothing to deregister. If it was added from a MAIN console by hand, remove it there.");
        return false;
    }
    if (manifest->FederationRegisterStarted == false) {
        Report(progress,
               "Federation: the install of this instance stopped before it registered with its MAIN - nothing to "
               "deregister.");
        return false;
    }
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
    Report(progress, "Federation: deregistering from MAIN → " + Support::Http::DisplayUrl(url));
    // The MAIN may act on what is sent: from here on the removal has begun.
    if (beforeSending) beforeSending();
    try {
        Support::Http::HttpClient client;
        client.SetTimeout(timeout);
        Support::Http::HttpRequest request;
        request.Method = "POST";
        request.Url = url;
        request.Body = body;
        request.ContentType = "application/json; charset=utf-8";
        request.Cancellation = cancellation;
        const auto response = client.Send(request);
        if (response.IsSuccess()) {
            Report(progress, "Federation: MAIN accepted the deregister.");
            return true;
        }
        Report(progress, "[warn] Federation: MAIN answered HTTP " + std::to_string(response.Status) +
                             " to the deregister (an unsigned deregister is refused by design once a node has been "
                             "approved). The uninstall continues; revoke the node in the MAIN console.");
        return false;
    } catch (const std::exception& error) {
        if (cancellation.stop_requested()) {
            Report(progress, "[warn] Federation: deregister cancelled. The uninstall continues.");
            return false;
        }
        Report(progress, "[warn] Federation: could not reach MAIN to deregister (" + std::string(error.what()) +
                             "). The uninstall continues; revoke the node in the MAIN console.");
        return false;
    }
}

// ---- Units -----------------------------------------------------------------------

std::vector<std::string> InstanceUninstaller::OrderedServiceNames(const std::optional<InstallManifest>& manifest,
                                                                  const std::optional<std::string>& instanceName,
                                                                  const Support::ProgressSink& progress) {
    std::vector<std::string> names;
    for (const char* role : RemovalOrder) {
        const std::string derived =
            Setup::Platform::Services::ServiceNameHelper::ComposeInstanceScopedName(instanceName, role);
        std::string recorded;
        if (manifest && manifest->Services) {
            for (const auto& service : *manifest->Services) {
                if (service && Support::Text::EqualsIgnoreCase(Value(service->Role), role)) {
                    recorded = Value(service->Name);
                    break;
                }
            }
        }
        if (IsBlank(recorded)) {
            names.push_back(derived);
        } else if (!IsProductUnitName(recorded)) {
            Report(progress, "[warn] The manifest records the unit '" + Printable(recorded) + "' for " + role +
                                 ", which is not an Orvantis unit name - using " + derived + " instead.");
            names.push_back(derived);
        } else {
            names.push_back(recorded);
        }
    }
    return names;
}

bool InstanceUninstaller::RemoveServices(const std::optional<InstallManifest>& manifest,
                                         const std::optional<std::string>& instanceName,
                                         const Support::ProgressSink& progress, std::stop_token cancellation) {
    Setup::Platform::ServiceRegistrar registrar(progress);
    bool ok = true;
    for (const auto& name : OrderedServiceNames(manifest, instanceName, progress)) {
        Support::ThrowIfCancellationRequested(cancellation);
        // A unit file whose write was cut off left its temporary beside it,
        // named after the unit: it goes whether or not the unit is there.
        Support::RemoveAbandonedTemporariesOf(Setup::Platform::ServiceRegistrar::UnitPath(name));
        // A query or command cut short by a signal says nothing about the
        // unit: the removal stops at this unit.
        const bool exists = Setup::Platform::Services::ServiceQuery::ServiceExists(name);
        Support::ThrowIfInterrupted();
        if (!exists) {
            Report(progress, "Service " + name + " not present - skip.");
            continue;
        }
        Report(progress, "Removing service " + name);
        try {
            registrar.Delete(name);
        } catch (const Support::RunInterrupted&) {
            throw;
        } catch (const std::exception& error) {
            Report(progress, "[warn] Failed to remove service " + name + ": " + error.what());
            ok = false;
        }
        if (Setup::Platform::Services::ServiceQuery::ServiceExists(name)) {
            Report(progress, "[warn] Service registration survived removal: " + name);
            ok = false;
        }
    }
    return ok;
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
    // Cut short by a signal: the tool's answer means nothing, the step stops.
    if (result.InterruptSignal) throw Support::RunInterrupted(result.InterruptSignal);
    if (!result.Started) {
        Report(progress, "[warn] Could not run " + program + ": " + result.StartError);
        return -1;
    }
    output = result.StdOut + result.StdErr;
    return result.ExitCode;
}

// ---- nginx site ----------------------------------------------------------------------

std::string InstanceUninstaller::NginxBackupDirectory() {
    return std::string(Setup::Platform::HostPaths::BackupDirectory) + "/" + Support::Time::FormatUtc("%Y%m%dT%H%M%SZ");
}

std::vector<std::string> InstanceUninstaller::LeftoverNginxBackups(const std::string& confPath) {
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path backups(Setup::Platform::HostPaths::BackupDirectory);
    if (!fs::is_directory(fs::symlink_status(backups, ec))) return found;
    const std::string name = fs::path(confPath).filename().string();
    // A run directory's name: "yyyyMMddTHHmmssZ".
    auto isStamp = [](const std::string& text) {
        if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
        for (size_t i = 0; i < 15; ++i)
            if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
        return true;
    };
    for (auto it = fs::directory_iterator(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        if (!isStamp(it->path().filename().string())) continue;
        const fs::path backup = it->path() / name;
        if (!fs::is_regular_file(fs::symlink_status(backup, ec))) continue;
        try {
            if (Support::ReadFileNoFollow(backup.string())
                    .starts_with(Setup::Platform::Linux::NginxConfigWriter::GeneratorHeader))
                found.push_back(backup.string());
        } catch (...) {
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool InstanceUninstaller::NginxConfIsOurs(const std::string& confPath, int) {
    // Only a site the installer's writer made (its header on the first line),
    // as a regular file directly in sites-available, is ever removed.
    if (!IsDirectlyIn(confPath, Setup::Platform::HostPaths::NginxSitesAvailable)) return false;
    try {
        const std::string text = Support::ReadFileNoFollow(confPath);
        return text.starts_with(Setup::Platform::Linux::NginxConfigWriter::GeneratorHeader);
    } catch (...) {
        return false;
    }
}

bool InstanceUninstaller::RemoveOneNginxConf(const std::string& confPath, const std::string& enabledPath,
                                             const std::string& label, int managementPort,
                                             const std::string& backupDirectory, std::vector<RemovedConf>& removed,
                                             const Support::ProgressSink& progress) {
    if (IsBlank(confPath)) return true;
    if (!Present(confPath)) {
        Report(progress, "nginx conf already absent (" + label + "): " + confPath);
        // An earlier run that was cut off after removing the site left its
        // backup behind and never checked and reloaded nginx: finish its work.
        for (const auto& backup : LeftoverNginxBackups(confPath)) {
            Report(progress, "Found the backup of an unfinished earlier removal (" + label + "): " + backup);
            removed.push_back({confPath, enabledPath, backup});
        }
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
        return false;
    }
    try {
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
    // A write of the site cut off before its rename left the writer's
    // temporary file beside it: it goes, whether the site is the install's
    // or not.
    if (IsDirectlyIn(Value(nginx.AvailablePath), Setup::Platform::HostPaths::NginxSitesAvailable))
        Support::RemoveAbandonedTemporariesOf(Value(nginx.AvailablePath));
    if (!NginxSiteIsInstalls(*manifest)) {
        ReportAbsentArtifact(manifest,
                             "nginx site '" + Value(nginx.SiteName) +
                                 "' was not created by the installer (createdByInstall != true) - left in place.",
                             progress);
        return true;
    }
    const std::string backupDirectory = NginxBackupDirectory();
    std::vector<RemovedConf> removed;
    const int port = manifest->Ports ? manifest->Ports->Management : 0;
    bool ok = RemoveOneNginxConf(Value(nginx.AvailablePath), Value(nginx.EnabledPath), Value(nginx.SiteName), port,
                                 backupDirectory, removed, progress);

    // The shared legacy site is only ever one a finished write of the site
    // replaced (an install cut before that never touched it), and it is
    // spoken of only where it exists.
    const std::string legacy = nginx.CreatedByInstall ? Value(nginx.LegacyAvailablePath) : std::string();
    const std::string legacyEnabled = Value(nginx.LegacyEnabledPath);
    const bool legacyPresent = Present(legacy) || (!IsBlank(legacyEnabled) && Present(legacyEnabled));
    if (!IsBlank(legacy) && legacy != Value(nginx.AvailablePath) && legacyPresent) {
        std::vector<std::string> consumers;
        const int n = CountOtherSharedResourceConsumers(manifest, installDir, true, consumers);
        if (n > 0) {
            Report(progress, std::to_string(n) +
                                 " other Orvantis consumer(s) still installed on this machine - the shared legacy nginx "
                                 "site '" +
                                 Value(nginx.LegacySiteName) + "' is left in place: " + FormatBlockers(consumers));
        } else {
            const std::string label = IsBlank(Value(nginx.LegacySiteName)) ? "legacy site" : *nginx.LegacySiteName;
            ok = RemoveOneNginxConf(legacy, legacyEnabled, label, port, backupDirectory, removed,
                                    progress) &&
                 ok;
        }
    }
    if (removed.empty()) return ok;

    std::string output;
    if (RunTool("nginx", {"-t"}, progress, output) != 0) {
        Report(progress, "[warn] nginx -t failed after removing the site(s) - restoring every conf this run removed.");
        for (const auto& conf : removed) {
            try {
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
    RunTool("systemctl", {"reload", "nginx"}, progress, output);
    std::error_code ec;
    for (const auto& conf : removed) {
        fs::remove(conf.BackupPath, ec);
        // This run's directory, or that of the earlier run whose backup this was.
        const fs::path directory = fs::path(conf.BackupPath).parent_path();
        if (fs::is_directory(directory, ec) && fs::is_empty(directory, ec)) fs::remove(directory, ec);
    }
    if (fs::is_directory(backupDirectory, ec) && fs::is_empty(backupDirectory, ec)) fs::remove(backupDirectory, ec);
    // The directory of every run's backups goes too once nothing is kept in it.
    const fs::path backups(Setup::Platform::HostPaths::BackupDirectory);
    if (fs::is_directory(fs::symlink_status(backups, ec)) && fs::is_empty(backups, ec)) fs::remove(backups, ec);
    return ok;
}

// ---- Polkit rule -------------------------------------------------------------------------

bool InstanceUninstaller::RemovePolkitRule(const std::optional<InstallManifest>& manifest,
                                           const std::string& installDir, const Support::ProgressSink& progress) {
    const std::string rulePath = manifest ? Value(manifest->PolkitRulePath) : std::string();
    if (IsBlank(rulePath)) {
        ReportAbsentArtifact(manifest, "polkit: nothing recorded in the manifest - nothing to remove.", progress);
        return true;
    }
    // The host has one rule file, at one place; a manifest naming any other
    // file names nothing the installer wrote.
    if (rulePath != Setup::Platform::HostPaths::PolkitRuleFile) {
        Report(progress, "[warn] polkit: the manifest names " + Printable(rulePath) +
                             ", which is not the installer's rule file - left in place.");
        return true;
    }
    // A write of the rule cut off before its rename left the writer's
    // temporary file beside it: it goes whether the rule stays or not.
    Support::RemoveAbandonedTemporariesOf(rulePath);
    if (!Present(rulePath)) {
        Report(progress, "polkit rule already absent: " + rulePath);
        return true;
    }
    std::string text;
    try {
        text = Support::ReadFileNoFollow(rulePath);
    } catch (const std::exception& error) {
        Report(progress, "[warn] Could not read the polkit rule " + rulePath + " (" + ErrorText(error) +
                             ") - left in place.");
        return true;
    }
    if (!text.starts_with(OrvantisPolkitRule::GeneratorHeader)) {
        Report(progress, "[warn] polkit rule " + rulePath +
                             " does not carry the installer's generator header - left in place (no guessing).");
        return true;
    }

    // One rule serves every instance whatever its account: it goes only when
    // nothing else of the product remains.
    std::vector<std::string> consumers;
    const int n = CountOtherProductConsumers(manifest, installDir, consumers);
    if (n > 0) {
        Report(progress, std::to_string(n) + " other Orvantis unit(s)/instance(s) still depend on the machine-wide "
                                             "polkit rule " +
                             rulePath + " - left in place: " + FormatBlockers(consumers));
        const std::string account = Trim(Value(manifest->ServiceUser));
        auto accounts = OrvantisPolkitRule::ParseAccounts(text);
        if (account.empty() || std::find(accounts.begin(), accounts.end(), account) == accounts.end()) return true;
        std::vector<std::string> sameAccount;
        if (CountOtherSharedResourceConsumers(manifest, installDir, false, sameAccount) > 0) return true;
        std::erase(accounts, account);
        try {
            if (accounts.empty())
                fs::remove(rulePath);
            else
                Support::WriteFileAtomic(rulePath, OrvantisPolkitRule::BuildRuleContent(accounts),
                                         {.Mode = 0644, .Uid = 0, .Gid = 0});
            Report(progress, "Removed service account '" + account + "' from the polkit rule " + rulePath);
        } catch (const std::exception& error) {
            Report(progress, "[warn] Could not remove '" + account + "' from the polkit rule " + rulePath + ": " +
                                 ErrorText(error));
            return false;
        }
        return true;
    }
    try {
        fs::remove(rulePath);
        Report(progress, "Removed polkit rule " + rulePath);
        return true;
    } catch (const std::exception& error) {
        Report(progress, "[warn] Could not remove the polkit rule " + rulePath + ": " + ErrorText(error));
        return false;
    }
}

// ---- Service account -----------------------------------------------------------------------

bool InstanceUninstaller::RemoveServiceUser(const std::optional<InstallManifest>& manifest,
                                            const std::string& installDir, const Support::ProgressSink& progress,
                                            std::string* summary, std::vector<std::string>* mountPointsLeft) {
    auto sum = [&](const std::string& text) {
        if (summary) *summary = text;
    };
    const std::string account = manifest ? Value(manifest->ServiceUser) : std::string();
    if (IsBlank(account)) {
        ReportAbsentArtifact(manifest, "service user: nothing recorded in the manifest - nothing to remove.",
                             progress);
        return true;
    }
    if (!ServiceAccount::IsValidPosixAccountName(account)) {
        Report(progress, "[warn] The recorded service account '" + Printable(account) +
                             "' is not a valid account name - left in place.");
        return true;
    }
    if (!ServiceAccountIsInstalls(*manifest)) {
        // An install that ended before its account step found none and made none.
        if (!ServiceAccount::Inspect(account).Any() && !ServiceAccount::Lookup(account)) {
            Report(progress, "Service account already absent: " + account);
            sum("There is no service account '" + account + "'; nothing of it was removed.");
            return true;
        }
        if (manifest->ServiceUserUsedAsFound == true) {
            Report(progress, "Service account '" + account + "' was found made or finished by hand by a rerun of "
                                                             "this install, which used it as it is - left in place.");
            sum("Service account '" + account + "' left in place: it was made or finished by hand.");
            return true;
        }
        Report(progress, "Service account '" + account +
                             "' was not created by this install (or that is not known) - left in place.");
        sum("Service account '" + account + "' left in place: this install did not make it.");
        return true;
    }
    // The uninstall command holds the host's install lock from before it
    // read this manifest until its result record, as an install (into any
    // root) holds it from before it looks at the account: the account's
    // other users are counted and the account goes while no install adopts
    // it or finishes its home, and no other uninstall counts this one or
    // hands on to it. Taken here again, on another descriptor, it would
    // wait for this very run.
    const std::string busy = "[warn] Service account '" + account + "' left in place: ";
    // The account is judged by what its manifest records as read again now
    // through its held "Setup" (the copy above was read by path).
    std::string changed;
    const std::optional<InstallManifest> current = AccountAsRecordedNow(*manifest, changed);
    if (!current) {
        Report(progress, busy + changed + ". Run the same uninstall again.");
        sum("Service account '" + account + "' left in place: " + changed + ".");
        return false;
    }
    std::vector<std::string> consumers;
    const int n = CountOtherSharedResourceConsumers(current, installDir, false, consumers);
    if (n > 0) {
        Report(progress, std::to_string(n) + " other unit(s)/instance(s) still run as the machine-wide service "
                                             "account '" +
                             account + "' - left in place: " + FormatBlockers(consumers));
        // Only the account this install made is handed on: one made again
        // since (another user id, another home) is not its to hand on.
        const auto recorded = RecordedAccountIdentity(*current);
        const auto why = recorded.Uid ? ServiceAccount::NotAsRecorded(account, recorded) : std::nullopt;
        if (why)
            Report(progress, "Service account '" + account + "' is not the one this install made (" + *why +
                                 "): nothing is handed on to the remaining instances.");
        else
            HandOnAccountCreation(current, installDir, account, progress);
        sum("Service account '" + account + "' left in place: other instances use it.");
        return true;
    }
    const auto recorded = RecordedAccountIdentity(*current);
    std::string output;
    const bool exists = RunTool("id", {account}, {}, output) == 0;
    const auto remains = ServiceAccount::Inspect(account);
    if (!exists && !remains.Any()) {
        Report(progress, "Service account already absent: " + account);
        sum("Service account '" + account + "' was already absent.");
        return true;
    }
    if (exists && ServiceAccount::IsSuperuserAccount(account)) {
        Report(progress, "[warn] Service account '" + account + "' has user id 0 - left in place.");
        return true;
    }
    if (!recorded.Uid || IsBlank(recorded.Home)) {
        Report(progress, busy + "the install that made it did not record its identity (user id and home), so it "
                                "cannot be told from an account made again by hand.");
        sum("Service account '" + account + "' left in place: its identity was not recorded.");
        return true;
    }
    // A file system mounted at the home hides the directory the install
    // made: not another identity, a mount point, left as every other one
    // is. The account stays with it until the same uninstall runs again.
    const std::string home = ServiceAccount::HomeOf(account);
    if (ServiceAccount::HomeIsMountPoint(account)) {
        Report(progress, MountPointsLeftLine({home}));
        sum("Service account '" + account + "' left in place: a file system is mounted at its home " + home + ".");
        if (mountPointsLeft) mountPointsLeft->push_back(home);
        return false;
    }
    if (auto why = ServiceAccount::NotAsRecorded(account, recorded)) {
        Report(progress, busy + *why + ": it is not the account this install made.");
        sum("Service account '" + account + "' left in place: " + *why + ".");
        return true;
    }
    // After a cut useradd, only what that useradd left is taken: an account
    // made or finished by hand beside it, or a home holding what the
    // install did not put there, stays (the same judgement as a rerun's).
    if (ServiceAccountAddUnfinished(*current) && (remains.Entries() || (recorded.HomeDevice && recorded.HomeInode))) {
        const auto found = ServiceAccount::JudgeCutAdd(account, recorded);
        if (found.What == ServiceAccount::Finding::Other) {
            Report(progress, busy + found.Why + ": it is not what this install's interrupted useradd left.");
            sum("Service account '" + account + "' left in place: " + found.Why + ".");
            return true;
        }
    }
    // A home whose fill no run recorded as done, finished by someone else
    // since: judged as a rerun judges it.
    if (current->ServiceUserHomeFilled == false)
        if (const auto found = ServiceAccount::JudgeFinishedHome(account, recorded);
            found && found->What == ServiceAccount::Finding::Other) {
            Report(progress, busy + found->Why + ": its home was finished outside setup after a run of this "
                                                 "install left it unfilled.");
            sum("Service account '" + account + "' left in place: " + found->Why + ".");
            return true;
        }
    // The home goes only while it is the directory recorded as made for the
    // account (root's still while a cut useradd left it so, or its fill,
    // cut or failed, left it as it was made: root's, mode 0700).
    std::optional<ServiceAccount::HomeProof> proof;
    std::optional<std::string> homeKept;
    if (remains.Home) {
        const bool identified = recorded.HomeDevice && recorded.HomeInode;
        if (recorded.Home != home && recorded.Home != home + "/")
            homeKept = "it is not the home " + recorded.Home + " recorded for the account";
        else if (!identified && ServiceAccountAddUnfinished(*current) && !remains.Entries() &&
                 ServiceAccount::DropUnmarkedBegunHome(account))
            ;  // the empty home a run cut before recording its mark began
        else if (!identified)
            homeKept = "its device and inode were not recorded";
        else
            proof = ServiceAccount::HomeProof{
                .Owner = *recorded.Uid,
                .OrRoot = ServiceAccountAddUnfinished(*current) ||
                          ServiceAccount::HomeAsBegun(account, {*recorded.HomeDevice, *recorded.HomeInode,
                                                                recorded.HomeBirth}),
                .Device = recorded.HomeDevice,
                .Inode = recorded.HomeInode,
                .Birth = recorded.HomeBirth};
        if (proof) homeKept = ServiceAccount::HomeRefusal(account, *proof);
        if (homeKept) proof.reset();
    }
    std::string problems;
    const auto left = ServiceAccount::RemoveRemains(account, problems, proof);
    if (left.Entries()) {
        Report(progress, "[warn] Service account '" + account + "' is half removed; its " + left.Describe() +
                             " could not be taken away (" + problems + ").");
        sum("Service account '" + account + "' is half removed.");
        return false;
    }
    const std::string what = exists ? "service account " + account
                                     : "what was left of service account " + account + " (" + remains.Describe() + ")";
    if (left.Home && !left.MountPoints.empty()) {
        // Not done until the mount points are gone: the manifest stays for
        // the same uninstall to take the rest of the home.
        Report(progress, "Removed " + what);
        Report(progress, MountPointsLeftLine(left.MountPoints));
        sum("Service account '" + account + "' removed; its home " + home +
            " kept in part (a file system is mounted in it).");
        if (mountPointsLeft)
            mountPointsLeft->insert(mountPointsLeft->end(), left.MountPoints.begin(), left.MountPoints.end());
        return false;
    }
    if (left.Home) {
        if (!homeKept) homeKept = problems.empty() ? std::string("userdel left it") : problems;
        Report(progress, "Removed " + what);
        Report(progress, "[warn] Home directory " + home + " of service account '" + account + "' kept: " +
                             *homeKept + ".");
        sum("Service account '" + account + "' removed; its home " + home + " kept (" + *homeKept + ").");
        return true;
    }
    Report(progress, "Removed " + what);
    if (remains.Home) Report(progress, "Removed home directory " + home + " of service account '" + account + "'");
    sum("Service account '" + account + "' removed" + (remains.Home ? " with its home " + home : std::string()) + ".");
    return true;
}

}  // namespace Setup::Core::Install
