// The written form of each record family, round trips and the release
// record's string-or-integer converters.
#include <gtest/gtest.h>

#include <functional>

#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"

using namespace Setup::Core::Serialization;
using namespace Setup::Core::Install;
using namespace Setup::Core::Federation;
using Store = StoreAppInstaller;

namespace {

// Compact is the default context's options: no indentation and the strict reading rules.
constexpr const JsonSerializerOptions& Compact = SetupJsonContext::Default.Options();

// The fields are filled to exercise escaping: non-ASCII text, &, +, quotes, angle brackets and a
// backslash. ServerIp is null, and Services gets one service plus a null element. Services is
// already engaged by construction, which is why push_back can be called without assigning it
// first.
FederationRegisterRequest SampleRequest() {
    FederationRegisterRequest r;
    r.NodeFingerprint = "0f8e";
    r.ServerName = "h\xC3\xA9te";  // non-ASCII
    r.ServerIp = std::nullopt;
    r.InstanceName = "Default";
    r.InstancePath = "/opt/orvantis/Apps/Instance/Default";
    r.BaseUrl = "https://node/x?a=1&b=2+3";
    r.InstanceType = "Production";
    r.FrameworkVersion = "10.1.2";
    FederationServiceInfo app;
    app.Name = "Orvantis.Default.ApplicationService";
    app.Title = "Application \"Service\"";
    app.Port = 5005;
    app.Url = "http://127.0.0.1:5005";
    app.Path = "C:\\x";
    app.ServiceType = "<app>";
    r.Services->push_back(app);
    r.Services->push_back(std::nullopt);
    return r;
}

FrameworkVersionMarker SampleMarker() {
    FrameworkVersionMarker m;
    m.Version = "10.1.2";
    m.InstalledAt = DateTimeOffset::FromUnixMicroseconds(1714557600500000);
    m.Categories = StringArray{"Framework", "Web", std::nullopt};
    m.PreviousVersion = std::nullopt;
    m.InstanceName = "\xF0\x9F\x98\x80";
    return m;
}

// SizeBytes exceeds the int32 range, so the round trip covers the 64-bit path. The two file keys
// differ only in case, and the map keeps both.
FrameworkPackageManifest SampleManifest() {
    FrameworkPackageManifest m;
    m.ManifestVersion = 1;
    m.Version = "10.1.2";
    m.Major = 10;
    m.SizeBytes = 5'000'000'000;
    m.Compatibility->MinSupportedFramework = "10.0.0";
    m.Compatibility->BreakingChange = true;
    m.BuildMetadata->CommitSha = "abc";
    m.BuildMetadata->BuiltAt = "yesterday";
    m.Checksum->Algorithm = "sha-256";
    m.Checksum->Files->Set("b/x.dll", "11");
    m.Checksum->Files->Set("B/x.dll", "22");
    m.Packages->push_back(FrameworkManifestNuGetPackage{"Orvantis.Core", "10.1.2", "sha256:ab"});
    m.Signature = "sig";
    return m;
}

// PublishedAt uses FromUtc with a date only, so the time parts take the overload's defaults.
FrameworkReleaseDto SampleRelease() {
    FrameworkReleaseDto r;
    r.Id = *Guid::Parse("0123abcd-4567-89ef-abcd-0123456789ab");
    r.Version = "10.1.2";
    r.Category = "ApplicationService";
    r.Status = "Published";
    r.PackageSizeBytes = 123;
    r.CommitSha = "abc";
    r.UploadedAt = DateTime::FromUtc(2024, 5, 1, 10, 0, 0, 5'000'000);
    r.PublishedAt = DateTime::FromUtc(2024, 5, 2);
    return r;
}

}  // namespace

