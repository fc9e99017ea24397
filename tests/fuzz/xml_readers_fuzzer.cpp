// Feeds arbitrary bytes to the XML readers: a package's root ".nuspec" (inside
// a ZIP made around the input), a site's "settings.xml" (its name and aliases,
// then the application item added to it) and an app's "app.xml". Each either
// fails with its own error or answers; an updated "settings.xml" must read
// back and hold the item once, so a second update leaves it unchanged.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "FuzzScratch.h"
#include "Orvantis.Common/InstanceLayout/NuGetPayloadLayout.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Install/Instance/StoreAppInstaller.h"

using Orvantis::Common::InstanceLayout::NuGetPayloadLayout;
using Orvantis::Common::Zip::ZipFormatError;
using Orvantis::Common::Zip::ZipReader;
using Setup::Core::Install::InstanceProvisioner;
using Setup::Core::Install::StoreAppInstaller;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Nuspec(const std::string& base, std::string_view text) {
    const std::string path = base + "/pkg.nupkg";
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) std::abort();
    zip_source_t* source = zip_source_buffer(zip, text.data(), text.size(), 0);
    if (!source || zip_file_add(zip, "pkg.nuspec", source, ZIP_FL_ENC_UTF_8) < 0) std::abort();
    if (zip_close(zip) != 0) std::abort();
    try {
        auto reader = ZipReader::Open(path);
        auto identity = NuGetPayloadLayout::ReadIdentity(reader, path);
        if (identity.Id.empty() || identity.Version.empty()) std::abort();
    } catch (const std::runtime_error&) {
        // Not well-formed, no identity, or larger than a .nuspec may be.
    }
}

void Settings(const std::string& base, std::string_view text) {
    const std::string instance = base + "/instance";
    const std::string site = instance + "/Sites/localhost";
    FuzzScratch::Reset(site);
    const std::string path = site + "/settings.xml";
    FuzzScratch::WriteFile(path, text);
    InstanceProvisioner::ReadSiteNameAndAliases(path);
    try {
        StoreAppInstaller::EnsureSettingsXmlApplicationItem(instance, "FuzzApp", {});
    } catch (const std::runtime_error&) {
        return;
    }
    // The file as written must read back, and hold the item already.
    const std::string once = ReadFile(path);
    try {
        StoreAppInstaller::EnsureSettingsXmlApplicationItem(instance, "FuzzApp", {});
    } catch (const std::runtime_error&) {
        std::abort();
    }
    if (ReadFile(path) != once) std::abort();
}

void AppXml(const std::string& base, std::string_view text) {
    const std::string instance = base + "/instance";
    const std::string dir = instance + "/Applications/App/1.0.0";
    FuzzScratch::Reset(dir);
    FuzzScratch::WriteFile(dir + "/app.xml", text);
    StoreAppInstaller::TryReadSolutionIdFromAppXml(instance, "App", "1.0.0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& base = FuzzScratch::Base();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Nuspec(base, text);
    Settings(base, text);
    AppXml(base, text);
    return 0;
}
