#pragma once
// Converters of the release record's Category and Status members: the store
// may send either a text or a small integer; the installer always gets text.
// Null never reaches them (the registry stores and writes null itself).
#include <array>
#include <string>
#include <string_view>

#include "Setup.Core/Serialization/JsonDocument.h"
#include "Support/Json.h"

namespace Setup::Core::Serialization {

// A string stays as sent; an int32 from 0 to 3 becomes the category's name,
// any other int32 its decimal text; anything else fails with
// "Unexpected token <kind> for category field.".
struct CategoryStringOrIntConverter {
    using Type = std::string;
    static std::string Read(const JsonElement& value);
    static Support::Json::Node Write(const std::string& text) { return Support::Json::Node(text); }
};

// As the category converter, with the status names indexed from 0 and the
// message "Unexpected token <kind> for status field.".
struct StatusStringOrIntConverter {
    using Type = std::string;
    static const std::array<std::string_view, 5>& StatusNames();
    static std::string Read(const JsonElement& value);
    static Support::Json::Node Write(const std::string& text) { return Support::Json::Node(text); }
};

}  // namespace Setup::Core::Serialization
