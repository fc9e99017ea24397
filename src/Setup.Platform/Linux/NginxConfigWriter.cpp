/*
 * Writes one nginx reverse-proxy site from a spec and enables it. Every value that reaches the
 * site text is checked first. The prior state of the site file and its enabled link is captured,
 * the file is written atomically and linked, and nginx's test runs. If the test fails, both paths
 * are put back before the error rethrows. A passing site is reloaded, falling back to enabling and
 * starting the unit, and certbot may be tried after that. Separately, the other enabled sites are
 * tokenized to report server blocks that share a port and are default servers or use the same
 * name.
 */
#include "Setup.Platform/Linux/NginxConfigWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "Support/AtomicFile.h"
#include "Support/Console.h"
#include "Support/Error.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Platform::Linux {
namespace {

// Prefix of the messages this file writes to standard error.
constexpr std::string_view kTag = "[NginxConfigWriter] ";

// --- checks of values that reach the site text or a command line ----------

bool IsBreakingChar(unsigned char c) {
    switch (c) {
        case ';': case '{': case '}': case '#': case '\'': case '"': case ' ': return true;
        default: return c < 0x20 || c == 0x7f;
    }
}

bool HoldsBreakingChar(std::string_view value) {
    for (unsigned char c : value)
        if (IsBreakingChar(c)) return true;
    return false;
}

// One leading "*." is allowed, and the rest may hold only letters, digits, '-' and '.'. So
// "*.shop.test" passes, while "*." alone keeps its '*' and fails.
bool IsHostName(std::string_view name) {
    if (name.size() > 2 && name.substr(0, 2) == "*.") name.remove_prefix(2);
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    return true;
}

// The message names the member, as in "NginxSiteSpec.SiteName must be ...".
[[noreturn]] void Refuse(std::string_view member, std::string_view rule) {
    throw std::invalid_argument("NginxSiteSpec." + std::string(member) + " " + std::string(rule));
}

// --- the state of a path, kept so that a rejected site can be taken back ---

struct PathState {
    // What Restore needs to recreate a path: for a file its bytes, permission bits and owner, for
    // a link its target. Other kinds are recorded but never touched.
    enum class Kind { Absent, File, Link, Other } Type = Kind::Absent;
    std::string Content;  // File
    std::string Target;   // Link
    mode_t Mode = 0644;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// lstat does not follow a final link, so a link is captured as a link and not as the file it
// points to. A missing path, or a component that is not a directory, is Absent; any other stat
// error throws.
PathState Capture(const std::string& path) {
    PathState state;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return state;
        throw std::system_error(errno, std::generic_category(), "Cannot inspect " + path);
    }
    if (S_ISLNK(st.st_mode)) {
        state.Type = PathState::Kind::Link;
        state.Target = fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
        state.Type = PathState::Kind::File;
        state.Content = Support::ReadFileNoFollow(path);
        // The 07777 mask keeps setuid, setgid and sticky bits too, so Restore writes back the same
        // bits.
        state.Mode = st.st_mode & 07777;
        state.Uid = st.st_uid;
        state.Gid = st.st_gid;
    } else {
        state.Type = PathState::Kind::Other;
    }
    return state;
}

// Puts the path back as captured; a failure is reported on standard error,
// never thrown, so the caller's own error reaches the operator.
void Restore(const std::string& path, const PathState& state) {
    try {
        switch (state.Type) {
            case PathState::Kind::Absent: {
                std::error_code ec;
                // Removing what was written brings back the absence; an already absent path is no
                // error for fs::remove with an error_code.
                fs::remove(path, ec);
                if (ec) throw std::system_error(ec, "Cannot remove " + path);
                break;
            }
            case PathState::Kind::File: {
                Support::AtomicWriteOptions options;
                options.Mode = state.Mode;
                options.Uid = state.Uid;
                options.Gid = state.Gid;
                Support::WriteFileAtomic(path, state.Content, options);
                break;
            }
            case PathState::Kind::Link: {
                std::error_code ec;
                // The remove error is ignored. If the path still exists, create_symlink throws,
                // and the catch below reports it.
                fs::remove(path, ec);
                fs::create_symlink(state.Target, path);
                break;
            }
            case PathState::Kind::Other:
                break;
        }
    } catch (const std::exception& e) {
        Support::Console::Err(std::string(kTag) + "could not restore " + path + ": " + e.what());
    }
}

// --- reading other enabled sites -----------------------------------------

// nginx's tokens: words (quoted ones unquoted), ";", "{" and "}"; comments
// dropped.
std::vector<std::string> Tokenize(std::string_view text) {
    // Turns "listen 80 default_server;" into "listen", "80", "default_server", ";". A comment runs
    // to the end of its line. Inside quotes a backslash takes the next character literally, and an
    // unclosed quote runs to the end of the text.
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == ';' || c == '{' || c == '}') {
            tokens.emplace_back(1, c);
            ++i;
        } else if (c == '"' || c == '\'') {
            std::string word;
            for (++i; i < text.size() && text[i] != c; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                word += text[i];
            }
            // Steps over the closing quote; at the end of the text this moves i past the size,
            // which ends the loop.
            ++i;
            tokens.push_back(std::move(word));
        } else {
            std::string word;
            while (i < text.size() && std::string_view(" \t\r\n;{}").find(text[i]) == std::string_view::npos) word += text[i++];
            tokens.push_back(std::move(word));
        }
    }
    return tokens;
}

