/*
 * Sets up an instance below an install: base apps copied from a seed tree, a PostgreSQL provider
 * file, the default management site with a merge base of its settings.xml, registration of the
 * base apps, and a registry entry for the "localhost" site. ProvisionAsync runs these steps in
 * that order, and each step leaves alone what is already in place, so a run that was cut off can
 * simply be repeated. Paths below the install are reached through held BeneathRoot handles and
 * directory descriptors, with entries classed by KindBelow instead of followed. A failed step
 * becomes ProvisioningIncomplete, carrying what Unprovisioned still finds missing.
 */
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"

// Selects the 8-bit PCRE2 interface; it must be defined before pcre2.h is included so that names
// such as pcre2_compile resolve.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "Orvantis.Common/FrameworkVersion/InstallTree.h"
#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "Setup.Core/Install/Instance/TreeCopy.h"
#include "Support/AtomicFile.h"
#include "Support/Cancellation.h"
#include "Support/Guid.h"
#include "Support/Json.h"
#include "Support/Process.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace Setup::Core::Install {
using namespace Support::Text;
namespace fs = std::filesystem;

namespace {

using namespace InstanceTreeFiles;
namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;

// rel and name joined ("" is the held root itself).
std::string Below(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// The entries of the directory rel below a held root, by name; links and
// other kinds are reported as such, never followed.
std::vector<FileTree::Entry> ListBelow(const Support::BeneathRoot& held, const std::string& rel) {
    // The directory is opened through the held root, and the listing works on that descriptor
    // rather than on a path.
    const auto dir = held.OpenDirectory(rel);
    return FileTree::List(dir.Get(), held.Display(rel));
}

// Real subdirectories (not links) of rel below a held root, by name.
std::vector<std::string> Subdirectories(const Support::BeneathRoot& held, const std::string& rel) {
    std::vector<std::string> out;
    // Only entries listed as directories count, so a link to a directory is not returned.
    for (const auto& e : ListBelow(held, rel))
        if (e.Kind == FileTree::EntryKind::Directory) out.push_back(e.Name);
    return out;
}

// The seed's instance directory below a held root: "Apps/Instance/Default"
// (any case), else the first instance there, else the seed itself when it
// holds "Applications" or "Sites".
std::optional<std::string> SeedInstanceBelow(const Support::BeneathRoot& held, const std::string& rel) {
    const std::string instances = Below(rel, "Apps/Instance");
    // When Apps/Instance is a real directory it decides alone: if it holds no subdirectory the
    // result is none, even when the seed also has Applications.
    if (KindBelow(held, instances) == EntryKind::Directory) {
        const auto dirs = Subdirectories(held, instances);
        // Case is ignored: of "alpha" and "DEFAULT", "DEFAULT" is chosen, and the returned path
        // keeps that spelling.
        for (const auto& d : dirs)
            if (EqualsIgnoreCase(d, "Default")) return Below(instances, d);
        // Without a Default, the first subdirectory in the listing's order is taken.
        if (!dirs.empty()) return Below(instances, dirs.front());
        return std::nullopt;
    }
    // The seed is itself an instance directory when Applications or Sites sits directly in it.
    if (KindBelow(held, Below(rel, "Applications")) == EntryKind::Directory ||
        KindBelow(held, Below(rel, "Sites")) == EntryKind::Directory)
        return rel;
    return std::nullopt;
}

// An installed app: its directory below a held root holds at least one
// version directory (an offline install may leave only the app's package).
bool HoldsVersionDirectory(const Support::BeneathRoot& held, const std::string& rel) {
    if (KindBelow(held, rel) != EntryKind::Directory) return false;
    // Any subdirectory counts, whatever its name. A listing that fails reads as no version, so the
    // app is treated as still to be copied.
    try {
        return !Subdirectories(held, rel).empty();
    } catch (const std::exception&) {
        return false;
    }
}

bool MatchesSemanticVersion(const std::string& name) {
    struct Deleter {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
    };
    // Compiled once, on first use, and shared by later calls. PCRE2_DOLLAR_ENDONLY makes a "$" in
    // the pattern match only at the very end, so a name with a trailing newline does not pass.
    static const std::unique_ptr<pcre2_code, Deleter> pattern = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, Deleter>(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(InstanceProvisioner::SemanticVersionPattern),
                          PCRE2_ZERO_TERMINATED, PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr));
    }();
    // A pattern that failed to compile makes every name a non-match.
    if (!pattern) return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(pattern.get(), nullptr);
    // The length is passed explicitly, so the whole string is matched; only a positive result
    // counts as a match.
    int rc = pcre2_match(pattern.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc > 0;
}

// The seed provisioning falls back to: the bundled one, when the seed root
// given is blank or missing and the install has it; none otherwise.
std::optional<std::string> BundledSeed(const std::string& installDir, const std::string& seedRoot) {
    // An existing seed root always wins; the bundled seed is only a fallback for a blank or
    // missing one.
    if (!IsBlank(seedRoot) && Exists(seedRoot)) return std::nullopt;
    const Support::BeneathRoot install(installDir);
    // The bundled seed must be a real directory below the install; a link at that place is not
    // used.
    if (KindBelow(install, "Services/Application Service/BaseApps") != EntryKind::Directory) return std::nullopt;
    return installDir + "/Services/Application Service/BaseApps";
}

// The temporary name WriteNewFile writes under: name + ".tmp-" + 32 hex digits.
constexpr std::string_view NewFileTemporaryMark = ".tmp-";
// Example: "e.json.tmp-" followed by 32 lowercase hex digits is 43 characters long. Then at is 43
// - 32 - 5 = 6, "e.json" ends in ".json", ".tmp-" sits at position 6 and the rest is all hex, so
// the result is true.
bool IsRegistryTemporary(const std::string& name) {
    constexpr size_t digits = 32;
    // A name of 37 characters or fewer cannot hold the mark, the digits and at least one character
    // before them.
    if (name.size() <= NewFileTemporaryMark.size() + digits) return false;
    const size_t at = name.size() - digits - NewFileTemporaryMark.size();
    // The ".json" test ignores case, but the digits must be lowercase hex.
    return EndsWith(ToLowerAscii(name.substr(0, at)), ".json") &&
           name.compare(at, NewFileTemporaryMark.size(), NewFileTemporaryMark) == 0 &&
           name.find_first_not_of("0123456789abcdef", at + NewFileTemporaryMark.size()) == std::string::npos;
}

// Writes bytes to a fresh file beside name in the held directory dirFd and
// moves it to name, failing when name exists; the temporary file never
// remains.
void WriteNewFile(int dirFd, const std::string& name, const std::string& path, const std::string& bytes) {
    // The temporary name carries a fresh GUID without its dashes, so concurrent writers do not
    // pick the same name.
    const std::string temp = name + std::string(NewFileTemporaryMark) + ReplaceAll(Support::NewGuid(), "-", "");
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse or follow anything already at the
    // temporary name.
    const int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create '" + path + "'");
    bool ok = true;
    // Loops because write may take only part of the bytes; an interrupted call is retried, and any
    // other error stops the loop.
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        else done += size_t(n);
    }
    // Saved before fsync and close can change errno; it is used only when the write loop failed.
    const int writeError = errno;
    // The data reaches the disk before the rename, so the name does not come to stand for a file
    // whose contents are still unwritten.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // RENAME_NOREPLACE makes the move fail with EEXIST when name already exists, so an existing
    // entry is never overwritten.
    if (ok && ::renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) return;
    // This is the rename's errno when the data was written, otherwise the one saved after the
    // write loop.
    const int error = ok ? errno : writeError;
    ::unlinkat(dirFd, temp.c_str(), 0);
    throw std::system_error(error, std::generic_category(), "cannot write '" + path + "'");
}

