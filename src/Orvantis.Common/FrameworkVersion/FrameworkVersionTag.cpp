/*
 * Builds version tags whose text is "v", the major, a minor padded to at least two digits and the
 * revision, and orders them with every unknown tag below every known one.
 */
#include "Orvantis.Common/FrameworkVersion/FrameworkVersionTag.h"

#include <fmt/format.h>

namespace Orvantis::Common::FrameworkVersion {

// Example: 1, 2, 3 gives "v1.02.3", while a minor of 123 keeps all three digits, as in "v1.123.3".
FrameworkVersionTag::FrameworkVersionTag(int32_t major, int32_t minor, int32_t revision,
                                         FrameworkVersionOrigin origin)
    : known_(true),
      text_(fmt::format("v{}.{:02}.{}", major, minor, revision)),
      major_(major),
      minor_(minor),
      revision_(revision),
      origin_(origin) {}

const FrameworkVersionTag& FrameworkVersionTag::Unknown() {
    static const FrameworkVersionTag unknown;
    return unknown;
}

std::string FrameworkVersionTag::ToString() const { return known_ ? text_ : "unknown"; }

int FrameworkVersionTag::CompareTo(const FrameworkVersionTag* other) const {
    // A missing tag counts as unknown, so an unknown tag compared with null is equal, not greater.
    if (!other) return known_ ? 1 : 0;
    if (known_ != other->known_) return known_ ? 1 : -1;
    if (!known_) return 0;
    auto cmp = [](int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; };
    if (int c = cmp(major_, other->major_)) return c;
    if (int c = cmp(minor_, other->minor_)) return c;
    return cmp(revision_, other->revision_);
}

}  // namespace Orvantis::Common::FrameworkVersion
