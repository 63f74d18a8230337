#include "aws/endpoints.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "common/strings.hpp"
#include "http/url.hpp"

namespace ovra::aws {

namespace {

// DNS suffixes of the partitions other than the commercial one (amazonaws.com).
// https://docs.aws.amazon.com/whitepapers/latest/aws-fault-isolation-boundaries/partitions.html
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPartitionDomains = {{
    {"cn-", "amazonaws.com.cn"},
    {"us-iso-", "c2s.ic.gov"},
    {"us-isob-", "sc2s.sgov.gov"},
    {"eu-isoe-", "cloud.adc-e.uk"},
    {"us-isof-", "csp.hci.ic.gov"},
}};

bool isTrue(const std::optional<std::string>& value) {
  return value && equalsIgnoreCase(*value, "true");
}

Result<std::string> configuredEndpoint(std::string_view variable, const std::string& value) {
  const auto invalid = [&](std::string why) {
    return fail("invalid endpoint URL in " + std::string(variable) + ": " + why);
  };
  auto url = http::parseUrl(value);
  if (!url) return failWrap("invalid endpoint URL in " + std::string(variable), url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return invalid("unsupported scheme \"" + url->scheme + "\"");
  }
  if (url->host.empty()) return invalid("no host");
  if (url->target.find('?') != std::string::npos) return invalid("a query is not allowed");
  std::string_view path = url->target;
  while (path.ends_with('/'))
    path.remove_suffix(1);
  return url->scheme + "://" + url->authority + std::string(path);
}

}  // namespace

bool isValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') {
    return false;
  }
  return std::ranges::all_of(region,
                             [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

Result<std::string> resolveEndpoint(const ServiceInfo& service, std::string_view region,
                                    const Environment& env) {
  if (env && !isTrue(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    const std::string serviceVariable = "AWS_ENDPOINT_URL_" + std::string(service.envSuffix);
    if (auto value = env(serviceVariable); value && !value->empty()) {
      return configuredEndpoint(serviceVariable, *value);
    }
    if (auto value = env("AWS_ENDPOINT_URL"); value && !value->empty()) {
      return configuredEndpoint("AWS_ENDPOINT_URL", *value);
    }
  }
  if (!isValidRegion(region)) return fail("invalid AWS region \"" + std::string(region) + "\"");
  std::string_view domain = "amazonaws.com";
  for (const auto& [prefix, partitionDomain] : kPartitionDomains) {
    if (region.starts_with(prefix)) {
      domain = partitionDomain;
      break;
    }
  }
  std::string out = "https://";
  out.append(service.endpointPrefix).append(".").append(region).append(".").append(domain);
  return out;
}

}  // namespace ovra::aws
