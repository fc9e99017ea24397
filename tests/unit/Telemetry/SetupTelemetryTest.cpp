/*
 * Checks trace export end to end: spans go to a loopback OTLP/HTTP receiver, and the protobuf body
 * is taken apart on the test side. LoopbackReceiver runs its own thread, which accepts
 * connections, reads one request per connection with ReadRequest, stores it under a lock and
 * answers 200. Parse, All and One read the protobuf wire format one level at a time, so nested
 * messages are parsed again from their bytes. The fixture clears proxy variables once per suite
 * and calls Shutdown after each test. Other tests cover disabled and invalid endpoints, the traces
 * URL rule, a receiver that never answers, and exit without Shutdown.
 */
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Setup.Bootstrapper/Program.h"
#include "Setup.Bootstrapper/Telemetry/SetupTelemetry.h"
#include "Support/Guid.h"
#include "Support/Text.h"

using Setup::Bootstrapper::SetupTelemetry;
using namespace Setup::Bootstrapper::Telemetry;
using Clock = std::chrono::steady_clock;

namespace {

// Removes both spellings of each variable, so that a proxy in the runner's environment cannot
// stand between the exporter and the loopback receivers.
void ClearProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

// A listening socket on 127.0.0.1 with a free port.
int Listen(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address is zero-initialized, so sin_port is 0 and bind asks the kernel for any free
    // port; getsockname then writes the chosen port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The checks short-circuit in order, so bind is never tried on a failed socket; a backlog of
    // 16 lets connections wait while the receiver handles one at a time.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(addr.sin_port);
    return fd;
}

// When a header name repeats, the map keeps its last value.
struct Request {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Reads one HTTP/1.1 request with a Content-Length body.
bool ReadRequest(int fd, Request& request) {
    std::string data;
    char buf[4096];
    size_t headerEnd;
    // Reads until the blank line that ends the headers; any body bytes already received stay in
    // data and are picked up below.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A connection that closes or fails before the headers end gives false, and the caller
        // then neither stores nor answers it.
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    // Splitting on \n leaves a \r at the end of each line; Trim removes it from the request line
    // and from the values, and names end before the colon.
    auto lines = Support::Text::Split(data.substr(0, headerEnd), '\n');
    // The request line "POST /v1/traces HTTP/1.1" gives method POST and path /v1/traces.
    auto first = Support::Text::Split(Support::Text::Trim(lines.at(0)), ' ');
    request.method = first.at(0);
    request.path = first.at(1);
    for (size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = Support::Text::ToLowerAscii(lines[i].substr(0, colon));
        request.headers[name] = Support::Text::Trim(lines[i].substr(colon + 1));
    }
    // Without Content-Length the body is taken as empty, so only the bytes already read are kept.
    size_t length = std::stoul(request.headers.count("content-length") ? request.headers["content-length"] : "0");
    request.body = data.substr(headerEnd + 4);
    // Reads until the declared length is reached; bytes beyond it are kept in body as well.
    while (request.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        request.body.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A tiny OTLP receiver: answers every request with 200 and keeps it.
class LoopbackReceiver {
public:
    // Members initialize in declaration order, so port_ is written by Listen and listener_ and
    // stop_ are ready before thread_ starts Serve.
    LoopbackReceiver() : listener_(Listen(port_)), thread_([this] { Serve(); }) {}
    // Setting stop_ makes Serve leave its loop within one 50 ms poll; the listener is closed only
    // after the thread has stopped using it.
    ~LoopbackReceiver() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, so a test can read it while Serve may still append.
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms timeout bounds how long a stop waits; timeouts and errors loop back to
            // check stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Request request;
            if (ReadRequest(fd, request)) {
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    requests_.push_back(request);
                }
                // Each connection carries exactly one request; Connection: close with an empty
                // body ends it, and MSG_NOSIGNAL keeps a client that has already left from raising
                // SIGPIPE here.
                const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!::send(fd, answer, std::char_traits<char>::length(answer), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    int port_ = 0;
    int listener_;
    // Written by the destructor and read by the serving thread.
    std::atomic<bool> stop_{false};
    // Guards requests_ between Serve and Requests.
    std::mutex lock_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// Protobuf wire reading, enough to take the request apart field by field.
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;  // varint and fixed64
    std::string bytes;   // length-delimited
};

// Base-128, lowest group first: bytes 0x96 0x01 give 0x16 | 1<<7 = 150. Running out of data
// throws, and so does a value longer than ten bytes.
uint64_t ReadVarint(const std::string& data, size_t& pos) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= data.size()) throw std::runtime_error("truncated varint");
        auto byte = static_cast<uint8_t>(data[pos++]);
        value |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return value;
    }
    throw std::runtime_error("overlong varint");
}

// Splits only the top level; nested messages stay as bytes for a later Parse. Any wire type other
// than 0, 1 and 2 throws, fixed32 included.
std::vector<Field> Parse(const std::string& data) {
    std::vector<Field> fields;
    size_t pos = 0;
    while (pos < data.size()) {
        uint64_t key = ReadVarint(data, pos);
        Field f;
        // A key of 10 gives field 1 with wire type 2 (length-delimited).
        f.number = static_cast<uint32_t>(key >> 3);
        f.wire = static_cast<uint32_t>(key & 7);
        if (f.wire == 0) {
            f.value = ReadVarint(data, pos);
        } else if (f.wire == 1) {
            if (pos + 8 > data.size()) throw std::runtime_error("truncated fixed64");
            // Little-endian: byte i supplies bits 8i to 8i+7.
            for (int i = 0; i < 8; ++i) f.value |= uint64_t(static_cast<uint8_t>(data[pos + i])) << (8 * i);
            pos += 8;
        } else if (f.wire == 2) {
            uint64_t length = ReadVarint(data, pos);
            // The length is compared with the remaining size rather than with pos + length, so a
            // huge length cannot overflow the sum.
            if (length > data.size() - pos) throw std::runtime_error("truncated bytes");
            f.bytes = data.substr(pos, length);
            pos += length;
        } else {
            throw std::runtime_error("unexpected wire type " + std::to_string(f.wire));
        }
        fields.push_back(f);
    }
    return fields;
}

// Keeps message order, which the checks on repeated spans and attributes rely on.
std::vector<Field> All(const std::string& message, uint32_t number) {
    std::vector<Field> out;
    for (auto& f : Parse(message))
        if (f.number == number) out.push_back(f);
    return out;
}

// Exactly one occurrence is required; a missing or repeated field throws, and the message gives
// its count.
Field One(const std::string& message, uint32_t number) {
    auto all = All(message, number);
    if (all.size() != 1) throw std::runtime_error("field " + std::to_string(number) + " appears " +
                                                  std::to_string(all.size()) + " times");
    return all.front();
}

// KeyValue list with string values only (AnyValue.string_value = 1).
std::map<std::string, std::string> StringAttributes(const std::string& message, uint32_t number) {
    std::map<std::string, std::string> out;
    // Key is field 1, and value is field 2 holding an AnyValue; a value of any other kind makes
    // One throw, and a repeated key keeps its last value.
    for (auto& kv : All(message, number)) out[One(kv.bytes, 1).bytes] = One(One(kv.bytes, 2).bytes, 1).bytes;
    return out;
}

// Runs protoc --decode_raw on body; true when it parses the bytes.
bool ProtocAccepts(const std::string& body) {
    // mkstemp replaces the Xs and creates the file, and path then holds its real name.
    char path[] = "/tmp/otlp-body-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    std::string command = std::string("protoc --decode_raw < ") + path + " > /dev/null 2>&1";
    // A short write skips protoc and counts as a rejection; the file is removed either way.
    int status = written ? std::system(command.c_str()) : -1;
    ::unlink(path);
    return status == 0;
}

class SetupTelemetryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ClearProxyEnvironment(); }
    // Runs after every test, including one that stops at a failed assertion, so each test starts
    // uninitialized.
    void TearDown() override { SetupTelemetry::Shutdown(); }
};

