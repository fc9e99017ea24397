#pragma once
// Completes and checks the inputs an install cannot start without: install
// directory, MAIN or secondary, installation type, instance name, the three
// ports and, for a secondary, the URL of its MAIN. At a terminal each is
// asked (the current value offered as default, up to three times); without
// one what was given is validated. Every input is resolved in turn, whatever
// the earlier ones gave, and each rejected one becomes an InstallInputError.
//
// Lines for the operator go to the progress sink and begin "[input] "; URLs
// in them, and in error messages, are shown without their user information.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Setup.Core/Input/ExistingInstallProbe.h"
#include "Setup.Core/Input/IInstallInputSource.h"
#include "Setup.Core/Input/InstallInputError.h"
#include "Setup.Core/Input/MainInstanceProbe.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Support/Progress.h"

namespace Setup::Core::Input {

class InstallInputResolver {
public:
    using Options = InstallationOptions;
    using ProgressSink = Support::ProgressSink;

    // Questions per input at a terminal.
    static constexpr int Attempts = 3;

    // Calls into port planning and existing-install detection. A
    // default-made object holds the real ones.
    struct Collaborators {
        Collaborators();
        std::function<bool(Options& options, IInstallInputSource& source, std::vector<InstallInputError>& errors,
                           const ProgressSink& progress)>
            PlanPorts;
        std::function<std::optional<ExistingInstall>(const std::string& installDir, const std::string& instanceName)>
            DetectExisting;
        // Asked after each planning: whether what it was judged against may
        // have changed since it began (the caller let the host's install lock
        // go while a question waited for its answer). True has the existing
        // install looked for and the ports planned again. None: never.
        std::function<bool()> PlanAgain;
    };

    // Null options or source throw std::invalid_argument naming "options" or
    // "source". Without a probe a MainInstanceProbe with its default time-out
    // checks a secondary's MAIN URL. Returns true when errors is empty.
    // The MAIN URL is resolved (and asked) before an existing install is
    // looked for and ports are planned, so that every question a run always
    // asks comes before those (the caller takes the host's install lock for
    // them); the errors stay in the order of the inputs.
    // When the units of the instance named run from another root
    // (ExistingInstall::ServicesInOtherRoot), resolution ends there: ports
    // are left as given, and errors of the MAIN URL are not reported, for the
    // caller refuses the run.
    // Inputs resolved without error, an offline payload that cannot serve
    // throws (OfflinePayload::CheckReadable).
    static bool Resolve(Options* options, IInstallInputSource* source, std::vector<InstallInputError>& errors,
                        const ProgressSink& progress = {}, bool environmentExplicit = false,
                        IMainInstanceProbe* probe = nullptr, const Collaborators& with = Collaborators());

    // What Resolve does once the questions every run asks are answered:
    // looks for an existing install of the options' instance (unless
    // lookForExisting is false: the name was refused) and, unless its units
    // run from another root, plans the ports, as a reinstall when this root
    // holds it; both again for as long as with.PlanAgain says so. Returns
    // what was found last; portErrors holds what planning rejected.
    static std::optional<ExistingInstall> PlanOnHost(Options& options, IInstallInputSource& source,
                                                     std::vector<InstallInputError>& portErrors,
                                                     const ProgressSink& progress, const Collaborators& with,
                                                     bool lookForExisting = true);

    // The steps, in the order Resolve runs them.
    static void ResolveInstallDir(Options& options, IInstallInputSource& source,
                                  std::vector<InstallInputError>& errors, const ProgressSink& progress);
    static void ResolveIsMain(Options& options, IInstallInputSource& source);
    static void ResolveEnvironment(Options& options, IInstallInputSource& source, const ProgressSink& progress,
                                   bool environmentExplicit);
    static void ResolveInstanceName(Options& options, IInstallInputSource& source,
                                    std::vector<InstallInputError>& errors, const ProgressSink& progress,
                                    const Collaborators& with = Collaborators());
    static void ResolveMainInstanceUrl(Options& options, IInstallInputSource& source,
                                       std::vector<InstallInputError>& errors, const ProgressSink& progress,
                                       IMainInstanceProbe* probe);

    static std::string DefaultInstallDir();
    // The write probe: none when the directory can be created and written,
    // else the reason. It writes an unnamed file (O_TMPFILE) in the directory,
    // or, while the directory is missing, in the nearest existing ancestor
    // (where making it needs to write), so that nothing of it can outlive the
    // run, even a killed one. Where the file system has no unnamed files it
    // falls back to ProbeByCreating.
    static std::optional<std::string> ValidateDirectory(const std::string& path, const ProgressSink& progress);
    // The probe by creating: makes the missing levels, writes a named probe
    // file in full, then removes the file and the levels again.
    static std::optional<std::string> ProbeByCreating(const std::string& full, const std::vector<std::string>& levels,
                                                      const ProgressSink& progress);
    // The path and each parent in turn while it does not exist (deepest first).
    static std::vector<std::string> NonExistentLevels(const std::string& fullPath);
    // Removes each level (empty directories only), reporting the ones that stay.
    static void RemoveProbeLevels(const std::vector<std::string>& levels, const ProgressSink& progress);
    // "Production", "Test" or "Development"; none for anything else.
    static std::optional<std::string> NormalizeEnvironment(const std::optional<std::string>& value);
    // Sanitises the name and stores it; reports an existing install of it.
    static void Apply(Options& options, const std::string& name, std::vector<InstallInputError>& errors,
                      const ProgressSink& progress, const Collaborators& with = Collaborators());
    // scheme://[userinfo@]host[:port] + path without trailing "/"; http and
    // https only; query and fragment dropped.
    static bool TryNormalizeUrl(const std::optional<std::string>& value, std::optional<std::string>& normalized,
                                std::optional<std::string>& error);
    // Stores the probe's accepted URL (or url) as the MAIN URL and reports it.
    static void AcceptMainInstance(Options& options, const std::string& url, const MainProbeResult& result,
                                   const ProgressSink& progress);
};

}  // namespace Setup::Core::Input
