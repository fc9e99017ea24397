#include "Setup.Core/Diagnostics/InstallFailureDiagnostics.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "Setup.Platform/Net/PortUtil.h"
#include "Support/Beneath.h"
#include "Support/Error.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Core::Diagnostics {
namespace fs = std::filesystem;
using Support::Text::ContainsIgnoreCase;
using Support::Text::EndsWith;
using Support::Text::IsBlank;
using Support::Text::StartsWith;
using Support::Text::StartsWithIgnoreCase;
using Support::Text::ToLowerAscii;
using Support::Text::Trim;

namespace {
// The account that runs the hosts owns the instance's tree: below the install
// root every path is walked from the root without following any link.

// What is at path (a link reported as a link); none when it is missing or a
// link stands on the way.
std::optional<struct stat> StatBelow(const std::string& installDir, const std::string& path) {
    try {
        auto [root, rel] = Support::OpenBeneath(installDir, path);
        if (rel.empty()) {
            struct stat st {};
            if (::fstat(root.Fd(), &st) != 0) return std::nullopt;
            return st;
        }
        return root.Stat(rel);
    } catch (...) {
        return std::nullopt;
    }
}

struct ListedFile {
    std::string Name;
    bool Regular = false;
    struct timespec Modified {};
};

// The entries of the directory at path; none when it is not a directory
// reachable without following a link.
std::optional<std::vector<ListedFile>> ListBelow(const std::string& installDir, const std::string& path) {
    try {
        auto [root, rel] = Support::OpenBeneath(installDir, path);
        Support::UniqueFd directory = rel.empty() ? Support::UniqueFd(::fcntl(root.Fd(), F_DUPFD_CLOEXEC, 0))
                                                  : root.OpenDirectory(rel);
        if (!directory) return std::nullopt;
        DIR* listing = ::fdopendir(directory.Get());
        if (!listing) return std::nullopt;
        directory.Release();
        std::vector<ListedFile> files;
        while (const struct dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            ListedFile file{name};
            if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                file.Regular = S_ISREG(st.st_mode);
                file.Modified = st.st_mtim;
            }
            files.push_back(std::move(file));
        }
        ::closedir(listing);
        return files;
    } catch (...) {
        return std::nullopt;
    }
}

bool Newer(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}


constexpr std::size_t JournalLines = 80;
constexpr std::size_t ChildLogLines = 60;
constexpr std::size_t MarkerLines = 40;
constexpr std::size_t FramesShown = 4;
constexpr std::size_t MaxQuotedLength = 300;
// The most read from the end of a log for its last lines.
constexpr std::size_t TailBytes = std::size_t{1} << 20;
const char* const EndLine = "=== END INSTALL DIAGNOSTICS ===";

std::string TrimEnd(const std::string& s) {
    auto end = s.find_last_not_of(" \t\r\n\v\f");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string TrimStart(const std::string& s) {
    auto start = s.find_first_not_of(" \t\r\n\v\f");
    return start == std::string::npos ? std::string() : s.substr(start);
}

// Replaces every occurrence of needle (ASCII letter case ignored).
std::string ReplaceIgnoreCase(const std::string& text, const std::string& needle, const std::string& with) {
    if (needle.empty()) return text;
    const std::string lowerText = ToLowerAscii(text), lowerNeedle = ToLowerAscii(needle);
    std::string out;
    std::size_t from = 0;
    for (auto at = lowerText.find(lowerNeedle); at != std::string::npos; at = lowerText.find(lowerNeedle, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + needle.size();
    }
    out.append(text, from);
    return out;
}

// Cuts a UTF-8 text after max UTF-16 code units; none when it is not longer.
std::optional<std::string> CutUtf16(const std::string& text, std::size_t max) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        std::size_t add = c >= 0xF0 ? 2 : 1;
        if (units + add > max) return text.substr(0, i);
        units += add;
    }
    return std::nullopt;
}

// ---- secret masking ---------------------------------------------------------

