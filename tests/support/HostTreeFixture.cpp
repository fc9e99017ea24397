/*
 * Lays out, below an install directory, the host tree a framework install leaves, and returns
 * where each framework category lives. Each of the three host directories gets a launcher in the
 * form the shape chooses. Web gets the shipped settings unless a file is already there. The
 * instance's package pool is always created, with the gate library and "instance.json" added as
 * the shape asks.
 */
#include "support/HostTreeFixture.h"

#include <filesystem>
#include <fstream>

#include "support/FrameworkReleaseFixture.h"

namespace TestSupport {

namespace fs = std::filesystem;
using Setup::Core::Install::FrameworkCategoryKind;

const char* const kShippedWebSettings =
    "{\n  \"Logging\": { \"LogLevel\": { \"Default\": \"Warning\" } },\n"
    "  \"Settings\": { \"MainPath\": \"C:\\\\Orvantis\\\\Applications\\\\\", \"Theme\": \"blue\", "
    "\"StaticFiles\": \".css\" }\n}\n";

namespace {
// Parents are made first, so any depth works. The mode is applied after writing, so it holds
// whatever the umask is. An existing file is overwritten.
void Write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// Executable: a script named exactly as given, mode 0755. Otherwise the name plus ".dll", holding
// a two-byte stub at the default 0644.
void Launcher(const fs::path& dir, const std::string& name, bool executable) {
    if (executable)
        Write(dir / name, kStandInHostLauncher, fs::perms(0755));
    else
        Write(dir / (name + ".dll"), "MZ");
}
}  // namespace

std::map<FrameworkCategoryKind, std::string> LayOutHostTree(const std::string& installDir, const HostTreeShape& shape) {
    const fs::path root(installDir);
    const fs::path app = root / "Services" / "Application Service";
    const fs::path workflow = root / "Services" / "Workflow Service";
    const fs::path web = root / "Web";
    Launcher(app, "Orvantis.Application.Service", shape.Executables);
    Launcher(workflow, "Orvantis.Workflow.Service", shape.Executables);
    Launcher(web, "Orvantis.Web.Portal", shape.Executables);
    // A configuration file already there stays, as a framework update leaves it.
    if (!fs::exists(web / "appsettings.json")) Write(web / "appsettings.json", kShippedWebSettings);

    const fs::path instance = root / "Apps" / "Instance" / shape.InstanceName;
    const fs::path pool = instance / "Version" / "Current" / "Nugets" / "NugetLibs";
    // The pool is created even when neither gate nor version is asked for, so the returned
    // Framework entry always names an existing directory.
    fs::create_directories(pool);
    if (shape.GateInPool) Write(pool / "Orvantis.Gate" / shape.PoolVersion / "lib" / "Orvantis.Gate.dll", "MZ");
    if (!shape.PoolVersion.empty())
        Write(instance / "Version" / "instance.json",
              "{\"Hash\":\"\",\"Framework\":{\"Version\":\"" + shape.PoolVersion + "\"},\"Solutions\":[],"
              "\"Services\":[]}");
    // Framework maps to the pool directory, not to installDir.
    return {{FrameworkCategoryKind::Framework, pool.string()},
            {FrameworkCategoryKind::ApplicationService, app.string()},
            {FrameworkCategoryKind::WorkflowService, workflow.string()},
            {FrameworkCategoryKind::Web, web.string()}};
}

}  // namespace TestSupport
