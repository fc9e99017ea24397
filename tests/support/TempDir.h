#pragma once
// Small fixtures for platform tests: a temporary directory removed at the end
// and an environment variable set for one scope.
#include <cstdio>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "setup-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string Path() const { return path.string(); }
    std::filesystem::path operator/(const std::string& leaf) const { return path / leaf; }
};

struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* v = ::getenv(name.c_str())) old = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// For one scope, "systemctl" is a script on a PATH of its own that answers
// every query with the exit code given: 0 (an "is-active" finds a unit
// active) or 3 (none is), or runs the shell lines given. No other program is
// found meanwhile.
struct ScopedSystemctl {
    TempDir dir;
    std::optional<ScopedEnv> path;
    explicit ScopedSystemctl(int exitCode) : ScopedSystemctl("exit " + std::to_string(exitCode) + "\n") {}
    explicit ScopedSystemctl(const std::string& lines) {
        const auto script = dir / "systemctl";
        {
            std::FILE* f = std::fopen(script.c_str(), "w");
            std::fprintf(f, "#!/bin/sh\n%s", lines.c_str());
            std::fclose(f);
        }
        std::filesystem::permissions(script, std::filesystem::perms(0755));
        path.emplace("PATH", dir.Path());
    }
};
