#pragma once
// The payload archive of an offline install: where it is, and whether it can
// serve. Input resolution reads it before the install writes anything, so a
// path that names nothing or a file that is no ZIP archive stops the run with
// the framework's setup error and leaves no install behind.
#include <optional>
#include <string>

#include "Setup.Core/Input/InstallationOptions.h"

namespace Setup::Core::Input::OfflinePayload {

inline constexpr const char* DefaultPath = "./payload.zip";

// Blank: DefaultPath; absolute: unchanged; relative: below
// executableDirectory (the installer's own).
std::string ResolvePath(const std::optional<std::string>& configured, const std::string& executableDirectory);

// The archive at path is a regular file; otherwise an
// InstallationAbortedException (setup error 6) that says what stands there.
void RequireFile(const std::string& path);

// A run that installs the framework from its payload (--offline, no
// template): the archive is a regular file whose ZIP directory reads whole,
// or the run stops here with the setup error (6) the extraction would have
// stopped it with. Nothing else of the archive is read.
void CheckReadable(const InstallationOptions& options);

}  // namespace Setup::Core::Input::OfflinePayload
