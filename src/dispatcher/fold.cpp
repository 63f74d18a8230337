#include "dispatcher/fold.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "dispatcher/dispatcher.hpp"
#include "logging/logger.hpp"

namespace ovra::dispatcher {

namespace {

// Event types of the Telemetry API's platform stream:
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html
constexpr std::string_view kInitReport = "platform.initReport";
constexpr std::string_view kRuntimeDone = "platform.runtimeDone";
constexpr std::string_view kReport = "platform.report";
constexpr std::string_view kStart = "platform.start";
// A SnapStart restore: https://docs.aws.amazon.com/lambda/latest/dg/snapstart.html
constexpr std::string_view kRestoreStart = "platform.restoreStart";
constexpr std::string_view kRestoreRuntimeDone = "platform.restoreRuntimeDone";
constexpr std::string_view kRestoreReport = "platform.restoreReport";
constexpr std::string_view kTimeout = "timeout";
constexpr std::string_view kExtensionOverhead = "extensionOverhead";

// How many request ids each list of the state keeps. A request's events come within the
// invocation after it, so a handful would do; the margin covers a platform that holds back
// telemetry for a while.
constexpr std::size_t kRecentRequests = 64;

void remember(std::deque<std::string>& list, const std::string& requestId) {
  list.push_back(requestId);
  if (list.size() > kRecentRequests) list.pop_front();
}

bool contains(const std::deque<std::string>& list, const std::string& requestId) {
  return std::find(list.begin(), list.end(), requestId) != list.end();
}

TelemetryReportMetrics runtimeDoneMetrics(const TelemetryEvent& event,
                                          const FunctionLevelMetrics& funcMetrics) {
  TelemetryReportMetrics metrics;
  if (event.Record.Metrics.DurationMs != 0)
    metrics.FuncDurationMs = event.Record.Metrics.DurationMs;
  // Whatever is known now; an unknown value stays empty and its metric is left out.
  metrics.MemorySizeMB = funcMetrics.Memoryallocated;
  metrics.MaxConcurrencyLimit = funcMetrics.MaxConcurrencyLimit;
  if (event.Record.Status == kTimeout) metrics.Timeout = 1;
  return metrics;
}

TelemetryReportMetrics reportMetrics(const TelemetryEvent& event) {
  TelemetryReportMetrics metrics;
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
  return metrics;
}

}  // namespace

void FoldState::expectReport(const std::string& requestId) {
  if (requestId.empty() || contains(owed_, requestId) || contains(reported_, requestId)) return;
  remember(owed_, requestId);
}

void FoldState::reportSeen(const std::string& requestId) {
  if (requestId.empty()) return;
  const auto it = std::find(owed_.begin(), owed_.end(), requestId);
  if (it != owed_.end()) owed_.erase(it);
  if (!contains(reported_, requestId)) remember(reported_, requestId);
}

void FoldState::restoreEvent(bool ends) {
  if (!inRestore_) ++RestoresSeen;
  inRestore_ = !ends;
  // The snapshot's init phase is not this environment's.
  Restored = true;
  PendingInitDurationMs = 0;
}

bool FoldState::firstFinish(SetKind kind, const std::string& requestId) {
  if (requestId.empty()) return true;
  auto& finished = kind == SetKind::kReport ? finishedReport_ : finishedRuntimeDone_;
  if (contains(finished, requestId)) return false;
  remember(finished, requestId);
  return true;
}

void AddWindowCpu(std::vector<MetricSet>& sets, const WindowCpu& cpu) {
  if (cpu.Start == nullptr || cpu.End == nullptr) return;
  // Computed whether or not the window's runtimeDone is among the sets, with the same lines.
  TelemetryReportMetrics figures;
  PopulateCPUMetrics(*cpu.Start, *cpu.End, figures);
  for (auto& set : sets) {
    if (set.Kind == SetKind::kRuntimeDone && set.RequestID == cpu.RequestID) {
      set.Metrics.CpuMetrics = figures.CpuMetrics;
    }
  }
}

std::vector<MetricSet> FoldEvents(FoldState& state, std::vector<TelemetryEvent> events,
                                  const FunctionLevelMetrics& funcMetrics) {
  std::vector<MetricSet> sets;
  // Derived only when a line is due: most folds run with debug lines off.
  std::optional<logging::FieldLogger> log;
  for (auto& event : events) {
    if (logging::Logger.enabled(logging::Level::kDebug)) {
      if (!log) log = logging::Logger.withField("pkg", "dispatcher");
      log->debugf("received event type : %s", event.Type);
    }
    std::string& requestId = event.Record.RequestID;
    if (event.Type == kInitReport) {
      if (event.Record.Metrics.DurationMs != 0 && !state.Restored) {
        state.PendingInitDurationMs = event.Record.Metrics.DurationMs;
      }
    } else if (event.Type == kRestoreStart || event.Type == kRestoreRuntimeDone) {
      state.restoreEvent(false);
    } else if (event.Type == kRestoreReport) {
      state.restoreEvent(true);
      if (event.Record.Metrics.DurationMs > 0) {
        state.PendingRestoreDurationMs = event.Record.Metrics.DurationMs;
      }
    } else if (event.Type == kStart) {
      if (state.ManagedInstances) state.expectReport(requestId);
    } else if (event.Type == kRuntimeDone) {
      state.expectReport(requestId);
      TelemetryReportMetrics metrics = runtimeDoneMetrics(event, funcMetrics);
      // Strictly greater: zero, negative values and NaN publish nothing.
      if (!(metrics.FuncDurationMs > 0) || !state.firstFinish(SetKind::kRuntimeDone, requestId)) {
        continue;
      }
      metrics.InitDurationMs = std::exchange(state.PendingInitDurationMs, 0.0);
      metrics.RestoreDurationMs = std::exchange(state.PendingRestoreDurationMs, 0.0);
      sets.push_back({.Kind = SetKind::kRuntimeDone,
                      .RequestID = std::move(requestId),
                      .Metrics = std::move(metrics)});
    } else if (event.Type == kReport) {
      state.reportSeen(requestId);
      TelemetryReportMetrics metrics = reportMetrics(event);
      if (!(metrics.DurationMs > 0) || !state.firstFinish(SetKind::kReport, requestId)) continue;
      if (state.ManagedInstances) {
        // The report carries only durationMs there: no billed duration, no memory.
        // https://docs.aws.amazon.com/lambda/latest/dg/lambda-managed-instances-execution-environment.html
        TelemetryReportMetrics request;
        request.DurationMs = metrics.DurationMs;
        request.Timeout = metrics.Timeout;
        sets.push_back(
            {.Kind = SetKind::kRequest, .RequestID = std::move(requestId), .Metrics = request});
        continue;
      }
      sets.push_back(
          {.Kind = SetKind::kReport, .RequestID = std::move(requestId), .Metrics = metrics});
    }
  }
  return sets;
}

}  // namespace ovra::dispatcher
