#pragma once
// What of an install root counts as made by its install. A run notes, under
// the root's lock and before its first write there, that an install is under
// way ("<root>/Setup/.install-unfinished", root's own empty file); a note an
// earlier run left because it did not finish (killed, failed) stays, so its
// birth is the start of the earliest unfinished run. A file born since then
// (statx birth time) was made by this install, the files its cut runs made
// included; one born before it was not, whatever its link count
// (Support::IsForeignFile). The note goes when an install ends OK and no
// other instance of the root is unfinished, and with the root's last instance.
#include <ctime>
#include <optional>
#include <string>

namespace Setup::Core::Install::UnfinishedInstall {

inline constexpr const char* FileName = ".install-unfinished";

// Notes the run (keeping an earlier run's note) and makes the note's birth
// Support::InstallBegan. Returns that moment; none when the note could not be
// made or read, and then the start of this process stays the mark.
std::optional<std::time_t> Begin(const std::string& root);

// The install ended OK: the note goes, unless another instance of the root
// is still unfinished (its manifest says "partial", or cannot be read). False
// when it was kept or there was none to remove.
bool Finish(const std::string& root);

}  // namespace Setup::Core::Install::UnfinishedInstall
