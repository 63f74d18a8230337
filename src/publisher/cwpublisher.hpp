#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_metrics.hpp"
#include "common/host.hpp"
#include "common/telemetry_records.hpp"
#include "concurrency/cancellation.hpp"
#include "publisher/putter.hpp"

// CloudWatch publishing of finished metric sets. Each set is sent in exactly one PutMetricData
// request and its outcome reported in one log line: "Successfully pushed <n> metrics to
// CloudWatch" (info) or "failed to put metric data: <error>" (error). Nothing is retried here
// and nothing is returned; the AWS client's standard retry mode is the only retrying.
//
// A request runs under the token its caller gives, which no termination signal reaches (a
// publication in flight is never abandoned for one) and whose deadline is what is left of the
// publishing budget: a CloudWatch that hangs or throttles holds the caller, and with it the
// function's invocation, that long at most. The client's retries happen only within that
// time; when it runs out the request is abandoned and its failure is the error line.
// https://docs.aws.amazon.com/AmazonCloudWatch/latest/APIReference/API_PutMetricData.html
//
// Every datum carries the dimensions AWS_FunctionName, AWS_Region and AWS_Account (in this
// order, empty values included) and its own timestamp, taken from the host's clock as it is
// built. The namespace is "<company>/AwsCustomMetric/<name>", named once at start-up
// (namespaceParts).
namespace ovra::publisher {

// The two parts of the namespace: NAMESPACE_COMPANY and NAMESPACE_NAME when set and not
// empty, else namespace.company and namespace.name of the configuration.
struct NamespaceParts {
  std::string company;
  std::string name;

  // "<company>/AwsCustomMetric/<name>".
  std::string full() const { return company + "/AwsCustomMetric/" + name; }
};
NamespaceParts namespaceParts(const Host& host);

// The runtime-done set, twelve datums in this order:
//   lambda.total_memory(mb) Megabytes          MemorySizeMB
//   lambda.timeOut Count                       Timeout
//   lambda.init_duration(ms) Milliseconds      InitDurationMs
//   lambda.function_invocation_duration(ms)    FuncDurationMs (Milliseconds)
//   lambda.cpu_num_Cores Count                 CpuMetrics.Cpucores
//   lambda.cpu_min_utilization(%) Percent      CpuMetrics.CpuMinUtil
//   lambda.cpu_max_utilization(%) Percent      CpuMetrics.CpuMaxUtil
//   lambda.cpu_total_utilization(%) Percent    CpuMetrics.CpuTotalUtil
//   lambda.cpu_total_usertime(ms) Milliseconds CpuMetrics.CpuUserTimeMs
//   lambda.cpu_total_systemtime(ms)            CpuMetrics.CpuSystemTimeMs (Milliseconds)
//   lambda.cpu_total_time(ms) Milliseconds     CpuMetrics.CpuTotalTimeMs
//   lambda.max_concurrency_limit Count         MaxConcurrencyLimit
// and, only in the first set after a SnapStart restore (RestoreDurationMs above 0), a 13th:
//   lambda.restore_duration(ms) Milliseconds   RestoreDurationMs
void PublishRunTimeDoneMetrics(CloudWatchPutter& cloudwatchClient,
                               const TelemetryReportMetrics& metrics,
                               const FunctionLevelMetrics& funcMetrics, const NamespaceParts& ns,
                               const CancellationToken& token, const Host& host);

// The report set, three datums in this order:
//   lambda.memory_utilization(mb) Megabytes    MaxMemoryUsedMB
//   lambda.duration(ms) Milliseconds           DurationMs
//   lambda.billed_duration(ms) Milliseconds    BilledDurationMs
void PublishReportMetrics(CloudWatchPutter& cloudwatchClient, const TelemetryReportMetrics& metrics,
                          const FunctionLevelMetrics& funcMetrics, const NamespaceParts& ns,
                          const CancellationToken& token, const Host& host);

// Lambda Managed Instances' sets (see README, "Lambda flavours"):
// the request set, two datums:
//   lambda.duration(ms) Milliseconds           DurationMs
//   lambda.timeOut Count                       Timeout
// the environment's CPU set, the runtime-done set's seven CPU datums in its order (from
// lambda.cpu_num_Cores to lambda.cpu_total_time(ms)).

// The time that the publications of one stretch (an invocation window, the shutdown) may take
// together, counted while they run: a window that publishes three sets against a CloudWatch
// that hangs is held for the budget once, not three times. Publications run under tokens
// descended from `parent`, and never past `until`.
class PublishBudget {
 public:
  using Clock = CancellationToken::Clock;