// The port of a listen address: "80", "127.0.0.1:8080", "[::]:443",
// "example.test" (80); none for a UNIX socket or an unreadable value.
std::optional<int> ListenAddressPort(std::string_view address) {
    if (Support::Text::StartsWith(address, "unix:")) return std::nullopt;
    std::string_view port;
    // A bracketed IPv6 address with nothing after "]" gives 80, and "[::]:443" takes the digits
    // after "]:".
    if (address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 == address.size()) return 80;
        if (address[close + 1] != ':') return std::nullopt;
        port = address.substr(close + 2);
    } else if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
        port = address.substr(colon + 1);
    } else if (address.find_first_not_of("0123456789") == std::string_view::npos) {
        port = address;
    } else {
        return 80;
    }
    // An empty or non-numeric port part makes the listen unreadable; otherwise TryParseInt32's
    // result is passed on.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return Support::Text::TryParseInt32(port);
}

// One server block: each readable listen as a port with its default flag, and every server_name
// word.
struct ServerBlock {
    std::vector<std::pair<int, bool>> Listens;  // port, default server
    std::vector<std::string> Names;
};

// Walks the tokens with a stack of enclosing block names and the words of the current directive. A
// server block counts only at top level or directly inside http, so "http { server { listen 8080;
// } }" yields one block on 8080, while a server inside any other block, such as stream, is
// ignored.
std::vector<ServerBlock> ServerBlocks(std::string_view text) {
    std::vector<ServerBlock> blocks;
    std::vector<std::string> open;  // names of the enclosing blocks
    std::vector<std::string> directive;
    std::optional<ServerBlock> current;
    for (auto& token : Tokenize(text)) {
        if (token == "{") {
            // A block is named by the first word before its "{", such as "server", "http" or
            // "location".
            std::string name = directive.empty() ? "" : directive.front();
            open.push_back(name);
            if (name == "server" && open.size() <= 2 && (open.size() == 1 || open.front() == "http"))
                current.emplace();
            directive.clear();
        } else if (token == "}") {
            if (!open.empty()) {
                if (open.back() == "server" && current && (open.size() == 1 || open.front() == "http")) {
                    // A server block with no readable listen gets port 80, not as default server.
                    if (current->Listens.empty()) current->Listens.emplace_back(80, false);
                    blocks.push_back(std::move(*current));
                    current.reset();
                }
                open.pop_back();
            }
            directive.clear();
        } else if (token == ";") {
            // Only directives directly in the server block count: inside a nested location,
            // open.back() is not "server", so a listen there is ignored.
            if (current && !directive.empty() && !open.empty() && open.back() == "server") {
                if (directive.front() == "listen" && directive.size() > 1) {
                    bool isDefault = false;
                    for (size_t k = 2; k < directive.size(); ++k)
                        isDefault |= directive[k] == "default_server" || directive[k] == "default";
                    if (auto port = ListenAddressPort(directive[1])) current->Listens.emplace_back(*port, isDefault);
                } else if (directive.front() == "server_name") {
                    current->Names.insert(current->Names.end(), directive.begin() + 1, directive.end());
                }
            }
            directive.clear();
        } else {
            directive.push_back(token);
        }
    }
    return blocks;
}

}  // namespace