struct Pattern {
    struct Free {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
    };
    std::unique_ptr<pcre2_code, Free> code;
    explicit Pattern(const char* text) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error,
                                 &offset, nullptr));
        if (!code) throw std::logic_error(std::string("Bad secret pattern: ") + text);
    }
    // The first match at or after from: its bounds and its groups.
    bool Find(const std::string& text, std::size_t from, std::size_t& start, std::size_t& end,
              std::vector<std::string>& groups) const {
        std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
            pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
        int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             PCRE2_NO_UTF_CHECK, data.get(), nullptr);
        if (rc <= 0) return false;
        auto* ov = pcre2_get_ovector_pointer(data.get());
        groups.clear();
        for (int g = 0; g < rc; ++g)
            groups.push_back(ov[2 * g] == PCRE2_UNSET ? std::string()
                                                      : text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
        start = ov[0];
        end = ov[1];
        return true;
    }
    // Replaces each match by what build returns for its groups.
    std::string Replace(const std::string& text,
                        const std::function<std::string(const std::vector<std::string>&)>& build) const {
        std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
            pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
        std::string out;
        PCRE2_SIZE from = 0;
        while (from <= text.size()) {
            int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                                 PCRE2_NO_UTF_CHECK, data.get(), nullptr);
            if (rc <= 0) break;
            auto* ov = pcre2_get_ovector_pointer(data.get());
            std::vector<std::string> groups;
            for (int g = 0; g < rc; ++g)
                groups.push_back(ov[2 * g] == PCRE2_UNSET ? std::string()
                                                          : text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
            out.append(text, from, ov[0] - from);
            out += build(groups);
            if (ov[1] == ov[0]) {  // empty match: step over one byte
                if (ov[1] < text.size()) out += text[ov[1]];
                from = ov[1] + 1;
            } else {
                from = ov[1];
            }
        }
        if (from < text.size()) out.append(text, from);
        return out;
    }
};

bool NameLooksSecret(const std::string& name) {
    std::string upper = Support::Text::ToUpperAscii(name);
    std::string segment;
    auto secret = [](const std::string& s) {
        return s.find("SECRET") != std::string::npos || s.find("TOKEN") != std::string::npos ||
               s.find("PASSWORD") != std::string::npos || s.find("PASSWD") != std::string::npos || s == "PWD" ||
               EndsWith(s, "KEY") || EndsWith(s, "PASS") || EndsWith(s, "PASSPHRASE");
    };
    for (char c : upper + "_") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            segment += c;
        } else {
            if (secret(segment)) return true;
            segment.clear();
        }
    }
    return false;
}

const std::string Masked = "***";

}  // namespace

std::string InstallFailureDiagnostics::MaskSecrets(const std::string& line) {
    // NAME=value (environment entries, key=value log fields). Only the name
    // and "=" are matched, so an entry nested in another's value is seen too.
    static const Pattern assignment(R"re((?<![A-Za-z0-9_.\-])([A-Za-z_][A-Za-z0-9_.\-]*)=)re");
    // "Name": "value" (JSON in log lines).
    static const Pattern jsonMember(R"re("([^"\\]*)"(\s*:\s*)"((?:[^"\\]|\\.)*)")re");
    // Password=... / Pwd=... of a connection string, up to the next ';'.
    static const Pattern connectionPassword(R"re((?i)(?<![A-Za-z0-9_])(password|pwd)(\s*=\s*)([^;"'\r\n]*))re");
    // scheme://user:password@host
    static const Pattern urlCredentials(R"re(([A-Za-z][A-Za-z0-9+.\-]*://[^/\s:@]+):[^@\s/]*@)re");
    static const Pattern bearer(R"re((?i)(\bbearer\s+)[A-Za-z0-9\-._~+/]+=*)re");
    // Authorization: Basic <base64> and X-Api-Key: <key> header lines.
    static const Pattern basic(R"re((?i)(\bauthorization\s*[:=]\s*basic\s+)[A-Za-z0-9+/]+=*)re");
    static const Pattern apiKeyHeader(R"re((?i)(\bx-api-key\s*:\s*)[^\s;,"']+)re");

    std::string text;
    std::size_t from = 0, start = 0, end = 0;
    std::vector<std::string> groups;
    while (from < line.size() && assignment.Find(line, from, start, end, groups)) {
        text.append(line, from, end - from);
        from = end;
        if (!NameLooksSecret(groups[1])) continue;
        std::size_t valueEnd = from;
        if (valueEnd < line.size() && (line[valueEnd] == '"' || line[valueEnd] == '\'')) {
            auto close = line.find(line[valueEnd], valueEnd + 1);
            valueEnd = close == std::string::npos ? line.size() : close + 1;
        } else {
            while (valueEnd < line.size() && !std::isspace(static_cast<unsigned char>(line[valueEnd])) &&
                   std::string_view("\"';,").find(line[valueEnd]) == std::string_view::npos)
                ++valueEnd;
        }
        if (valueEnd > from) text += Masked;
        from = valueEnd;
    }
    if (from < line.size()) text.append(line, from);
    text = jsonMember.Replace(text, [](const std::vector<std::string>& g) {
        return NameLooksSecret(g[1]) ? "\"" + g[1] + "\"" + g[2] + "\"" + Masked + "\"" : g[0];
    });
    text = connectionPassword.Replace(text, [](const std::vector<std::string>& g) {
        return Trim(g[3]).empty() || g[3] == Masked ? g[0] : g[1] + g[2] + Masked;
    });
    text = urlCredentials.Replace(text, [](const std::vector<std::string>& g) { return g[1] + ":" + Masked + "@"; });
    text = bearer.Replace(text, [](const std::vector<std::string>& g) { return g[1] + Masked; });
    text = basic.Replace(text, [](const std::vector<std::string>& g) { return g[1] + Masked; });
    text = apiKeyHeader.Replace(text, [](const std::vector<std::string>& g) { return g[1] + Masked; });
    return text;
}

std::string InstallFailureDiagnostics::Sanitize(const std::string& text, const std::string& installDir) {
    std::string s = TrimEnd(text);
    if (!IsBlank(installDir)) {
        s = ReplaceIgnoreCase(s, installDir, "<installdir>");
        std::string forward = installDir;
        std::replace(forward.begin(), forward.end(), '\\', '/');
        if (forward != installDir) s = ReplaceIgnoreCase(s, forward, "<installdir>");
    }
    s = MaskSecrets(s);
    if (auto cut = CutUtf16(s, MaxQuotedLength)) s = *cut + " ...(truncated)";
    return s;
}

std::vector<std::string> InstallFailureDiagnostics::SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    std::string t = Support::Text::ReplaceAll(text, "\r\n", "\n");
    lines = Support::Text::Split(t, '\n');
    auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
    lines.erase(lines.begin(), first);
    while (!lines.empty() && IsBlank(lines.back())) lines.pop_back();
    return lines;
}

