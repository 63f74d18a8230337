#include "aws/cloudwatch.hpp"

#include <charconv>
#include <cmath>

#include "aws/encoding.hpp"
#include "aws/query.hpp"

namespace ovra::aws::cloudwatch {

const ServiceInfo kService{.serviceId = "CloudWatch",
                           .signingName = "monitoring",
                           .endpointPrefix = "monitoring",
                           .envSuffix = "CLOUDWATCH"};

namespace {

constexpr std::string_view kVersion = "2010-08-01";
constexpr std::string_view kOperation = "PutMetricData";

// Doubles as the SDKs write them into a query: the shortest text that reads back as the same
// number, without an exponent; the special values by name.
std::string formatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace

std::string encodePutMetricData(const PutMetricDataInput& input) {
  QueryBody body(kOperation, kVersion);
  body.add("Namespace", input.Namespace);
  for (std::size_t i = 0; i < input.MetricData.size(); ++i) {
    const MetricDatum& datum = input.MetricData[i];
    const std::string member = "MetricData.member." + std::to_string(i + 1) + ".";
    body.add(member + "MetricName", datum.MetricName);
    for (std::size_t d = 0; d < datum.Dimensions.size(); ++d) {
      const std::string dimension = member + "Dimensions.member." + std::to_string(d + 1) + ".";
      body.add(dimension + "Name", datum.Dimensions[d].Name);
      body.add(dimension + "Value", datum.Dimensions[d].Value);
    }
    if (datum.Timestamp) body.add(member + "Timestamp", iso8601(*datum.Timestamp));
    if (!datum.Unit.empty()) body.add(member + "Unit", datum.Unit);
    if (datum.Value) body.add(member + "Value", formatDouble(*datum.Value));
  }
  return std::move(body).text();
}

Client Client::fromConfig(const Config& config) {
  return Client(clientOptionsFromConfig(config, kService));
}

Result<PutMetricDataOutput> Client::PutMetricData(const CancellationToken& token,
                                                  const PutMetricDataInput& input,
                                                  const std::vector<OptionFn>& optFns) const {
  std::optional<ClientOptions> storage;
  const ClientOptions& options = withOptions(options_, optFns, storage);
  PutMetricDataOutput out;
  auto status = invokeOperation(
      options, kService, kOperation, queryRequest(encodePutMetricData(input)), readQueryError,
      [&](const http::Response& response) -> Status {
        // The answer carries nothing but the request id; its body is not needed.
        out.RequestId = requestIdHeader(response);
        return {};
      },
      token);
  if (!status) return fail(status.error());
  return out;
}

}  // namespace ovra::aws::cloudwatch