// --- records ---------------------------------------------------------------

std::string NginxConfigWriter::NginxSiteSpec::ToString() const {
    return "NginxSiteSpec { SiteName = " + SiteName + ", ServerName = " + ServerName +
           ", ListenPort = " + std::to_string(ListenPort) + ", UpstreamHost = " + UpstreamHost +
           ", UpstreamPort = " + std::to_string(UpstreamPort) + ", AccessLogPath = " + AccessLogPath +
           ", ErrorLogPath = " + ErrorLogPath + ", CertificatePath = " + CertificatePath +
           ", CertificateKeyPath = " + CertificateKeyPath + ", UseCertbot = " + (UseCertbot ? "True" : "False") +
           ", CertbotEmail = " + CertbotEmail + " }";
}

std::string NginxConfigWriter::ConflictingSite::ToString() const {
    return "ConflictingSite { SiteFile = " + SiteFile + ", Port = " + std::to_string(Port) +
           ", DefaultServer = " + (DefaultServer ? "True" : "False") +
           ", SameServerName = " + (SameServerName ? "True" : "False") + " }";
}

// --- text ------------------------------------------------------------------

bool NginxConfigWriter::UsesTls(const NginxSiteSpec& spec) {
    // TLS is used only when both the certificate and its key are set; one of them alone gives a
    // plain site.
    return !Support::Text::IsBlank(spec.CertificatePath) && !Support::Text::IsBlank(spec.CertificateKeyPath);
}

std::vector<int> NginxConfigWriter::ListenPorts(const NginxSiteSpec& spec) {
    // A TLS site listens on 443 and on 80 for its redirect, and ListenPort is not used.
    if (UsesTls(spec)) return {443, 80};
    return {spec.ListenPort};
}

void NginxConfigWriter::AppendProxyLocation(std::string& text, const NginxSiteSpec& spec) {
    text += "    location / {\n";
    text += "        proxy_pass         http://" + spec.UpstreamHost + ":" + std::to_string(spec.UpstreamPort) + ";\n";
    text += "        proxy_http_version 1.1;\n";
    text += "        proxy_set_header   Upgrade $http_upgrade;\n";
    text += "        proxy_set_header   Connection keep-alive;\n";
    text += "        proxy_set_header   Host $host;\n";
    text += "        proxy_set_header   X-Real-IP $remote_addr;\n";
    text += "        proxy_set_header   X-Forwarded-For $proxy_add_x_forwarded_for;\n";
    text += "        proxy_set_header   X-Forwarded-Proto $scheme;\n";
    text += "        proxy_cache_bypass $http_upgrade;\n";
    text += "        proxy_read_timeout 300s;\n";
    text += "    }\n";
}

namespace {
// The log lines and the location block that end the proxying server block.
void AppendLogsAndLocation(std::string& text, const NginxConfigWriter::NginxSiteSpec& spec,
                           const std::string& accessLogPath, const std::string& errorLogPath) {
    text += "    access_log " + accessLogPath + ";\n";
    text += "    error_log  " + errorLogPath + ";\n";
    text += "\n";
    NginxConfigWriter::AppendProxyLocation(text, spec);
    text += "}\n";
}
}  // namespace

std::string NginxConfigWriter::BuildPlainConfig(const NginxSiteSpec& spec, const std::string& accessLogPath,
                                                const std::string& errorLogPath) {
    std::string text;
    text += std::string(GeneratorHeader) + "\n";
    text += "server {\n";
    text += "    listen " + std::to_string(spec.ListenPort) + ";\n";
    text += "    server_name " + spec.ServerName + ";\n";
    text += "\n";
    AppendLogsAndLocation(text, spec, accessLogPath, errorLogPath);
    return text;
}