std::vector<std::string> InstallFailureDiagnostics::ReadTail(const std::string& path, std::size_t count,
                                                             const std::string& installDir) {
    // Plain reads never lock the file, so a running service keeps writing it.
    // A link, FIFO or device planted in the log directory is refused, and only
    // the end of a large file is read.
    std::string data;
    bool fromStart = true;
    try {
        auto [root, rel] = Support::OpenBeneath(installDir, path);
        auto fd = root.OpenRegular(rel);
        struct stat st {};
        fromStart = ::fstat(fd.Get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= TailBytes;
        data = Support::ReadTailOf(fd.Get(), TailBytes, path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::too_many_symbolic_link_levels ||
            e.code() == std::errc::invalid_argument)
            throw std::runtime_error("Could not open file '" + path + "'.");
        throw std::runtime_error("Could not read file '" + path + "'.");
    }
    std::size_t pos = 0;
    if (fromStart && data.starts_with("\xEF\xBB\xBF")) pos = 3;
    if (!fromStart) {  // the first line is cut: start after it
        auto nl = data.find_first_of("\r\n");
        pos = nl == std::string::npos ? data.size() : nl + 1;
        if (nl != std::string::npos && data[nl] == '\r' && pos < data.size() && data[pos] == '\n') ++pos;
    }
    std::deque<std::string> tail;
    std::string line;
    auto push = [&] {
        tail.push_back(std::move(line));
        line.clear();
        if (tail.size() > count) tail.pop_front();
    };
    bool pendingCr = false;
    for (; pos < data.size(); ++pos) {
        char c = data[pos];
        if (pendingCr) {
            pendingCr = false;
            if (c == '\n') continue;
        }
        if (c == '\r') {
            push();
            pendingCr = true;
        } else if (c == '\n') {
            push();
        } else {
            line += c;
        }
    }
    if (!line.empty()) push();
    if (count == 0) return {};
    return {tail.begin(), tail.end()};
}

bool InstallFailureDiagnostics::TryExtractExceptionType(const std::string& line, std::string& type,
                                                        std::string& message) {
    static const std::string Marker = "Exception:";
    auto at = line.find(Marker);
    if (at == std::string::npos) return false;
    const std::size_t end = at + Marker.size() - 1;  // just past "Exception"
    std::size_t start = end;
    auto typeChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '_' || c == '`';
    };
    while (start > 0 && typeChar(line[start - 1])) --start;
    std::string candidate = line.substr(start, end - start);
    if (candidate.size() <= 8 || !EndsWith(candidate, "Exception")) return false;
    type = candidate;
    message = Trim(line.substr(end + 1));
    return true;
}

bool InstallFailureDiagnostics::TryExtractExitCode(const std::string& line, int& code) {
    static const std::string Marker = "exitcode=";
    auto at = ToLowerAscii(line).find(Marker);
    if (at == std::string::npos) return false;
    std::size_t from = at + Marker.size(), to = from;
    while (to < line.size() && std::isdigit(static_cast<unsigned char>(line[to]))) ++to;
    if (to == from) return false;
    auto value = Support::Text::TryParseInt32(line.substr(from, to - from));
    if (!value) return false;
    code = *value;
    return true;
}

std::string InstallFailureDiagnostics::JoinFailureContext(const std::vector<std::string>& lines) {
    static const char* const Words[] = {"Exception", "crit:",     "fail:",     "[err]",  "error",  "failed",
                                        "denied",    "not found", "no such file", "could not", "cannot", "unable to"};
    std::string out;
    for (const auto& line : lines)
        if (std::any_of(std::begin(Words), std::end(Words), [&](const char* w) { return ContainsIgnoreCase(line, w); }))
            out += line + "\n";
    return out;
}

