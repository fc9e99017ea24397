// Reader and writer rules of the record registry: settings, value forms,
// null handling and bad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"

using namespace Setup::Core::Serialization;
using Setup::Core::Federation::FederationRegisterRequest;
using Setup::Core::Federation::FederationRegisterResponse;
using Setup::Core::Federation::FederationServiceInfo;
using Setup::Core::Install::FrameworkReleaseDto;

namespace {

// The default options of the generated context act as the strict reader in every test here: member
// names must match case exactly, and trailing commas or comments are errors, as the first test's
// rows show.
constexpr const JsonSerializerOptions& Strict = SetupJsonContext::Default.Options();

// The name "test.json" is passed as the document name, so error messages can quote it. A top-level
// JSON null reads as nullopt rather than throwing (see the "null" read further down).
template <class T>
std::optional<T> Read(std::string_view text, const JsonSerializerOptions& options = Strict) {
    return JsonSerializer::Deserialize<T>(text, options, "test.json");
}

// Message of the JsonException a read throws; empty when it reads.
template <class T>
std::string ReadError(std::string_view text, const JsonSerializerOptions& options = Strict) {
    // The result is empty whenever no JsonException escapes, even when Read yields nullopt, so an
    // empty string means "did not throw", not "produced a value".
    try {
        Read<T>(text, options);
    } catch (const JsonException& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// Each row says whether the strict reader accepts the text and which NodeId the lenient reader
// yields. An empty lenientNodeId skips the lenient read; only the array row uses that, and its
// lenient error is checked after the loop.
TEST(JsonRegistry, StrictAndLenientSettingsDifferOnCaseCommasAndComments) {
    struct Case {
        const char* text;
        bool strictReads;
        std::string lenientNodeId;
    };
    const Case cases[] = {
        {R"({"NodeId":"n"})", true, "n"},
        {R"({"nodeid":"n"})", true, "n"},  // strict reads it but skips the member
        {R"({"NodeId":"n",})", false, "n"},
        {R"({"NodeId":"n" // line comment
           })", false, "n"},
        {R"({/* block */"NodeId":"n"})", false, "n"},
        {R"(["a",])", false, ""},  // wrong kind either way, but the comma is accepted leniently
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReadError<FederationRegisterResponse>(c.text).empty(), c.strictReads);
        // The lenient read is skipped here because the array row would throw under either reader.
        if (c.lenientNodeId.empty()) continue;
        auto lenient = Read<FederationRegisterResponse>(c.text, SetupJsonOptions::Lenient);
        EXPECT_EQ(lenient->NodeId, c.lenientNodeId);
    }
    // Strict matching is case-sensitive, so "nodeid" is an unknown member that is skipped, and
    // NodeId keeps its constructed empty value.
    EXPECT_EQ(Read<FederationRegisterResponse>(R"({"nodeid":"n"})")->NodeId, "");
    EXPECT_NE(ReadError<FederationRegisterResponse>(R"(["a",])", SetupJsonOptions::Lenient).find("expected an object"),
              std::string::npos);
}

// Leniency covers exactly one comma directly before a closing bracket. A leading comma, a doubled
// comma, a comma in place of a value, text after the document, empty or blank input and an
// unclosed object all still throw.
TEST(JsonRegistry, LenientReaderRejectsWhatIsNotATrailingComma) {
    for (const char* text : {R"({,})", R"({"NodeId":"n",,})", R"({"NodeId":,})", R"([,])", R"({"NodeId":"n"} x)", "",
                             "   ", R"({"NodeId":"n")"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ReadError<FederationRegisterResponse>(text, SetupJsonOptions::Lenient).empty());
    }
    // Commas and comment markers inside strings are text.
    auto r = Read<FederationRegisterResponse>(R"({"NodeId":"a,}/*x*/,]", "Status":"//",})", SetupJsonOptions::Lenient);
    EXPECT_EQ(r->NodeId, "a,}/*x*/,]");
    EXPECT_EQ(r->Status, "//");
}

