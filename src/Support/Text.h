#pragma once
// Small text helpers shared by every area. Comparisons "ignoring case" fold
// ASCII letters only (ordinal, culture-invariant).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Support::Text {

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);
// Trims ASCII white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string Trim(std::string_view s);
bool IsBlank(std::string_view s);
std::vector<std::string> Split(std::string_view s, char separator);
// The pieces between blanks and tabs, empty pieces dropped.
std::vector<std::string> SplitBlanks(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// A decimal integer with an optional sign and white space around it that
// fits 32 bits (invariant culture); none for anything else.
std::optional<int> TryParseInt32(std::string_view text);

struct LessIgnoreCase {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// The text with every C0 control character, DEL and C1 control (U+0080 to
// U+009F) written as a visible escape ("\\n", "\\t", "\\r", "\\x1B",
// "\\u009B"): a line stays one line and sends nothing to a terminal.
std::string EscapeControl(std::string_view text);

// At most max characters (UTF-8 code points) of text; a sequence is never cut.
std::string CutCharacters(std::string_view text, std::size_t max);

}  // namespace Support::Text

namespace Support {

// True when a name may stand as one component of a path built by the
// installer: not empty, not "." or "..", and free of "/", "\", NUL and
// control characters (C0 and DEL). Package ids, versions, app and domain
// names pass this before they become directory or file names.
bool IsSafeSegment(std::string_view name);

}  // namespace Support