TEST(RecordForms, ExactWrittenText) {
    struct Case {
        const char* name;
        std::function<std::string()> write;
        std::string expected;
    };
    Store::InstallRequestDto request;
    request.InstanceId = "i";
    request.AppId = "k";
    Store::InstallRequestWithVersionDto versioned;
    versioned.InstanceId = "i";
    versioned.AppId = "k";
    versioned.Version = "1.2.0";
    Store::BaseAppsResponse catalog;
    catalog.StorePackagePublicKeyBase64 = "a+b/c=";
    Store::BaseAppsResponse emptyCatalog;
    emptyCatalog.Apps = Store::List<Store::BaseAppDto>{Store::BaseAppDto{"n", std::nullopt, "1"}};
    FrameworkEnvelope<FrameworkReleaseDto> envelope;
    envelope.Success = true;
    // A numeric Category 1 is read through the converter, so the release is written back with the
    // text "ApplicationService" next to every other constructed default.
    FrameworkReleaseDto fromNumber = *JsonSerializer::Deserialize<FrameworkReleaseDto>(R"({"Category":1})", Compact);
    FrameworkVersionMarker withSource = SampleMarker();
    withSource.Source = "store";
    Store::Envelope<Store::InstallGrantDto> grant;
    grant.Data = Store::InstallGrantDto{"/d/x.ovpck", "ff"};
    Store::OvpckManifestDto ovpck;
    ovpck.Checksum = Store::ChecksumDto{StringMap{}};
    ovpck.Checksum->Files->Set("a/b.dll", "1");
    ovpck.Checksum->Files->Set("a/a.dll", "2");

    // Each lambda is called only in the loop below. Those capturing by reference read the records
    // prepared above, which outlive the loop.
    const Case cases[] = {
        {"new response, compact", [] { return JsonSerializer::Serialize(FederationRegisterResponse{}, Compact); },
         R"({"NodeId":"","Status":""})"},
        {"new response, indented",
         [] { return JsonSerializer::Serialize(FederationRegisterResponse{}, SetupJsonOptions::Indented); },
         "{\n  \"NodeId\": \"\",\n  \"Status\": \"\"\n}"},
        {"new request", [] { return SetupJsonContext::Default.FederationRegisterRequest().Serialize({}); },
         R"({"NodeFingerprint":"","ServerName":"","ServerIp":"","InstanceName":"","InstancePath":"","BaseUrl":"",)"
         R"("InstanceType":"","FrameworkVersion":"","Services":[]})"},
        {"request with escapes, null member and null element",
         [] { return SetupJsonContext::Default.FederationRegisterRequest().Serialize(SampleRequest()); },
         R"({"NodeFingerprint":"0f8e","ServerName":"h\u00E9te","ServerIp":null,"InstanceName":"Default",)"
         R"("InstancePath":"/opt/orvantis/Apps/Instance/Default","BaseUrl":"https://node/x?a=1\u0026b=2\u002B3",)"
         R"("InstanceType":"Production","FrameworkVersion":"10.1.2","Services":[{"Name":)"
         R"("Orvantis.Default.ApplicationService","Title":"Application \u0022Service\u0022","Port":5005,)"
         R"("Url":"http://127.0.0.1:5005","Path":"C:\\x","ServiceType":"\u003Capp\u003E"},null]})"},
        {"new identity", [] { return JsonSerializer::Serialize(FederationIdentityResponse{}, Compact); },
         R"({"Product":"","Role":"","InstanceName":"","InstanceId":"","FrameworkVersion":"","ApiVersion":0,)"
         R"("ManagementUiPort":0})"},
        {"install request", [&] { return SetupJsonContext::Default.InstallRequestDto().Serialize(request); },
         R"({"InstanceId":"i","AppId":"k"})"},
        {"install request with version",
         [&] { return SetupJsonContext::Default.InstallRequestWithVersionDto().Serialize(versioned); },
         R"({"InstanceId":"i","AppId":"k","Version":"1.2.0"})"},
        {"new install request with version",
         [] { return SetupJsonContext::Default.InstallRequestWithVersionDto().Serialize({}); },
         R"({"InstanceId":"","AppId":"","Version":""})"},
        {"catalog without apps", [&] { return JsonSerializer::Serialize(catalog, Compact); },
         R"({"Apps":null,"StorePackagePublicKeyBase64":"a\u002Bb/c="})"},
        {"catalog with one app, indented",
         [&] { return JsonSerializer::Serialize(emptyCatalog, SetupJsonOptions::Indented); },
         "{\n  \"Apps\": [\n    {\n      \"Name\": \"n\",\n      \"AppKey\": null,\n      \"LatestVersion\": \"1\"\n"
         "    }\n  ],\n  \"StorePackagePublicKeyBase64\": null\n}"},
        {"grant envelope", [&] { return JsonSerializer::Serialize(grant, Compact); },
         R"({"Success":false,"Data":{"DownloadUrl":"/d/x.ovpck","ManifestSha256":"ff"},"Message":null})"},
        {"package manifest keeps map order", [&] { return JsonSerializer::Serialize(ovpck, Compact); },
         R"({"Checksum":{"Files":{"a/b.dll":"1","a/a.dll":"2"}}})"},
        {"framework envelope without payload", [&] { return JsonSerializer::Serialize(envelope, Compact); },
         R"({"Success":true,"Data":null,"Message":null})"},
        {"release with category read from 1", [&] { return JsonSerializer::Serialize(fromNumber, Compact); },
         R"({"Id":"00000000-0000-0000-0000-000000000000","Version":"","Major":0,"Minor":0,"Revision":0,)"
         R"("Category":"ApplicationService","Status":"","PackageSizeBytes":0,"ManifestSha256":"","Signer":"",)"
         R"("ReleaseNotes":"","BreakingChange":false,"CommitSha":null,"BuildConfiguration":"Release",)"
         R"("UploadedAt":"0001-01-01T00:00:00","PublishedAt":null})"},
        {"version marker without source",
         [] { return JsonSerializer::Serialize(SampleMarker(), SetupJsonOptions::Indented); },
         "{\n  \"version\": \"10.1.2\",\n  \"installedAt\": \"2024-05-01T10:00:00.5+00:00\",\n  \"categories\": [\n"
         "    \"Framework\",\n    \"Web\",\n    null\n  ],\n  \"previousVersion\": null,\n"
         "  \"instanceName\": \"\\uD83D\\uDE00\"\n}"},
        {"version marker with source", [&] { return JsonSerializer::Serialize(withSource, Compact); },
         R"({"version":"10.1.2","installedAt":"2024-05-01T10:00:00.5+00:00","source":"store","categories":)"
         R"(["Framework","Web",null],"previousVersion":null,"instanceName":"\uD83D\uDE00"})"},
        {"new package manifest", [] { return JsonSerializer::Serialize(FrameworkPackageManifest{}, Compact); },
         R"({"ManifestVersion":0,"PackageType":"","ReleaseId":"","Category":"","Variant":"","Version":"","Major":0,)"
         R"("Minor":0,"Revision":0,"Compatibility":{"MinSupportedFramework":"","DotnetTfm":"","BreakingChange":false},)"
         R"("BuildMetadata":{"CommitSha":null,"BuildConfiguration":"","BuiltAt":"","BuiltBy":""},)"
         R"("Checksum":{"Algorithm":"","Files":{}},"Packages":[],"SizeBytes":0,"Signer":"","ReleaseNotes":"",)"
         R"("Signature":null})"},
        {"payload layout",
         [] {
             FrameworkManifestPayloadLayout l;
             l.SchemaVersion = 2;
             l.Entries->push_back(FrameworkManifestPayloadEntry{"Orvantis.Web", "1.0", "web'root"});
             return JsonSerializer::Serialize(l, Compact);
         },
         R"({"SchemaVersion":2,"Entries":[{"Id":"Orvantis.Web","Version":"1.0","Target":"web\u0027root"}]})"},
        {"nullable boolean entry", [] { return SetupJsonContext::Default.NullableBoolean().Serialize(std::nullopt); },
         "null"},
        {"string array", [] { return JsonSerializer::Serialize(StringArray{"`", "\t\x01\x7F"}, Compact); },
         R"(["\u0060","\t\u0001\u007F"])"},
    };
    // The name is streamed only on failure, to say which case differs.
    for (const auto& c : cases) EXPECT_EQ(c.write(), c.expected) << c.name;
}

// MinFrameworkVersion() and BreakingChange() are taken from Compatibility, with "" and false when
// nothing is set. Neither is serialized: the single "BreakingChange" key found is the one inside
// Compatibility. Top-level copies in the input are ignored, and a null Compatibility leaves both
// computed results at their empty values.
TEST(RecordForms, ManifestComputedMembersFollowCompatibility) {
    FrameworkPackageManifest m;
    EXPECT_EQ(m.MinFrameworkVersion(), "");
    EXPECT_FALSE(m.BreakingChange());
    m.Compatibility->BreakingChange = true;
    m.Compatibility->MinSupportedFramework = "10.0";
    EXPECT_TRUE(m.BreakingChange());
    EXPECT_EQ(m.MinFrameworkVersion(), "10.0");
    // Neither is written nor read.
    auto text = JsonSerializer::Serialize(m, Compact);
    EXPECT_EQ(text.find("\"MinFrameworkVersion\""), std::string::npos);
    EXPECT_EQ(text.rfind("\"BreakingChange\""), text.find("\"BreakingChange\""));
    auto read = JsonSerializer::Deserialize<FrameworkPackageManifest>(
        R"({"MinFrameworkVersion":"9","BreakingChange":true,"Compatibility":null})", Compact);
    EXPECT_EQ(read->MinFrameworkVersion(), "");
    EXPECT_FALSE(read->BreakingChange());
}

// Every record written (compact and indented) and read back is equal, under
// the strict and the lenient reader.
template <class T>
void ExpectRoundTrip(const T& value, const char* name) {
    // Each value is tried four times, once for each pair of writer (compact, indented) and reader
    // (strict, lenient). The name is passed as the document name so that errors identify the
    // sample, and equality relies on the record's operator==.
    for (const auto* write : {&Compact, &SetupJsonOptions::Indented}) {
        auto text = JsonSerializer::Serialize(value, *write);
        for (const auto* read : {&Compact, &SetupJsonOptions::Lenient}) {
            auto back = JsonSerializer::Deserialize<T>(text, *read, name);
            ASSERT_TRUE(back.has_value()) << name;
            EXPECT_TRUE(*back == value) << name << "\n" << text;
        }
    }
}

// The samples cover null list elements, null map values, a negative ApiVersion (-3), nested
// envelopes and a nullable payload.
TEST(RecordForms, EveryRecordRoundTrips) {
    ExpectRoundTrip(SampleRequest(), "request");
    ExpectRoundTrip(FederationIdentityResponse{"p", "MAIN", std::nullopt, "id", "1", -3, 5007}, "identity");
    ExpectRoundTrip(FederationRegisterResponse{"n", std::nullopt}, "response");
    ExpectRoundTrip(SampleMarker(), "marker");
    ExpectRoundTrip(SampleManifest(), "manifest");
    ExpectRoundTrip(SampleRelease(), "release");
    FrameworkEnvelope<FrameworkReleaseDto> envelope;
    envelope.Data = SampleRelease();
    envelope.Message = "ok";
    ExpectRoundTrip(envelope, "framework envelope");
    Store::Envelope<Store::BaseAppsResponse> catalog;
    catalog.Success = true;
    catalog.Data = Store::BaseAppsResponse{Store::List<Store::BaseAppDto>{Store::BaseAppDto{"a", "k", std::nullopt},
                                                                          std::nullopt},
                                           "key"};
    ExpectRoundTrip(catalog, "catalog envelope");
    ExpectRoundTrip(Store::Envelope<Store::InstallGrantDto>{true, Store::InstallGrantDto{"u", "d"}, "m"}, "grant");
    Store::OvpckManifestDto ovpck;
    ovpck.Checksum = Store::ChecksumDto{StringMap{}};
    ovpck.Checksum->Files->Set("x", std::nullopt);
    ExpectRoundTrip(ovpck, "package manifest");
    FrameworkManifestPayloadLayout layout;
    layout.Entries->push_back(FrameworkManifestPayloadEntry{"i", "v", "t"});
    layout.Entries->push_back(std::nullopt);
    ExpectRoundTrip(layout, "layout");
}

TEST(RecordForms, HandEditedDocumentReadsLikeTheCleanOne) {
    const auto clean = JsonSerializer::Serialize(SampleMarker(), SetupJsonOptions::Indented);
    const std::string edited = R"(
        // edited by hand
        {
          "VERSION": "10.1.2",
          "installedat": "2024-05-01T10:00:00.5+00:00", /* keep */
          "Categories": ["Framework", "Web", null,],
          "previousVersion": null,
          "instanceName": "\ud83d\ude00",
        }
    )";
    auto fromClean = JsonSerializer::Deserialize<FrameworkVersionMarker>(clean, SetupJsonOptions::Lenient);
    auto fromEdited = JsonSerializer::Deserialize<FrameworkVersionMarker>(edited, SetupJsonOptions::Lenient);
    ASSERT_TRUE(fromEdited.has_value());
    EXPECT_TRUE(*fromEdited == *fromClean);
    EXPECT_TRUE(*fromEdited == SampleMarker());
}

