#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_metrics.hpp"
#include "common/host.hpp"
#include "common/telemetry_records.hpp"
#include "publisher/putter.hpp"

// CloudWatch publishing of the two metric sets. Each call sends exactly one PutMetricData
// request and reports its outcome in one log line: "Successfully pushed <n> metrics to
// CloudWatch" (info) or "failed to put metric data: <error>" (error). Nothing is retried here
// and nothing is returned; the AWS client's standard retry mode is the only retrying.
//
// The request runs under a token of its own that no termination signal reaches (a publication
// in flight is never abandoned for one) and whose deadline is publishBudget from the call: a
// CloudWatch that hangs or throttles holds the caller, the lifecycle loop, that long at most.
// The client's retries happen only within the budget; when it runs out the request is
// abandoned and its failure is the error line.
// https://docs.aws.amazon.com/AmazonCloudWatch/latest/APIReference/API_PutMetricData.html
//
// Every datum carries the dimensions AWS_FunctionName, AWS_Region and AWS_Account (in this
// order, empty values included) and its own timestamp, taken from the host's clock as it is
// built. The namespace is "<company>/AwsCustomMetric/<name>", read afresh at every call:
// NAMESPACE_COMPANY and NAMESPACE_NAME when set and not empty, else namespace.company and
// namespace.name of the configuration.
namespace ovra::publisher {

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
void PublishRunTimeDoneMetrics(CloudWatchPutter& cloudwatchClient, TelemetryReportMetrics metrics,
                               FunctionLevelMetrics funcMetrics,
                               std::chrono::nanoseconds publishBudget, const Host& host);

// The report set, three datums in this order:
//   lambda.memory_utilization(mb) Megabytes    MaxMemoryUsedMB
//   lambda.duration(ms) Milliseconds           DurationMs
//   lambda.billed_duration(ms) Milliseconds    BilledDurationMs
void PublishReportMetrics(CloudWatchPutter& cloudwatchClient, TelemetryReportMetrics metrics,
                          FunctionLevelMetrics funcMetrics, std::chrono::nanoseconds publishBudget,
                          const Host& host);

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

// The two parts of the namespace, as they stand at this moment.
struct NamespaceParts {
  std::string company;
  std::string name;
};
NamespaceParts namespaceParts(const Host& host);

}  // namespace ovra::publisher