TEST_F(SetupTelemetryTest, ExportsRecordedSpansToTheTracesPathAsProtobuf) {
    LoopbackReceiver receiver;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The trailing slashes are expected to be dropped, as TracesUrlRule shows, so the request
    // still arrives at /v1/traces.
    ASSERT_TRUE(SetupTelemetry::TryInitialize(receiver.Url() + "//", false));
    ASSERT_TRUE(SetupTelemetry::Source().HasListeners());
    {
        auto parent = SetupTelemetry::Source().StartSpan("install.run", SpanKind::Client);
        ASSERT_TRUE(parent.IsRecording());
        parent.SetAttribute("install.instance", std::string("Default"));
        parent.SetAttribute("install.ports", std::int64_t{3});
        parent.SetStatus(StatusCode::Error, "stopped");
        auto child = SetupTelemetry::Source().StartSpan("install.step", SpanKind::Internal, parent.Context());
        child.End();
        child.End();  // a second End records nothing more
    }
    // Called here as well as in TearDown, so the export is finished before the receiver is read.
    SetupTelemetry::Shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(SetupTelemetry::Source().HasListeners());

    auto requests = receiver.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/traces");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
    if (::access("/usr/bin/protoc", X_OK) == 0) {
        EXPECT_TRUE(ProtocAccepts(r.body));
    }

    // ExportTraceServiceRequest.resource_spans(1) -> resource(1), scope_spans(2)
    auto resourceSpans = One(r.body, 1).bytes;
    // Field 1 of Resource is its attributes list.
    auto resource = StringAttributes(One(resourceSpans, 1).bytes, 1);
    EXPECT_EQ(resource.size(), 5u);
    EXPECT_EQ(resource["service.name"], "Orvantis.Setup");
    EXPECT_EQ(resource["service.version"], "1.0.0");
    EXPECT_TRUE(Support::IsGuid(resource["service.instance.id"])) << resource["service.instance.id"];
    EXPECT_EQ(resource["deployment.environment"], "install");
    EXPECT_EQ(resource["service.namespace"], "orvantis");

    auto scopeSpans = One(resourceSpans, 2).bytes;
    auto scope = One(scopeSpans, 1).bytes;
    EXPECT_EQ(One(scope, 1).bytes, "Orvantis.Setup");
    EXPECT_EQ(One(scope, 2).bytes, "1.0.0");

    // Spans in the order they ended: the child first.
    auto spans = All(scopeSpans, 2);
    ASSERT_EQ(spans.size(), 2u);
    const auto& child = spans[0].bytes;
    const auto& parent = spans[1].bytes;
    EXPECT_EQ(One(parent, 5).bytes, "install.run");
    EXPECT_EQ(One(child, 5).bytes, "install.step");
    EXPECT_EQ(One(parent, 6).value, 3u);  // SPAN_KIND_CLIENT
    EXPECT_EQ(One(child, 6).value, 1u);   // SPAN_KIND_INTERNAL
    // The trace id is 16 bytes and the span id 8.
    EXPECT_EQ(One(parent, 1).bytes.size(), 16u);
    EXPECT_EQ(One(parent, 2).bytes.size(), 8u);
    // The child shares the trace id, its parent_span_id (field 4) is the parent's span id, and the
    // parent has no field 4.
    EXPECT_EQ(One(child, 1).bytes, One(parent, 1).bytes);
    EXPECT_EQ(One(child, 4).bytes, One(parent, 2).bytes);
    EXPECT_NE(One(child, 2).bytes, One(parent, 2).bytes);
    EXPECT_TRUE(All(parent, 4).empty());
    for (const auto* span : {&parent, &child}) {
        EXPECT_EQ(One(*span, 7).wire, 1u);  // fixed64
        auto start = One(*span, 7).value, end = One(*span, 8).value;
        // Times are nanoseconds since the Unix epoch; a smaller value would point to another unit
        // or clock.
        EXPECT_GT(start, 1'600'000'000'000'000'000ull);
        EXPECT_LE(start, end);
    }
    auto attributes = All(parent, 9);
    // Attributes appear in the order they were set.
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(One(attributes[0].bytes, 1).bytes, "install.instance");
    EXPECT_EQ(One(One(attributes[0].bytes, 2).bytes, 1).bytes, "Default");
    EXPECT_EQ(One(attributes[1].bytes, 1).bytes, "install.ports");
    EXPECT_EQ(One(One(attributes[1].bytes, 2).bytes, 3).value, 3u);  // int_value
    auto status = One(parent, 15).bytes;
    EXPECT_EQ(One(status, 3).value, 2u);  // STATUS_CODE_ERROR
    EXPECT_EQ(One(status, 2).bytes, "stopped");
    // The child never had SetStatus called, so it carries no status field.
    EXPECT_TRUE(All(child, 15).empty());
}

