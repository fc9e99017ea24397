#pragma once
// The framework version of an instance: three numbers, their "v1.02.3" text
// and where the value was read from.
#include <cstdint>
#include <string>

namespace Orvantis::Common::FrameworkVersion {

enum class FrameworkVersionOrigin : int32_t {
    None = 0,                 // the Unknown tag
    Assembly = 1,             // an assembly's product version
    MarkerFile = 2,           // "framework.version"
    ActiveFrameworkFile = 3,  // "active-framework.txt"
};

class FrameworkVersionTag {
public:
    FrameworkVersionTag(int32_t major, int32_t minor, int32_t revision, FrameworkVersionOrigin origin);

    // The one tag for "no version": not known, empty text, numbers 0.
    static const FrameworkVersionTag& Unknown();

    bool IsKnown() const { return known_; }
    // "v" major "." minor (two digits at least) "." revision; empty for Unknown.
    const std::string& Text() const { return text_; }
    int32_t Major() const { return major_; }
    int32_t Minor() const { return minor_; }
    int32_t Revision() const { return revision_; }
    FrameworkVersionOrigin Origin() const { return origin_; }

    // Text, or "unknown".
    std::string ToString() const;
    // Unknown sorts below every known tag; known tags by their numbers; the
    // origin takes no part. A missing other tag: 1 when this one is known.
    int CompareTo(const FrameworkVersionTag* other) const;
    int CompareTo(const FrameworkVersionTag& other) const { return CompareTo(&other); }

private:
    FrameworkVersionTag() = default;
    bool known_ = false;
    std::string text_;
    int32_t major_ = 0, minor_ = 0, revision_ = 0;
    FrameworkVersionOrigin origin_ = FrameworkVersionOrigin::None;
};

}  // namespace Orvantis::Common::FrameworkVersion
