#pragma once
// The machine-output records of the front end and their one JSON form
// (member order fixed, every member written, nulls included, compact; the
// two members that name an unfinished provisioning only when set).
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.h"

namespace Setup::Bootstrapper {

struct ProgressRecord {
    std::string Type = "progress";
    std::string CorrelationId;
    std::string Message;
    std::string Timestamp;
    bool operator==(const ProgressRecord&) const = default;
};

struct ResultDataRecord {
    std::optional<std::string> InstalledVersion;
    std::optional<std::string> Portal;
    // An install whose provisioning stopped: what it did not make, and what
    // finishes it. Written (after the others) only when set.
    std::optional<std::vector<std::string>> NotProvisioned;
    std::optional<std::string> Remedy;
    bool operator==(const ResultDataRecord&) const = default;
};

struct ResultPortsRecord {
    int App = 0;
    int Workflow = 0;
    int Management = 0;
    bool operator==(const ResultPortsRecord&) const = default;
};

struct ResultMetaRecord {
    std::string Timestamp;
    std::string Service = "Setup.Bootstrapper";
    std::string Version;
    bool operator==(const ResultMetaRecord&) const = default;
};

struct ResultRecord {
    bool Success = false;
    std::string Code;
    std::string CorrelationId;
    std::optional<std::string> Error;
    std::optional<ResultDataRecord> Data;
    std::optional<bool> IsMain;
    std::optional<ResultPortsRecord> Ports;
    std::optional<std::string> MainInstanceUrl;
    std::optional<std::string> FailureCode;
    std::optional<std::string> FederationStatus;
    ResultMetaRecord Meta;
    bool operator==(const ResultRecord&) const = default;
};

// The registry of the front end's records: member order and JSON names.
struct BootstrapperJsonContext {
    static Support::Json::Node ToJson(const ProgressRecord& r);
    static Support::Json::Node ToJson(const ResultDataRecord& r);
    static Support::Json::Node ToJson(const ResultPortsRecord& r);
    static Support::Json::Node ToJson(const ResultMetaRecord& r);
    static Support::Json::Node ToJson(const ResultRecord& r);
};

// The front end's own version, four numbers ("0.0.0" when the build has none).
std::string BootstrapperVersion();

}  // namespace Setup::Bootstrapper