TEST_F(SetupTelemetryTest, DisabledBuildsNothingAndExportsNothing) {
    LoopbackReceiver receiver;
    // A true second argument keeps telemetry off even with a working endpoint.
    EXPECT_FALSE(SetupTelemetry::TryInitialize(receiver.Url(), true));
    EXPECT_FALSE(SetupTelemetry::Source().HasListeners());
    // The same from the command line: the option wins over a named receiver
    // (a run that stops at its first check, before it could touch anything).
    testing::internal::CaptureStdout();
    const int exitCode = Setup::Bootstrapper::Program::RunAsync(
        {"uninstall", "--json", "--otel-endpoint", receiver.Url(), "--telemetry-disable"});
    // The output is captured only to keep the JSON out of the test log; its content is not
    // checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(exitCode, 2);
    EXPECT_FALSE(SetupTelemetry::Source().HasListeners());
    // With no listener a span can still be started and ended, but it does not record.
    auto span = SetupTelemetry::Source().StartSpan("install.run");
    EXPECT_FALSE(span.IsRecording());
    span.End();
    SetupTelemetry::Shutdown();
    EXPECT_TRUE(receiver.Requests().empty());
}

TEST_F(SetupTelemetryTest, InvalidOrEmptyEndpointLeavesTelemetryOffSilently) {
    // Covers no scheme, a relative path, a scheme other than http(s), no host, and a blank inside
    // the host.
    for (const char* endpoint : {"", "/", "localhost:4318", "not a uri", "/v1/relative", "ftp://collector:21",
                                 "http://", "http:///", "file:///tmp/x", "http://exa mple:4318"}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(SetupTelemetry::TryInitialize(endpoint, false)) << endpoint;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << endpoint;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << endpoint;
        EXPECT_FALSE(SetupTelemetry::Source().HasListeners()) << endpoint;
    }
}

