#pragma once

#include <string>
#include <string_view>

#include "aws/config.hpp"
#include "common/error.hpp"

namespace ovra::aws {

// The names one service is known by.
struct ServiceInfo {
  std::string_view serviceId{};       // in error texts: "CloudWatch"
  std::string_view signingName{};     // SigV4 service name: "monitoring"
  std::string_view endpointPrefix{};  // host label of the regional endpoint: "monitoring"
  std::string_view envSuffix{};       // AWS_ENDPOINT_URL_<envSuffix>: "CLOUDWATCH"
};

// True when region can be a host label, as the SDKs require before they put it into a host name.
bool isValidRegion(std::string_view region);

// The base URL (no trailing slash) of a service, resolved as the SDKs do: the service's own
// AWS_ENDPOINT_URL_<SERVICE>, else AWS_ENDPOINT_URL (both ignored when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true), else https://<prefix>.<region>.<partition
// domain>.
// https://docs.aws.amazon.com/sdkref/latest/guide/feature-ss-endpoints.html
Result<std::string> resolveEndpoint(const ServiceInfo& service, std::string_view region,
                                    const Environment& env);

}  // namespace ovra::aws
