/*
 * Checks a connection string's ';'-separated key=value pieces before an install. Keys and values
 * are trimmed, keys compare case-insensitively, and a Data Source key refuses the string at once.
 */
#include "Setup.Core/Install/InstanceProvisioner.h"

#include "Support/Text.h"

namespace Setup::Core::Install {
using namespace Support::Text;

bool InstanceProvisioner::TryValidatePostgreSqlConnectionString(const std::string& connectionString,
                                                                std::string& reason) {
    reason.clear();
    if (IsBlank(connectionString)) {
        reason = "the connection string is empty.";
        return false;
    }
    bool hasHost = false, hasDatabase = false;
    for (const auto& piece : Split(connectionString, ';')) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        // A piece with no '=' or with '=' first has no key and is ignored.
        if (eq == std::string::npos || eq == 0) continue;
        auto key = Trim(piece.substr(0, eq));
        auto value = Trim(piece.substr(eq + 1));
        // An empty value counts as absent, so "Host=db;Database=" fails for lack of a Database.
        if (value.empty()) continue;
        // This returns inside the loop, so Data Source refuses the string even when Host and
        // Database were already seen.
        if (EqualsIgnoreCase(key, "Data Source")) {
            reason = "'Data Source=' is a SQLite/file connection; the platform database must be PostgreSQL "
                     "(Host=...;Database=...).";
            return false;
        }
        if (EqualsIgnoreCase(key, "Host") || EqualsIgnoreCase(key, "Server")) hasHost = true;
        if (EqualsIgnoreCase(key, "Database")) hasDatabase = true;
    }
    // For example, "Server=db;Database=x" passes, because Server counts as Host.
    if (hasHost && hasDatabase) return true;
    reason = "a PostgreSQL connection needs both Host (or Server) and Database, e.g. "
             "Host=db.example.internal;Port=5432;Database=ov_t_x;Username=ov_t_x_app;Password=...";
    return false;
}

}  // namespace Setup::Core::Install
