#pragma once
// A whole install on the template route, run by the built binary inside a
// sandbox: the framework's host directories already lie in the install root
// (as a framework install leaves them, launchers as ".dll" files), a working
// instance serves as the template, and setup seeds, deploys, registers and
// writes its manifest for real. A MAIN gets a management console stand-in
// that comes up once the install has passed its port checks; a secondary
// names a MAIN stand-in (support/FakeMainServer.h).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ConsoleStandIn.h"
#include "support/Sandbox.h"

namespace TestSupport {

struct TemplateInstallSpec {
    std::string InstallDir = "/opt/orvantis";
    std::string InstanceName = "Default";
    // Empty: a MAIN. Otherwise a secondary registering with this MAIN.
    std::string MainUrl;
    std::vector<std::string> ExtraArguments;
    std::map<std::string, std::string> Env;
};

struct TemplateInstallPorts {
    int App = 0, Workflow = 0, Management = 0, Web = 0;
};

// The dotnet stand-in's runtime list that satisfies the host checks.
extern const char* const kHostRuntimes;

// What the host has before any install: nginx's unit (the site step reloads
// nginx through it), its temporary directories and default logs, as its
// package leaves them. Idempotent; call it
// before recording the host when the record is to be compared afterwards.
void PrepareHost(const Sandbox& sb);

// A template instance outside the recorded host directories: a directory of
// the sandbox root that the binary sees at the same path.
std::string LayOutTemplate(const Sandbox& sb);

// The host directories of the framework below the install root (inside path).
void LayOutFramework(const Sandbox& sb, const std::string& installDir);

// Free loopback ports for one install: distinct, at or above 10000, and none
// of them nor any listener of the moment within the application port's
// upgrade range [app + 100, app + 109] (see TemplateInstall.cpp).
TemplateInstallPorts PickPorts();

// Lays out the framework and a template (when not there yet) and installs
// from the template with --json --accept-eula --telemetry-disable.
RunResult InstallFromTemplate(const Sandbox& sb, const TemplateInstallSpec& spec = {},
                              const TemplateInstallPorts& ports = PickPorts());

}  // namespace TestSupport