// Only JSON integer tokens inside [-2147483648, 2147483647] fill the int32 Port. Quoted digits,
// 5005.0, 5e3, null, true and the values one past either end (2147483648, -2147483649) throw. Each
// message names the document and the path $.Port.
TEST(JsonRegistry, Int32MemberAcceptsOnlyIntegersInRange) {
    struct Case {
        const char* value;
        std::optional<int32_t> port;
    };
    const Case cases[] = {
        {"5005", 5005},       {"-1", -1},           {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"\"5005\"", {}},     {"5005.0", {}},       {"5e3", {}},                {"2147483648", {}},
        {"-2147483649", {}},  {"null", {}},         {"true", {}},               {"18446744073709551616", {}},
        {"99999999999999999999999", {}},
    };
    for (const auto& c : cases) {
        std::string text = std::string(R"({"Port":)") + c.value + "}";
        SCOPED_TRACE(text);
        if (c.port) {
            EXPECT_EQ(Read<FederationServiceInfo>(text)->Port, *c.port);
        } else {
            auto error = ReadError<FederationServiceInfo>(text);
            EXPECT_NE(error.find("test.json"), std::string::npos) << error;
            EXPECT_NE(error.find("$.Port"), std::string::npos) << error;
        }
    }
    // The 64-bit member takes INT64_MAX (9223372036854775807) exactly, and one more fails, so the
    // range check is per member type.
    EXPECT_EQ(Read<FrameworkReleaseDto>(R"({"PackageSizeBytes":9223372036854775807})")->PackageSizeBytes, INT64_MAX);
    EXPECT_FALSE(ReadError<FrameworkReleaseDto>(R"({"PackageSizeBytes":9223372036854775808})").empty());
}

// An absent member keeps its constructed value: ServerIp stays "" and Services stays an empty
// list. An explicit null sets a nullable member to nullopt, and writing the record back emits null
// for it.
TEST(JsonRegistry, NullAbsentAndEmptyStayDistinct) {
    auto absent = Read<FederationRegisterRequest>(R"({})");
    EXPECT_EQ(absent->ServerIp, "");
    ASSERT_TRUE(absent->Services.has_value());
    EXPECT_TRUE(absent->Services->empty());

    auto nulls = Read<FederationRegisterRequest>(R"({"ServerIp":null,"Services":null})");
    EXPECT_EQ(nulls->ServerIp, std::nullopt);
    EXPECT_EQ(nulls->Services, std::nullopt);
    EXPECT_EQ(JsonSerializer::Serialize(*nulls, Strict),
              R"({"NodeFingerprint":"","ServerName":"","ServerIp":null,"InstanceName":"","InstancePath":"",)"
              R"("BaseUrl":"","InstanceType":"","FrameworkVersion":"","Services":null})");

    // Null list elements are kept in place as empty optionals, so the list size counts them.
    auto elements = Read<FederationRegisterRequest>(R"({"Services":[null,{"Port":1}]})");
    ASSERT_EQ(elements->Services->size(), 2u);
    EXPECT_FALSE((*elements->Services)[0].has_value());
    EXPECT_EQ((*elements->Services)[1]->Port, 1);

    EXPECT_EQ(Read<FederationRegisterRequest>("null"), std::nullopt);
    // Port and BreakingChange are not nullable, so a null token for them throws instead of leaving
    // the default.
    EXPECT_FALSE(ReadError<FederationServiceInfo>(R"({"Port":null})").empty());
    EXPECT_FALSE(ReadError<FrameworkReleaseDto>(R"({"BreakingChange":null})").empty());
}

// Unknown members are skipped whole, whatever their nesting, so the NodeId inside Extra never
// reaches the record. A repeated known member is assigned again, so the last value wins.
TEST(JsonRegistry, MembersAreMatchedSkippedAndRepeatedByTheRules) {
    // Unknown members of any kind are skipped whole; the last occurrence wins.
    auto r = Read<FederationRegisterResponse>(
        R"({"Extra":{"a":[1,{"NodeId":"inner"}]},"NodeId":"first","More":[[]],"NodeId":"second","Status":"s"})");
    EXPECT_EQ(r->NodeId, "second");
    EXPECT_EQ(r->Status, "s");
    // Under case-insensitive matching, the later spelling still wins by input order.
    auto l = Read<FederationRegisterResponse>(R"({"nodeid":"a","NodeId":"b","NODEID":"c"})", SetupJsonOptions::Lenient);
    EXPECT_EQ(l->NodeId, "c");
    // A nested record read replaces the default list made by construction.
    auto s = Read<FederationRegisterRequest>(R"({"Services":[{"Name":"x"}],"Services":[]})");
    EXPECT_TRUE(s->Services->empty());
}

