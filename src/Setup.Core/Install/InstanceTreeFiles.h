#pragma once
// Small file and XML helpers shared by the steps that fill an instance tree
// (provisioning, template seeding, app registration).
#include <filesystem>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Progress.h"

namespace Setup::Core::Install::InstanceTreeFiles {

inline constexpr const char* EmDash = "\xE2\x80\x94";
inline constexpr const char* Arrow = "\xE2\x86\x92";

inline void Report(const Support::ProgressSink& progress, const std::string& line) {
    if (progress) progress(line);
}

// A directory, also when reached through a link.
inline bool IsDirectory(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// Anything stands there, a dangling link included.
inline bool Exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Keeps text (a document below root that could not be read) beside it as
// "<rel>.unreadable-<UTC stamp>", 0600 and root's when run as root, for the
// operator to see before the document is written over. Returns the copy's
// name below root; throws when it cannot be written.
std::string KeepUnreadableCopy(const Support::BeneathRoot& root, const std::string& rel, const std::string& text);

// An element name without its prefix.
inline std::string_view XmlLocalName(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

inline pugi::xml_node FirstChildElement(pugi::xml_node parent, std::string_view localName) {
    for (auto child : parent.children())
        if (child.type() == pugi::node_element && XmlLocalName(child.name()) == localName) return child;
    return {};
}

// The install root of a path inside an instance tree (the directory holding
// "Apps/Instance/<name>/..."); "" when the path is not inside one.
std::string InstallRootAbove(const std::string& path);

// Below an install root the service account owns the directories, so files
// there are written by a no-follow walk from the root: a link planted in any
// component below root fails the write instead of redirecting it. A path that
// is not below root (or an empty root) is written as WriteFileAtomic does.
// Missing parent directories are made in both cases.
void WriteAtomicBelow(const std::string& root, const std::string& path, std::string_view content,
                      const Support::AtomicWriteOptions& options = {});
// Creates the directory at path (and its missing parents) the same way and
// opens it; a path not below root is created and opened without following a
// link at its last component.
Support::UniqueFd CreateDirectoryBelow(const std::string& root, const std::string& path);
// What stands at rel below a held root, looked at without following a link:
// Other is a link, a FIFO, a device, or a path with a link or file on the way.
enum class EntryKind { Missing, Directory, File, Other };
EntryKind KindBelow(const Support::BeneathRoot& root, std::string_view rel);

// The first level of rel below root that is a symbolic link, as a path;
// none when no level is one (or a level is missing). Nothing is followed.
std::optional<std::string> LinkOnTheWay(const Support::BeneathRoot& root, std::string_view rel);

// The warning (without its "[warn] " tag) for a symbolic link met where the
// Web Portal's writable directories belong: an operator's way to keep what
// the portal writes there on another disk (a mount point in a host directory
// stops the install). The link is kept and nothing is made through it. Given
// the first time a run meets that link only, so a run says it once.
std::optional<std::string> WebAppDataLinkKept(const std::string& link);

// The held directory to walk from for path: the install root it lies in
// (opened as given), and path below it; outside an install root, path's own
// directory (its last component never followed).
inline std::pair<Support::BeneathRoot, std::string> HoldBelowInstallRoot(const std::string& path) {
    return Support::OpenBeneath(InstallRootAbove(path), path);
}

// The message of a refused entry: a link or a file of another kind where a
// directory or regular file belongs.
inline std::string RefusedEntry(const std::string& path, const char* expected) {
    return "'" + path + "' is a link or not a " + std::string(expected) + "; refused";
}

// WriteAtomicBelow with the install root the path lies in.
inline void WriteInstanceFile(const std::string& path, std::string_view content,
                              const Support::AtomicWriteOptions& options = {}) {
    WriteAtomicBelow(InstallRootAbove(path), path, content, options);
}

}  // namespace Setup::Core::Install::InstanceTreeFiles
