#pragma once
// Names in the instance pool and host directories.
#include <string_view>

namespace Orvantis::Common::InstanceLayout {

struct InstancePoolRouter {
    // A file or package name of the platform itself: it begins with
    // "Orvantis." or "OV_" (letters ignoring ASCII case; the dot and the
    // underscore exactly).
    static bool IsPlatformOwned(std::string_view name);
};

}  // namespace Orvantis::Common::InstanceLayout
