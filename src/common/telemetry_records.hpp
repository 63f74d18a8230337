#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The plain records that the telemetry intake and the invocation metrics pass between them.
// They carry no behaviour, move by value and are never changed after being handed on.
//
// The JSON form of the telemetry records is the Lambda Telemetry API's event schema:
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html
// Only the keys named below are kept; every other key of an event is skipped when decoding.

namespace ovra {

// One span of a platform phase ("spans": [...]).
struct TelemetrySpan {
  std::string Name;         // "name", such as "extensionOverhead"
  std::string Start;        // "start", as the platform wrote it; not parsed
  double DurationMs = 0.0;  // "durationMs"

  bool operator==(const TelemetrySpan&) const = default;
};

// The numbers of a platform phase ("metrics": {...}).
struct TelemetryMetrics {
  double DurationMs = 0.0;            // "durationMs"
  std::int64_t BilledDurationMs = 0;  // "billedDurationMs"
  std::int64_t MemorySizeMB = 0;      // "memorySizeMB"
  std::int64_t MaxMemoryUsedMB = 0;   // "maxMemoryUsedMB"
  double InitDurationMs = 0.0;        // "initDurationMs"
  std::int64_t ProducedBytes = 0;     // "producedBytes"

  bool operator==(const TelemetryMetrics&) const = default;
};

// The payload of a platform event ("record": {...}).
struct TelemetryRecord {
  std::string RequestID;             // "requestId"
  std::string Status;                // "status", such as "success" or "timeout"
  std::vector<TelemetrySpan> Spans;  // "spans", in received order
  TelemetryMetrics Metrics;          // "metrics"

  bool operator==(const TelemetryRecord&) const = default;
};

// One event of a Telemetry API batch.
struct TelemetryEvent {
  std::string Time;        // "time", as the platform wrote it; not parsed
  std::string Type;        // "type", such as "platform.runtimeDone"; compared byte for byte
  TelemetryRecord Record;  // "record"

  bool operator==(const TelemetryEvent&) const = default;
};

// One CPU sample; every time in milliseconds since boot.
struct CPUData {
  double TotalUserTimeMs = 0.0;
  double TotalSystemTimeMs = 0.0;
  double TotalIdleTimeMs = 0.0;
  double UpTime = 0.0;
  // Idle time of each single CPU, keyed by its label in /proc/stat (cpu0, cpu1, ...).
  std::map<std::string, double> IndividualCPUIdleTimes;

  bool operator==(const CPUData&) const = default;
};

// One sample of the execution environment's CPU use (Lambda Managed Instances): the machine's
// counters, and the cgroup's own CPU time and limit where the cgroup accounts for them.
struct EnvironmentCPUData {
  CPUData Machine;
  bool HasCgroup = false;
  double CgroupUserTimeMs = 0.0;
  double CgroupSystemTimeMs = 0.0;
  double CgroupCpus = 0.0;  // the cgroup's CPU limit in CPUs; 0 when it has none

  bool operator==(const EnvironmentCPUData&) const = default;
};

// The CPU figures between an invocation's start sample and a drain's end sample.
struct CpuMetric {
  double Cpucores = 0.0;         // single CPUs in the end sample
  double CpuMinUtil = 0.0;       // percent, least busy single CPU
  double CpuMaxUtil = 0.0;       // percent, busiest single CPU
  double CpuTotalUtil = 0.0;     // percent, all CPUs together
  double CpuUserTimeMs = 0.0;    // growth of the user time
  double CpuSystemTimeMs = 0.0;  // growth of the system time
  double CpuTotalTimeMs = 0.0;   // user plus system growth

  bool operator==(const CpuMetric&) const = default;
};

// The aggregate of one drain of the event queue.
struct TelemetryReportMetrics {
  double DurationMs = 0.0;            // platform.report durationMs
  std::int64_t BilledDurationMs = 0;  // platform.report billedDurationMs
  // Configured memory, on platform.runtimeDone; empty while the function's memory size is not
  // known, and then left out of the set.
  std::optional<std::int32_t> MemorySizeMB{};
  std::int64_t MaxMemoryUsedMB = 0;  // platform.report maxMemoryUsedMB
  double InitDurationMs = 0.0;       // platform.initReport durationMs
  double FuncDurationMs = 0.0;       // platform.runtimeDone durationMs
  std::int64_t Timeout = 0;          // 1 when a runtimeDone or report has status "timeout"
  // The function's concurrency limit, on platform.runtimeDone; empty while it is not known (or
  // not looked up), and then left out of the set.
  std::optional<std::int32_t> MaxConcurrencyLimit{};
  double ExtensionOverhead = 0.0;  // the report's first span, when named extensionOverhead
  double RestoreDurationMs = 0.0;  // platform.restoreReport durationMs (SnapStart)
  CpuMetric CpuMetrics;

  bool operator==(const TelemetryReportMetrics&) const = default;
};

// Which metric set a finished set is.
enum class SetKind {
  kRuntimeDone,  // from a platform.runtimeDone: durations, memory, time-out, CPU, concurrency
  kReport,       // from a platform.report: duration, billed duration, memory used
  // Lambda Managed Instances, where invocations overlap and no runtimeDone is delivered:
  kRequest,         // from a platform.report: duration and time-out of one request
  kEnvironmentCpu,  // the environment's CPU figures over one period, of no request
};

// One finished metric set of one request: what one publication carries. The values are those
// of an aggregate that holds only that request's events.
struct MetricSet {
  SetKind Kind = SetKind::kRuntimeDone;
  std::string RequestID;
  TelemetryReportMetrics Metrics;

  bool operator==(const MetricSet&) const = default;
};

}  // namespace ovra
