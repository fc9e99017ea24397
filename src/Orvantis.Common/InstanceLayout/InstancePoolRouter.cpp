/*
 * Tells the platform's own file or package names from others by their prefix.
 */
#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"

#include "Support/Text.h"

namespace Orvantis::Common::InstanceLayout {

bool InstancePoolRouter::IsPlatformOwned(std::string_view name)
{
    // Example: "ov_Core" matches but "OV-Core" does not.
    return Support::Text::StartsWithIgnoreCase(name, "Orvantis.") || Support::Text::StartsWithIgnoreCase(name, "OV_");
}

}  // namespace Orvantis::Common::InstanceLayout
