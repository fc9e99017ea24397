#pragma once
// The two shared settings over SetupJsonContext: Indented for the documents
// the installer stores, Lenient for reading them back (member names matched
// ignoring case, a trailing comma accepted, comments skipped). Everything else
// is as SetupJsonContext::GeneratedSerializerOptions.
#include "Setup.Core/Serialization/SetupJsonContext.h"

namespace Setup::Core::Serialization {

struct SetupJsonOptions {
    static constexpr JsonSerializerOptions Indented{.WriteIndented = true};
    static constexpr JsonSerializerOptions Lenient{
        .PropertyNameCaseInsensitive = true, .AllowTrailingCommas = true, .SkipComments = true};
};

}  // namespace Setup::Core::Serialization