// With case-insensitive names alone, the camelCase members fill the envelope. The default reader
// skips them all as unknown, so Success stays false and Data and Message stay empty. Insensitivity
// does not loosen types: a quoted "true" or a null for the bool Success still throws.
TEST(RecordForms, StoreEnvelopeUnderStrictAndCaseInsensitiveReaders) {
    // The store client's own reader: names ignoring case, nothing else set.
    JsonSerializerOptions storeReader{.PropertyNameCaseInsensitive = true};
    const char* text = R"({"success":true,"data":{"downloadUrl":"u","manifestSha256":"d"},"message":"m"})";
    auto loose = JsonSerializer::Deserialize<Store::Envelope<Store::InstallGrantDto>>(text, storeReader);
    EXPECT_TRUE(loose->Success);
    EXPECT_EQ(loose->Data->DownloadUrl, "u");
    EXPECT_EQ(loose->Message, "m");
    auto strict = JsonSerializer::Deserialize<Store::Envelope<Store::InstallGrantDto>>(text, Compact);
    EXPECT_FALSE(strict->Success);
    EXPECT_FALSE(strict->Data.has_value());
    EXPECT_FALSE(strict->Message.has_value());
    for (const char* bad : {R"({"success":"true"})", R"({"success":null})"}) {
        EXPECT_THROW((JsonSerializer::Deserialize<Store::Envelope<Store::InstallGrantDto>>(bad, storeReader)),
                     JsonException);
    }
}