TEST(JsonRegistry, BadInputGivesAnErrorNamingDocumentAndPlace) {
    struct Case {
        std::string text;
        std::string expected;  // part of the message
    };
    // 65 brackets inside the record make 66 levels, over the limit of 64. The 63 brackets in
    // `fine` plus the record make exactly 64, which still reads.
    std::string deep;
    for (int i = 0; i < 65; ++i) deep += "[";
    for (int i = 0; i < 65; ++i) deep += "]";
    std::string fine;
    for (int i = 0; i < 63; ++i) fine += "[";
    for (int i = 0; i < 63; ++i) fine += "]";
    const Case cases[] = {
        {"{", "test.json: invalid JSON at line 1"},
        {"{\n\"NodeId\": tru}", "line 2"},
        {"{\"NodeId\":\"\xC3\x28\"}", "invalid JSON"},
        {"{\"NodeId\":\"\xED\xA0\x80\"}", "invalid JSON"},
        {"{\"NodeId\":\"\\uD800\"}", "invalid JSON"},
        {"{\"NodeId\":1}", "$.NodeId"},
        {"{\"NodeId\":\"a\"} {}", "invalid JSON"},
        {"{\"Extra\":" + deep + "}", "deeper than the limit of 64"},
        {"[]", "expected an object, found StartArray at $"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto error = ReadError<FederationRegisterResponse>(c.text);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    // 63 levels inside the record (64 with it) read.
    EXPECT_TRUE(ReadError<FederationRegisterResponse>("{\"Extra\":" + fine + "}").empty());
}

// The writer validates UTF-8 as well: "bad\xC3" ends with a lead byte that has no continuation
// byte, and the exception carries the path of the offending member.
TEST(JsonRegistry, WritingRejectsInvalidUtf8) {
    FederationRegisterResponse r;
    r.NodeId = std::string("bad\xC3");
    try {
        JsonSerializer::Serialize(r, Strict);
        FAIL() << "written";
    } catch (const JsonException& e) {
        EXPECT_EQ(e.Path(), "$.NodeId");
    }
}

// Only the hyphenated 8-4-4-4-12 hex form is accepted, in either case, and it is always written in
// lowercase. Braces, a missing hyphen, a non-hex 'g' or an underscore separator fail with "not a
// valid GUID at $.Id".
TEST(JsonRegistry, GuidForms) {
    struct Case {
        const char* text;
        const char* written;  // null: refused
    };
    const Case cases[] = {
        {"0123ABCD-4567-89ef-ABCD-0123456789AB", "0123abcd-4567-89ef-abcd-0123456789ab"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"{0123abcd-4567-89ef-abcd-0123456789ab}", nullptr},
        {"0123abcd456789efabcd0123456789ab", nullptr},
        {"0123abcd-4567-89ef-abcd-0123456789ag", nullptr},
        {"0123abcd_4567-89ef-abcd-0123456789ab", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = std::string(R"({"Id":")") + c.text + "\"}";
        if (!c.written) {
            EXPECT_NE(ReadError<FrameworkReleaseDto>(text).find("not a valid GUID at $.Id"), std::string::npos);
            continue;
        }
        EXPECT_EQ(Read<FrameworkReleaseDto>(text)->Id.ToString(), c.written);
    }
}

// Local-time conversions depend on TZ, so each test pins it to Europe/Berlin and calls tzset.
// TearDown restores the previous value, or removes TZ if it was unset, and calls tzset again so
// that later tests see the original zone.
class DateTimeForms : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied now because the string getenv returns can be changed by the setenv
        // that follows.
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved_;
};

// Z and unmarked forms keep their kind, trailing fractional zeros are dropped (.1000000 becomes
// .1), and a date alone or a time without seconds is filled with zeros. An offset converts to
// Berlin time: 10:00-05:30 is 15:30 UTC, so it is written as 16:30+01:00 in January. Feb 30, hour
// 24, a space separator, +0200, ".Z", lowercase t/z and empty text are refused.
TEST_F(DateTimeForms, DateTimeTextsReadAndWrite) {
    struct Case {
        const char* text;
        const char* written;  // null: refused
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z"},
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00.1234567Z", "2024-05-01T10:00:00.1234567Z"},
        {"2024-05-01T10:00:00.1000000", "2024-05-01T10:00:00.1"},
        {"2024-05-01", "2024-05-01T00:00:00"},
        {"2024-05-01T10:00", "2024-05-01T10:00:00"},
        // With an offset the value becomes local time (Berlin, summer: +02:00).
        {"2024-05-01T10:00:00+00:00", "2024-05-01T12:00:00+02:00"},
        {"2024-01-15T10:00:00-05:30", "2024-01-15T16:30:00+01:00"},
        {"0001-01-01T00:00:00", "0001-01-01T00:00:00"},
        {"2024-02-30T10:00:00Z", nullptr},
        {"2024-05-01T24:00:00Z", nullptr},
        {"2024-05-01 10:00:00Z", nullptr},
        {"2024-05-01T10:00:00+0200", nullptr},
        {"2024-05-01T10:00:00.Z", nullptr},
        {"2024-05-01t10:00:00z", nullptr},
        {"yesterday", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = std::string(R"({"UploadedAt":")") + c.text + "\"}";
        if (!c.written) {
            EXPECT_NE(ReadError<FrameworkReleaseDto>(text).find("$.UploadedAt"), std::string::npos);
            continue;
        }
        EXPECT_EQ(Read<FrameworkReleaseDto>(text)->UploadedAt.ToString(), c.written);
    }
    // UploadedAt is not nullable and rejects null, while PublishedAt is nullable and reads null as
    // nullopt.
    EXPECT_FALSE(ReadError<FrameworkReleaseDto>(R"({"UploadedAt":null})").empty());
    EXPECT_EQ(Read<FrameworkReleaseDto>(R"({"PublishedAt":null})")->PublishedAt, std::nullopt);
}

// Parse reports failure as nullopt instead of throwing. Z becomes +00:00, and text without an
// offset takes Berlin's offset for that date: +02:00 in May, +01:00 in December. +15:00 is outside
// the accepted offset range.
TEST_F(DateTimeForms, DateTimeOffsetKeepsOrTakesTheOffset) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00.5+00:00", "2024-05-01T10:00:00.5+00:00"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5+00:00"},
        {"2024-05-01T10:00:00-07:00", "2024-05-01T10:00:00-07:00"},
        {"2024-05-01T10:00:00", "2024-05-01T10:00:00+02:00"},  // local offset of that moment
        {"2024-12-01T10:00:00", "2024-12-01T10:00:00+01:00"},
        {"2024-05-01T10:00:00+15:00", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = DateTimeOffset::Parse(c.text);
        if (!c.written) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->ToString(), c.written);
    }
    // 1714557600500000 microseconds is 1714557600 seconds plus 0.5 s, which the expected text
    // places at 10:00:00.5 UTC.
    EXPECT_EQ(DateTimeOffset::FromUnixMicroseconds(1714557600500000).ToString(), "2024-05-01T10:00:00.5+00:00");
}

// A repeated key updates its value at its first position, so "b" stays first with "4". Keys are
// compared exactly, so "a" and "A" are separate entries. Null values are kept and written back as
// null, while a number value or an array in place of the map throws.
TEST(JsonRegistry, StringMapKeepsOrderAndExactKeys) {
    using Store = Setup::Core::Install::StoreAppInstaller;
    auto c = Read<Store::ChecksumDto>(R"({"Files":{"b":"1","a":"2","A":"3","b":"4","n":null}})");
    std::vector<std::pair<std::string, NullableString>> entries(c->Files->begin(), c->Files->end());
    std::vector<std::pair<std::string, NullableString>> expected{
        {"b", "4"}, {"a", "2"}, {"A", "3"}, {"n", std::nullopt}};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(JsonSerializer::Serialize(*c, Strict), R"({"Files":{"b":"4","a":"2","A":"3","n":null}})");
    EXPECT_FALSE(ReadError<Store::ChecksumDto>(R"({"Files":{"a":1}})").empty());
    EXPECT_FALSE(ReadError<Store::ChecksumDto>(R"({"Files":["a"]})").empty());
}