  explicit PublishBudget(std::chrono::nanoseconds total,
                         CancellationToken parent = CancellationToken::background(),
                         std::optional<Clock::time_point> until = std::nullopt)
      : left_(total), parent_(std::move(parent)), until_(until) {}

  // Runs publication(token) under a token that ends with the budget, then takes the time it
  // took off the budget. Once the budget is spent the token is done at once.
  template <class Publication>
  void spend(Publication&& publication) {
    const auto started = Clock::now();
    auto deadline = started + std::chrono::duration_cast<Clock::duration>(left_);
    if (until_ && *until_ < deadline) deadline = *until_;
    {
      const ScopedToken token(parent_.childWithDeadline(deadline));
      publication(token.get());
    }
    left_ -= std::min<std::chrono::nanoseconds>(left_, Clock::now() - started);
  }

  // What is left: of the budget, and of the time until `until`.
  std::chrono::nanoseconds left() const {
    if (!until_) return left_;
    return std::clamp<std::chrono::nanoseconds>(*until_ - Clock::now(), std::chrono::nanoseconds(0),
                                                left_);
  }

 private:
  std::chrono::nanoseconds left_;
  CancellationToken parent_;
  std::optional<Clock::time_point> until_;
};

// Publishes each set, in order, with the set's operation, under the budget. A null client
// (after the shutdown sequence dropped it) publishes nothing.
void PublishSets(CloudWatchPutter* cloudwatchClient, const std::vector<MetricSet>& sets,
                 const FunctionLevelMetrics& funcMetrics, const NamespaceParts& ns,
                 PublishBudget& budget, const Host& host);

// Names the namespace, logs it, sends one request of the datums and logs the outcome ("failed
// to put metric data: <error>" or "Successfully pushed <setSize> metrics to CloudWatch"). Every
// set published at once goes through here. The datums are the caller's again afterwards.
Status publishData(CloudWatchPutter& cloudwatchClient, std::vector<MetricDatum>& data,
                   std::size_t setSize, const NamespaceParts& ns, const CancellationToken& token,
                   const std::vector<OptionFn>& optFns = {});

// The parts the two operations are made of; each request is built apart from sending it.

// The three dimensions of every datum, from the function's name, region and account.
std::vector<Dimension> metricDimensions(const FunctionLevelMetrics& funcMetrics);

// One datum stamped with the host's current time.
MetricDatum newMetricDatum(std::string metricName, double value, std::string_view unit,
                           const std::vector<Dimension>& dimensions, const Host& host);

// The datums of each set, in publishing order, built one after another.
std::vector<MetricDatum> runTimeDoneMetricData(const TelemetryReportMetrics& metrics,
                                               const std::vector<Dimension>& dimensions,
                                               const Host& host);
std::vector<MetricDatum> reportMetricData(const TelemetryReportMetrics& metrics,
                                          const std::vector<Dimension>& dimensions,
                                          const Host& host);
std::vector<MetricDatum> requestMetricData(const TelemetryReportMetrics& metrics,
                                           const std::vector<Dimension>& dimensions,
                                           const Host& host);
std::vector<MetricDatum> environmentCpuMetricData(const CpuMetric& cpu,
                                                  const std::vector<Dimension>& dimensions,
                                                  const Host& host);
// The datums of a set of any kind: every way of publishing renders sets through here.
std::vector<MetricDatum> metricData(const MetricSet& set, const std::vector<Dimension>& dimensions,
                                    const Host& host);

}  // namespace ovra::publisher
