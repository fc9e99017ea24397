#pragma once
// Provisioning of an instance directory. Only the connection-string check is
// here so far: the command line refuses an unusable database connection with
// it before the install starts.
#include <string>

namespace Setup::Core::Install {

class InstanceProvisioner {
public:
    // True when the text names a PostgreSQL server (Host or Server) and a
    // Database; otherwise false with the reason. The reason never repeats the
    // connection string, so it can be shown and logged.
    static bool TryValidatePostgreSqlConnectionString(const std::string& connectionString, std::string& reason);
};

}  // namespace Setup::Core::Install
