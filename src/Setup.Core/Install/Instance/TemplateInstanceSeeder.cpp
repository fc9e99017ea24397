/*
 * Seeds a new instance from a template tree. It finds the template's instance directory, copies it
 * to installDir/Apps/Instance/<name> while dropping parts of the top level of "Version", points
 * Providers.json at the given database host, writes one fingerprint in two places, makes the Web
 * App_Data directories, and registers a domain site and "pages" aliases. Most reads and writes go
 * through BeneathRoot handles walked from the template root or the install root. The result
 * carries the framework version proven from the source instance and the host directories that
 * existed before seeding.
 */
#include "Setup.Core/Install/Instance/TemplateInstanceSeeder.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "Orvantis.Common/FrameworkVersion/FrameworkVersionSource.h"
#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Install/Instance/TreeCopy.h"
#include "Support/AtomicFile.h"
#include "Support/Guid.h"
#include "Support/Text.h"

namespace Setup::Core::Install {
namespace fs = std::filesystem;
using namespace Support::Text;
using Orvantis::Common::FrameworkVersion::FrameworkVersionSource;

namespace {

using namespace InstanceTreeFiles;
namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;

// An empty rel stands for the held root itself, so the join gives "name" rather than "/name".
std::string Below(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Declared here because KeepInInstance calls it before its definition; it returns true when the
// entry is copied.
bool IsSkippedVersionEntry(std::string_view name, bool isDirectory);

// A link (or other file) where the template's directories belong is refused.
void RefuseUnlessDirectory(const Support::BeneathRoot& held, const std::string& rel) {
    // Only EntryKind::Other throws: a missing entry passes, so the caller's own kind checks pick
    // the next choice.
    if (KindBelow(held, rel) == EntryKind::Other)
        throw fs::filesystem_error("Template " + RefusedEntry(held.Display(rel), "directory"), fs::path(held.Display(rel)),
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// The template's instance directory below the held template root: the root
// itself when it holds "Version", else "Apps/Instance/Default", else the
// first real directory there. Nothing below the root is followed.
std::string SourceInstanceBelow(const Support::BeneathRoot& held) {
    // A "Version" directory at the root means the template root is itself an instance, and ""
    // makes Display return the root path.
    if (KindBelow(held, "Version") == EntryKind::Directory) return "";
    // Both places are refused before their kinds decide the branch, so a link there throws instead
    // of silently falling through to another choice.
    RefuseUnlessDirectory(held, "Apps/Instance");
    RefuseUnlessDirectory(held, "Apps/Instance/Default");
    if (KindBelow(held, "Apps/Instance") == EntryKind::Directory) {
        if (KindBelow(held, "Apps/Instance/Default") == EntryKind::Directory) return "Apps/Instance/Default";
        // "First" here is the first directory entry in the order FileTree::List yields.
        const auto dir = held.OpenDirectory("Apps/Instance");
        for (const auto& e : FileTree::List(dir.Get(), held.Display("Apps/Instance")))
            if (e.Kind == FileTree::EntryKind::Directory) return "Apps/Instance/" + e.Name;
        throw TemplateSourceNotFoundException("No instance found under " + held.Path() + "/Apps/Instance");
    }
    throw TemplateSourceNotFoundException("Template root has neither a Version/ subdir nor Apps/Instance/: " +
                                          held.Path());
}

// Only the top level of "Version" is filtered.
bool KeepInInstance(const TreeCopy::Entry& e) {
    // Depth 2 is a direct child of "Version" when the instance root is copied. For example,
    // "Version/run.LOG" is dropped, "Version/Backup/" is dropped, and "Settings/a.log" is kept
    // because its depth is not 2.
    return e.Depth != 2 || !EqualsIgnoreCase(e.ParentName, "Version") || IsSkippedVersionEntry(e.Name, e.IsDirectory);
}

// symlink_status makes a link to a directory count as no directory; any error also gives false.
bool IsRealDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

bool IsSkippedVersionEntry(std::string_view name, bool isDirectory) {
    // Files are kept unless they end in ".log", ignoring case. Directories are kept unless they
    // are listed as skipped or start with ".staging-" or ".backup-".
    if (!isDirectory) return !EndsWith(ToLowerAscii(name), ".log");
    for (const auto& skipped : TemplateInstanceSeeder::SkippedVersionDirectories())
        if (EqualsIgnoreCase(name, skipped)) return false;
    return !StartsWithIgnoreCase(name, ".staging-") && !StartsWithIgnoreCase(name, ".backup-");
}

// Replaces every occurrence of pattern, compared ignoring ASCII case.
std::string ReplaceIgnoreCase(const std::string& text, const std::string& pattern, const std::string& with) {
    // The match is found in the lower-cased copy but cut from the original. This works because
    // ASCII lower-casing keeps every offset, so the original spelling outside each match survives.
    const std::string lower = ToLowerAscii(text), lowerPattern = ToLowerAscii(pattern);
    std::string out;
    size_t at = 0;
    for (size_t found; (found = lower.find(lowerPattern, at)) != std::string::npos; at = found + pattern.size())
        out += text.substr(at, found - at) + with;
    return out + text.substr(at);
}

std::map<FrameworkCategoryKind, std::string> ExistingHostDirectories(const std::string& installDir) {
    std::map<FrameworkCategoryKind, std::string> found;
    const std::pair<FrameworkCategoryKind, const char*> hosts[] = {
        {FrameworkCategoryKind::ApplicationService, "Services/Application Service"},
        {FrameworkCategoryKind::WorkflowService, "Services/Workflow Service"},
        {FrameworkCategoryKind::Web, "Web"},
    };
    for (const auto& [kind, relative] : hosts) {
        const std::string dir = installDir + "/" + relative;
        // Only real directories are recorded, keyed by their kind.
        if (IsRealDir(dir)) found[kind] = dir;
    }
    return found;
}

}  // namespace

const std::vector<std::string>& TemplateInstanceSeeder::SkippedVersionDirectories() {
    // These names are compared ignoring case by IsSkippedVersionEntry.
    static const std::vector<std::string> names = {"Backup", "Update", "Debug", "CachePermanent"};
    return names;
}

std::string TemplateInstanceSeeder::ResolveSourceInstanceDir(const std::string& templateRoot) {
    const Support::BeneathRoot held(templateRoot);
    // The relative directory chosen by SourceInstanceBelow is turned into a path for display and
    // for later use by the caller.
    return held.Display(SourceInstanceBelow(held));
}

void TemplateInstanceSeeder::CopyDirectory(const std::string& source, const std::string& destination,
                                           std::stop_token cancellation) {
    TreeCopy::Copy(source, destination, cancellation);
}

void TemplateInstanceSeeder::CopyVersionDir(const std::string& source, const std::string& destination,
                                            std::stop_token cancellation) {
    // Here the source is the "Version" directory itself, so its top level is depth 1, not 2.
    TreeCopy::Copy(source, destination, cancellation, [](const TreeCopy::Entry& e) {
        return e.Depth != 1 || IsSkippedVersionEntry(e.Name, e.IsDirectory);
    });
}

void TemplateInstanceSeeder::CopyTree(const std::string& source, const std::string& destination,
                                      std::stop_token cancellation) {
    // One pass over the tree; only the top level of "Version" is filtered.
    TreeCopy::Copy(source, destination, cancellation, KeepInInstance);
}

void TemplateInstanceSeeder::WriteFingerprint(const std::string& path, const std::string& text) {
    try {
        // The fingerprint is written on a best-effort basis: any failure is swallowed.
        WriteInstanceFile(path, text);
    } catch (...) {
    }
}

std::string TemplateInstanceSeeder::RewriteProviderHost(const std::string& text, const std::string& host) {
    // The host is JSON-escaped because it lands inside Providers.json. For example,
    // "Host=LocalHost;Port=5432" with host "db1" becomes "Host=db1;Port=5432".
    const std::string replacement = "Host=" + InstanceProvisioner::JsonEscape(host);
    return ReplaceIgnoreCase(ReplaceIgnoreCase(text, "Host=127.0.0.1", replacement), "Host=localhost", replacement);
}

void TemplateInstanceSeeder::RegisterDomainSite(const std::string& sitesDir, const std::string& domain,
                                                const ProgressSink& progress, std::stop_token cancellation) {
    if (!Exists(sitesDir)) return;
    auto [held, rel] = HoldBelowInstallRoot(sitesDir);
    // A link or file named like the sites directory ends the step without a message.
    if (KindBelow(held, rel) != EntryKind::Directory) return;
    // The domain becomes a directory name, so it must be one path segment; "a/b" is reported and
    // skipped.
    if (!Support::IsSafeSegment(domain)) {
        Report(progress, "[warn] Domain '" + domain + "' cannot name a site directory; no domain site registered.");
        return;
    }
    // Any existing entry, even a file or link, counts as the site being present.
    if (KindBelow(held, Below(rel, domain)) != EntryKind::Missing) {
        Report(progress, "Domain site already present: " + domain);
        return;
    }
    // "localhost" is tried first; when it also appears in the listing, the repeat is harmless
    // because the first usable site returns.
    std::vector<std::string> candidates = {"localhost"};
    {
        const auto dir = held.OpenDirectory(rel);
        for (const auto& e : FileTree::List(dir.Get(), sitesDir))
            if (e.Kind == FileTree::EntryKind::Directory) candidates.push_back(e.Name);
    }
    for (const auto& name : candidates) {
        const std::string site = Below(rel, name);
        // A usable template site is a real directory holding settings.xml as a regular file.
        if (KindBelow(held, site) != EntryKind::Directory ||
            KindBelow(held, Below(site, "settings.xml")) != EntryKind::File)
            continue;
        TreeCopy::WarnLeftOut(progress, TreeCopy::Copy(held, site, held, Below(rel, domain), cancellation));
        Report(progress, "Registered VirtualSite for domain: " + domain + " (from " + name + ")");
        return;
    }
    Report(progress, "No template site with settings.xml " + std::string(EmDash) + " domain " + domain +
                         " not registered");
}

void TemplateInstanceSeeder::CreateSiteCaseAliases(const std::string& sitesDir, const ProgressSink& progress) {
    if (!Exists(sitesDir)) return;
    auto [held, rel] = HoldBelowInstallRoot(sitesDir);
    if (KindBelow(held, rel) != EntryKind::Directory) return;
    const auto dir = held.OpenDirectory(rel);
    for (const auto& e : FileTree::List(dir.Get(), sitesDir)) {
        if (e.Kind != FileTree::EntryKind::Directory) continue;
        const std::string site = Below(rel, e.Name);
        // An alias is made only when "Pages" exists and "pages" does not. On a case-insensitive
        // file system "pages" resolves to "Pages", so the site is skipped.
        if (KindBelow(held, Below(site, "Pages")) == EntryKind::Missing ||
            KindBelow(held, Below(site, "pages")) != EntryKind::Missing)
            continue;
        try {
            const auto siteFd = held.OpenDirectory(site);
            // The link target is relative, so it resolves inside the site. When symlinkat fails, a
            // copy is made instead, and any error leaves that site without an alias.
            if (::symlinkat("Pages", siteFd.Get(), "pages") == 0) {
                Report(progress, "Site case alias: " + e.Name + "/pages -> Pages");
                continue;
            }
            TreeCopy::WarnLeftOut(progress, TreeCopy::Copy(held, Below(site, "Pages"), held, Below(site, "pages")));
        } catch (...) {
        }
    }
}

FrameworkInstallResult TemplateInstanceSeeder::SeedAsync(const std::string& templateRoot,
                                                         const std::string& installDir,
                                                         const std::string& instanceName, const std::string& dbHost,
                                                         const std::string& domain, const ProgressSink& progress,
                                                         std::stop_token cancellation) const {
    if (IsBlank(templateRoot)) throw std::invalid_argument("Template root is required. (Parameter 'templateRoot')");
    if (IsBlank(installDir)) throw std::invalid_argument("InstallDir is required. (Parameter 'installDir')");
    // A blank name becomes "Default", for example installDir/Apps/Instance/Default.
    const std::string name = IsBlank(instanceName) ? "Default" : instanceName;
    const std::string target = installDir + "/Apps/Instance/" + name;

    // The source and its version are resolved before anything is created, so a failure here leaves
    // the install root untouched.
    const std::string source = ResolveSourceInstanceDir(templateRoot);
    Report(progress, "Template source instance: " + source);
    const auto version = FrameworkVersionSource::ResolveInstance(source);
    // An unproven version returns a failure result instead of throwing.
    if (!version.IsKnown()) {
        FrameworkInstallResult failed;
        failed.Success = false;
        failed.Error = UnprovenVersionMessage;
        return failed;
    }

    // The template brings the instance only. The framework's host directories
    // that the install root already holds are handed on, so the road deploys
    // their services as after a framework install; looked at before the seed
    // creates anything under "Web".
    const auto hosts = ExistingHostDirectories(installDir);

    fs::create_directories(installDir);
    // installDir is created first so the target can be made by a walk below it.
    CreateDirectoryBelow(installDir, target);
    Report(progress, "Seeding instance tree " + std::string(Arrow) + " " + target);
    // Both sides walked from their held roots: nothing below the template
    // root or the install root is followed.
    const Support::BeneathRoot from(templateRoot);
    auto [held, targetRel] = HoldBelowInstallRoot(target);
    // SourceInstanceBelow runs again on the held template root and gives the same relative
    // directory that ResolveSourceInstanceDir displayed.
    const auto leftOut = TreeCopy::Copy(from, SourceInstanceBelow(from), held, targetRel, cancellation, KeepInInstance);
    TreeCopy::WarnLeftOut(progress, leftOut);

    const std::string providers = target + "/Settings/Providers.json";
    const std::string providersRel = Below(targetRel, "Settings/Providers.json");
    // The rewrite needs both a host and an existing Providers.json.
    if (!IsBlank(dbHost) && KindBelow(held, providersRel) != EntryKind::Missing) {
        const std::string text = held.Read(providersRel);
        const std::string rewritten = RewriteProviderHost(text, dbHost);
        // The file is written only when a loopback host was actually replaced.
        if (rewritten != text) {
            // The file holds the database password: only its owner may read it.
            WriteInstanceFile(providers, rewritten, {.Mode = 0600});
            Report(progress, "Providers.json DB host " + std::string(Arrow) + " " + dbHost);
        }
    }

    const std::string fingerprint = Support::NewGuid();
    // The same GUID goes to the install root's Cache and the instance's Cache.
    WriteFingerprint(installDir + "/Cache/instance.fingerprint", fingerprint);
    WriteFingerprint(target + "/Cache/instance.fingerprint", fingerprint);
    Report(progress, "Instance fingerprint: " + fingerprint);

    // Each directory is handled on its own; a failure is reported as a warning and the next one is
    // still tried.
    for (const char* dir : {"Web/App_Data/Logs", "Web/App_Data/RequestSR"}) {
        try {
            const Support::BeneathRoot root(installDir);
            // An operator's link there is kept, and nothing made through it.
            if (const auto link = LinkOnTheWay(root, dir)) {
                if (const auto kept = WebAppDataLinkKept(*link)) Report(progress, "[warn] " + *kept);
                continue;
            }
            root.CreateDirectories(dir);
        } catch (const std::system_error& e) {
            Report(progress, std::string("[warn] ") + e.what());
        }
    }
    // The domain site is copied before the aliases are made, so the copied site also gets its
    // "pages" alias.
    if (!IsBlank(domain)) RegisterDomainSite(target + "/Sites", domain, progress, cancellation);
    CreateSiteCaseAliases(target + "/Sites", progress);

    Report(progress, "Seeded instance '" + name + "' (framework " + version.Text() + ")");
    FrameworkInstallResult result;
    result.Success = true;
    result.Version = version.Text();
    result.HostDirectories = hosts;
    const std::string pool = target + "/Version/Current/Nugets/NugetLibs";
    // The package pool is handed on under Framework only when at least one host directory was
    // found and the pool is a real directory.
    if (!hosts.empty() && IsRealDir(pool)) result.HostDirectories[FrameworkCategoryKind::Framework] = pool;
    return result;
}

}  // namespace Setup::Core::Install
