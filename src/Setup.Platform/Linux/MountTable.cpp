/*
 * Lists the mount points this process sees, from its mountinfo file. ParseMountPoints takes the
 * fifth space-separated field of each line and undoes the kernel's octal escapes.
 * MountPointsAtOrBelow reads the file and keeps the points that equal a path or lie below it.
 */
#include "Setup.Platform/Linux/MountTable.h"

#include <exception>

#include "Setup.Platform/HostPaths.h"
#include "Support/AtomicFile.h"
#include "Support/Text.h"

namespace Setup::Platform::Linux::MountTable {
namespace {
// The kernel writes a space, tab, newline and backslash in a path as a
// backslash and three octal digits.
std::string Unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                // The three octal digits combine as d0*64 + d1*8 + d2, and i skips past them.
                out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}
}  // namespace

std::vector<std::string> ParseMountPoints(std::string_view mountinfo) {
    std::vector<std::string> points;
    for (const auto& line : Support::Text::Split(std::string(mountinfo), '\n')) {
        // id, parent id, major:minor, root, mount point, ...
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        // Splitting stops after five fields, so the rest of the line is never split.
        while (!rest.empty() && fields.size() < 5) {
            const size_t space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        if (fields.size() == 5) points.push_back(Unescape(fields[4]));
    }
    return points;
}

std::optional<std::vector<std::string>> MountPointsAtOrBelow(const std::string& path) {
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string text;
    try {
        text = Support::ReadFile(std::string(HostPaths::ProcRoot) + "/self/mountinfo");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<std::string> below;
    for (auto& point : ParseMountPoints(text))
        if (point == base || point.starts_with(base == "/" ? base : base + "/")) below.push_back(std::move(point));
    return below;
}

}  // namespace Setup::Platform::Linux::MountTable