void InstallFailureDiagnostics::ScanForMarkers(const std::string& text, Signals& s) {
    auto has = [&](const char* w) { return ContainsIgnoreCase(text, w); };
    if ((has("InvokeAsync") && (has("No public") || has("not found"))) || has("does not have a public 'Invoke'"))
        s.MiddlewareMissing = true;
    if (has("FileNotFound") || has("Could not find file") || has("Framework.Version") || has("Portal.Version") ||
        has("instance.json") || has("DirectoryNotFound"))
        s.ConfigurationMissing = true;
    if (has("Permission denied") || has("UnauthorizedAccess") || has("Access to the path")) s.PermissionDenied = true;
    if (has("dotnet: not found") || has("command not found") || has("No such file or directory"))
        s.DotnetNotFound = true;
}

void InstallFailureDiagnostics::ScanTextForMarkers(const std::string& text, Signals& s) {
    auto context = JoinFailureContext(Support::Text::Split(text, '\n'));
    if (!context.empty()) ScanForMarkers(context, s);
}

void InstallFailureDiagnostics::ScanChildLog(const std::vector<std::string>& lines, Signals& s) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        int code = 0;
        if (TryExtractExitCode(*it, code)) {
            s.ChildExitCodeFound = true;
            s.ChildExitCode = code;
            break;
        }
    }
    auto findException = [&](const std::function<bool(const std::string&)>& accept) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            std::string type, message;
            if (accept(*it) && TryExtractExceptionType(*it, type, message)) {
                s.ExceptionType = type;
                s.ExceptionMessage = message;
                return true;
            }
        }
        return false;
    };
    if (!findException([](const std::string& l) { return ContainsIgnoreCase(l, "Unhandled exception"); }))
        findException([](const std::string& l) { return !ContainsIgnoreCase(l, "[sup]"); });
    if (s.ExceptionType && ContainsIgnoreCase(*s.ExceptionType, "TypeLoadException") && s.ExceptionMessage &&
        ContainsIgnoreCase(*s.ExceptionMessage, "from assembly 'Microsoft."))
        s.WindowsOnlyType = true;
    auto context = JoinFailureContext(lines);
    if (!context.empty()) ScanForMarkers(context, s);
}

bool InstallFailureDiagnostics::LineNamesPort(const std::string& line, int port) {
    const std::string needle = ":" + std::to_string(port);
    for (auto at = line.find(needle); at != std::string::npos; at = line.find(needle, at + 1)) {
        auto after = at + needle.size();
        if (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after]))) return true;
    }
    return false;
}

std::string InstallFailureDiagnostics::LocalTimestamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    return fmt::format("{} {}{:02}:{:02}", text, sign, offset / 3600, (offset % 3600) / 60);
}

InstallFailureDiagnostics::ChildLogLocation InstallFailureDiagnostics::ResolveChildLog(const std::string& given,
                                                                                    const std::string& installDir) {
    ChildLogLocation result;
    try {
        const std::string path = Trim(given);
        if (path.empty()) return result;
        std::string full = fs::path(path).lexically_normal().string();
        while (full.size() > 1 && full.back() == '/') full.pop_back();
        const auto what = StatBelow(installDir, full);
        if (what && S_ISREG(what->st_mode)) {
            result.File = path;
            result.Directory = fs::path(path).parent_path().string();
            result.LogCount = 1;
            result.Listed = true;
            return result;
        }
        result.GivenIsDirectory = what && S_ISDIR(what->st_mode);
        const std::string directory = result.GivenIsDirectory ? path : fs::path(path).parent_path().string();
        if (!directory.empty()) result.Directory = directory;
        if (directory.empty()) return result;
        const auto files = ListBelow(installDir, result.GivenIsDirectory ? full : fs::path(full).parent_path().string());
        if (!files) return result;

        struct timespec newest {};
        for (const auto& file : *files) {
            if (!file.Regular) continue;
            const auto name = ToLowerAscii(file.Name);
            if (!(StartsWith(name, "child-") && EndsWith(name, ".log"))) {
                ++result.OtherCount;
                continue;
            }
            ++result.LogCount;
            if (!result.File || Newer(file.Modified, newest)) {
                result.File = (fs::path(directory) / file.Name).string();
                newest = file.Modified;
            }
        }
        result.Listed = true;
        return result;
    } catch (...) {
        return ChildLogLocation{};
    }
}