// The merge base below a site directory: the bytes of its settings.xml as
// first materialised.
constexpr const char* MergeBaseRel = ".orvantis/settings.base.xml";

// Writes the merge base of the site directory siteRel below a held root
// unless it is there; false when it was (or the site has no settings.xml).
// A temporary file of a write an earlier run was cut off in goes either way.
bool WriteMergeBase(const Support::BeneathRoot& held, const std::string& siteRel) {
    const std::string baseRel = Below(siteRel, MergeBaseRel);
    // Any entry at the base's place, file or not, counts as present; in that case only the cleanup
    // of .orvantis runs.
    if (KindBelow(held, baseRel) != EntryKind::Missing) {
        if (KindBelow(held, Below(siteRel, ".orvantis")) == EntryKind::Directory) {
            const auto dir = held.OpenDirectory(Below(siteRel, ".orvantis"));
            for (const auto& e : FileTree::List(dir.Get(), held.Display(Below(siteRel, ".orvantis"))))
                if (e.Kind == FileTree::EntryKind::File) Support::RemoveIfAbandonedTemporary(dir.Get(), e.Name);
        }
        return false;
    }
    const auto text = held.TryRead(Below(siteRel, "settings.xml"));
    // Without a settings.xml there is no base: the result is false and .orvantis is not created.
    if (!text) return false;
    // .orvantis is created first because the base lives inside it.
    held.CreateDirectories(Below(siteRel, ".orvantis"));
    held.WriteAtomic(baseRel, *text);
    return true;
}

