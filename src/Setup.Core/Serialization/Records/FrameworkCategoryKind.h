#pragma once
// The framework categories. Their names appear in paths, messages, store
// queries and the version markers.
#include <optional>
#include <string_view>

namespace Setup::Core::Install {

enum class FrameworkCategoryKind { Framework = 0, ApplicationService = 1, WorkflowService = 2, Web = 3 };

constexpr std::string_view ToString(FrameworkCategoryKind kind) {
    switch (kind) {
        case FrameworkCategoryKind::Framework: return "Framework";
        case FrameworkCategoryKind::ApplicationService: return "ApplicationService";
        case FrameworkCategoryKind::WorkflowService: return "WorkflowService";
        case FrameworkCategoryKind::Web: return "Web";
    }
    return {};
}

// The category of a number from 0 to 3, none for any other.
constexpr std::optional<FrameworkCategoryKind> FrameworkCategoryFromNumber(long long value) {
    if (value < 0 || value > 3) return std::nullopt;
    return static_cast<FrameworkCategoryKind>(value);
}

}  // namespace Setup::Core::Install
