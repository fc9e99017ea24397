#pragma once
// What of an instance's tree counts as made by its install. A run notes,
// under the root's lock and before its first write there, that an install of
// its instance is under way ("<root>/Setup/.install-unfinished-<instance>",
// root's own empty file); a note an earlier run of the same instance left
// because it did not finish (killed, failed) stays, so its birth is the start
// of the instance's earliest unfinished run. A file born since then (statx
// birth time) was made by this instance's install, the files its cut runs
// made included; one born before it was not, whatever its link count
// (Support::IsForeignFile). Another instance's cut run opens no window for
// this one. The note goes when the instance's install ends OK, when the
// instance is removed, and with the root's last instance.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace Setup::Core::Install::UnfinishedInstall {

// The names of the notes in "<root>/Setup" begin with it.
inline constexpr const char* FileName = ".install-unfinished";

// The note of one instance: FileName + "-" + the instance's name as its
// manifest's name carries it.
std::string NoteName(const std::string& instanceName);

// Whether a name in "<root>/Setup" is a note of an unfinished install (of
// any instance, the root-wide note earlier versions kept included).
bool IsNote(std::string_view name);

// Notes the instance's run (keeping an earlier run's note of the same
// instance) and makes the note's birth (statx, seconds and nanoseconds, from
// the clock of the file system the instance's files are born on)
// Support::InstallBegan. Returns that moment; none when the note could not be
// made or read, and then the start of this process stays the mark.
std::optional<struct timespec> Begin(const std::string& root, const std::string& instanceName);

// The instance's install ended OK, or the instance was removed: its note
// goes. False when there was none to remove or it could not be removed.
bool Finish(const std::string& root, const std::string& instanceName);

}  // namespace Setup::Core::Install::UnfinishedInstall