InstallFailureDiagnostics::CommandResult InstallFailureDiagnostics::Run(const std::string& program,
                                                                        const std::vector<std::string>& arguments,
                                                                        std::chrono::milliseconds limit) {
    CommandResult result;
    try {
        Support::ProcessStartInfo info;
        info.Program = program;
        info.Arguments = arguments;
        info.StdinText = "";
        info.Timeout = limit;
        auto run = Support::Process::Run(info);
        // What a command cut short by a signal printed says nothing of the host.
        if (run.InterruptSignal) {
            result.Failure = "interrupted by signal " + std::to_string(run.InterruptSignal);
            return result;
        }
        if (!run.Started) {
            result.Failure = "process could not be started";
            return result;
        }
        if (run.TimedOut) {
            result.Failure = "timed out after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
            return result;
        }
        const bool out = !IsBlank(run.StdOut), err = !IsBlank(run.StdErr);
        result.Output = out && err ? run.StdOut + "\n" + run.StdErr : out ? run.StdOut : run.StdErr;
        result.ExitCode = run.ExitCode;
        result.Started = true;
    } catch (const std::exception& e) {
        result = CommandResult{};
        result.Failure = Support::TypeName(e) + ": " + e.what();
    }
    return result;
}

InstallFailureDiagnostics::HostQueries InstallFailureDiagnostics::HostQueries::Default() {
    using Setup::Platform::Net::PortUtil;
    HostQueries host;
    host.IsPortAvailable = [](int port) { return PortUtil::IsPortAvailable(port); };
    host.TryGetListenerProcessPath = [](int port, std::optional<std::string>& path) {
        return PortUtil::TryGetListenerProcessPath(port, path);
    };
    host.Run = [](const std::string& program, const std::vector<std::string>& arguments) {
        return InstallFailureDiagnostics::Run(program, arguments);
    };
    return host;
}

namespace {

using Self = InstallFailureDiagnostics;

// One report being written.
class Report {
public:
    Report(const InstallDiagnosticsContext& context, const Self::HostQueries& host) : c_(context), host_(host) {}

    std::string Build() {
        try {
            auto location = Self::ResolveChildLog(c_.ChildLogPath, c_.InstallDir);
            AppendHeader();
            AppendPortSection();
            AppendServiceSection();
            AppendChildLogSection(location);
            AppendSupervisorSection(location);
            AppendProbeSection();
            AppendNextSteps();
        } catch (const std::exception& e) {
            Line("");
            Line("[diagnostics collector aborted: " + Support::TypeName(e) + ": " + e.what() + "]");
        }
        Line(EndLine);
        return out_;
    }

private:
    void Line(const std::string& text) { out_ += text + "\n"; }
    std::string S(const std::string& text) const { return Self::Sanitize(text, c_.InstallDir); }
    static std::string Fault(const std::exception& e) { return Support::TypeName(e) + ": " + e.what(); }

    void AppendLines(const std::vector<std::string>& lines) {
        std::size_t frames = 0, omitted = 0;
        auto flush = [&] {
            if (omitted > 0) Line("    ... (" + std::to_string(omitted) + " more stack frame(s) omitted)");
            frames = omitted = 0;
        };
        for (const auto& raw : lines) {
            const std::string line = TrimEnd(raw);
            if (StartsWith(TrimStart(line), "at ")) {
                if (++frames > FramesShown) {
                    ++omitted;
                    continue;
                }
            } else {
                flush();
            }
            Line("    " + S(line));
        }
        flush();
    }

    void AppendCommand(const std::string& title, const Self::CommandResult& result, std::size_t limit) {
        if (!result.Started) {
            Line(title + ": unavailable: " + result.Failure);
            return;
        }
        auto lines = Self::SplitLines(result.Output);
        if (lines.empty()) {
            Line(title + ": (exit " + std::to_string(result.ExitCode) + ", no output)");
            return;
        }
        Line(title + ": (exit " + std::to_string(result.ExitCode) + ")");
        if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
        AppendLines(lines);
    }

    void AppendHeader() {
        Line("=== INSTALL DIAGNOSTICS (SETUP-E009) ===");
        Line("Timestamp        : " + Self::LocalTimestamp(std::chrono::system_clock::now()));
        Line(std::string("Platform         : ") + (c_.IsWindows ? "Windows" : "Linux"));
        Line("Instance         : " + (IsBlank(c_.InstanceName) ? std::string("(unnamed)") : c_.InstanceName));
        Line("Install directory: " + (IsBlank(c_.InstallDir) ? std::string("(unknown)") : c_.InstallDir));
        Line("Management port  : " + std::to_string(c_.ManagementPort));
        Line("Service          : " + (IsBlank(c_.ServiceName) ? std::string("(not supplied)") : c_.ServiceName));
        Line("");
    }

