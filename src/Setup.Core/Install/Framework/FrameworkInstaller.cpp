/*
 * Checks a framework release for consistency before anything is installed, and refuses with
 * FrameworkUnavailable through Refuse, each refusal ending with kRetryAdvice.
 * VerifyPlatformAssemblyCoverage compares the platform-owned assembly names in the flat Binaries
 * listing with those in each embedded package's chosen lib folder. ResolveForeignClosureChannel
 * demands that third-party files reach the instance through the payload or through non-Orvantis
 * packages. ResolveLayoutPackages maps each payloadLayout entry to its declaration in
 * manifest.packages[]. Names are compared ignoring ASCII case throughout.
 */
#include "Setup.Core/Install/Framework/FrameworkInstaller.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Orvantis.Common/InstanceLayout/NuGetPayloadLayout.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Support/Text.h"

namespace fs = std::filesystem;
using namespace Support::Text;
using Orvantis::Common::InstanceLayout::InstancePoolRouter;
using Orvantis::Common::InstanceLayout::NuGetPayloadLayout;

namespace Setup::Core::Install {

namespace {

// Appended to every refusal message below.
const char* const kRetryAdvice =
    "The install body was refused before any binary or registration was written, but this run may already have left "
    "diagnostic and state files (Setup/instance-*.json, Logs/) under the install root, so retry with a DIFFERENT "
    "--install-dir rather than reusing this one.";

[[noreturn]] void Refuse(const std::string& message)
{
    throw Errors::InstallationAbortedException(Errors::SetupErrorCode::FrameworkUnavailable, message);
}

using Support::Report;

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix)
{
    // The size check comes first, so substr never gets a start position past the end of a short
    // string.
    return s.size() >= suffix.size() && EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// Regular files directly in dir whose names end with the extension (ignoring case).
std::vector<fs::path> FlatFiles(const std::string& dir, std::string_view extension)
{
    // Non-recursive; a blank, missing or non-directory path gives an empty list, and sorting keeps
    // reported orders stable.
    std::vector<fs::path> out;
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return out;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec) && EndsWithIgnoreCase(e.path().filename().string(), extension)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string StemOf(const std::string& fileName)
{
    // Only the last extension is stripped: "Foo.Bar.dll" gives "Foo.Bar", and a name without a dot
    // is returned unchanged.
    auto dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

// Case-insensitive set that remembers the first spelling.
using NameSet = std::map<std::string, std::string>;
// emplace keeps an existing key, so after "Foo" then "FOO" the set still reports "Foo".
void Add(NameSet& set, const std::string& name) { set.emplace(ToLowerAscii(name), name); }

// The names of from whose lowercase key is absent from in, sorted by their remembered spelling.
std::vector<std::string> Missing(const NameSet& from, const NameSet& in)
{
    std::vector<std::string> out;
    for (auto& [key, name] : from)
        if (!in.count(key)) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

bool FrameworkInstaller::IsOrvantisOwnedPackageId(std::string_view id)
{
    // An empty id is never owned, even if IsPlatformOwned would accept it.
    return !id.empty() && (EqualsIgnoreCase(id, "Orvantis") || InstancePoolRouter::IsPlatformOwned(id));
}

bool FrameworkInstaller::IsCrossChannelComparable(std::string_view fileName)
{
    // Platform-owned names starting with "OV_" in any case are left out of the cross-channel
    // comparison.
    return InstancePoolRouter::IsPlatformOwned(fileName) && !StartsWithIgnoreCase(fileName, "OV_");
}

int FrameworkInstaller::CountFiles(const std::string& dir)
{
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return 0;
    int count = 0;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
        if (!e.is_directory(ec)) ++count;
    return count;
}

int FrameworkInstaller::CountFlatForeignAssemblies(const std::string& dir)
{
    int count = 0;
    // Only the flat top level; nested trees are counted by CountFiles.
    for (auto& file : FlatFiles(dir, ".dll"))
        if (!InstancePoolRouter::IsPlatformOwned(file.filename().string())) ++count;
    return count;
}

void FrameworkInstaller::VerifyPlatformAssemblyCoverage(const std::string& nugetPackagesDir,
                                                        const std::string& binariesDir, const std::string& version,
                                                        const Support::ProgressSink& progress)
{
    NameSet flat;
    for (auto& file : FlatFiles(binariesDir, ".dll")) {
        std::string name = file.filename().string();
        if (IsCrossChannelComparable(name)) Add(flat, StemOf(name));
    }
    // With nothing comparable in Binaries/, the payload is taken as packages-only and no
    // comparison is made.
    if (flat.empty()) {
        Report(progress, "Framework payload carries no flat platform-owned assemblies under Binaries/ — packages-only "
                         "layout, cross-channel coverage check skipped.");
        return;
    }
    auto packages = FlatFiles(nugetPackagesDir, ".nupkg");
    // Without embedded packages there is nothing to compare against, and the check returns without
    // a report.
    if (packages.empty()) return;

    NameSet packaged;
    for (auto& package : packages) {
        auto zip = Orvantis::Common::Zip::ZipReader::Open(package.string());
        std::vector<const Orvantis::Common::Zip::ZipEntry*> libraries;
        std::vector<std::string> folders;
        for (auto& entry : zip.Entries()) {
            if (!StartsWithIgnoreCase(entry.Name, "lib/") || !EndsWithIgnoreCase(entry.Name, ".dll")) continue;
            libraries.push_back(&entry);
            auto parts = Split(entry.Name, '/');
            // For "lib/net8.0/Foo.dll", parts[1] is "net8.0"; a DLL directly under lib/ adds no
            // folder, and folders are kept once each, ignoring case.
            if (parts.size() >= 3 &&
                std::none_of(folders.begin(), folders.end(), [&](const std::string& f) { return EqualsIgnoreCase(f, parts[1]); }))
                folders.push_back(parts[1]);
        }
        auto tfm = NuGetPayloadLayout::SelectTargetFramework(folders);
        // A package with no selectable target framework adds no names.
        if (!tfm) continue;
        for (auto* entry : libraries) {
            // Only DLLs under the selected folder count; the prefix also admits entries in
            // subfolders of it.
            if (!StartsWithIgnoreCase(entry->Name, "lib/" + *tfm + "/")) continue;
            std::string file = entry->Name.substr(entry->Name.rfind('/') + 1);
            if (!file.empty() && IsCrossChannelComparable(file)) Add(packaged, StemOf(file));
        }
    }

    // Both directions are checked: flat {A, B} against packaged {B, C} gives onlyFlat [A] and
    // onlyPackaged [C], and the release is refused.
    auto onlyFlat = Missing(flat, packaged);
    auto onlyPackaged = Missing(packaged, flat);
    if (onlyFlat.empty() && onlyPackaged.empty()) {
        Report(progress, "Framework payload coverage verified for " + version + ": " + std::to_string(flat.size()) +
                             " platform-owned assemblies present in BOTH Binaries/ and the " +
                             std::to_string(packages.size()) + " embedded NuGet package(s).");
        return;
    }
    std::vector<std::string> details;
    if (!onlyFlat.empty())
        details.push_back("present in Binaries/ but carried by NO embedded package (" + std::to_string(onlyFlat.size()) +
                          "): " + Join(onlyFlat, ", "));
    if (!onlyPackaged.empty())
        details.push_back("carried by an embedded package but absent from Binaries/ (" +
                          std::to_string(onlyPackaged.size()) + "): " + Join(onlyPackaged, ", "));
    Refuse("Framework package " + version +
           " is internally inconsistent: its flat Binaries/ listing and its embedded NuGet packages do not cover the "
           "same set of platform-owned assemblies. " +
           Join(details, "; ") +
           ". A pool assembled from a partial payload fails at assembly-resolution time instead, far from this cause. " +
           kRetryAdvice);
}

void FrameworkInstaller::ResolveForeignClosureChannel(
    const std::string& binariesDir, const std::optional<Serialization::List<FrameworkManifestNuGetPackage>>& packages,
    const Support::ProgressSink& progress)
{
    // The payload channel is every file under Binaries/NugetLibs and Binaries/runtimes, plus the
    // flat DLLs that are not platform-owned.
    int closure = CountFiles((fs::path(binariesDir) / "NugetLibs").string()) +
                  CountFiles((fs::path(binariesDir) / "runtimes").string()) + CountFlatForeignAssemblies(binariesDir);
    int packageCount = 0, foreign = 0;
    if (packages)
        for (auto& p : *packages) {
            ++packageCount;
            // A null entry or a package with no id counts as foreign, because an empty id is never
            // Orvantis-owned.
            if (!p || !IsOrvantisOwnedPackageId(p->Id.value_or(""))) ++foreign;
        }
    // A payload closure is enough by itself; foreign packages are only mentioned as additional.
    if (closure > 0) {
        Report(progress, "Third-party closure: from the payload (" + std::to_string(closure) +
                             " file(s) under Binaries/NugetLibs, Binaries/runtimes and the flat Binaries listing)" +
                             (foreign == 0 ? std::string(".")
                                           : ", plus " + std::to_string(foreign) +
                                                 " foreign package(s) from the NuGet channel."));
        return;
    }
    if (foreign > 0) {
        Report(progress, "Third-party closure: from the NuGet channel (" + std::to_string(foreign) +
                             " foreign package(s) in manifest.packages[]). The payload carried no foreign tree — that is "
                             "the expected shape since Categories:Framework:EmitForeignPayload was retired, not a defect.");
        return;
    }
    // Reached only when closure and foreign are both zero: for example, no payload files and four
    // packages that are all Orvantis-owned refuse with a count of 4.
    Refuse("Framework payload carries NO third-party closure in any channel: no Binaries/NugetLibs, no "
           "Binaries/runtimes, no foreign assembly in the flat Binaries listing, and every one of the " +
           std::to_string(packageCount) +
           " package(s) in manifest.packages[] is Orvantis-owned. Every host resolves its third-party assemblies from "
           "Version/Current/Nugets, so this instance would install cleanly and then fail at assembly resolution the "
           "first time a service starts — the failure would surface as a FileNotFoundException or "
           "DllNotFoundException with nothing pointing back here. Fetching the closure from the NuGet feed is not yet "
           "possible during a fresh install: the installer holds no feed credential at that point, so the anonymous "
           "feed surface has to come first. Re-publish the framework with "
           "Categories:Framework:EmitForeignPayload=true, or with Categories:Framework:HostClosureAsPackages=true so "
           "the closure ships as packages. " +
           std::string(kRetryAdvice));
}

std::vector<FrameworkManifestNuGetPackage> FrameworkInstaller::ResolveLayoutPackages(
    const FrameworkPackageManifest& manifest, const FrameworkManifestPayloadLayout& layout)
{
    std::map<std::string, FrameworkManifestNuGetPackage> index;
    if (manifest.Packages)
        for (auto& p : *manifest.Packages)
            if (p) index.emplace(ToLowerAscii(p->Id.value_or("") + "/" + p->Version.value_or("")), *p);
    std::vector<FrameworkManifestNuGetPackage> out;
    // A layout with no entries needs no packages and yields an empty list.
    if (!layout.Entries) return out;
    for (auto& entry : *layout.Entries) {
        if (!entry) continue;
        std::string id = entry->Id.value_or(""), version = entry->Version.value_or("");
        // Both id and version are matched ignoring case, because the lookup key is lowercased as a
        // whole.
        auto it = index.find(ToLowerAscii(id + "/" + version));
        if (it != index.end()) {
            // Output follows layout order, and a layout entry repeated in the layout yields its
            // package twice.
            out.push_back(it->second);
            continue;
        }
        std::string target = entry->Target.value_or("");
        // The first unmatched entry refuses the whole release, so a partial list is never
        // returned.
        Refuse("manifest.payloadLayout routes '" + id + "' " + version + " to '" +
               (target.empty() ? std::string("(category root)") : target) +
               "', but manifest.packages[] does not declare that id at that version, so its contents could not be "
               "verified against anything. The two lists are emitted from the same source by the producer — a "
               "disagreement between them means the release was built by a tool that no longer matches this "
               "installer. " +
               kRetryAdvice);
    }
    return out;
}

}  // namespace Setup::Core::Install
