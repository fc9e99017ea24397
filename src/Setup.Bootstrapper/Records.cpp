/*
 * Turns the front end's machine-output records into JSON nodes, one `ToJson` overload per record,
 * each setting its members in a fixed order. `OrNull` writes an empty optional as null; otherwise
 * it either wraps the value directly or hands it to the matching overload. So the result record
 * nests its data, ports and meta objects through those same overloads. `BootstrapperVersion` gives
 * the build's `SETUP_VERSION` when it is defined.
 */
#include "Setup.Bootstrapper/Records.h"

namespace Setup::Bootstrapper {
namespace {
using Node = Support::Json::Node;

template <typename T>
Node OrNull(const std::optional<T>& v) {
    if (!v) return nullptr;
    // Strings and bools become JSON values as they stand, so an `IsMain` of false writes false and
    // only an empty one writes null. Any other type goes to its `ToJson` overload: a set `Ports`
    // of 8080, 8081, 8082 becomes an object with app, workflow and management.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) return Node(*v);
    else return BootstrapperJsonContext::ToJson(*v);
}
}  // namespace

Node BootstrapperJsonContext::ToJson(const ProgressRecord& r) {
    Node n = Node::object();
    n["type"] = r.Type;
    n["correlationId"] = r.CorrelationId;
    n["message"] = r.Message;
    n["timestamp"] = r.Timestamp;
    return n;
}

Node BootstrapperJsonContext::ToJson(const ResultDataRecord& r) {
    Node n = Node::object();
    n["installedVersion"] = OrNull(r.InstalledVersion);
    n["portal"] = OrNull(r.Portal);
    // Added after the two members every reader knows, and only when an
    // install left something unprovisioned: every other record keeps its form.
    if (r.NotProvisioned) {
        // The array is made before the loop, so a set but empty list still writes
        // "notProvisioned": [] rather than leaving the member out.
        n["notProvisioned"] = Node::array();
        for (const auto& part : *r.NotProvisioned) n["notProvisioned"].push_back(part);
        // "remedy" is written only beside "notProvisioned", as null when no remedy is set.
        n["remedy"] = OrNull(r.Remedy);
    }
    return n;
}

Node BootstrapperJsonContext::ToJson(const ResultPortsRecord& r) {
    Node n = Node::object();
    n["app"] = r.App;
    n["workflow"] = r.Workflow;
    n["management"] = r.Management;
    return n;
}

Node BootstrapperJsonContext::ToJson(const ResultMetaRecord& r) {
    Node n = Node::object();
    n["timestamp"] = r.Timestamp;
    n["service"] = r.Service;
    n["version"] = r.Version;
    return n;
}

Node BootstrapperJsonContext::ToJson(const ResultRecord& r) {
    Node n = Node::object();
    n["success"] = r.Success;
    n["code"] = r.Code;
    n["correlationId"] = r.CorrelationId;
    n["error"] = OrNull(r.Error);
    n["data"] = OrNull(r.Data);
    n["isMain"] = OrNull(r.IsMain);
    n["ports"] = OrNull(r.Ports);
    n["mainInstanceUrl"] = OrNull(r.MainInstanceUrl);
    n["failureCode"] = OrNull(r.FailureCode);
    n["federationStatus"] = OrNull(r.FederationStatus);
    // `Meta` is not optional, so every result record carries a meta object.
    n["meta"] = ToJson(r.Meta);
    return n;
}

std::string BootstrapperVersion() {
#ifdef SETUP_VERSION
    return SETUP_VERSION;
#else
    return "0.0.0";
#endif
}

}  // namespace Setup::Bootstrapper
