#pragma once
// Setup error numbers and the exceptions that stop an install.
#include <stdexcept>
#include <string>

#include "Support/Error.h"

namespace Setup::Core::Errors {

// Known by number only; the numbers in use are listed here for readers.
enum class SetupErrorCode : int {
    SignatureInvalid = 1,
    DigestMismatch = 4,
    PortConflict = 5,
    FrameworkUnavailable = 6,
    ManagementNotReady = 9,
    FrameworkAlreadyInstalled = 10,
    OwnershipGate = 12,
    RuntimeMissing = 17,
};

struct SetupError {
    // "SETUP-E" + the number with leading zeros to at least three digits.
    static std::string Code(SetupErrorCode code);
    static std::string Code(int number);
    // Code text + ": " + message, nothing trimmed or escaped.
    static std::string Format(SetupErrorCode code, const std::string& message);
};

// An install stop with its setup error number; keeps its cause.
class InstallationAbortedException : public Support::ChainedError {
public:
    InstallationAbortedException(SetupErrorCode code, const std::string& message,
                                 std::exception_ptr inner = nullptr);
    SetupErrorCode ErrorCode() const noexcept { return code_; }

private:
    SetupErrorCode code_;
};

// A downloaded file whose SHA-256 differs from the expected digest (number 4
// in the message only).
class PayloadCorruptException : public Support::ChainedError {
public:
    PayloadCorruptException(const std::string& file, const std::string& expected, const std::string& actual);
    const std::string& FileName() const noexcept { return file_; }

private:
    std::string file_;
};

// A framework version whose directory already exists (number 10 in the
// message only).
class FrameworkAlreadyInstalledException : public Support::ChainedError {
public:
    FrameworkAlreadyInstalledException(const std::string& version, const std::string& directory);
    const std::string& Version() const noexcept { return version_; }
    const std::string& Directory() const noexcept { return directory_; }

private:
    std::string version_;
    std::string directory_;
};

// A stand-in for work another area does not do yet. It stops the install
// wherever it is met, also in a step whose own failures only warn: a run
// that skipped such work must never end as a success.
class NotBuiltException : public std::logic_error {
public:
    explicit NotBuiltException(const std::string& what) : std::logic_error(what + " is not built yet.") {}
};

}  // namespace Setup::Core::Errors