    void AppendPortSection() {
        const int port = c_.ManagementPort;
        Line("--- MANAGEMENT PORT " + std::to_string(port) + " ---");
        try {
            signals_.PortInUse = !host_.IsPortAvailable(port);
            if (!signals_.PortInUse) {
                Line("listener : NONE - no process is bound to this port.");
                Line("           The host never opened the socket; this is a startup failure,");
                Line("           not a slow start and not a network problem.");
            } else {
                std::optional<std::string> owner;
                if (host_.TryGetListenerProcessPath(port, owner) && owner && !IsBlank(*owner)) {
                    signals_.ListenerOwnerKnown = true;
                    Line("listener : PRESENT - held by " + S(*owner));
                } else {
                    Line("listener : PRESENT - owner could not be resolved");
                    Line("           (insufficient privilege, or a foreign process holds the port).");
                    auto ss = host_.Run("ss", {"-ltnp"});
                    if (!ss.Started) {
                        Line("           ss  : unavailable: " + ss.Failure);
                    } else {
                        for (const auto& line : Self::SplitLines(ss.Output))
                            if (Self::LineNamesPort(line, port)) Line("           ss: " + S(line));
                    }
                }
            }
        } catch (const std::exception& e) {
            Line("listener : unavailable: " + Fault(e));
        }
        Line("");
    }

    void AppendServiceSection() {
        const std::string unit = IsBlank(c_.ServiceName) ? std::string("(not supplied)") : c_.ServiceName;
        Line("--- SYSTEMD UNIT '" + unit + "' ---");
        if (IsBlank(c_.ServiceName)) {
            Line("unavailable: no service name in the diagnostics context.");
            Line("");
            return;
        }
        auto active = host_.Run("systemctl", {"is-active", c_.ServiceName});
        AppendCommand("systemctl is-active " + c_.ServiceName, active, SIZE_MAX);
        if (active.Started) {
            auto state = Trim(active.Output);
            if (StartsWithIgnoreCase(state, "inactive") || StartsWithIgnoreCase(state, "failed"))
                signals_.ServiceNotRunning = true;
            else if (StartsWithIgnoreCase(state, "unknown"))
                signals_.ServiceMissing = true;
        }

        auto show = host_.Run("systemctl", {"show", "-p", "ExecMainStatus", "-p", "ExecMainCode", "-p", "Environment",
                                            "-p", "Result", c_.ServiceName});
        AppendCommand("systemctl show " + c_.ServiceName, show, SIZE_MAX);
        if (show.Started) {
            for (const auto& line : Self::SplitLines(show.Output)) {
                if (StartsWith(line, "ExecMainStatus=")) {
                    auto status = Support::Text::TryParseInt32(line.substr(15));
                    if (status && *status != 0) signals_.ServiceExitNonZero = true;
                }
                if (StartsWith(line, "Environment=") && line.find("PATH=") == std::string::npos)
                    signals_.PathMissing = true;
            }
        }

        auto journal = host_.Run("journalctl", {"-u", c_.ServiceName, "-n", std::to_string(JournalLines), "--no-pager"});
        AppendCommand("journalctl -u " + c_.ServiceName + " -n " + std::to_string(JournalLines), journal, JournalLines);
        if (journal.Started) Self::ScanTextForMarkers(journal.Output, signals_);
        Line("");
    }

    void AppendChildLogSection(const Self::ChildLogLocation& location) {
        Line("--- WEB.BASE CHILD LOG ---");
        if (IsBlank(c_.ChildLogPath)) {
            Line("no child log path was supplied - the host is not teeing the Web.Base");
            Line("child output to a file yet (see the Application.Service supervisor wiring).");
            Line("Without it, a child that dies before binding leaves no trace on Windows.");
            Line("");
            return;
        }
        try {
            if (location.GivenIsDirectory) Line("searched: " + S(Trim(c_.ChildLogPath)) + " (directory)");
            if (location.File) {
                Line("file    : " + S(*location.File));
                if (location.LogCount > 1)
                    Line("          (newest of " + std::to_string(location.LogCount) +
                         " child log(s) in this directory)");
                auto lines = Self::ReadTail(*location.File, ChildLogLines, c_.InstallDir);
                signals_.ChildLogHasLines = !lines.empty();
                if (!lines.empty()) {
                    Line("last " + std::to_string(lines.size()) + " line(s):");
                    AppendLines(lines);
                    Self::ScanChildLog(lines, signals_);
                } else {
                    Line("state: EMPTY - the file exists but the child wrote nothing.");
                }
            } else if (location.Directory && location.Listed) {
                Line("state: NO CHILD LOG - the directory exists but holds no 'child-*.log' (" +
                     std::to_string(location.OtherCount) +
                     " other file(s) present). The supervisor either never spawned the child or could not write "
                     "its log (check ownership of this directory).");
            } else if (location.Directory) {
                Line("state: LOG DIRECTORY MISSING - " + S(*location.Directory) +
                     " does not exist, so the child never got as far as opening a log.");
            } else {
                Line("state: PATH NOT FOUND - neither a file nor a directory exists at this path.");
            }
        } catch (const std::exception& e) {
            Line("state: unavailable: " + Fault(e));
        }
        Line("");
    }