// The provider file; "__CONNECTION__" and "__PROVIDER_TYPE__" are filled in.
constexpr const char* ProviderTemplate = R"json([
  {
    "$attributes": {
      "Assembly": "Orvantis.Data.Stowbase.Abstractions",
      "Type": "Orvantis.Data.Stowbase.Abstractions.Configs.Provider"
    },
    "Type": "Orvantis.Data.Stowbase.Providers.IProvider",
    "Name": "Orvantis PostgreSQL DB",
    "Default": true,
    "Description": "Platform database written by Setup (--db-connection)",
    "RedirectTo": null,
    "Source": {
      "$attributes": {
        "Assembly": "Orvantis.Data.Stowbase",
        "Type": "Orvantis.Data.Stowbase.Providers.Connection"
      },
      "ConnectionString": "__CONNECTION__",
      "Type": "__PROVIDER_TYPE__"
    },
    "Authorization": {
      "$attributes": {
        "Assembly": "Orvantis.Data.Stowbase.Abstractions",
        "Type": "Orvantis.Data.Stowbase.Abstractions.Configs.Authorization"
      },
      "Type": "Everyone",
      "Allow": null,
      "Deny": null
    }
  }
])json";

}  // namespace

// This order is the order in which apps are copied, registered and reported missing.
const std::vector<std::string>& InstanceProvisioner::BaseApps() {
    static const std::vector<std::string> apps = {"ROVadedu", "Workflow", "Management"};
    return apps;
}

void InstanceProvisioner::ProvisionAsync(const std::string& installDir, const std::string& instanceName,
                                         const std::string& siteName, const std::string& seedRoot,
                                         const ProgressSink& progress, std::stop_token cancellation,
                                         const std::string& dbConnection) const {
    // Every step below works on this instance root; installDir is still needed for the bundled
    // seed and the embedded site.
    const std::string root = Orvantis::Common::FrameworkVersion::InstallTree::InstanceRoot(installDir, instanceName);
    try {
        fs::create_directories(installDir);
        CreateDirectoryBelow(installDir, root);
        std::string seed = seedRoot;
        // The bundled seed replaces only a blank or missing seed root; an existing one is used as
        // given.
        if (const auto bundled = BundledSeed(installDir, seed)) {
            seed = *bundled;
            Report(progress, "[provision] using bundled base-app seed: " + seed);
        }
        // Base apps are copied before RegisterProvisionedApps looks for their version directories,
        // and the site is materialized before the registry step below looks for it.
        ProvisionBaseApps(root, instanceName, seed, progress, cancellation);
        WritePlatformDbProvider(root, dbConnection, progress);
        MaterializeDefaultSite(installDir, root, siteName, progress, cancellation);
        RegisterProvisionedApps(root, progress);
    } catch (const Support::RunInterrupted&) {
        throw;
    } catch (const Support::OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        // If listing what is missing also fails, the error is still raised, with an empty list.
        std::vector<std::string> missing;
        try {
            // Receives the original seed root; Unprovisioned applies the same bundled fallback
            // itself.
            missing = Unprovisioned(installDir, instanceName, siteName, seedRoot);
        } catch (const std::exception&) {
        }
        throw ProvisioningIncomplete(e.what(), std::move(missing));
    }
    try {
        // This runs outside the first try block: a failure here is only a warning and does not
        // make provisioning incomplete.
        RegisterManagedDefaultSite(root, progress);
    } catch (const std::exception& e) {
        Report(progress, std::string("[provision] WARNING: registering the managed default site failed (non-fatal): ") +
                             e.what());
    }
    // These directories are made last and outside both try blocks, so an error here propagates as
    // it is rather than as ProvisioningIncomplete.
    auto [held, rel] = HoldBelowInstallRoot(root);
    for (const char* dir : {"Apps", "Downloads", "Logs"}) held.CreateDirectories(Below(rel, dir));
}

std::vector<std::string> InstanceProvisioner::Unprovisioned(const std::string& installDir,
                                                            const std::string& instanceName,
                                                            const std::string& siteName, const std::string& seedRoot) {
    std::vector<std::string> missing;
    const std::string root = Orvantis::Common::FrameworkVersion::InstallTree::InstanceRoot(installDir, instanceName);
    // Without an instance root everything counts as missing: the three base apps and the site.
    if (!IsDirectory(root)) {
        for (const auto& app : BaseApps()) missing.push_back("base app '" + app + "'");
        missing.push_back("management site '" + siteName + "'");
        return missing;
    }
    auto [held, rel] = HoldBelowInstallRoot(root);
    const std::string seed = BundledSeed(installDir, seedRoot).value_or(seedRoot);
    // Base apps are only judged against a seed that exists. An app the seed does not carry is
    // never reported, and with no seed only the site is checked.
    if (!IsBlank(seed) && Exists(seed)) {
        auto [seedHeld, seedRel] = Support::OpenBeneath(InstallRootAbove(root), seed);
        if (KindBelow(seedHeld, seedRel) == EntryKind::Directory)
            if (const auto instance = SeedInstanceBelow(seedHeld, seedRel))
                for (const auto& app : BaseApps()) {
                    if (KindBelow(seedHeld, Below(*instance, "Applications/" + app)) != EntryKind::Directory) continue;
                    const std::string to = Below(rel, "Applications/" + app);
                    const EntryKind target = KindBelow(held, to);
                    // Reported when missing, or when it is a directory without any version
                    // directory. A file or link at the app's place is not reported, just as
                    // ProvisionBaseApps treats it as present.
                    if (target == EntryKind::Missing || (target == EntryKind::Directory && !HoldsVersionDirectory(held, to)))
                        missing.push_back("base app '" + app + "'");
                }
    }
    // The site is reported only when nothing at all is at its place.
    if (KindBelow(held, Below(rel, "Sites/" + siteName)) == EntryKind::Missing)
        missing.push_back("management site '" + siteName + "'");
    return missing;
}