// An empty object leaves every construction value in place, including BuildConfiguration "Release"
// and the minimum DateTime, written as 0001-01-01T00:00:00.
TEST(RecordForms, ReleaseWithAbsentMembersKeepsConstructionValues) {
    auto r = JsonSerializer::Deserialize<FrameworkReleaseDto>("{}", Compact);
    EXPECT_TRUE(*r == FrameworkReleaseDto{});
    EXPECT_EQ(r->BuildConfiguration, "Release");
    EXPECT_EQ(r->CommitSha, std::nullopt);
    EXPECT_EQ(r->PublishedAt, std::nullopt);
    EXPECT_EQ(r->UploadedAt.ToString(), "0001-01-01T00:00:00");
}

// Known integers map to names (Category 0/2/3 become Framework/WorkflowService/Web, Status 0/4
// become Draft/Expired). Other integers are kept as decimal text such as "4" or "-7", and strings
// are taken verbatim, even "2". Category null gives nullopt. Other tokens, decimals, exponents and
// integers beyond int32 such as 3000000000 throw a message naming the token kind and the field.
TEST(RecordForms, CategoryAndStatusConverters) {
    struct Case {
        const char* member;
        const char* value;
        std::optional<std::string> text;  // expected member text
        const char* error;                // expected message, or null
    };
    const Case cases[] = {
        {"Category", "2", "WorkflowService", nullptr},
        {"Category", "3", "Web", nullptr},
        {"Category", "0", "Framework", nullptr},
        {"Category", "4", "4", nullptr},
        {"Category", "-1", "-1", nullptr},
        {"Category", "\"web\"", "web", nullptr},
        {"Category", "\"2\"", "2", nullptr},
        {"Category", "null", std::nullopt, nullptr},
        {"Category", "true", {}, "Unexpected token True for category field."},
        {"Category", "false", {}, "Unexpected token False for category field."},
        {"Category", "{}", {}, "Unexpected token StartObject for category field."},
        {"Category", "[1]", {}, "Unexpected token StartArray for category field."},
        {"Category", "1.0", {}, "Unexpected token Number for category field."},
        {"Status", "0", "Draft", nullptr},
        {"Status", "4", "Expired", nullptr},
        {"Status", "5", "5", nullptr},
        {"Status", "-7", "-7", nullptr},
        {"Status", "\"published\"", "published", nullptr},
        {"Status", "2.5", {}, "Unexpected token Number for status field."},
        {"Status", "1e3", {}, "Unexpected token Number for status field."},
        {"Status", "3000000000", {}, "Unexpected token Number for status field."},
        {"Status", "-3000000000", {}, "Unexpected token Number for status field."},
    };
    JsonSerializerOptions storeReader{.PropertyNameCaseInsensitive = true};
    for (const auto& c : cases) {
        // For the first row this builds {"Data":{"Category":2}}, so any error path is expected to
        // be $.Data.Category.
        std::string text = std::string(R"({"Data":{")") + c.member + "\":" + c.value + "}}";
        SCOPED_TRACE(text);
        if (c.error) {
            try {
                JsonSerializer::Deserialize<FrameworkEnvelope<FrameworkReleaseDto>>(text, storeReader);
                ADD_FAILURE() << "read";
            } catch (const JsonException& e) {
                EXPECT_STREQ(e.what(), c.error);
                EXPECT_EQ(e.Path(), std::string("$.Data.") + c.member);
            }
            continue;
        }
        auto env = JsonSerializer::Deserialize<FrameworkEnvelope<FrameworkReleaseDto>>(text, storeReader);
        // Both members are optional strings, so one reference picks whichever member the row names
        // and compares it with the expected text, nullopt included.
        const auto& got = std::string(c.member) == "Category" ? env->Data->Category : env->Data->Status;
        EXPECT_EQ(got, c.text);
    }
}