    void AppendSupervisorSection(const Self::ChildLogLocation& location) {
        Line("--- WEB.BASE SUPERVISOR ---");
        try {
            std::optional<fs::path> marker;
            if (location.Listed && location.Directory) {
                struct timespec newest {};
                for (const auto& file : ListBelow(c_.InstallDir, *location.Directory).value_or(std::vector<ListedFile>{})) {
                    if (!file.Regular) continue;
                    const auto name = ToLowerAscii(file.Name);
                    if (!(StartsWith(name, "child-") && EndsWith(name, ".failed"))) continue;
                    if (!marker || Newer(file.Modified, newest)) {
                        marker = fs::path(*location.Directory) / file.Name;
                        newest = file.Modified;
                    }
                }
            }
            if (marker) {
                signals_.SupervisorGaveUp = true;
                Line("marker : " + S(marker->string()));
                Line("         the supervisor EXHAUSTED its retry budget and gave up:");
                for (const auto& line : Self::ReadTail(marker->string(), MarkerLines, c_.InstallDir)) {
                    if (IsBlank(line)) continue;
                    Line("    " + S(line));
                    auto eq = line.find('=');
                    if (eq == std::string::npos) continue;
                    const auto key = Trim(line.substr(0, eq));
                    const auto value = Trim(line.substr(eq + 1));
                    if (key == "lastExitCode") {
                        auto code = Support::Text::TryParseInt32(value);
                        if (code && *code != 0) {
                            signals_.SupervisorExitCodeFound = true;
                            signals_.SupervisorExitCode = *code;
                        }
                    } else if (key == "attempts") {
                        if (auto n = Support::Text::TryParseInt32(value)) signals_.Attempts = *n;
                    } else if (key == "lastProbeError") {
                        signals_.SupervisorProbeError = value;
                    }
                }
            } else {
                Line("marker : NONE (no 'child-*.failed' file)");
                Line("         The supervisor either succeeded, is still retrying, or never ran at");
                Line("         all - so it did NOT run out of its retry budget. If nothing is");
                Line("         listening either, look at the service/journal section above first.");
            }
        } catch (const std::exception& e) {
            Line("marker : unavailable: " + Fault(e));
        }
        Line("");
    }

    void AppendProbeSection() {
        Line("--- LAST READINESS PROBE ERROR ---");
        Line(IsBlank(c_.LastProbeError) ? std::string("(none recorded)") : S(c_.LastProbeError));
        Line("");
    }

