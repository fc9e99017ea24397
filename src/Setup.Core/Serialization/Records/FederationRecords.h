#pragma once
// Messages of the MAIN instance's federation gate. Their JSON form is in
// Serialization/SetupJsonContext.h; JSON names are the member names.
#include <string>

#include "Setup.Core/Serialization/JsonValues.h"

namespace Setup::Core::Federation {

using Serialization::List;
using Serialization::NullableString;

// The identity that a MAIN reports (filled by hand by the MAIN probe).
struct FederationIdentityResponse {
    NullableString Product = std::string();
    NullableString Role = std::string();
    NullableString InstanceName = std::string();
    NullableString InstanceId = std::string();
    NullableString FrameworkVersion = std::string();
    int32_t ApiVersion = 0;
    int32_t ManagementUiPort = 0;
    bool operator==(const FederationIdentityResponse&) const = default;
};

// One host service of this node.
struct FederationServiceInfo {
    NullableString Name = std::string();
    NullableString Title = std::string();
    int32_t Port = 0;
    NullableString Url = std::string();
    NullableString Path = std::string();
    NullableString ServiceType = std::string();
    bool operator==(const FederationServiceInfo&) const = default;
};

// Body of the registration call of a secondary.
struct FederationRegisterRequest {
    NullableString NodeFingerprint = std::string();
    NullableString ServerName = std::string();
    NullableString ServerIp = std::string();
    NullableString InstanceName = std::string();
    NullableString InstancePath = std::string();
    NullableString BaseUrl = std::string();
    NullableString InstanceType = std::string();
    NullableString FrameworkVersion = std::string();
    std::optional<List<FederationServiceInfo>> Services = List<FederationServiceInfo>();
    bool operator==(const FederationRegisterRequest&) const = default;
};

// The data object of the MAIN's answer to the registration call.
struct FederationRegisterResponse {
    NullableString NodeId = std::string();
    NullableString Status = std::string();
    bool operator==(const FederationRegisterResponse&) const = default;
};

}  // namespace Setup::Core::Federation