bool InstanceProvisioner::TryValidatePostgreSqlConnectionString(const std::string& connectionString,
                                                                std::string& reason) {
    // Cleared first, so success leaves an empty reason.
    reason.clear();
    if (IsBlank(connectionString)) {
        reason = "the connection string is empty.";
        return false;
    }
    bool hasHost = false, hasDatabase = false;
    // Pieces are split on ';' only. Keys and values are trimmed and keys are compared ignoring
    // case, so " host = db " counts as Host.
    for (const auto& piece : Split(connectionString, ';')) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        // Pieces without '=' or with an empty key are skipped.
        if (eq == std::string::npos || eq == 0) continue;
        auto key = Trim(piece.substr(0, eq));
        auto value = Trim(piece.substr(eq + 1));
        // An empty value does not count: "Host=;Database=d" fails for want of a host.
        if (value.empty()) continue;
        // Refused wherever it appears, even after Host and Database: "Host=h;Database=d;Data
        // Source=f.db" is rejected.
        if (EqualsIgnoreCase(key, "Data Source")) {
            reason = "'Data Source=' is a SQLite/file connection; the platform database must be PostgreSQL "
                     "(Host=...;Database=...).";
            return false;
        }
        if (EqualsIgnoreCase(key, "Host") || EqualsIgnoreCase(key, "Server")) hasHost = true;
        if (EqualsIgnoreCase(key, "Database")) hasDatabase = true;
    }
    if (hasHost && hasDatabase) return true;
    reason = "a PostgreSQL connection needs both Host (or Server) and Database, e.g. "
             "Host=db.example.internal;Database=ov_t_x;Username=ov_t_x_app;Password=...";
    return false;
}


std::optional<std::string> InstanceProvisioner::ResolveSeedInstanceDir(const std::string& seedRoot) {
    if (!IsDirectory(seedRoot)) return std::nullopt;
    const Support::BeneathRoot held(seedRoot);
    // The held root itself is passed as "", so a seed that is itself an instance resolves to the
    // seed root's display form.
    const auto rel = SeedInstanceBelow(held, "");
    if (!rel) return std::nullopt;
    return held.Display(*rel);
}

void InstanceProvisioner::CopyTree(const std::string& source, const std::string& destination,
                                   std::stop_token cancellation, bool) {
    // Delegates to TreeCopy::Copy with the token; the last argument is not passed on.
    TreeCopy::Copy(source, destination, cancellation);
}

void InstanceProvisioner::ProvisionBaseApps(const std::string& root, const std::string& instanceName,
                                            const std::string& seedRoot, const ProgressSink& progress,
                                            std::stop_token cancellation) {
    // A missing seed is not an error: the step is skipped with a message and provisioning goes on.
    if (IsBlank(seedRoot) || !Exists(seedRoot)) {
        Report(progress, "[provision] seed root '" + seedRoot + "' not found " + EmDash +
                             " skipping base-app provisioning. Management UI needs ROVadedu; set Seed:Root or "
                             "provision manually.");
        return;
    }
    // The seed is walked from the install root when it lies there (the
    // bundled seed in the service account's host tree), else from the seed
    // root given; nothing below is followed.
    auto [seedHeld, seedRel] = Support::OpenBeneath(InstallRootAbove(root), seedRoot);
    // A link or other non-directory at the seed root is refused with a warning, not followed.
    if (KindBelow(seedHeld, seedRel) != EntryKind::Directory) {
        Report(progress, "[provision] WARNING: seed root " + RefusedEntry(seedRoot, "directory") + " " + EmDash +
                             " skipping base apps.");
        return;
    }
    const auto seedInstanceRel = SeedInstanceBelow(seedHeld, seedRel);
    if (!seedInstanceRel) {
        Report(progress, "[provision] no Apps/Instance/* (or Applications/Sites) under seed root '" + seedRoot + "' " +
                             EmDash + " skipping base apps.");
        return;
    }
    Report(progress, "[provision] seeding instance '" + instanceName + "' from '" + seedHeld.Display(*seedInstanceRel) +
                         "'");
    auto [held, rel] = HoldBelowInstallRoot(root);
    // A copy an earlier run was cut off in never became an app; it goes.
    TreeCopy::RemovePartialCopies(held, Below(rel, "Applications"));
    for (const auto& app : BaseApps()) {
        // Checked once per app, before its copy; the copy itself also receives the token.
        Support::ThrowIfCancellationRequested(cancellation);
        const std::string from = Below(*seedInstanceRel, "Applications/" + app);
        const std::string to = Below(rel, "Applications/" + app);
        const EntryKind source = KindBelow(seedHeld, from);
        // A plain file where the app should be in the seed is treated as the app not being there.
        if (source == EntryKind::Missing || source == EntryKind::File) {
            Report(progress, "[provision] base app '" + app + "' not in seed " + EmDash + " skip.");
        } else if (source != EntryKind::Directory) {
            Report(progress, "[provision] WARNING: base app '" + app + "' not copied: " +
                                 RefusedEntry(seedHeld.Display(from), "directory") + ".");
        } else if (const EntryKind target = KindBelow(held, to);
                   target != EntryKind::Missing &&
                   (target != EntryKind::Directory || HoldsVersionDirectory(held, to))) {
            Report(progress, "[provision] base app '" + app + "' already present " + EmDash + " skip.");
        } else {
            // An app directory without a version gets the seed beside what it holds.
            Report(progress, "[provision] copying base app '" + app + "'" +
                                 (target == EntryKind::Directory ? " beside the files already in " + held.Display(to)
                                                                 : std::string()));
            // CopyIntoPlace returns what it left out, and WarnLeftOut reports those entries.
            TreeCopy::WarnLeftOut(progress, TreeCopy::CopyIntoPlace(seedHeld, from, held, to, cancellation));
        }
    }
    Report(progress, "[provision] instance '" + instanceName + "' base-app provisioning complete.");
}

