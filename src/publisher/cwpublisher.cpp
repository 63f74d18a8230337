#include "publisher/cwpublisher.hpp"

#include <cmath>
#include <utility>

#include "config/config.hpp"
#include "logging/logger.hpp"

namespace ovra::publisher {

namespace {

constexpr std::size_t kRunTimeDoneCount = 12;
constexpr std::size_t kReportCount = 3;

constexpr std::string_view kMegabytes = "Megabytes";
constexpr std::string_view kMilliseconds = "Milliseconds";
constexpr std::string_view kCount = "Count";
constexpr std::string_view kPercent = "Percent";

// CloudWatch refuses a whole request for one value it does not accept: NaN, the infinities and
// magnitudes outside 2^-360 .. 2^360 (zero aside).
// https://docs.aws.amazon.com/AmazonCloudWatch/latest/APIReference/API_MetricDatum.html
bool acceptedByCloudWatch(double value) {
  if (value == 0) return true;
  const double magnitude = std::fabs(value);
  return std::isfinite(value) && magnitude <= std::ldexp(1.0, 360) &&
         magnitude >= std::ldexp(1.0, -360);
}

// Leaves out each datum whose value CloudWatch would refuse, with a warning, so that one bad
// value never costs the rest of its set (or, batched, of other sets).
void dropRefusedValues(std::vector<MetricDatum>& data) {
  std::erase_if(data, [](const MetricDatum& datum) {
    if (!datum.Value || acceptedByCloudWatch(*datum.Value)) return false;
    logging::Logger.warnf("metric %s left out: CloudWatch does not accept the value %v",
                          datum.MetricName, *datum.Value);
    return true;
  });
}

}  // namespace

namespace {

// The seven CPU datums, in the runtime-done set's order.
void addCpu(std::vector<MetricDatum>& data, const CpuMetric& cpu,
            const std::vector<Dimension>& dims, const Host& host) {
  const auto add = [&](std::string name, double value, std::string_view unit) {
    data.push_back(newMetricDatum(std::move(name), value, unit, dims, host));
  };
  add("lambda.cpu_num_Cores", cpu.Cpucores, kCount);
  add("lambda.cpu_min_utilization(%)", cpu.CpuMinUtil, kPercent);
  add("lambda.cpu_max_utilization(%)", cpu.CpuMaxUtil, kPercent);
  add("lambda.cpu_total_utilization(%)", cpu.CpuTotalUtil, kPercent);
  add("lambda.cpu_total_usertime(ms)", cpu.CpuUserTimeMs, kMilliseconds);
  add("lambda.cpu_total_systemtime(ms)", cpu.CpuSystemTimeMs, kMilliseconds);
  add("lambda.cpu_total_time(ms)", cpu.CpuTotalTimeMs, kMilliseconds);
}

}  // namespace

std::vector<Dimension> metricDimensions(const FunctionLevelMetrics& funcMetrics) {
  return {{.Name = "AWS_FunctionName", .Value = funcMetrics.FuncName},
          {.Name = "AWS_Region", .Value = funcMetrics.Region},
          {.Name = "AWS_Account", .Value = funcMetrics.AccountID}};
}

MetricDatum newMetricDatum(std::string metricName, double value, std::string_view unit,
                           const std::vector<Dimension>& dimensions, const Host& host) {
  return MetricDatum{.MetricName = std::move(metricName),
                     .Dimensions = dimensions,
                     .Timestamp = host.now(),
                     .Unit = std::string(unit),
                     .Value = value};
}

std::vector<MetricDatum> runTimeDoneMetricData(const TelemetryReportMetrics& m,
                                               const std::vector<Dimension>& dims,
                                               const Host& host) {
  const CpuMetric& cpu = m.CpuMetrics;
  std::vector<MetricDatum> data;
  data.reserve(kRunTimeDoneCount);
  const auto add = [&](std::string name, double value, std::string_view unit) {
    data.push_back(newMetricDatum(std::move(name), value, unit, dims, host));
  };
  // A value that is not known is left out rather than sent as 0.
  if (m.MemorySizeMB)
    add("lambda.total_memory(mb)", static_cast<double>(*m.MemorySizeMB), kMegabytes);
  add("lambda.timeOut", static_cast<double>(m.Timeout), kCount);
  add("lambda.init_duration(ms)", m.InitDurationMs, kMilliseconds);
  add("lambda.function_invocation_duration(ms)", m.FuncDurationMs, kMilliseconds);
  addCpu(data, cpu, dims, host);
  if (m.MaxConcurrencyLimit) {
    add("lambda.max_concurrency_limit", static_cast<double>(*m.MaxConcurrencyLimit), kCount);
  }
  if (m.RestoreDurationMs > 0)
    add("lambda.restore_duration(ms)", m.RestoreDurationMs, kMilliseconds);
  return data;
}

std::vector<MetricDatum> requestMetricData(const TelemetryReportMetrics& m,
                                           const std::vector<Dimension>& dims, const Host& host) {
  return {newMetricDatum("lambda.duration(ms)", m.DurationMs, kMilliseconds, dims, host),
          newMetricDatum("lambda.timeOut", static_cast<double>(m.Timeout), kCount, dims, host)};
}

std::vector<MetricDatum> environmentCpuMetricData(const CpuMetric& cpu,
                                                  const std::vector<Dimension>& dims,
                                                  const Host& host) {
  std::vector<MetricDatum> data;
  addCpu(data, cpu, dims, host);
  return data;
}

std::vector<MetricDatum> metricData(const MetricSet& set, const std::vector<Dimension>& dims,
                                    const Host& host) {
  std::vector<MetricDatum> data;
  switch (set.Kind) {
    case SetKind::kReport: data = reportMetricData(set.Metrics, dims, host); break;
    case SetKind::kRequest: data = requestMetricData(set.Metrics, dims, host); break;
    case SetKind::kEnvironmentCpu:
      data = environmentCpuMetricData(set.Metrics.CpuMetrics, dims, host);
      break;
    case SetKind::kRuntimeDone: data = runTimeDoneMetricData(set.Metrics, dims, host); break;
  }
  dropRefusedValues(data);
  return data;
}

std::vector<MetricDatum> reportMetricData(const TelemetryReportMetrics& m,
                                          const std::vector<Dimension>& dims, const Host& host) {
  std::vector<MetricDatum> data;
  data.reserve(kReportCount);
  data.push_back(newMetricDatum("lambda.memory_utilization(mb)",
                                static_cast<double>(m.MaxMemoryUsedMB), kMegabytes, dims, host));
  data.push_back(newMetricDatum("lambda.duration(ms)", m.DurationMs, kMilliseconds, dims, host));
  data.push_back(newMetricDatum("lambda.billed_duration(ms)",
                                static_cast<double>(m.BilledDurationMs), kMilliseconds, dims,
                                host));
  return data;
}

Status publishData(CloudWatchPutter& cloudwatchClient, std::vector<MetricDatum>& data,
                   std::size_t setSize, const NamespaceParts& ns, const CancellationToken& token,
                   const std::vector<OptionFn>& optFns) {
  const auto& log = logging::Logger;
  log.debugf("company : %s name : %s \n", ns.company, ns.name);

  PutMetricDataInput input;
  input.Namespace = ns.full();
  input.MetricData = std::move(data);
  auto sent = cloudwatchClient.PutMetricData(token, input, optFns);
  // The datums go back to the caller, which may keep them to send again.
  data = std::move(input.MetricData);
  if (!sent) {
    log.errorf("failed to put metric data: %v", sent.error());
    return fail(std::move(sent.error()));
  }
  log.infof("Successfully pushed %d metrics to CloudWatch", setSize);
  return {};
}

NamespaceParts namespaceParts(const Host& host) {
  const auto& configured = config::C.NameSpace;
  return {.company = host.nonEmpty("NAMESPACE_COMPANY").value_or(configured.Company),
          .name = host.nonEmpty("NAMESPACE_NAME").value_or(configured.Name)};
}

void PublishRunTimeDoneMetrics(CloudWatchPutter& cloudwatchClient,
                               const TelemetryReportMetrics& metrics,
                               const FunctionLevelMetrics& funcMetrics, const NamespaceParts& ns,
                               const CancellationToken& token, const Host& host) {
  const auto dimensions = metricDimensions(funcMetrics);
  auto data = runTimeDoneMetricData(metrics, dimensions, host);
  dropRefusedValues(data);
  const std::size_t count = data.size();
  (void)publishData(cloudwatchClient, data, count, ns, token);
}

void PublishReportMetrics(CloudWatchPutter& cloudwatchClient, const TelemetryReportMetrics& metrics,
                          const FunctionLevelMetrics& funcMetrics, const NamespaceParts& ns,
                          const CancellationToken& token, const Host& host) {
  const auto dimensions = metricDimensions(funcMetrics);
  auto data = reportMetricData(metrics, dimensions, host);
  dropRefusedValues(data);
  const std::size_t count = data.size();
  (void)publishData(cloudwatchClient, data, count, ns, token);
}

void PublishSets(CloudWatchPutter* cloudwatchClient, const std::vector<MetricSet>& sets,
                 const FunctionLevelMetrics& funcMetrics, const NamespaceParts& ns,
                 PublishBudget& budget, const Host& host) {
  // Nothing can publish once the shutdown sequence has dropped the client.
  if (cloudwatchClient == nullptr) return;
  for (const auto& set : sets) {
    budget.spend([&](const CancellationToken& token) {
      auto data = metricData(set, metricDimensions(funcMetrics), host);
      const std::size_t count = data.size();
      (void)publishData(*cloudwatchClient, data, count, ns, token);
    });
  }
}

}  // namespace ovra::publisher