std::string NginxConfigWriter::BuildTlsConfig(const NginxSiteSpec& spec, const std::string& accessLogPath,
                                              const std::string& errorLogPath) {
    std::string text;
    text += std::string(GeneratorHeader) + "\n";
    text += "server {\n";
    text += "    listen 443 ssl;\n";
    text += "    server_name " + spec.ServerName + ";\n";
    text += "\n";
    text += "    ssl_certificate     " + spec.CertificatePath + ";\n";
    text += "    ssl_certificate_key " + spec.CertificateKeyPath + ";\n";
    text += "    ssl_protocols       TLSv1.2 TLSv1.3;\n";
    text += "    ssl_ciphers         HIGH:!aNULL:!MD5;\n";
    text += "\n";
    AppendLogsAndLocation(text, spec, accessLogPath, errorLogPath);
    text += "\n";
    text += "server {\n";
    text += "    listen 80;\n";
    text += "    server_name " + spec.ServerName + ";\n";
    // The port-80 block only redirects to https with the same host and request path; it has no
    // logs and no proxying.
    text += "    return 301 https://$host$request_uri;\n";
    text += "}\n";
    return text;
}

std::string NginxConfigWriter::BuildConfig(const NginxSiteSpec& spec, const Web::NginxPaths& paths) {
    // A blank log path defaults to "<LogDirectory>/<SiteName>.access.log" (".error.log" for
    // errors), so site "shop" logs to "<LogDirectory>/shop.access.log".
    std::string access = Support::Text::IsBlank(spec.AccessLogPath)
                             ? paths.LogDirectory + "/" + spec.SiteName + ".access.log"
                             : spec.AccessLogPath;
    std::string error = Support::Text::IsBlank(spec.ErrorLogPath)
                            ? paths.LogDirectory + "/" + spec.SiteName + ".error.log"
                            : spec.ErrorLogPath;
    return UsesTls(spec) ? BuildTlsConfig(spec, access, error) : BuildPlainConfig(spec, access, error);
}

std::string NginxConfigWriter::SiteFilePath(const Web::NginxPaths& paths, const std::string& siteName) {
    return paths.ConfDirectory + "/" + siteName + ".conf";
}

std::string NginxConfigWriter::EnabledLinkPath(const Web::NginxPaths& paths, const std::string& siteName) {
    // An unset or empty enabled directory means there is no link to make; callers read the empty
    // path as "no link".
    if (!paths.EnabledDirectory || paths.EnabledDirectory->empty()) return {};
    return *paths.EnabledDirectory + "/" + siteName + ".conf";
}

// --- checks ----------------------------------------------------------------

void NginxConfigWriter::Validate(const NginxSiteSpec& spec) {
    const auto& site = spec.SiteName;
    // SiteName becomes a file name in two directories, so "/", "." and ".." are refused along with
    // the characters that would break the site text.
    if (site.empty() || site == "." || site == ".." || site.find('/') != std::string::npos ||
        HoldsBreakingChar(site))
        Refuse("SiteName", "must be a plain file name without ';', '{', '}', '#', quotes, white space or control "
                           "characters.");
    // "_" is nginx's catch-all server name and passes as it is.
    if (spec.ServerName != "_" && !IsHostName(spec.ServerName))
        Refuse("ServerName", "must be \"_\" or a host name (letters, digits, '-', '.', a leading '*.').");
    const std::pair<std::string_view, const std::string*> values[] = {
        {"CertificatePath", &spec.CertificatePath}, {"CertificateKeyPath", &spec.CertificateKeyPath},
        {"AccessLogPath", &spec.AccessLogPath},     {"ErrorLogPath", &spec.ErrorLogPath},
        {"CertbotEmail", &spec.CertbotEmail}};
    for (const auto& [member, value] : values) {
        // Blank means "not set" for each of these.
        if (!Support::Text::IsBlank(*value) && HoldsBreakingChar(*value))
            Refuse(member, "may not hold ';', '{', '}', '#', quotes, white space or control characters.");
    }
}

