/*
 * Parses category kinds from text and resolves deploy settings: the web server choice is narrowed
 * to one of two accepted values, and service names left blank fall back to names composed from the
 * instance name.
 */
#include "Setup.Core/Install/Framework/FrameworkOptions.h"

#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Text.h"

namespace Setup::Core::Install {
using Setup::Platform::Services::ServiceNameHelper;

std::optional<FrameworkCategoryKind> TryParseFrameworkCategoryKind(const std::string& text) {
    auto t = Support::Text::Trim(text);
    // Tries members 0 to 3 in order against the trimmed text, by name ignoring case or by exact
    // decimal, so " 2 " matches member 2 but "02" matches nothing.
    for (int i = 0; i <= 3; ++i) {
        auto kind = static_cast<FrameworkCategoryKind>(i);
        if (Support::Text::EqualsIgnoreCase(t, ToString(kind)) || t == std::to_string(i)) return kind;
    }
    return std::nullopt;
}

std::optional<std::string> FrameworkDeployOptions::NormalizeWebServer(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto v = Support::Text::ToLowerAscii(Support::Text::Trim(*value));
    // The lowered form is returned, so " NGINX " gives "nginx"; anything else, blank included,
    // gives none, and IsWebServerNone is then false.
    if (v == "none" || v == "nginx") return v;
    return std::nullopt;
}

bool FrameworkDeployOptions::IsWebServerNone() const { return NormalizeWebServer(WebServer) == "none"; }

std::string FrameworkDeployOptions::ResolveApplicationServiceName() const {
    // Only a non-blank configured name overrides the composed instance-scoped one.
    if (!Support::Text::IsBlank(ApplicationServiceName)) return ApplicationServiceName;
    return ServiceNameHelper::ComposeInstanceScopedName(InstanceName, "ApplicationService");
}

std::string FrameworkDeployOptions::ResolveWorkflowServiceName() const {
    if (!Support::Text::IsBlank(WorkflowServiceName)) return WorkflowServiceName;
    return ServiceNameHelper::ComposeInstanceScopedName(InstanceName, "WorkflowService");
}

// The Web Portal has no name field to override, so its name comes from the instance name alone.
std::string FrameworkDeployOptions::ResolveWebPortalServiceName() const {
    return ServiceNameHelper::ComposeInstanceScopedName(InstanceName, "WebPortal");
}

}  // namespace Setup::Core::Install