std::string InstanceProvisioner::JsonEscape(const std::string& text) {
    // The surrounding quotes of the quoted string are cut off, leaving the escaped text to go
    // between the template's own quotes: a"b becomes a\"b.
    const std::string quoted = Support::Json::Quote(text);
    return quoted.substr(1, quoted.size() - 2);
}

std::string InstanceProvisioner::ProviderFileText(const std::string& connection) {
    // The provider type goes in before the connection, so a connection text that happens to
    // contain "__PROVIDER_TYPE__" is not rewritten.
    std::string text = ReplaceAll(ProviderTemplate, "__PROVIDER_TYPE__", "Orvantis.Data.Stowbase.PostgreSql.PostgreSql");
    // The connection is trimmed before it is escaped.
    return ReplaceAll(std::move(text), "__CONNECTION__", JsonEscape(Trim(connection)));
}

void InstanceProvisioner::WritePlatformDbProvider(const std::string& root, const std::string& connection,
                                                  const ProgressSink& progress) {
    const std::string settings = root + "/Settings";
    auto [held, rel] = HoldBelowInstallRoot(root);
    held.CreateDirectories(Below(rel, "Settings"));
    const std::string path = settings + "/Providers.json";
    // Any existing entry is left alone, whatever connection was given, so a provider is only ever
    // written once.
    if (KindBelow(held, Below(rel, "Settings/Providers.json")) != EntryKind::Missing) {
        Report(progress, IsBlank(connection)
                             ? std::string("[provision] Settings/Providers.json already present ") + EmDash +
                                   " DB provider untouched."
                             : std::string("[provision] Settings/Providers.json already present ") + EmDash +
                                   " left untouched; the supplied --db-connection was NOT applied.");
        return;
    }
    if (IsBlank(connection)) {
        Report(progress, "[provision] no platform database provider written (no --db-connection / "
                         "ORVANTIS_DB_CONNECTION). Configure a PostgreSQL provider in the management console; until "
                         "then the instance has no database.");
        return;
    }
    std::string reason;
    // An invalid connection string only warns: no file is written and the install goes on without
    // a database provider.
    if (!TryValidatePostgreSqlConnectionString(connection, reason)) {
        Report(progress, std::string("[provision] WARNING: platform database provider NOT written ") + EmDash + " " +
                             reason);
        return;
    }
    // The file holds the database password: only its owner may read it.
    WriteInstanceFile(path, ProviderFileText(connection), {.Mode = 0600});
    Report(progress, "[provision] platform database provider written: PostgreSQL (Settings/Providers.json, "
                     "Default=true).");
}

