#include "support/InstallRoutes.h"
#include <algorithm>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/AppPackageBuilder.h"
#include "support/ConsoleStandIn.h"
#include "support/HeldPort.h"
#include "support/LoopbackAppStore.h"
#include "support/LoopbackNuGetFeed.h"
#include "support/LoopbackStore.h"
#include "support/SignedFrameworkRelease.h"
#include "support/StandInControls.h"

namespace fs = std::filesystem;
using Setup::Tests::AppPackageBuilder;
using Setup::Tests::LoopbackAppStore;
using Setup::Tests::LoopbackNuGetFeed;
using Setup::Tests::LoopbackStore;
using Setup::Tests::LoopbackStoreApp;
using Setup::Tests::SignedFrameworkRelease;
using Setup::Tests::TestSigningKey;

namespace TestSupport {

namespace {

// A file of the fixtures placed beside the sandbox's setup binary.
void PlaceBesideBinary(const Sandbox& sb, const std::string& name, const std::string& from) {
    // The old file is removed first, because create_hard_link fails on an existing target. A hard
    // link avoids copying a payload of tens of MiB. When linking fails (for instance across
    // filesystems), the file is copied instead, and a failed copy throws.
    const fs::path to = fs::path(sb.BinDir()) / name;
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

const char* RouteName(InstallRoute route) {
    // The switch has no default, so a compiler can warn about a new enumerator left out. "Unknown"
    // is reached only by a value outside the enum.
    switch (route) {
        case InstallRoute::Offline: return "Offline";
        case InstallRoute::Template: return "Template";
        case InstallRoute::Online: return "Online";
        case InstallRoute::OnlineFallback: return "OnlineFallback";
    }
    return "Unknown";
}

const std::string& RouteFixtures::StoreToken() {
    // Function-local statics are built once, on first call, with initialization that is
    // thread-safe by language rule. The returned reference stays valid until the process ends.
    static const std::string token = "route-instance-token-K7wq2P";
    return token;
}

const std::string& RouteFixtures::FeedApiKey() {
    static const std::string key = "route-feed-key-9dXr4e";
    return key;
}

FrameworkReleaseShape RouteFixtures::Shape() {
    FrameworkReleaseShape shape;
    // 24u << 20 is 25,165,824 bytes (24 MiB) of filler, in pieces of 4u << 20 (4 MiB). Shape
    // returns a fresh value on each call. The constructor, PayloadZip and Published each call it,
    // so all three describe the same release.
    shape.FillerBytes = 24u << 20;
    shape.FillerFileBytes = 4u << 20;
    shape.ManagementSite = true;
    return shape;
}

const RouteFixtures& RouteFixtures::Shared() {
    // Built on the first Shared call and destroyed at process exit, where the destructor removes
    // the fixture directory.
    static const RouteFixtures fixtures;
    return fixtures;
}

RouteFixtures::~RouteFixtures() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during exit.
    fs::remove_all(dir_, ec);
}

RouteFixtures::RouteFixtures() : key_(TestSigningKey::Generate()) {
    std::string pattern = (fs::temp_directory_path() / "route-fixtures-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700. It
    // is widened to 0755 so that the sandbox's runs can reach the payload and packages inside it.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::permissions(dir_, fs::perms(0755));
    version_ = Shape().Version;
    payloadZip_ = dir_ + "/payload.zip";

    // The servers listen from the start, so that the configuration can name
    // them; what they serve is made on first use (Published): an offline
    // install never asks them.
    store_ = std::make_unique<LoopbackStore>();
    // The store is made before the app store, which serves on the store's own server. All four
    // exist before the configuration, which needs the store's address, API path and pin, and the
    // keyed feed's address.
    keyedFeed_ = std::make_unique<LoopbackNuGetFeed>();
    publicFeed_ = std::make_unique<LoopbackNuGetFeed>();
    appStore_ = std::make_unique<LoopbackAppStore>();
    baseApps_ = {{"Crm", "2.1.0"}, {"Ledger", "1.0.3"}};
    appStore_->ServeOn(store_->Server());

    // One key signs the framework packages and the base apps, as the store's does.
    nlohmann::ordered_json config = {
        {"Framework",
         {{"StoreBaseUrl", store_->BaseUrl()},
          {"StoreApiPath", store_->ApiPath()},
          {"FeedBaseUrl", keyedFeed_->BaseUrl()},
          {"FeedApiKey", FeedApiKey()}}},
        {"SetupCrypto", {{"StorePublicKeyBase64", key_.SpkiBase64()}, {"StoreSpkiPinBase64", store_->PinBase64()}}}};
    // ordered_json keeps the keys in the order written; the text is indented by two spaces.
    storeConfig_ = config.dump(2);
}

const std::string& RouteFixtures::PayloadZip() const {
    // Concurrent callers wait until the zip is written. If writing throws, the flag stays unset
    // and the next call tries again. The method is const: only the file appears, and no member
    // changes.
    std::call_once(payloadMade_, [this] {
        PayloadShape payload;
        payload.Release = Shape();
        WritePayloadZip(payloadZip_, payload);
    });
    return payloadZip_;
}

const RouteFixtures& RouteFixtures::Published() const {
    std::call_once(published_, [this] {
        SignedFrameworkRelease release(Shape());
        // The Framework package leaves its packages to the feeds: the platform's
        // own come from the keyed feed, the foreign one from the public feed.
        auto& files = release.Package("Framework").Files;
        // rfind(prefix, 0) == 0 is a starts-with test: "NuGetPackages/a.nupkg" is removed,
        // "lib/NuGetPackages/a" is kept.
        std::erase_if(files, [](const auto& f) { return f.Name.rfind("NuGetPackages/", 0) == 0; });
        // Must follow the removal and precede PublishAll, so the published checksums match the
        // reduced file list.
        release.RefreshChecksums("Framework");
        // The Web package is a recipe, as current releases ship it: only its
        // signed manifest, which routes a keyed-feed package into its binaries.
        release.MakeRecipe("Web", "Orvantis.WebPortal.Payload");
        release.PublishAll(*store_, key_);
        for (const auto& n : release.Nupkgs()) {
            // The public feed's "/v3/flat2" matches the "/v3/" base that the Online route puts in
            // the environment.
            if (n.Id == "Newtonsoft.Json") publicFeed_->Add("/v3/flat2", n.Id, n.Version, n.Bytes);
            else keyedFeed_->Add("/flat2", n.Id, n.Version, n.Bytes);
        }
        for (const auto& [name, version] : baseApps_) {
            // Each base app is written as a signed package file in the fixture directory, then
            // read back whole and handed to the app store under the key "key-" plus its name.
            const std::string path = dir_ + "/" + name + ".ovpck";
            AppPackageBuilder(key_)
                .App(name, version)
                .File("app.xml", "<App><SolutionId>{6F9619FF-8B86-D011-B42D-00C04FC964FF}</SolutionId></App>")
                .File("bin/" + name + ".dll", "MZ-" + name)
                .Write(path);
            LoopbackStoreApp app;
            app.Name = name;
            app.AppKey = "key-" + name;
            app.LatestVersion = version;
            app.Package = ReadWholeFile(path);
            appStore_->Add(std::move(app));
        }
    });
    return *this;
}

// Reads the address without calling Published, so an offline run can name the store without
// anything being published.
std::string RouteFixtures::StoreBaseUrl() const { return store_->BaseUrl(); }

std::string RouteFixtures::StoreConfig() const { return storeConfig_; }

PreparedInstall PrepareInstall(const Sandbox& sb, const RouteInstallSpec& spec) {
    const auto& fixtures = RouteFixtures::Shared();
    PrepareHost(sb);
    // Given ports are used as they are; otherwise each call picks new ones, which is why
    // PrepareInstall repeats exactly only apart from ports.
    const auto ports = spec.Ports ? *spec.Ports : PickPorts();

    PreparedInstall prepared;
    prepared.ManagementPort = ports.Management;
    prepared.Ports = ports;
    // With the defaults: "/opt/orvantis/Setup/instance-Default.json".
    prepared.ManifestPath = spec.InstallDir + "/Setup/instance-" + spec.InstanceName + ".json";
    prepared.InstanceName = spec.InstanceName;
    auto& args = prepared.Args;
    args = {"--json",          "--accept-eula",  "--telemetry-disable", "--install-dir",  spec.InstallDir,
            "--instance-name", spec.InstanceName, "--app-port",         std::to_string(ports.App),
            "--workflow-port", std::to_string(ports.Workflow),          "--management-port",
            std::to_string(ports.Management),   "--web-port",           std::to_string(ports.Web)};
    if (spec.MainUrl.empty()) args.emplace_back("--main");
    else args.insert(args.end(), {"--secondary", "--main-url", spec.MainUrl});

    auto& env = prepared.Options.Env;
    env["FAKE_DOTNET_RUNTIMES"] = kHostRuntimes;
    if (spec.StoreToken) env["ORVANTIS_INSTANCE_STORE_TOKEN"] = RouteFixtures::StoreToken();

    std::string config = fixtures.StoreConfig();
    std::string storeBase = fixtures.StoreBaseUrl();
    // A run that may ask the store or the feeds finds them serving.
    if (spec.Route != InstallRoute::Offline || spec.StoreToken) fixtures.Published();
    switch (spec.Route) {
        case InstallRoute::Offline:
            // The ternary evaluates only the chosen branch, so a given payload never causes the
            // fixture zip to be written.
            args.insert(args.end(), {"--offline", "--payload", spec.Payload.empty() ? fixtures.PayloadZip() : spec.Payload});
            break;
        case InstallRoute::Template:
            // The framework is laid out only when "Services" is missing, so a second instance in
            // the same root reuses the first one's.
            if (!sb.Exists(spec.InstallDir + "/Services")) LayOutFramework(sb, spec.InstallDir);
            args.insert(args.end(), {"--template", LayOutTemplate(sb)});
            break;
        case InstallRoute::Online:
            env["ORVANTIS_NUGET_PUBLIC_FEED"] = fixtures.PublicFeed().Url("/v3/");
            break;
        case InstallRoute::OnlineFallback: {
            // A store address where nothing answers; the payload beside the binary.
            HeldPort closed(false);
            auto unreachable = nlohmann::ordered_json::parse(config);
            // Only the address in a copy of the configuration changes. storeBase follows it, so
            // "--base-url" names the same unanswered address.
            unreachable["Framework"]["StoreBaseUrl"] = "https://127.0.0.1:" + std::to_string(closed.port);
            config = unreachable.dump(2);
            storeBase = unreachable["Framework"]["StoreBaseUrl"];
            PlaceBesideBinary(sb, "payload.zip", fixtures.PayloadZip());
            break;
        }
    }
    // Written after the switch so that the fallback route's rewritten configuration is the one the
    // binary reads. Every other route gets the fixture's configuration unchanged.
    std::ofstream(sb.BinDir() + "/appsettings.json") << config;
    // The artifact source the command line must name when nobody can be asked.
    args.insert(args.end(), {"--base-url", storeBase});
    if (spec.Force) args.emplace_back("--force");
    args.insert(args.end(), spec.ExtraArguments.begin(), spec.ExtraArguments.end());
    // "--json" is the first argument set above, so find always locates it. Extra arguments are
    // appended before this, and only that first "--json" is removed.
    if (spec.OnTerminal) args.erase(std::find(args.begin(), args.end(), "--json"));
    return prepared;
}

std::string ApplicationHostActive(const Sandbox& sb, const std::string& instance) {
    // The marker's name is built from the instance name, so each instance in a root has its own.
    return Control(sb, "Orvantis." + instance + ".ApplicationService.service.active");
}

ConsoleAfterManifest::ConsoleAfterManifest(const Sandbox& sb, int port, std::string manifest,
                                           const std::string& instance) {
    // The baseline is taken before the thread starts. A manifest counts as written when it
    // appears, when its inode changes (replaced) or when its modification time changes to the
    // nanosecond.
    struct stat first {};
    bool had = ::stat(manifest.c_str(), &first) == 0;
    thread_ = std::thread([this, port, manifest = std::move(manifest), had, first,
                           active = ApplicationHostActive(sb, instance)]() mutable {
        struct stat now {};
        while (!stopping_) {
            if (::stat(manifest.c_str(), &now) == 0 &&
                (!had || now.st_ino != first.st_ino || now.st_mtim.tv_sec != first.st_mtim.tv_sec ||
                 now.st_mtim.tv_nsec != first.st_mtim.tv_nsec)) {
                try {
                    const auto written = nlohmann::json::parse(ReadWholeFile(manifest));
                    // The manifest as an uninstall of the instance left it (a
                    // reinstall confirmed at the terminal removes the old
                    // instance first): its console is gone, the new one comes
                    // with the install's own manifest.
                    if (written.contains("completedScopes")) {
                        first = now;
                        had = true;
                        continue;
                    }
                    // Given port 0 and a manifest holding {"ports":{"management":5100}}, the
                    // console listens on 5100. A non-zero port ignores the manifest's value.
                    const int at = port != 0 ? port : written["ports"]["management"].get<int>();
                    console_ = std::make_unique<ConsoleStandIn>(at, active);
                } catch (const std::exception&) {
                    // The install's own port check reports the port as taken.
                }
                // One attempt only: whether the console started or parsing failed, the watcher
                // ends.
                return;
            }
            // Polls every 20 ms until the destructor sets stopping_.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

ConsoleAfterManifest::~ConsoleAfterManifest() {
    stopping_ = true;
    thread_.join();
}

RunResult InstallByRoute(const Sandbox& sb, const RouteInstallSpec& spec) {
    const auto prepared = PrepareInstall(sb, spec);
    std::unique_ptr<ConsoleAfterManifest> console;
    if (spec.MainUrl.empty())
        console = std::make_unique<ConsoleAfterManifest>(sb, prepared.ManagementPort, sb.HostPath(prepared.ManifestPath),
                                                         spec.InstanceName);
    if (spec.OnTerminal) return sb.RunOnTerminal(prepared.Args, spec.TerminalAnswers, prepared.Options);
    return sb.Run(prepared.Args, prepared.Options);
}

RunResult UninstallAll(const Sandbox& sb, const std::string& instance) {
    // A plain run with no extra environment or options.
    return sb.Run({"uninstall", "--instance", instance, "--all", "--yes", "--json"});
}

}  // namespace TestSupport
