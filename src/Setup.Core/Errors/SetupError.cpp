/*
 * Builds the "SETUP-E" code text and the exception constructors that carry it. Each exception
 * hands its fully formatted message, code first, to ChainedError, so callers see the number in the
 * text even where, as with the digest and framework errors, no code field is kept.
 */
#include "Setup.Core/Errors/SetupError.h"

#include <fmt/format.h>

namespace Setup::Core::Errors {

// The padding is a minimum width, not a limit: 9 gives "SETUP-E009" and 1234 gives "SETUP-E1234".
std::string SetupError::Code(int number) { return fmt::format("SETUP-E{:03d}", number); }

// The underlying int is passed straight through, so a value not listed in SetupErrorCode still
// formats by its number.
std::string SetupError::Code(SetupErrorCode code) { return Code(static_cast<int>(code)); }

std::string SetupError::Format(SetupErrorCode code, const std::string& message) {
    return Code(code) + ": " + message;
}

// The inner exception is moved into the base so the cause stays attached; code_ keeps the number
// for ErrorCode() apart from the message text.
InstallationAbortedException::InstallationAbortedException(SetupErrorCode code, const std::string& message,
                                                           std::exception_ptr inner)
    : ChainedError(SetupError::Format(code, message), std::move(inner)), code_(code) {}

// Only the file name is kept as a field; the expected and actual digests live only in the message.
PayloadCorruptException::PayloadCorruptException(const std::string& file, const std::string& expected,
                                                 const std::string& actual)
    : ChainedError(SetupError::Format(SetupErrorCode::DigestMismatch,
                                      "File '" + file + "' hash mismatch \xE2\x80\x94 expected " + expected +
                                          ", got " + actual)),
      file_(file) {}

FrameworkAlreadyInstalledException::FrameworkAlreadyInstalledException(const std::string& version,
                                                                       const std::string& directory)
    : ChainedError(SetupError::Format(SetupErrorCode::FrameworkAlreadyInstalled,
                                      "Framework version " + version + " is already installed at " + directory +
                                          ". Remove it manually if you want to reinstall.")),
      version_(version),
      directory_(directory) {}

}  // namespace Setup::Core::Errors