void InstanceProvisioner::MaterializeDefaultSite(const std::string& installDir, const std::string& root,
                                                 const std::string& siteName, const ProgressSink& progress,
                                                 std::stop_token cancellation) {
    const std::string target = root + "/Sites/" + siteName;
    auto [held, rel] = HoldBelowInstallRoot(root);
    const std::string sitesRel = Below(rel, "Sites");
    const std::string targetRel = Below(sitesRel, siteName);
    // A copy an earlier run was cut off in never became a site; it goes.
    TreeCopy::RemovePartialCopies(held, sitesRel);
    const EntryKind existing = KindBelow(held, targetRel);
    // A link or other non-directory at the site's place stops provisioning.
    if (existing == EntryKind::Other) throw std::runtime_error("site " + RefusedEntry(target, "directory"));
    // A site that is already there, even as a plain file, is skipped; only a missing merge base
    // beside a settings.xml file is filled in.
    if (existing != EntryKind::Missing) {
        Report(progress, "[provision] site '" + siteName + "' already present " + EmDash + " skip.");
        // The merge base of a site whose earlier run stopped before it.
        if (KindBelow(held, Below(targetRel, "settings.xml")) == EntryKind::File &&
            KindBelow(held, Below(targetRel, MergeBaseRel)) == EntryKind::Missing)
            WriteSettingsBaseSnapshot(target, progress);
        return;
    }
    const std::string embeddedRel = "Services/Application Service/BaseSites/ManagementSite/Site";
    const std::string embedded = installDir + "/" + embeddedRel;
    const Support::BeneathRoot install(installDir);
    const EntryKind source = KindBelow(install, embeddedRel);
    if (source == EntryKind::Other) throw std::runtime_error("embedded Management Site " + RefusedEntry(embedded, "directory"));
    // A missing embedded site is fatal, unlike a missing seed.
    if (source != EntryKind::Directory)
        throw std::runtime_error("embedded Management Site not found under '" + embedded +
                                 "'. The framework package does not carry BaseSites/ManagementSite/Site (category "
                                 "Orvantis.BaseApp.ManagementSite); the default site '" +
                                 siteName + "' was NOT materialized and the management console will not render.");
    // The site appears with its merge base or not at all.
    size_t files = 0;
    bool based = false;
    // The callback sees the copy under its temporary name inside Sites, before it is moved into
    // place; files and based are set there.
    const auto leftOut =
        TreeCopy::CopyIntoPlace(install, embeddedRel, held, targetRel, cancellation, [&](const std::string& partial) {
            const std::string partialRel = Below(sitesRel, partial);
            files = TreeCopy::CountFiles(held.OpenDirectory(partialRel).Get(), held.Display(partialRel));
            // based is false when the embedded site has no settings.xml or already brings a merge
            // base.
            based = WriteMergeBase(held, partialRel);
        });
    TreeCopy::WarnLeftOut(progress, leftOut);
    Report(progress, "[provision] site '" + siteName + "' materialized from embedded Management Site " + Arrow + " " +
                         target + " (" + std::to_string(files) + " files)");
    // When no base was written during the copy, WriteSettingsBaseSnapshot reports a base the site
    // brought as present, or throws when settings.xml is missing.
    if (based)
        Report(progress, std::string("[provision] settings.xml merge base written ") + Arrow + " " + target + "/" +
                             MergeBaseRel);
    else
        WriteSettingsBaseSnapshot(target, progress);
}

void InstanceProvisioner::WriteSettingsBaseSnapshot(const std::string& siteDir, const ProgressSink& progress) {
    const std::string settings = siteDir + "/settings.xml";
    auto [held, rel] = HoldBelowInstallRoot(siteDir);
    // A site without settings.xml is an error here, not the silent skip it is in WriteMergeBase.
    if (KindBelow(held, Below(rel, "settings.xml")) == EntryKind::Missing)
        throw std::runtime_error("embedded Management Site has no settings.xml ('" + settings + "') " + EmDash +
                                 " no merge base can be written.");
    const std::string base = siteDir + "/" + MergeBaseRel;
    // settings.xml exists at this point, so false here means the base was already present.
    if (!WriteMergeBase(held, rel)) {
        Report(progress, std::string("[provision] settings.xml merge base already present ") + EmDash +
                             " left untouched.");
        return;
    }
    Report(progress, std::string("[provision] settings.xml merge base written ") + Arrow + " " + base);
}

