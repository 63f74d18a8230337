#include "dispatcher/dispatcher.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "logging/logger.hpp"
#include "proc/cpustats.hpp"
#include "publisher/cwpublisher.hpp"

namespace ovra::dispatcher {

namespace {

// Event types of the Telemetry API's platform stream:
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html
constexpr std::string_view kInitReport = "platform.initReport";
constexpr std::string_view kRuntimeDone = "platform.runtimeDone";
constexpr std::string_view kReport = "platform.report";
constexpr std::string_view kTimeout = "timeout";
constexpr std::string_view kExtensionOverhead = "extensionOverhead";

void handlePlatformInit(TelemetryEvent event, TelemetryReportMetrics& metrics) {
  if (event.Record.Metrics.DurationMs != 0)
    metrics.InitDurationMs = event.Record.Metrics.DurationMs;
}

void handlePlatformRuntimeDone(TelemetryEvent event, TelemetryReportMetrics& metrics,
                               const FunctionLevelMetrics& funcMetrics) {
  if (event.Record.Metrics.DurationMs != 0)
    metrics.FuncDurationMs = event.Record.Metrics.DurationMs;
  if (funcMetrics.Memoryallocated != 0) metrics.MemorySizeMB = funcMetrics.Memoryallocated;
  if (funcMetrics.MaxConcurrencyLimit != 0) {
    metrics.MaxConcurrencyLimit = funcMetrics.MaxConcurrencyLimit;
  }
  if (event.Record.Status == kTimeout) metrics.Timeout = 1;
}

void handlePlatformReport(TelemetryEvent event, TelemetryReportMetrics& metrics) {
  const TelemetryMetrics& m = event.Record.Metrics;
  if (m.BilledDurationMs != 0) metrics.BilledDurationMs = m.BilledDurationMs;
  if (m.MaxMemoryUsedMB != 0) metrics.MaxMemoryUsedMB = m.MaxMemoryUsedMB;
  if (m.DurationMs != 0) metrics.DurationMs = m.DurationMs;
  if (event.Record.Status == kTimeout) metrics.Timeout = 1;
  // Only the first span is looked at.
  const auto& spans = event.Record.Spans;
  if (!spans.empty() && spans.front().Name == kExtensionOverhead) {
    logging::Logger.debugf("Extension overhead: %fms", spans.front().DurationMs);
    metrics.ExtensionOverhead = spans.front().DurationMs;
  }
}

}  // namespace

void PopulateCPUMetrics(const CPUData& startCPUStats, TelemetryReportMetrics& metrics,
                        const Host& host) {
  const auto& log = logging::Logger;
  auto endCPUStats = proc::GetCPUStats(host);
  if (!endCPUStats) {
    log.errorf("unable to get cpu info, %v", endCPUStats.error());
    return;
  }
  const CPUData& end = *endCPUStats;
  CpuMetric& cpu = metrics.CpuMetrics;
  cpu.CpuUserTimeMs = end.TotalUserTimeMs - startCPUStats.TotalUserTimeMs;
  cpu.CpuSystemTimeMs = end.TotalSystemTimeMs - startCPUStats.TotalSystemTimeMs;
  cpu.CpuTotalTimeMs = cpu.CpuUserTimeMs + cpu.CpuSystemTimeMs;
  cpu.Cpucores = static_cast<double>(end.IndividualCPUIdleTimes.size());

  // The busiest processor is the one that idled least. A NaN difference compares false both
  // ways and so changes neither bound.
  double minIdleTime = std::numeric_limits<double>::max();
  double maxIdleTime = 0;
  for (const auto& [cpuName, cpuIdleTime] : end.IndividualCPUIdleTimes) {
    const auto start = startCPUStats.IndividualCPUIdleTimes.find(cpuName);
    const double adjustedIdleTime =
        cpuIdleTime - (start == startCPUStats.IndividualCPUIdleTimes.end() ? 0.0 : start->second);
    if (adjustedIdleTime < minIdleTime) minIdleTime = adjustedIdleTime;
    if (adjustedIdleTime >= maxIdleTime) maxIdleTime = adjustedIdleTime;
  }

  const double adjustedUptime = end.UpTime - startCPUStats.UpTime;
  // An ordered comparison: a NaN uptime difference goes on.
  if (adjustedUptime <= 0) {
    log.warn("Adjusted uptime is zero or negative, cannot calculate CPU utilization.");
    return;
  }
  cpu.CpuMaxUtil = ((adjustedUptime - minIdleTime) * 100) / adjustedUptime;
  cpu.CpuMinUtil = ((adjustedUptime - maxIdleTime) * 100) / adjustedUptime;

  const double adjustedIdleTime = end.TotalIdleTimeMs - startCPUStats.TotalIdleTimeMs;
  const double capacity = cpu.Cpucores * adjustedUptime;
  const double totalUtilizedDecimal = (capacity - adjustedIdleTime) / capacity;
  cpu.CpuTotalUtil = totalUtilizedDecimal * 100;
}

void ProcessTelemetryEvents(BoundedQueue<TelemetryEvent>& logEvents, const CPUData* cpuStatsStart,
                            FunctionLevelMetrics funcMetrics,
                            publisher::CloudWatchPutter* cloudwatchClient,
                            std::chrono::nanoseconds publishBudget, const Host& host) {
  TelemetryReportMetrics metrics;
  // Derived only when a line is due: most drains run with debug lines off.
  std::optional<logging::FieldLogger> log;

  while (auto event = logEvents.tryTake()) {
    if (logging::Logger.enabled(logging::Level::kDebug)) {
      if (!log) log = logging::Logger.withField("pkg", "dispatcher");
      log->debugf("received event type : %s", event->Type);
    }
    if (event->Type == kInitReport) {
      handlePlatformInit(std::move(*event), metrics);
    } else if (event->Type == kRuntimeDone) {
      handlePlatformRuntimeDone(std::move(*event), metrics, funcMetrics);
    } else if (event->Type == kReport) {
      handlePlatformReport(std::move(*event), metrics);
    }
  }

  if (cpuStatsStart != nullptr) PopulateCPUMetrics(*cpuStatsStart, metrics, host);

  // Nothing can publish once the shutdown sequence has dropped the client.
  if (cloudwatchClient == nullptr) return;
  // Strictly greater: zero, negative values and NaN publish nothing.
  if (metrics.DurationMs > 0) {
    publisher::PublishReportMetrics(*cloudwatchClient, metrics, std::move(funcMetrics),
                                    publishBudget, host);
  } else if (metrics.FuncDurationMs > 0) {
    publisher::PublishRunTimeDoneMetrics(*cloudwatchClient, metrics, std::move(funcMetrics),
                                         publishBudget, host);
  }
}

}  // namespace ovra::dispatcher
