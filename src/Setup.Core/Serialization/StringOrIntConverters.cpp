/*
 * Reads the release record's category and status values, accepting either a JSON string, kept
 * exactly as sent, or an integer token, which is turned into text. Both Read methods use Int32Of
 * for the range check and Unexpected for the error on any other token, so they differ only in how
 * a number becomes a name.
 */
#include "Setup.Core/Serialization/StringOrIntConverters.h"

#include <cstdint>
#include <optional>

#include "Setup.Core/Serialization/Records/FrameworkCategoryKind.h"

namespace Setup::Core::Serialization {
namespace {

// The int32 value of an integer token, none for any other token.
std::optional<int32_t> Int32Of(const JsonElement& value) {
    // A non-integer token gives none, and so does an integer outside int64. An integer outside
    // int32, such as 3000000000, also gives none, and the caller then throws.
    if (value.Type != JsonElement::Kind::Integer || !value.FitsInt64) return std::nullopt;
    if (value.Int < INT32_MIN || value.Int > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value.Int);
}

[[noreturn]] void Unexpected(const JsonElement& value, std::string_view field) {
    throw JsonException("Unexpected token " + std::string(value.TokenName()) + " for " + std::string(field) +
                        " field.");
}

}  // namespace

std::string CategoryStringOrIntConverter::Read(const JsonElement& value) {
    if (value.Type == JsonElement::Kind::String) return value.Text;
    auto number = Int32Of(value);
    if (!number) Unexpected(value, "category");
    // A number FrameworkCategoryFromNumber knows becomes its name. Any other number, such as 42,
    // becomes its decimal text "42".
    if (auto kind = Install::FrameworkCategoryFromNumber(*number)) return std::string(Install::ToString(*kind));
    return std::to_string(*number);
}

const std::array<std::string_view, 5>& StatusStringOrIntConverter::StatusNames() {
    // The number indexes this list, so 2 reads as "Published". The static is built once.
    static const std::array<std::string_view, 5> names{"Draft", "Uploaded", "Published", "Yanked", "Expired"};
    return names;
}

std::string StatusStringOrIntConverter::Read(const JsonElement& value) {
    if (value.Type == JsonElement::Kind::String) return value.Text;
    auto number = Int32Of(value);
    if (!number) Unexpected(value, "status");
    // Only 0 to 4 index the list; -1 and 5 become "-1" and "5".
    if (*number >= 0 && *number < static_cast<int32_t>(StatusNames().size()))
        return std::string(StatusNames()[static_cast<size_t>(*number)]);
    return std::to_string(*number);
}

}  // namespace Setup::Core::Serialization
