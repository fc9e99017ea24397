/*
 * Finds the offline payload archive and proves, before anything is installed, that it is a regular
 * file whose ZIP directory opens; each failure stops the run with the framework-unavailable setup
 * error.
 */
#include "Setup.Core/Input/OfflinePayload.h"

#include <filesystem>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Support/Paths.h"
#include "Support/Text.h"

namespace Setup::Core::Input::OfflinePayload {

namespace fs = std::filesystem;
using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;

std::string ResolvePath(const std::optional<std::string>& configured, const std::string& executableDirectory) {
    std::string path = configured && !Support::Text::IsBlank(*configured) ? *configured : std::string(DefaultPath);
    // Only a leading "/" counts as absolute. Otherwise the path joins the installer's directory
    // and is normalized: the default under "/opt/setup" gives "/opt/setup/payload.zip", "../p.zip"
    // gives "/opt/p.zip".
    if (Support::Text::StartsWith(path, "/")) return path;
    return (fs::path(executableDirectory) / path).lexically_normal().string();
}

void RequireFile(const std::string& path) {
    std::error_code ec;
    // The error_code overload stops a failed status check from throwing; such a path gets the
    // not-found wording. A symbolic link is followed.
    if (fs::is_regular_file(path, ec)) return;
    throw InstallationAbortedException(
        SetupErrorCode::FrameworkUnavailable,
        fs::is_directory(path, ec)
            ? "--offline specified but " + path +
                  " is a directory, not a payload archive; give --payload the path of the .zip file itself"
            : "--offline specified but payload.zip not found at " + path +
                  ". Give --payload the path of the payload archive, or put it there.");
}

void CheckReadable(const InstallationOptions& options) {
    // A non-blank template directory means no payload is extracted, so nothing is checked.
    if (!options.Offline || (options.TemplateDir && !Support::Text::IsBlank(*options.TemplateDir))) return;
    const std::string path = ResolvePath(options.PayloadPath, Support::Paths::ExecutableDirectory());
    RequireFile(path);
    try {
        (void)Orvantis::Common::Zip::ZipReader::Open(path);
    } catch (const std::exception& error) {
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           std::string("Offline payload extract failed: ") + error.what(),
                                           std::current_exception());
    }
}

}  // namespace Setup::Core::Input::OfflinePayload
