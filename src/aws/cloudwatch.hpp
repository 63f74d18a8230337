#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "aws/config.hpp"
#include "aws/operation.hpp"
#include "common/error.hpp"
#include "concurrency/cancellation.hpp"

namespace ovra::aws::cloudwatch {

// The PutMetricData shapes, with the members this program sets.
// https://docs.aws.amazon.com/AmazonCloudWatch/latest/APIReference/API_PutMetricData.html
struct Dimension {
  std::string Name{};
  std::string Value{};

  bool operator==(const Dimension&) const = default;
};

struct MetricDatum {
  std::string MetricName{};
  std::vector<Dimension> Dimensions{};
  std::optional<std::chrono::system_clock::time_point> Timestamp{};
  std::string Unit{};  // a standard unit text such as "Milliseconds"; empty: not sent
  std::optional<double> Value{};

  bool operator==(const MetricDatum&) const = default;
};

struct PutMetricDataInput {
  std::string Namespace{};
  std::vector<MetricDatum> MetricData{};

  bool operator==(const PutMetricDataInput&) const = default;
};

struct PutMetricDataOutput {
  std::string RequestId{};
};

extern const ServiceInfo kService;

// The form-encoded Query body of a PutMetricData request.
std::string encodePutMetricData(const PutMetricDataInput& input);

// An Amazon CloudWatch client. Safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  static Client fromConfig(const Config& config);

  Result<PutMetricDataOutput> PutMetricData(const CancellationToken& token,
                                            const PutMetricDataInput& input,
                                            const std::vector<OptionFn>& optFns = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace ovra::aws::cloudwatch
