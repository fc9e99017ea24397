/*
 * Defines the logging hook with an empty body, so every call returns without effect.
 */
#include "Orvantis.Diagnostics/LogProxy.h"

namespace Orvantis::Diagnostics {
void LogProxy::Log(const std::string&, int, const std::string&, const std::map<std::string, std::any>*) {}
}  // namespace Orvantis::Diagnostics
