// Feeds arbitrary bytes to the JSON reader under each shared setting and to
// every record reader. A read either fails with JsonException or gives a
// record that writes and reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"

using namespace Setup::Core::Serialization;
namespace Install = Setup::Core::Install;
namespace Federation = Setup::Core::Federation;

namespace {

template <class T>
void ReadRecord(std::string_view text, const JsonSerializerOptions& options) {
    std::optional<T> value;
    try {
        value = JsonSerializer::Deserialize<T>(text, options, "fuzz");
    } catch (const JsonException&) {
        return;
    }
    if (!value) return;
    for (const auto* write : {&SetupJsonContext::GeneratedSerializerOptions, &SetupJsonOptions::Indented}) {
        auto written = JsonSerializer::Serialize(*value, *write);
        auto back = JsonSerializer::Deserialize<T>(written, SetupJsonContext::GeneratedSerializerOptions, "again");
        if (!back || !(*back == *value)) std::abort();
    }
}

void ReadAll(std::string_view text, const JsonSerializerOptions& options) {
    using Store = Install::StoreAppInstaller;
    ReadRecord<Federation::FederationRegisterRequest>(text, options);
    ReadRecord<Federation::FederationIdentityResponse>(text, options);
    ReadRecord<Install::FrameworkEnvelope<Install::FrameworkReleaseDto>>(text, options);
    ReadRecord<Install::FrameworkVersionMarker>(text, options);
    ReadRecord<Install::FrameworkPackageManifest>(text, options);
    ReadRecord<Install::FrameworkManifestPayloadLayout>(text, options);
    ReadRecord<Store::Envelope<Store::BaseAppsResponse>>(text, options);
    ReadRecord<Store::Envelope<Store::InstallGrantDto>>(text, options);
    ReadRecord<Store::OvpckManifestDto>(text, options);
    ReadRecord<StringArray>(text, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The trailing-comma pass keeps length and never touches string contents.
    if (RemoveTrailingCommas(text).size() != size) std::abort();
    ReadAll(text, SetupJsonOptions::Lenient);
    ReadAll(text, SetupJsonContext::GeneratedSerializerOptions);
    return 0;
}