    void AppendNextSteps() {
        const auto& s = signals_;
        bool any = false;
        auto block = [&](std::initializer_list<std::string> lines) {
            any = true;
            for (const auto& l : lines) Line(l);
        };
        Line("--- NEXT STEPS ---");
        if (s.ExceptionType) {
            Line("* THE HOST DIED WITH AN EXCEPTION: " + S(*s.ExceptionType));
            if (s.ExceptionMessage && !s.ExceptionMessage->empty()) {
                auto message = S(*s.ExceptionMessage);
                if (auto cut = CutUtf16(message, 300)) message = *cut + " ...";
                Line("  " + message);
            }
            if (s.ChildExitCodeFound)
                Line("  The supervisor recorded child exit code " + std::to_string(s.ChildExitCode) +
                     (s.ChildExitCode == 134 ? " (134 = SIGABRT: an unhandled exception tore the process down)" : "") +
                     ".");
            block({"  This is the root cause. The port never opened BECAUSE of this throw, so",
                   "  treat the port/service/probe sections above as symptoms and fix this first."});
        }
        if (s.WindowsOnlyType)
            block({"* WINDOWS-ONLY TYPE ON LINUX: a type was missing from a Microsoft.* assembly.",
                   "  On Linux the .NET shared framework ships some Windows-only assemblies as",
                   "  tiny stubs that declare no types (measured 2026-08-20: .NET 9/10 shipped",
                   "  Microsoft.AspNetCore.Server.IIS.dll at 17 KB, versus 658 KB on .NET 8), and",
                   "  the platform-compatibility analyzer does not flag them, so the build is clean.",
                   "  Referencing such a type from a method BODY makes the JIT load it while",
                   "  compiling that method, which kills the host before it can bind the port.",
                   "  Fix in source: guard with OperatingSystem.IsWindows() AND move the typed call",
                   "  into a separate [MethodImpl(MethodImplOptions.NoInlining)] helper - a guard",
                   "  alone does not help while the type is named in the same method body."});
        if (s.MiddlewareMissing)
            block({"* MIDDLEWARE / OBFUSCATION: the log names a missing 'Invoke'/'InvokeAsync'",
                   "  member. The obfuscator renamed a middleware entry point that the ASP.NET",
                   "  pipeline resolves by reflection. Reinstall with a non-obfuscated framework",
                   "  payload to confirm, then keep those middleware types public and excluded."});
        if (s.ConfigurationMissing)
            block({"* CONFIGURATION / LAYOUT: the log names a missing file or configuration key",
                   "  (instance.json, Framework.Version or its Portal.Version fallback,",
                   "  a Version/Current framework folder).",
                   "  Web.Base treats these as fatal, so it exits before opening the port. Fix the",
                   "  generator that writes the instance layout rather than the deployed file."});
        if (s.DotnetNotFound || s.PathMissing)
            block({"* DOTNET NOT RESOLVABLE: the supervisor launches a bare 'dotnet' and the",
                   "  service environment carries no usable PATH. Add PATH to the unit/service",
                   "  environment (or launch the muxer by absolute path) and retry."});
        if (s.PermissionDenied)
            block({"* PERMISSIONS: an access-denied error appears above. The service account",
                   "  cannot read the install tree or write its log directory; grant it ownership",
                   "  of the instance folder and re-run."});
        if (s.ServiceMissing)
            block({"* SERVICE NOT REGISTERED: the host service does not exist. Registration failed",
                   "  earlier in the install; check the service-registration step output."});
        else if (s.ServiceNotRunning || s.ServiceExitNonZero)
            block({"* HOST CRASHING: the service is not running and/or exited with a non-zero",
                   "  status. The failure is inside the host process - read the journal/child log",
                   "  section above for the first exception, which is the real root cause."});
        if (s.SupervisorGaveUp && s.SupervisorExitCodeFound) {
            block({"* SUPERVISOR GAVE UP, CHILD CRASHING: the child exited with code " +
                       std::to_string(s.SupervisorExitCode) + " after " + std::to_string(s.Attempts) +
                       " attempt(s). The host",
                   "  process itself is failing to start - the first exception in the child log",
                   "  section above is the root cause. This is NOT a timing problem: raising the",
                   "  start budget would only make it fail later."});
        } else if (s.SupervisorGaveUp) {
            block({"* SUPERVISOR GAVE UP, CHILD ALIVE: " + std::to_string(s.Attempts) + " attempt(s) and no",
                   "  crash was recorded, so the child was running but never answered the probe.",
                   "  Either startup genuinely outlasts the budget (raise the supervisor's start",
                   "  timeout - it must stay ABOVE the installer's 60 s probe), or the host bound a",
                   "  different address/port than the one probed."});
            if (s.SupervisorProbeError && !IsBlank(*s.SupervisorProbeError))
                Line("  Last probe error recorded by the supervisor: " + S(*s.SupervisorProbeError));
        }
        if (!s.PortInUse && !s.ChildLogHasLines && !s.ServiceNotRunning && !s.ServiceExitNonZero &&
            !s.ServiceMissing && !s.SupervisorGaveUp)
            block({"* SILENT CHILD: nothing is listening, the service looks alive, the child left no",
                   "  log and the supervisor left no give-up marker. Its output is most likely not",
                   "  captured at all, or it never ran. Verify the instance Logs directory exists and",
                   "  is writable by the service account; do not conclude 'works, just slow' from",
                   "  silence."});
        if (s.PortInUse) {
            block({"* PORT IS OPEN BUT THE PROBE FAILED: something answers on this port yet the",
                   "  installer could not reach http://127.0.0.1:" + std::to_string(c_.ManagementPort) +
                       "/. Either a foreign process",
                   "  owns the port (see the listener owner above - choose a different management",
                   "  port), or the host bound a non-loopback address / responds too slowly."});
        } else if (!any) {
            block({"* No decisive signal was captured. Re-run the installation and preserve the",
                   "  sections above; if they are all empty the diagnostics wiring itself is the",
                   "  first thing to fix - silence here is a measurement failure, not a clean run."});
        }
        Line("");
    }

    const InstallDiagnosticsContext& c_;
    const Self::HostQueries& host_;
    Self::Signals signals_;
    std::string out_;
};

}  // namespace

std::string InstallFailureDiagnostics::Collect(const InstallDiagnosticsContext& context) {
    return Collect(context, HostQueries::Default());
}

std::string InstallFailureDiagnostics::Collect(const InstallDiagnosticsContext& context, const HostQueries& host) {
    auto filled = HostQueries::Default();
    if (host.IsPortAvailable) filled.IsPortAvailable = host.IsPortAvailable;
    if (host.TryGetListenerProcessPath) filled.TryGetListenerProcessPath = host.TryGetListenerProcessPath;
    if (host.Run) filled.Run = host.Run;
    return Report(context, filled).Build();
}

}  // namespace Setup::Core::Diagnostics
