#include "support/TemplateInstall.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/HeldPort.h"
#include "support/HostTreeFixture.h"

namespace fs = std::filesystem;

namespace TestSupport {

const char* const kHostRuntimes =
    "Microsoft.NETCore.App 10.0.1 [/usr/share/dotnet/shared/Microsoft.NETCore.App]\n"
    "Microsoft.AspNetCore.App 10.0.1 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]";

void PrepareHost(const Sandbox& sb) {
    const std::string unit = "/etc/systemd/system/nginx.service";
    if (sb.Exists(unit)) return;
    sb.WriteFile(unit, "[Service]\nExecStart=/usr/sbin/nginx\n");
    // nginx's temporary directories and default logs, as its package leaves them.
    const auto test = sb.Shell("nginx -t");
    if (test.ExitCode != 0) throw std::runtime_error("nginx -t fails before any install: " + test.Stderr);
}

std::string LayOutTemplate(const Sandbox& sb) {
    const std::string root = sb.Root() + "/template";
    if (fs::exists(root)) return root;
    LayOutHostTree(root);
    // Only the instance is the template; the host directories come with the framework.
    fs::remove_all(root + "/Services");
    fs::remove_all(root + "/Web");
    const std::string instance = root + "/Apps/Instance/Default";
    fs::create_directories(instance + "/Sites/localhost/Pages");
    std::ofstream(instance + "/Version/framework.version") << R"({"version":"v1.04.2"})";
    std::ofstream(instance + "/Sites/localhost/settings.xml") << "<Site><Applications/></Site>";
    std::ofstream(instance + "/Sites/localhost/Pages/index.html") << "<p/>";
    return root;
}

void LayOutFramework(const Sandbox& sb, const std::string& installDir) {
    const std::string root = sb.HostPath(installDir);
    const std::string scratch = ".framework-fixture";
    LayOutHostTree(root, {.InstanceName = scratch});
    // The instance comes from the template, not from here.
    fs::remove_all(root + "/Apps/Instance/" + scratch);
    for (const char* dir : {"/Apps/Instance", "/Apps"})
        if (fs::is_empty(root + dir)) fs::remove(root + dir);
}

TemplateInstallPorts PickPorts() {
    HeldPort app(false), workflow(false), management(false), web(false);
    return {app.port, workflow.port, management.port, web.port};
}

RunResult InstallFromTemplate(const Sandbox& sb, const TemplateInstallSpec& spec, const TemplateInstallPorts& ports) {
    PrepareHost(sb);
    const std::string templateRoot = LayOutTemplate(sb);
    LayOutFramework(sb, spec.InstallDir);
    std::vector<std::string> args = {"--json",        "--accept-eula",      "--telemetry-disable",
                                     "--install-dir", spec.InstallDir,      "--instance-name",
                                     spec.InstanceName, "--template",       templateRoot,
                                     "--app-port",    std::to_string(ports.App),
                                     "--workflow-port", std::to_string(ports.Workflow),
                                     "--management-port", std::to_string(ports.Management),
                                     "--web-port",    std::to_string(ports.Web),
                                     // A store that is never reached: the template route downloads nothing.
                                     "--base-url",    "http://127.0.0.1:9"};
    if (spec.MainUrl.empty()) {
        args.emplace_back("--main");
    } else {
        args.insert(args.end(), {"--secondary", "--main-url", spec.MainUrl});
    }
    args.insert(args.end(), spec.ExtraArguments.begin(), spec.ExtraArguments.end());
    RunOptions options{.Env = spec.Env};
    options.Env.emplace("FAKE_DOTNET_RUNTIMES", kHostRuntimes);

    std::unique_ptr<ConsoleStandIn> console;
    if (spec.MainUrl.empty()) {
        // The first manifest checkpoint is written once the port checks have passed.
        console = std::make_unique<ConsoleStandIn>(
            ports.Management, sb.HostPath(spec.InstallDir + "/Setup/instance-" + spec.InstanceName + ".json"));
    }
    return sb.Run(args, options);
}

}  // namespace TestSupport