void InstanceProvisioner::RegisterProvisionedApps(const std::string& root, const ProgressSink& progress) {
    auto [held, rel] = HoldBelowInstallRoot(root);
    for (const auto& app : BaseApps()) {
        const std::string appRel = Below(rel, "Applications/" + app);
        // Apps that are absent or not a real directory are skipped without a message.
        if (KindBelow(held, appRel) != EntryKind::Directory) continue;
        try {
            std::optional<std::string> chosen;
            struct timespec newest {};
            const auto appDirFd = held.OpenDirectory(appRel);
            // The newest version directory by modification time wins, comparing seconds then
            // nanoseconds; on a tie the one listed first stays.
            for (const auto& d : Subdirectories(held, appRel)) {
                struct stat st {};
                // An entry that cannot be looked at is left out of the choice.
                if (::fstatat(appDirFd.Get(), d.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                const auto written = st.st_mtim;
                if (!chosen || written.tv_sec > newest.tv_sec ||
                    (written.tv_sec == newest.tv_sec && written.tv_nsec > newest.tv_nsec))
                    chosen = d, newest = written;
            }
            if (!chosen) {
                Report(progress, "[provision] '" + app + "' has no version directory under Applications " + EmDash +
                                     " registration skipped.");
                continue;
            }
            std::string version = *chosen;
            // A version name that is blank or not a semantic version is moved to "0.0.0", so for
            // example "seed" becomes "0.0.0".
            if (IsBlank(version) || !MatchesSemanticVersion(version)) {
                const std::string old = version;
                // When "0.0.0" is already there, the app is registered as 0.0.0 and the other
                // directory is left as it is.
                if (KindBelow(held, Below(appRel, "0.0.0")) == EntryKind::Missing) {
                    std::error_code ec;
                    try {
                        // RENAME_NOREPLACE keeps a "0.0.0" that appeared after the check from
                        // being overwritten; the failure is then reported and the old name is
                        // kept.
                        held.Rename(Below(appRel, old), Below(appRel, "0.0.0"), RENAME_NOREPLACE);
                    } catch (const std::system_error& e) {
                        ec = e.code();
                    }
                    if (!ec) {
                        version = "0.0.0";
                        Report(progress, "[provision] '" + app + "': seed marker '" + old +
                                             "' renamed to '0.0.0' so the first update check can compare it against "
                                             "the Store.");
                    } else {
                        Report(progress, "[provision] WARNING: '" + app + "' could not be renamed from '" + old +
                                             "' to '0.0.0' (" + ec.message() + "); it will be registered as '" + old +
                                             "' and skipped by update detection.");
                    }
                } else {
                    Report(progress, "[provision] '" + app + "': seed version directory '0.0.0' already present.");
                    version = "0.0.0";
                }
            }
            // The app's name serves as both of these arguments; the version is the possibly
            // renamed one.
            StoreAppInstaller::UpsertInstanceJson(root, app, app, version, progress);
            StoreAppInstaller::EnsureSettingsXmlApplicationItem(root, app, progress);
            Report(progress, "[provision] registered base app '" + app + "' " + version +
                                 " (instance.json + settings.xml)");
        } catch (const std::exception& e) {
            Report(progress, "[provision] WARNING: registering '" + app + "' failed (non-fatal): " + e.what());
        }
    }
}

std::pair<std::optional<std::string>, std::vector<InstanceProvisioner::Alias>>
InstanceProvisioner::ReadSiteNameAndAliases(const std::string& settingsPath) {
    std::optional<std::string> name;
    std::vector<Alias> aliases;
    try {
        // Every failure, including reading and parsing, returns what was gathered so far: a file
        // that does not load gives no name and no aliases.
        auto [held, rel] = HoldBelowInstallRoot(settingsPath);
        const auto read = held.TryRead(rel);
        if (!read) return {name, aliases};
        const std::string& text = *read;
        pugi::xml_document doc;
        if (!doc.load_buffer(text.data(), text.size())) return {name, aliases};
        const auto root = doc.document_element();
        if (auto n = FirstChildElement(root, "Name")) {
            std::string value = Trim(n.text().get());
            // A blank Name gives none, so the caller falls back to "localhost".
            if (!value.empty()) name = value;
        }
        if (auto list = FirstChildElement(root, "Aliases")) {
            for (auto alias : list.children()) {
                if (alias.type() != pugi::node_element) continue;
                auto url = alias.child("VirtualUrl");
                // Aliases without a VirtualUrl, or with a blank one, are skipped; the host text is
                // kept untrimmed here and trimmed by the caller.
                if (!url || IsBlank(url.text().get())) continue;
                auto redirect = alias.child("IsRedirect");
                // IsRedirect is true only for the text "true", in any case, after trimming; a
                // missing IsRedirect means false.
                aliases.push_back({url.text().get(), redirect && EqualsIgnoreCase(Trim(redirect.text().get()), "true")});
            }
        }
    } catch (...) {
    }
    return {name, aliases};
}

std::vector<std::string> InstanceProvisioner::LocalUnicastAddresses(const ProgressSink& progress) const {
    std::vector<std::string> out;
    try {
        for (const auto& a : interfaces_()) {
            // Interfaces that are down, loopback, or have a 127.x address are left out.
            if (!a.Up || a.Loopback || StartsWith(a.IPv4, "127.")) continue;
            // Duplicates are dropped while keeping first-seen order; an interface without IPv4
            // text adds one empty string, which the caller's add drops.
            if (std::find(out.begin(), out.end(), a.IPv4) == out.end()) out.push_back(a.IPv4);
        }
    } catch (const std::exception& e) {
        // A failed enumeration only warns; addresses found before the failure are still returned.
        Report(progress,
               std::string("[provision] WARNING: local addresses could not be enumerated for the console site: ") +
                   e.what());
    }
    return out;
}

std::optional<std::string> InstanceProvisioner::RegisterManagedDefaultSite(const std::string& root,
                                                                          const ProgressSink& progress) const {
    const std::string sites = root + "/Sites";
    auto [held, rel] = HoldBelowInstallRoot(root);
    const std::string sitesRel = Below(rel, "Sites");
    // A link or other entry at Sites throws, and ProvisionAsync turns that into a warning.
    if (KindBelow(held, sitesRel) == EntryKind::Other) throw std::runtime_error(RefusedEntry(sites, "directory"));
    // Only a site directory named "localhost" is registered; a default site with another name
    // leaves this step skipped.
    if (KindBelow(held, Below(sitesRel, "localhost")) != EntryKind::Directory) {
        Report(progress, std::string("[provision] site 'localhost' not present ") + EmDash +
                             " managed site registry entry skipped.");
        return std::nullopt;
    }
    const auto sitesFd = held.OpenDirectory(sitesRel);
    const auto listed = FileTree::List(sitesFd.Get(), sites);
    // An entry whose write an earlier run was cut off in never got its name.
    for (const auto& e : listed)
        if (e.Kind == FileTree::EntryKind::File && IsRegistryTemporary(e.Name)) ::unlinkat(sitesFd.Get(), e.Name.c_str(), 0);
    // The temporaries just removed are still in listed, but their names end in hex digits rather
    // than ".json", so this scan passes them by. An entry whose directory is "localhost", trimmed
    // and in any case, means the site is already registered.
    for (const auto& e : listed) {
        const std::string& file = e.Name;
        // Sites.json and directories are not registry entries.
        if (!EndsWith(ToLowerAscii(file), ".json") || EqualsIgnoreCase(file, "Sites.json") ||
            e.Kind == FileTree::EntryKind::Directory)
            continue;
        try {
            const auto entry = Support::Json::Parse(held.Read(Below(sitesRel, file)));
            auto directory = entry.is_object() ? entry.find("directory") : entry.end();
            if (entry.is_object() && directory != entry.end() && directory->is_string() &&
                EqualsIgnoreCase(Trim(directory->get<std::string>()), "localhost")) {
                Report(progress, "[provision] registry entry for 'localhost' already present (" + file + ") " +
                                     EmDash + " skip.");
                return std::nullopt;
            }
        } catch (const std::exception& error) {
            // An unreadable entry is reported and stops neither the scan nor the registration.
            Report(progress, "[provision] WARNING: unreadable registry file '" + file + "' ignored: " + error.what());
        }
    }
    // The name and aliases come from the localhost site's settings.xml; a missing or unreadable
    // file gives none.
    auto [siteName, siteAliases] = ReadSiteNameAndAliases(sites + "/localhost/settings.xml");
    std::vector<Alias> aliases;
    // Duplicates are found ignoring case, and the first one keeps its redirect flag; empty hosts
    // are dropped.
    auto add = [&](const std::string& host, bool redirect) {
        if (host.empty()) return;
        for (const auto& a : aliases)
            if (EqualsIgnoreCase(a.Host, host)) return;
        aliases.push_back({host, redirect});
    };
    // localhost goes first, as no redirect, so an alias "LOCALHOST" marked as a redirect is
    // dropped.
    add("localhost", false);
    for (const auto& a : siteAliases) add(Trim(a.Host), a.IsRedirect);
    // Each local IPv4 address follows as a plain alias.
    for (const auto& address : LocalUnicastAddresses(progress)) add(address, false);

    using Node = Support::Json::Node;
    // One GUID serves as installationId and as the file name, so each run writes a new entry
    // beside the others.
    const std::string id = Support::NewGuid();
    // The created and updated times are the same UTC instant.
    const std::string now = Support::Time::FormatUtc("%Y-%m-%dT%H:%M:%SZ");
    Node entry = Node::object();
    entry["schemaVersion"] = 1;
    entry["installationId"] = id;
    entry["siteId"] = ManagementSiteId;
    entry["directory"] = "localhost";
    entry["displayName"] = siteName.value_or("localhost");
    entry["enabled"] = true;
    entry["localOnly"] = false;
    entry["aliases"] = Node::array();
    for (const auto& a : aliases) entry["aliases"].push_back(Node{{"host", a.Host}, {"isRedirect", a.IsRedirect}});
    entry["owner"] = Node::object();
    entry["owner"]["appId"] = ManagementSiteId;
    entry["owner"]["appName"] = "management-site";
    // The owner's organization and solution members are written as null.
    for (const char* member : {"organizationId", "organizationName", "solutionId", "solutionName"})
        entry["owner"][member] = nullptr;
    entry["owner"]["version"] = "0.0.0";
    entry["source"] = "installed";
    entry["createdAtUtc"] = now;
    entry["updatedAtUtc"] = now;
    entry["warnings"] = nullptr;
    const std::string path = sites + "/" + id + ".json";
    // WriteNewFile refuses an existing name and removes its temporary file on failure.
    WriteNewFile(sitesFd.Get(), id + ".json", path, Support::Json::Write(entry, true));
    Report(progress, "[provision] managed site 'localhost' registered " + std::string(Arrow) + " Sites/" + id +
                         ".json (siteId=" + ManagementSiteId + ", source=installed, owner version 0.0.0)");
    // The full path of the new entry; none means nothing was written.
    return path;
}

}  // namespace Setup::Core::Install