// Without an enabled directory there is nothing to compare against, so no conflicts are reported.
std::vector<NginxConfigWriter::ConflictingSite> NginxConfigWriter::FindConflictingSites(const NginxSiteSpec& spec) {
    const auto& paths = Web::NginxPaths::Resolve();
    if (!paths.EnabledDirectory) return {};
    return FindConflictingSites(*paths.EnabledDirectory, spec.SiteName, ListenPorts(spec), spec.ServerName);
}

std::vector<NginxConfigWriter::ConflictingSite> NginxConfigWriter::FindConflictingSites(
    const std::string& enabledDirectory, const std::string& ownSiteName, const std::vector<int>& ports,
    const std::string& serverName) {
    std::map<std::string, std::string> files;  // name -> path, in nginx's include order
    std::error_code ec;
    // A directory that cannot be read yields no files rather than an error.
    for (fs::directory_iterator it(enabledDirectory, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Hidden names and this site's own file are left out, so a run for the same site never
        // reports itself.
        if (name.starts_with(".") || name == ownSiteName + ".conf") continue;
        files.emplace(name, it->path().string());
    }
    std::vector<ConflictingSite> found;
    for (const auto& [name, path] : files) {
        std::string text;
        try {
            // A file that cannot be checked or read is passed over.
            if (!fs::is_regular_file(path)) continue;  // follows the link, as nginx does
            text = Support::ReadFile(path);
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& block : ServerBlocks(text)) {
            bool sameName = false;
            for (const auto& n : block.Names) sameName |= Support::Text::EqualsIgnoreCase(n, serverName);
            for (const auto& [port, isDefault] : block.Listens) {
                bool wanted = false;
                for (int p : ports) wanted |= p == port;
                // A block conflicts on a shared port only when it is a default server or uses the
                // same name, case ignored. With ports {443, 80}, a block "listen 80; server_name
                // shop.test" against "shop.test" gives the entry (path, 80, false, true).
                if (!wanted || !(isDefault || sameName)) continue;
                ConflictingSite* entry = nullptr;
                // Entries merge per file and port, so two blocks of one file on port 80 make one
                // entry with both flags OR-ed.
                for (auto& f : found)
                    if (f.SiteFile == path && f.Port == port) entry = &f;
                if (!entry) entry = &found.emplace_back(ConflictingSite{path, port, false, false});
                entry->DefaultServer |= isDefault;
                entry->SameServerName |= sameName;
            }
        }
    }
    return found;
}

// --- commands --------------------------------------------------------------

NginxConfigWriter::ShellResult NginxConfigWriter::RunShellCaptured(const std::string& commandLine) {
    // The exit code is left to the callers: RunShell throws on a non-zero code, and certbot only
    // reports it.
    auto result = Support::Process::RunShell(commandLine);
    // A command cut short by a signal failed for that reason alone.
    if (result.InterruptSignal)
        throw Support::RunInterrupted(result.InterruptSignal, Support::ShownCommand("/bin/sh", {"-c", commandLine}));
    if (!result.Started) throw std::runtime_error("Failed to start /bin/sh for '" + commandLine + "'");
    return ShellResult{std::move(result.StdOut), std::move(result.StdErr), result.ExitCode};
}

void NginxConfigWriter::RunShell(const std::string& commandLine) {
    auto result = RunShellCaptured(commandLine);
    // The error text carries the prefix, the exit code, the command line and standard error.
    if (result.ExitCode != 0)
        throw Support::ChainedError(std::string(CommandFailedPrefix) + std::to_string(result.ExitCode) +
                                    "): " + commandLine + " -> " + result.StdErr);
}

// lstat is used, so a link counts as a link even when its target is missing.
bool NginxConfigWriter::IsSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void NginxConfigWriter::TryRunCertbot(const NginxSiteSpec& spec) {
    // certbot needs a real name, so a blank name or the catch-all "_" skips it with a notice.
    if (Support::Text::IsBlank(spec.ServerName) || spec.ServerName == "_") {
        Support::Console::Err(std::string(kTag) + "certbot skipped: no real server_name configured.");
        return;
    }
    std::string address = Support::Text::IsBlank(spec.CertbotEmail) ? "admin@" + spec.ServerName : spec.CertbotEmail;
    // Both values pass through /bin/sh, so each is shell-quoted.
    std::string command = "certbot --nginx -d " + Support::ShellQuote(spec.ServerName) +
                          " --non-interactive --agree-tos --email " + Support::ShellQuote(address);
    try {
        auto result = RunShellCaptured(command);
        if (result.ExitCode != 0)
            Support::Console::Err(std::string(kTag) + "certbot failed (" + std::to_string(result.ExitCode) +
                                  "); keeping plain HTTP. stderr: " + Support::Text::Trim(result.StdErr));
    } catch (const Support::RunInterrupted&) {
        // An interrupt stops the run; any other certbot failure only leaves the site on plain
        // HTTP.
        throw;
    } catch (const std::exception& e) {
        Support::Console::Err(std::string(kTag) + "certbot failed: " + e.what() + "; keeping plain HTTP.");
    }
}

void NginxConfigWriter::CreateOrUpdate(const NginxSiteSpec& spec) const {
    const auto& paths = Web::NginxPaths::Resolve();
    if (!paths.Available)
        throw std::runtime_error("nginx web server requested but not available: " +
                                 paths.UnavailableReason.value_or(""));
    // Validation runs after the availability check and before any directory or file is made, so a
    // refused spec changes nothing on disk.
    Validate(spec);

    fs::create_directories(paths.ConfDirectory);
    const std::string linkPath = EnabledLinkPath(paths, spec.SiteName);
    if (!linkPath.empty()) fs::create_directories(*paths.EnabledDirectory);

    const std::string sitePath = SiteFilePath(paths, spec.SiteName);
    // The prior states are captured before the write, so a rejected site can be put back as it
    // was.
    const PathState siteBefore = Capture(sitePath);
    const PathState linkBefore = linkPath.empty() ? PathState{} : Capture(linkPath);

    Support::AtomicWriteOptions options;
    options.Mode = 0644;
    // When running as root the site file is owned by root:root; otherwise the options keep their
    // defaults.
    if (::geteuid() == 0) {
        options.Uid = 0;
        options.Gid = 0;
    }
    Support::WriteFileAtomic(sitePath, BuildConfig(spec, paths), options);

    if (!linkPath.empty()) {
        // Only a file or link at the link path is removed; other kinds are left as they are.
        if (linkBefore.Type == PathState::Kind::File || linkBefore.Type == PathState::Kind::Link) {
            std::error_code ec;
            fs::remove(linkPath, ec);  // an I/O error here leaves the work to "ln -sf"
        }
        RunShell("ln -sf " + Support::ShellQuote(sitePath) + " " + Support::ShellQuote(linkPath));
    }

    try {
        // TestArgs runs as a shell command line. Any failure here, an interrupt included, brings
        // back the captured paths.
        RunShell(paths.TestArgs);
    } catch (...) {
        // nginx rejected the site: take it back so the next reload or boot of
        // nginx is not broken for every other site on the host.
        if (!linkPath.empty()) Restore(linkPath, linkBefore);
        Restore(sitePath, siteBefore);
        throw;
    }

    try {
        // A reload failure other than an interrupt falls back to enabling and starting the unit.
        // Only if that fails too does the call throw, with the unit's last 20 status lines added
        // when they can be read.
        RunShell(paths.ReloadArgs);
    } catch (const Support::RunInterrupted&) {
        throw;
    } catch (const std::exception&) {
        try {
            RunShell("systemctl enable --now nginx");
        } catch (const std::exception& second) {
            std::string status;
            try {
                status = Support::Text::Trim(
                    RunShellCaptured("systemctl status nginx --no-pager -l 2>&1 | tail -n 20").StdOut);
            } catch (const std::exception&) {
            }
            std::string message = second.what();
            if (!status.empty()) message += "\nnginx unit status:\n" + status;
            // The thrown error chains the failure of the enable-and-start command.
            throw Support::ChainedError(message, std::current_exception());
        }
    }

    // certbot runs only when asked for and the site is not already TLS; its failure leaves the
    // written site in place.
    if (spec.UseCertbot && !UsesTls(spec)) TryRunCertbot(spec);
}

}  // namespace Setup::Platform::Linux