// Trailing slashes are dropped before /v1/traces is appended, and scheme and host keep their case;
// an endpoint with no scheme, another scheme or no host gives no URL.
TEST(SetupTelemetryEndpoint, TracesUrlRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost:4318", "http://localhost:4318/v1/traces"},
        {"http://localhost:4318/", "http://localhost:4318/v1/traces"},
        {"http://localhost:4318///", "http://localhost:4318/v1/traces"},
        {"https://collector.example/otlp/", "https://collector.example/otlp/v1/traces"},
        {"https://collector.example/otlp//", "https://collector.example/otlp/v1/traces"},
        {"HTTP://Collector:4318", "HTTP://Collector:4318/v1/traces"},
        {"http://[::1]:4318/", "http://[::1]:4318/v1/traces"},
        {"", nullptr},
        {"///", nullptr},
        {"localhost:4318", nullptr},
        {"ftp://collector/", nullptr},
        {"http://", nullptr},
    };
    for (const auto& [endpoint, expected] : cases) {
        auto url = SetupTelemetry::TracesUrl(endpoint);
        if (expected) {
            EXPECT_EQ(url.value_or("(none)"), expected) << endpoint;
        } else {
            EXPECT_FALSE(url.has_value()) << endpoint << " -> " << url.value_or("");
        }
    }
}

// A receiver that accepts connections (the kernel completes them) but never answers.
TEST_F(SetupTelemetryTest, ShutdownWithASilentReceiverEndsWithinTheExportTimeout) {
    int port = 0;
    // Nothing ever calls accept on this listener, so the export connects but never gets an answer.
    int listener = Listen(port);
    ASSERT_TRUE(SetupTelemetry::TryInitialize("http://127.0.0.1:" + std::to_string(port), false));
    SetupTelemetry::Source().StartSpan("install.run").End();
    auto started = Clock::now();
    SetupTelemetry::Shutdown();
    auto took = Clock::now() - started;
    ::close(listener);
    // The bounds suppose an export timeout of about three seconds: at least 2.5 s shows it waited,
    // and under 3.8 s shows it gave up.
    EXPECT_GE(took, std::chrono::milliseconds(2500));  // it did wait for an answer
    EXPECT_LT(took, std::chrono::milliseconds(3800));
}

// A run that never calls Shutdown: the process exits promptly and cleanly even
// while an export waits for an answer, and prints nothing.
TEST_F(SetupTelemetryTest, ExitWithoutShutdownCutsShortAnExportInProgress) {
    int port = 0;
    int listener = Listen(port);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (!SetupTelemetry::TryInitialize("http://127.0.0.1:" + std::to_string(port), false)) ::_exit(3);
        for (int i = 0; i < 512; ++i) SetupTelemetry::Source().StartSpan("install.step").End();  // a full batch
        // Gives the exporter time to connect and send before the exit.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // std::exit rather than _exit, so exit handlers and static destructors run while the
        // export still waits.
        std::exit(0);
    }
    ::close(out[1]);
    auto started = Clock::now();
    int status = 0;
    pid_t done = 0;
    // Polls for up to 10 s without blocking, so a hung child is killed instead of stalling the
    // suite.
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto took = Clock::now() - started;
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the process did not exit";
    }
    std::string printed;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // 1300 ms allows for the 300 ms sleep plus exiting, well below the wait of about three seconds
    // measured in the test above.
    EXPECT_LT(took, std::chrono::milliseconds(1300));
    EXPECT_EQ(printed, "");

    // The export had reached the receiver when the process ended.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(fd, 0) << "no export was in progress";
    std::string head(64, '\0');
    // The first 64 bytes are enough for the request line.
    ssize_t n = ::recv(fd, head.data(), head.size(), 0);
    EXPECT_GT(n, 0);
    EXPECT_TRUE(Support::Text::StartsWith(head, "POST /v1/traces ")) << head;
    ::close(fd);
    ::close(listener);
}

}  // namespace
